// Geometry helpers on feature-point sets, boxes and crops.

#include "AlignmentUtils.h"

#include "FDP.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

namespace OrlithSDK {

namespace {

// Float pi used to turn atan2 radians into degrees.
const float kPi = 3.1415927f;

// Calls f(point) for every defined point of groups 2 to 15.
template <typename F>
void forDefinedPoints(const FDP* points, F f)
{
    for (int g = 2; g <= 15; ++g) {
        const int n = FDP::groupSize(g);
        for (int i = 1; i <= n; ++i) {
            // getFP hands back a mutable reference, which lets the lambdas below rewrite positions
            // in place.
            FeaturePoint& p = points->getFP(g, i);
            if (p.defined)
                f(p);
        }
    }
}

bool fitsInt(double v)
{
    // True for a finite value within int range. It is checked before the conversions below, so no
    // cast meets an out-of-range value.
    return std::isfinite(v) && v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX);
}

int lrintToInt(double v) { return static_cast<int>(std::lrint(v)); }

bool validImage(const IplImage* image)
{
    return image && image->imageData && image->width > 0 && image->height > 0;
}

// The whole image, whatever its region of interest.
cv::Mat wholeImage(const IplImage* image)
{
    // The header is copied with roi cleared so the Mat spans the whole image; the pixel buffer is
    // shared rather than copied.
    IplImage header = *image;
    header.roi = nullptr;
    return cv::cvarrToMat(&header);
}

}  // namespace

int AlignmentUtils::floorToInt(double v)
{
    // Saturates to INT_MAX or INT_MIN, and NaN gives INT_MIN because v > 0 is false. Example: 3.7
    // gives 3 and -0.5 gives -1.
    if (!fitsInt(std::floor(v)))
        return v > 0 ? INT_MAX : INT_MIN;
    return static_cast<int>(std::floor(v));
}

int AlignmentUtils::roundToInt(double v)
{
    // Nearest value under the current rounding mode, saturating as floorToInt does. Example: 2.5
    // gives 2 in the default mode.
    if (!fitsInt(std::nearbyint(v)))
        return v > 0 ? INT_MAX : INT_MIN;
    return lrintToInt(v);
}

bool AlignmentUtils::imageFits(int width, int height, int depth, int channels)
{
    if (width < 1 || height < 1 || channels < 1)
        return false;
    // Rows are padded to 4 bytes.
    const long long rowBytes = (static_cast<long long>(width) * channels * std::max(1, (depth & 255) / 8) + 3) / 4 * 4;
    return rowBytes * height <= INT_MAX;
}

// Needs all seven listed points, which are scaled from normalised coordinates by W and H; flip
// mirrors y. The side is 1.8 times the largest of the eyeA–mouth, eyeB–mouth and eyeA–eyeB
// distances, times factor. The square is centred at 80% of the nose point plus 20% of the eyes
// midpoint. Example: largest distance 50, factor 1 and centre (100, 120) give (55, 75, 90, 90).
bool AlignmentUtils::calculateBoundingBox(int W, int H, const FDP* points, CvRect* out, bool flip, float factor)
{
    if (!points || !out)
        return false;
    static const int needed[7][2] = {{3, 11}, {3, 7}, {3, 12}, {3, 8}, {9, 5}, {9, 4}, {8, 1}};
    int px[7], py[7];
    for (int k = 0; k < 7; ++k) {
        const int g = needed[k][0], i = needed[k][1];
        if (!points->FPIsDefined(g, i))
            return false;
        const float* pos = points->getFPPos(g, i);
        const double x = static_cast<float>(W) * pos[0];
        const double y = flip ? (1.0f - pos[1]) * static_cast<float>(H) : static_cast<float>(H) * pos[1];
        if (!fitsInt(x) || !fitsInt(y))
            return false;
        px[k] = lrintToInt(x);
        py[k] = lrintToInt(y);
    }
    auto mid = [](int a, int b) { return lrintToInt((static_cast<double>(a) + b) * 0.5); };
    const int eyeAx = mid(px[0], px[1]), eyeAy = mid(py[0], py[1]);
    const int eyeBx = mid(px[2], px[3]), eyeBy = mid(py[2], py[3]);
    const int noseX = mid(px[4], px[5]), noseY = mid(py[4], py[5]);
    const int eyesX = mid(eyeAx, eyeBx), eyesY = mid(eyeAy, eyeBy);
    const int mouthX = px[6], mouthY = py[6];

    // Only prints; the box is still computed.
    if (eyesY >= noseY)
        std::printf("Feature points are flipped\n");

    auto dist = [](double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); };
    const double d = std::max({dist(eyeAx, eyeAy, mouthX, mouthY), dist(eyeBx, eyeBy, mouthX, mouthY),
                               dist(eyeAx, eyeAy, eyeBx, eyeBy)});
    const double sideD = d * 1.8 * factor;
    if (!fitsInt(sideD))
        return false;
    const int side = lrintToInt(sideD);
    const double x = 0.8 * noseX + 0.2 * eyesX - 0.5 * side;
    const double y = 0.8 * noseY + 0.2 * eyesY - 0.5 * side;
    if (!fitsInt(x) || !fitsInt(y))
        return false;
    *out = cvRect(lrintToInt(x), lrintToInt(y), side, side);
    return true;
}

// Uses detected points of groups 2 to 15 except group 10. The square side is the mean of the x and
// y spreads, centred on that spread. Example: x 10 to 50 and y 20 to 80 give side 50 and box (5,
// 25, 50, 50).
bool AlignmentUtils::calculateMinMaxBoundingBox(int W, int H, const FDP* points, CvRect* out)
{
    if (!points || !out)
        return false;
    float minX = FLT_MAX, minY = FLT_MAX, maxX = -FLT_MAX, maxY = -FLT_MAX;
    int used = 0;
    for (int g = 2; g <= 15; ++g) {
        if (g == 10)
            continue;
        const int n = FDP::groupSize(g);
        for (int i = 1; i <= n; ++i) {
            const FeaturePoint& p = points->getFP(g, i);
            if (!p.detected)
                continue;
            const float x = p.pos[0] * static_cast<float>(W);
            const float y = p.pos[1] * static_cast<float>(H);
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
            ++used;
        }
    }
    if (used == 0)
        return false;
    const double side = ((static_cast<double>(maxX) - minX) + (static_cast<double>(maxY) - minY)) * 0.5;
    const double x = minX + (maxX - minX - side) * 0.5;
    const double y = minY + (maxY - minY - side) * 0.5;
    if (!fitsInt(side) || !fitsInt(x) || !fitsInt(y))
        return false;
    out->width = out->height = lrintToInt(side);
    out->x = lrintToInt(x);
    out->y = lrintToInt(y);
    return true;
}

// The output always has rect's size. The part of rect inside the image is copied, and the rest is
// filled with the replicated edge when borderType is 1, or zeros otherwise. The image's ROI is
// cleared as a side effect, and a rect that misses the image fails. Example: rect (-5, 0, 20, 10)
// on 100x100 copies (0, 0, 15, 10) with left padding 5.
bool AlignmentUtils::getPaddedCrop(IplImage* image, IplImage** out, CvRect& rect, int borderType)
{
    if (!out)
        return false;
    *out = nullptr;
    if (!validImage(image) || !imageFits(rect.width, rect.height, image->depth, image->nChannels))
        return false;
    cvResetImageROI(image);
    const int W = image->width, H = image->height;
    // Part of rect inside the image, in 64 bits so that far-off rects cannot overflow.
    const long long x0 = std::max<long long>(rect.x, 0), y0 = std::max<long long>(rect.y, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(rect.x) + rect.width, W);
    const long long y1 = std::min<long long>(static_cast<long long>(rect.y) + rect.height, H);
    if (x1 <= x0 || y1 <= y0)
        return false;

    cv::Mat src = cv::cvarrToMat(image);
    IplImage* result = cvCreateImage(cvSize(rect.width, rect.height), image->depth, image->nChannels);
    cv::Mat dst = cv::cvarrToMat(result);
    const cv::Rect inside(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                          static_cast<int>(y1 - y0));
    if (inside.width == rect.width && inside.height == rect.height) {
        src(inside).copyTo(dst);
    } else {
        const int top = static_cast<int>(y0 - rect.y), left = static_cast<int>(x0 - rect.x);
        const int bottom = rect.height - top - inside.height, right = rect.width - left - inside.width;
        const int border = borderType == 1 ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
        cv::Mat padded;
        cv::copyMakeBorder(src(inside), padded, top, bottom, left, right, border, cv::Scalar::all(0));
        padded.copyTo(dst);
    }
    *out = result;
    return true;
}

// Clamps rect in place to the image and optionally copies that region into a new image. It returns
// how far rect stuck out on the left and top before clamping. Example: rect (-10, -3, ...) returns
// (10, 3).
CvPoint AlignmentUtils::getAdjustedCrop(IplImage* image, IplImage** out, CvRect& rect, bool copy)
{
    // How far rect sticks out on the left and the top (the lowest int saturates).
    auto outside = [](int v) { return v >= 0 ? 0 : v == INT_MIN ? INT_MAX : -v; };
    const CvPoint stuckOut = cvPoint(outside(rect.x), outside(rect.y));
    if (copy && out)
        *out = nullptr;
    if (!validImage(image))
        return stuckOut;
    const int W = image->width, H = image->height;
    const long long right = static_cast<long long>(rect.x) + rect.width;
    const long long bottom = static_cast<long long>(rect.y) + rect.height;
    if (rect.x < 0 || rect.y < 0 || right > W || bottom > H) {
        const int x = std::max(rect.x, 0), y = std::max(rect.y, 0);
        rect.width = static_cast<int>(std::min<long long>(W, right) - x);
        rect.height = static_cast<int>(std::min<long long>(H, bottom) - y);
        rect.x = x;
        rect.y = y;
    }
    // *out is set only when a copy is asked for and the clamped rect is non-empty and inside the
    // image.
    if (copy && out && rect.width > 0 && rect.height > 0 && rect.x < W && rect.y < H) {
        IplImage* result = cvCreateImage(cvSize(rect.width, rect.height), image->depth, image->nChannels);
        cv::Mat src = wholeImage(image);
        cv::Mat dst = cv::cvarrToMat(result);
        src(cv::Rect(rect.x, rect.y, rect.width, rect.height)).copyTo(dst);
        *out = result;
    }
    return stuckOut;
}

float AlignmentUtils::calculateAlignmentAngle(FDP* points, int W, int H)
{
    if (!points)
        return 0.0f;
    const float w = static_cast<float>(W), h = static_cast<float>(H);
    const float* b1 = points->getFPPos(4, 1);
    const float* b2 = points->getFPPos(4, 2);
    const float* n1 = points->getFPPos(9, 5);
    const float* n2 = points->getFPPos(9, 4);
    const float upperX = (b1[0] * w + b2[0] * w) * 0.5f, upperY = (b1[1] * h + b2[1] * h) * 0.5f;
    const float lowerX = (n1[0] * w + n2[0] * w) * 0.5f, lowerY = (n1[1] * h + n2[1] * h) * 0.5f;
    // Gives the angle in degrees of the line from the (4, 1)/(4, 2) midpoint to the (9, 5)/(9, 4)
    // midpoint, minus 90. With y growing down, a lower point straight below the upper one gives
    // atan2 90 and a result of 0.
    return std::atan2(lowerY - upperY, lowerX - upperX) * 180.0f / kPi - 90.0f;
}

float AlignmentUtils::calculateTrackingQualitySimple(FDP* points)
{
    float sum = 0.0f;
    int count = 0;
    if (points) {
        forDefinedPoints(points, [&](FeaturePoint& p) {
            if (p.quality >= 0.0f) {
                sum += p.quality;
                ++count;
            }
        });
    }
    // Averages non-negative qualities of defined points, and returns NaN when there are none.
    return count > 0 ? sum / static_cast<float>(count) : std::nanf("");
}

bool AlignmentUtils::rotateImage(IplImage* image, CvPoint2D32f centre, float angle)
{
    if (!validImage(image) || !std::isfinite(angle) || !std::isfinite(centre.x) || !std::isfinite(centre.y))
        return false;
    cv::Mat img = cv::cvarrToMat(image);
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(centre.x, centre.y), angle, 1.0);
    // The warp reads from a clone while writing img in place. Uncovered corners are set to 0.
    const cv::Mat src = img.clone();
    cv::warpAffine(src, img, rotation, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return true;
}

bool AlignmentUtils::rotateFDP(FDP* points, int W, int H, CvPoint2D32f centre, float angle)
{
    if (!points || W <= 0 || H <= 0 || !std::isfinite(angle))
        return false;
    // The angle is negated and turned into radians so the point mapping equals the matrix
    // getRotationMatrix2D builds for rotateImage. Positions are rotated in pixel space and
    // normalised back by W and H.
    const double a = -static_cast<double>(angle) * 3.1415927 / 180.0;
    const double s = std::sin(a), c = std::cos(a);
    forDefinedPoints(points, [&](FeaturePoint& p) {
        const double u = static_cast<double>(p.pos[0]) * W - centre.x;
        const double v = static_cast<double>(p.pos[1]) * H - centre.y;
        p.pos[0] = static_cast<float>((c * u - s * v + centre.x) / W);
        p.pos[1] = static_cast<float>((s * u + c * v + centre.y) / H);
    });
    return true;
}

bool AlignmentUtils::switchFDPROI(FDP* points, const CvRect& a, const CvRect& b)
{
    if (!points || b.width <= 0 || b.height <= 0)
        return false;
    // Converts positions normalised to a into positions normalised to b, with b's origin offset
    // from a's. Example: a (0, 0, 100, 100), b (20, 10, 50, 50) and x 0.5 give (50 - 20) / 50 =
    // 0.6.
    const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
    forDefinedPoints(points, [&](FeaturePoint& p) {
        p.pos[0] = static_cast<float>((static_cast<double>(p.pos[0]) * a.width - dx) / b.width);
        p.pos[1] = static_cast<float>((static_cast<double>(p.pos[1]) * a.height - dy) / b.height);
    });
    return true;
}

bool AlignmentUtils::normalizeFDPToBB(FDP* points, const CvRect& a, const CvRect& b)
{
    // Treats b's origin as already expressed in a's pixels; a's own origin is not used.
    if (!points || b.width <= 0 || b.height <= 0)
        return false;
    forDefinedPoints(points, [&](FeaturePoint& p) {
        p.pos[0] = static_cast<float>((static_cast<double>(p.pos[0]) * a.width - b.x) / b.width);
        p.pos[1] = static_cast<float>((static_cast<double>(p.pos[1]) * a.height - b.y) / b.height);
    });
    return true;
}

bool AlignmentUtils::denormalizeFDPFromBB(FDP* points, const CvRect& a, const CvRect& b)
{
    if (!points || a.width <= 0 || a.height <= 0)
        return false;
    // Inverse of normalizeFDPToBB for the same a and b.
    forDefinedPoints(points, [&](FeaturePoint& p) {
        p.pos[0] = static_cast<float>((static_cast<double>(p.pos[0]) * b.width + b.x) / a.width);
        p.pos[1] = static_cast<float>((static_cast<double>(p.pos[1]) * b.height + b.y) / a.height);
    });
    return true;
}

void AlignmentUtils::switchBBROI(CvRect& box, const CvRect& a, const CvRect& b)
{
    // Only the origin shifts, by a's origin minus b's. Example: a at (0, 0) and b at (20, 10) move
    // the box by (-20, -10).
    box.x += a.x - b.x;
    box.y += a.y - b.y;
}

bool AlignmentUtils::resizeBB(CvRect& box, float f)
{
    // Scales origin and size about (0, 0). If any result falls outside int, box is left unchanged.
    const double x = static_cast<double>(box.x) * f, y = static_cast<double>(box.y) * f;
    const double w = static_cast<double>(box.width) * f, h = static_cast<double>(box.height) * f;
    if (!fitsInt(x) || !fitsInt(y) || !fitsInt(w) || !fitsInt(h))
        return false;
    box = cvRect(lrintToInt(x), lrintToInt(y), lrintToInt(w), lrintToInt(h));
    return true;
}

bool AlignmentUtils::rescaleBB(CvRect& box, float f, int (*roundingFunction)(double))
{
    if (!roundingFunction || !std::isfinite(f))
        return false;
    // Scales about the box centre, and one rounding function is used for both size and position.
    // Example: (10, 10, 100, 100) at 1.5 with floorToInt gives (-15, -15, 150, 150).
    const double cx = box.x + 0.5 * box.width, cy = box.y + 0.5 * box.height;
    const double w = box.width * static_cast<double>(f), h = box.height * static_cast<double>(f);
    if (!fitsInt(w) || !fitsInt(h))
        return false;
    const int width = roundingFunction(w), height = roundingFunction(h);
    const double x = cx - 0.5 * width, y = cy - 0.5 * height;
    if (!fitsInt(x) || !fitsInt(y))
        return false;
    box = cvRect(roundingFunction(x), roundingFunction(y), width, height);
    return true;
}

bool AlignmentUtils::cropFDP(FDP* points, int W, int H, const CvRect& box, bool inverse)
{
    if (!points || W <= 0 || H <= 0 || box.width <= 0 || box.height <= 0)
        return false;
    // Forward maps image-normalised positions into box-normalised positions; inverse maps them
    // back.
    forDefinedPoints(points, [&](FeaturePoint& p) {
        const double x = p.pos[0], y = p.pos[1];
        if (inverse) {
            p.pos[0] = static_cast<float>((x * box.width + box.x) / W);
            p.pos[1] = static_cast<float>((y * box.height + box.y) / H);
        } else {
            p.pos[0] = static_cast<float>((x * W - box.x) / box.width);
            p.pos[1] = static_cast<float>((y * H - box.y) / box.height);
        }
    });
    return true;
}

// Returns a new image for the caller to release, or null. If fast and the angle is under 5
// degrees, it returns a plain padded crop. Otherwise it rotates image and points about the box
// centre, recomputes the box from the rotated points and crops. If fast and the image is over
// three times the box in either dimension, a wider padded crop is rotated instead of the whole
// image.
IplImage* AlignmentUtils::getAlignedFaceCrop(IplImage* image, FDP* points, bool fast, float factor)
{
    if (!validImage(image) || !points)
        return nullptr;
    const int W = image->width, H = image->height;
    const float angle = calculateAlignmentAngle(points, W, H);
    CvRect box;
    if (!calculateBoundingBox(W, H, points, &box, false, factor))
        return nullptr;

    IplImage* result = nullptr;
    if (fast && std::fabs(angle) < 5.0f) {
        // If the crop fails, result stays null.
        getPaddedCrop(image, &result, box, 1);
        return result;
    }

    IplImage* work = nullptr;
    FDP pts(*points);
    if (fast && (static_cast<float>(W) / box.width > 3.0f || static_cast<float>(H) / box.height > 3.0f)) {
        CvRect box2;
        if (!calculateBoundingBox(W, H, points, &box2, false, 1.415f * factor) ||
            !getPaddedCrop(image, &work, box2, 1))
            return nullptr;
        // Points are remapped into the wider crop so the box can be recomputed in its pixels.
        cropFDP(&pts, W, H, box2, false);
        if (!calculateBoundingBox(work->width, work->height, &pts, &box, false, factor)) {
            cvReleaseImage(&work);
            return nullptr;
        }
    } else {
        work = cvCloneImage(image);
        cvResetImageROI(work);
    }

    const CvPoint2D32f centre = cvPoint2D32f(box.x + 0.5f * box.width, box.y + 0.5f * box.height);
    rotateImage(work, centre, angle);
    rotateFDP(&pts, work->width, work->height, centre, angle);
    CvRect upright;
    if (calculateBoundingBox(work->width, work->height, &pts, &upright, false, factor))
        getPaddedCrop(work, &result, upright, 1);
    // The working image is released on every path once it exists.
    cvReleaseImage(&work);
    return result;
}

}  // namespace OrlithSDK
