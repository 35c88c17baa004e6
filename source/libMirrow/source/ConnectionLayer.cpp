// Geometry and image steps of the deep alignment and the connection between
// its two stages.

#include "ConnectionLayer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <vector>

namespace OrlithSDK {

namespace {

bool isPointSet(const CvMat* m)
{
    return m && CV_IS_MAT(m) && CV_MAT_TYPE(m->type) == CV_32FC1 && m->cols == 2 && m->rows > 0 && m->data.ptr;
}

bool isTransform(const CvMat* m)
{
    return m && CV_IS_MAT(m) && CV_MAT_TYPE(m->type) == CV_32FC1 && m->rows == 2 && m->cols == 3 && m->data.ptr;
}

bool isFloatImage(const IplImage* image, int channels)
{
    return image && image->imageData && image->depth == IPL_DEPTH_32F && image->nChannels == channels &&
           image->width > 0 && image->height > 0 && !image->roi;
}

bool allFinite(const cv::Mat& m)
{
    return cv::checkRange(m, true, nullptr, -FLT_MAX, FLT_MAX);
}

// The 2 x 3 transform extended by the row (0, 0, 1).
cv::Mat extend(const cv::Mat& t)
{
    cv::Mat e = cv::Mat::zeros(3, 3, CV_32FC1);
    t.copyTo(e.rowRange(0, 2));
    e.at<float>(2, 2) = 1.0f;
    return e;
}

}  // namespace

// The mean and standard-deviation matrices are kept as pointers, not copied, and are read again on
// every normalizeImage call, so their owner must keep them alive for as long as this layer is
// used.
ConnectionLayer::ConnectionLayer(int imageSize, int patchSize, float shapeScale, CvMat* meanImage,
                                 CvMat* stdDevImage)
    : m_imageSize(imageSize), m_patchSize(patchSize), m_shapeScale(shapeScale), m_meanImage(meanImage),
      m_stdDevImage(stdDevImage)
{
}

// Allocates an empty matrix with the element type of m, swapping rows and columns when transposed
// is set. It returns null for a null or non-matrix argument, and the caller owns and must release
// the result.
CvMat* ConnectionLayer::oqCreateMatLike(const CvMat* m, bool transposed)
{
    if (!m || !CV_IS_MAT(m))
        return nullptr;
    return transposed ? cvCreateMat(m->cols, m->rows, CV_MAT_TYPE(m->type))
                      : cvCreateMat(m->rows, m->cols, CV_MAT_TYPE(m->type));
}

// Computes dst = (src - mean) / stdDev pixel by pixel over n x n images, where n is m_imageSize.
// The cv::Mat header shares dst's buffer, so the caller's image receives the result. Example:
// pixel 130, mean 100, deviation 20 gives 1.5.
bool ConnectionLayer::normalizeImage(const IplImage* src, IplImage* dst) const
{
    const int n = m_imageSize;
    auto isNormalImage = [n](const CvMat* m) {
        return m && CV_IS_MAT(m) && CV_MAT_TYPE(m->type) == CV_32FC1 && m->rows == n && m->cols == n;
    };
    if (!isFloatImage(src, 1) || !isFloatImage(dst, 1) || src->width != n || src->height != n ||
        dst->width != n || dst->height != n || !isNormalImage(m_meanImage) || !isNormalImage(m_stdDevImage))
        return false;
    const cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    cv::Mat centred;
    cv::subtract(s, cv::cvarrToMat(m_meanImage), centred);
    cv::divide(centred, cv::cvarrToMat(m_stdDevImage), d, 1.0);
    return true;
}

// Fits the least-squares similarity transform (uniform scale, rotation, translation) that maps the
// from points onto the to points. Both sets are centred on their means, then a = Σ(f·t)/|f|² and b
// = Σ(f×t)/|f|², giving the matrix [a -b tx; b a ty]. Example: if to = 2·from, then d = 2q and c =
// 0, so a = 2 and b = 0.
bool ConnectionLayer::doTransformEstimation(const CvMat* from, const CvMat* to, CvMat* transform)
{
    if (!isPointSet(from) || !isPointSet(to) || from->rows != to->rows || !isTransform(transform))
        return false;
    const cv::Mat f = cv::cvarrToMat(from), t = cv::cvarrToMat(to);
    const int n = f.rows;

    cv::Mat meanF, meanT;
    cv::reduce(f, meanF, 0, cv::REDUCE_AVG, CV_32F);
    cv::reduce(t, meanT, 0, cv::REDUCE_AVG, CV_32F);
    const cv::Mat f0 = f - cv::repeat(meanF, n, 1);
    const cv::Mat t0 = t - cv::repeat(meanT, n, 1);

    // Dot product over all elements, which is Σ(fx·tx + fy·ty) of the centred points.
    const float d = static_cast<float>(f0.dot(t0));
    float c = 0.0f;
    for (int i = 0; i < n; ++i)
        c += f0.at<float>(i, 0) * t0.at<float>(i, 1) - f0.at<float>(i, 1) * t0.at<float>(i, 0);
    const float norm = static_cast<float>(cv::norm(f0, cv::NORM_L2));
    const float q = norm * norm;
    // q is 0 when every source point equals the centroid, for example a single point; no scale or
    // rotation can be derived then.
    if (!(q > 0.0f) || !std::isfinite(q))
        return false;

    const float a = d / q, b = c / q;
    const float mfx = meanF.at<float>(0, 0), mfy = meanF.at<float>(0, 1);
    // The translation makes the mean of from land exactly on the mean of to.
    const float tx = meanT.at<float>(0, 0) - (a * mfx - b * mfy);
    const float ty = meanT.at<float>(0, 1) - (b * mfx + a * mfy);
    // Row-major order of the 2 x 3 output.
    const float values[6] = {a, -b, tx, b, a, ty};
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    cv::Mat out = cv::cvarrToMat(transform);
    for (int i = 0; i < 6; ++i)
        out.at<float>(i / 3, i % 3) = values[i];
    return true;
}

// Maps each (x, y) through the transform, or through its inverse when invert is set. The result
// goes through a temporary matrix before it is copied out, so points and out may be the same
// matrix, as findLandmarkPoints uses it.
bool ConnectionLayer::doLandmarkTransform(const CvMat* points, CvMat* out, const CvMat* transform, bool invert)
{
    if (!isPointSet(points) || !isPointSet(out) || points->rows != out->rows || !isTransform(transform))
        return false;
    // The copy lets inversion replace t without touching the caller's transform.
    cv::Mat t = cv::cvarrToMat(transform).clone();
    if (!allFinite(t))
        return false;
    if (invert) {
        // Determinant of the 2 x 2 linear part; a singular or overflowing inverse makes the call
        // fail instead of inverting.
        const double det = static_cast<double>(t.at<float>(0, 0)) * t.at<float>(1, 1) -
                           static_cast<double>(t.at<float>(0, 1)) * t.at<float>(1, 0);
        if (det == 0.0 || !std::isfinite(1.0 / det))
            return false;
        cv::Mat inverse;
        cv::invertAffineTransform(t, inverse);
        t = inverse;
    }
    const cv::Mat p = cv::cvarrToMat(points);
    // Homogeneous coordinates: each row becomes (x, y, 1).
    cv::Mat extended(p.rows, 3, CV_32FC1, cv::Scalar(1.0f));
    p.copyTo(extended.colRange(0, 2));
    cv::Mat moved;
    // extended · tᵀ, an n x 3 matrix times a 3 x 2 matrix, giving an n x 2 result with one (x',
    // y') per row.
    cv::gemm(extended, t, 1.0, cv::noArray(), 0.0, moved, cv::GEMM_2_T);
    cv::Mat o = cv::cvarrToMat(out);
    moved.copyTo(o);
    return true;
}

// out = first ∘ second, so second is applied first. The product is formed before out is written,
// so out may be the same matrix as either input, as firstCropTransform uses it.
bool ConnectionLayer::combineTransformations(const CvMat* first, const CvMat* second, CvMat* out)
{
    if (!isTransform(first) || !isTransform(second) || !isTransform(out))
        return false;
    const cv::Mat product = extend(cv::cvarrToMat(first)) * extend(cv::cvarrToMat(second));
    cv::Mat o = cv::cvarrToMat(out);
    product.rowRange(0, 2).copyTo(o);
    return true;
}

// Clears the map, then for each finite point writes a (2r+1)-square patch of 1/(1 + distance)
// around it, with r = m_patchSize/2. Example: a patch size of 16 gives r = 8; a map size of 112
// clamps centres to [8, 103]. The centre value is about 0.999, and a distance of 3 gives 0.25.
bool ConnectionLayer::doHeatmapGeneration(const CvMat* points, CvMat* heatmap) const
{
    if (!isPointSet(points) || !heatmap || !CV_IS_MAT(heatmap) || CV_MAT_TYPE(heatmap->type) != CV_32FC1 ||
        heatmap->rows != m_imageSize || heatmap->cols != m_imageSize || m_patchSize < 0)
        return false;
    const int r = m_patchSize / 2;
    const float low = static_cast<float>(r), high = static_cast<float>(m_imageSize - r - 1);
    // The map is too small to hold a whole patch.
    if (high < low)
        return false;

    cv::Mat map = cv::cvarrToMat(heatmap);
    map.setTo(cv::Scalar(0));
    const cv::Mat p = cv::cvarrToMat(points);
    for (int k = 0; k < p.rows; ++k) {
        float x = p.at<float>(k, 0), y = p.at<float>(k, 1);
        // A point that is not finite has no place on the map.
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        // Clamping keeps every patch cell, from ix - r to ix + r, inside the map.
        x = std::min(std::max(x, low), high);
        y = std::min(std::max(y, low), high);
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
        for (int dy = -r; dy <= r; ++dy) {
            float* row = map.ptr<float>(iy + dy);
            for (int dx = -r; dx <= r; ++dx) {
                const float ex = static_cast<float>(dx) - fx, ey = static_cast<float>(dy) - fy;
                const float e = ex * ex + ey * ey;
                // The 1e-6 keeps the square root argument above 0; at the exact centre s is 0.001.
                const float s = static_cast<float>(std::sqrt(e + 1e-6));
                const float v = 1.0f / (s + 1.0f);
                // Taking the maximum rather than the sum keeps overlapping patches at or below 1.
                if (v > row[ix + dx])
                    row[ix + dx] = v;
            }
        }
    }
    return true;
}

// Interleaves two equal square single-channel images into one two-channel image: channel 0 comes
// from a, channel 1 from b. Rows are addressed by pointer, so row padding in any image is
// respected.
bool ConnectionLayer::mergeImages(const IplImage* a, const IplImage* b, IplImage* out)
{
    if (!isFloatImage(a, 1) || !isFloatImage(b, 1) || !isFloatImage(out, 2) || a->width != a->height ||
        b->width != a->width || b->height != a->height || out->width != a->width || out->height != a->height)
        return false;
    const cv::Mat ma = cv::cvarrToMat(a), mb = cv::cvarrToMat(b);
    cv::Mat mo = cv::cvarrToMat(out);
    for (int y = 0; y < ma.rows; ++y) {
        const float* ra = ma.ptr<float>(y);
        const float* rb = mb.ptr<float>(y);
        float* ro = mo.ptr<float>(y);
        for (int x = 0; x < ma.cols; ++x) {
            ro[2 * x] = ra[x];
            ro[2 * x + 1] = rb[x];
        }
    }
    return true;
}

// Builds the stage-2 input. The initial shape is scaled about its centroid, T fits the current
// points to that shape, and M2 = T ∘ transform maps frame pixels into the second crop. The frame
// is then warped and normalised, the points are moved by T, and a heatmap of them is merged in as
// the second channel. The points and transform are written only at the end, so a failure leaves
// the caller's values unchanged.
bool ConnectionLayer::connect(const IplImage* frame, const CvMat* initShape, CvMat* points, CvMat* transform,
                              IplImage* out)
{
    const int size = m_imageSize;
    if (!isFloatImage(frame, 1) || !isPointSet(initShape) || !isPointSet(points) ||
        initShape->rows != points->rows || !isTransform(transform) || !isFloatImage(out, 2) ||
        out->width != size || out->height != size)
        return false;

    // Target shape: the initial shape scaled about its centroid.
    const cv::Mat init = cv::cvarrToMat(initShape);
    cv::Mat centroid;
    cv::reduce(init, centroid, 0, cv::REDUCE_AVG, CV_32F);
    const cv::Mat repeated = cv::repeat(centroid, init.rows, 1);
    // Each point moves away from the centroid by m_shapeScale. Example: with scale 2 and centroid
    // (50, 50), the point (40, 50) becomes (30, 50).
    cv::Mat target = repeated + m_shapeScale * (init - repeated);
    CvMat targetHeader = cvMat(target);

    // T: first crop to second crop; M2 = T o M: frame to second crop.
    cv::Mat t(2, 3, CV_32FC1), toSecond(2, 3, CV_32FC1);
    CvMat tHeader = cvMat(t), toSecondHeader = cvMat(toSecond);
    if (!doTransformEstimation(points, &targetHeader, &tHeader) ||
        !combineTransformations(&tHeader, transform, &toSecondHeader) || !allFinite(toSecond))
        return false;

    cv::Mat crop;
    // Frame areas outside the image become 0 in the crop.
    cv::warpAffine(cv::cvarrToMat(frame), crop, toSecond, cv::Size(size, size), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat normalised(size, size, CV_32FC1);
    IplImage cropImage = cvIplImage(crop), normalisedImage = cvIplImage(normalised);
    if (!normalizeImage(&cropImage, &normalisedImage))
        return false;

    cv::Mat moved(points->rows, 2, CV_32FC1);
    CvMat movedHeader = cvMat(moved);
    if (!doLandmarkTransform(points, &movedHeader, &tHeader, false))
        return false;
    cv::Mat heat(size, size, CV_32FC1);
    CvMat heatHeader = cvMat(heat);
    if (!doHeatmapGeneration(&movedHeader, &heatHeader))
        return false;
    IplImage heatImage = cvIplImage(heat);
    if (!mergeImages(&normalisedImage, &heatImage, out))
        return false;

    // On success, points hold their second-crop positions and transform maps frame pixels to the
    // second crop.
    cv::Mat pointsOut = cv::cvarrToMat(points), transformOut = cv::cvarrToMat(transform);
    moved.copyTo(pointsOut);
    toSecond.copyTo(transformOut);
    return true;
}

}  // namespace OrlithSDK
