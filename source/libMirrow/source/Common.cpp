/*
 * Implements the Common helpers for single-channel and three-channel IplImage buffers: tiled
 * contrast-limited histogram equalisation, mean and deviation normalisation, bilinear sampling,
 * depth and colour conversions, spline smoothing of point chains, timing and debug drawing. Each
 * public helper checks depth, channel count and size through the private predicates first and
 * returns without writing when they fail. Images are wrapped by cv::cvarrToMat, so the OpenCV
 * calls read and write the caller's pixels in place. CLAHE calls RCLAHEM once per tile and then
 * blends the tile tables. calcSpline builds its curve through InitCentripetalCR,
 * InitNonuniformCatmullRom and InitCubicPoly. The drawing helpers all funnel into drawCircle,
 * drawLine and setPixel, which clip to the image.
 */
#include "Common.h"

#include "FDP.h"
#include "Oruna/INNModel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace OrlithSDK {

namespace {

// Upper bound on tiles per axis for CLAHE; it also sizes CLAHE's stack arrays, so the tables alone
// take 32*32*256 bytes.
const int kMaxTiles = 32;

// True for an 8-bit, one-channel image with data and a positive size; a null pointer gives false.
bool isGrey8(const IplImage* img)
{
    return img && img->imageData && img->depth == IPL_DEPTH_8U && img->nChannels == 1 && img->width > 0 &&
           img->height > 0;
}

// Same test as isGrey8 for 32-bit float images with exactly the given channel count.
bool isFloat(const IplImage* img, int channels)
{
    return img && img->imageData && img->depth == IPL_DEPTH_32F && img->nChannels == channels &&
           img->width > 0 && img->height > 0;
}

// The optional mask of a helper, or an empty matrix when it is absent. False
// when it is present but does not fit an image of the given size.
bool maskFor(const IplImage* mask, const cv::Mat& img, cv::Mat& out)
{
    // Cleared first so a caller never sees a mask left over from an earlier call.
    out = cv::Mat();
    if (!mask)
        return true;
    if (!isGrey8(mask))
        return false;
    out = cv::cvarrToMat(mask);
    return out.size() == img.size();
}

// Truncating float to int conversion; false for values an int cannot hold.
bool toInt(float v, int& out)
{
    // The bounds are exclusive because INT_MAX rounds up to 2^31 as a float, which an int cannot
    // hold; INT_MIN itself is rejected as well.
    if (!std::isfinite(v) || v <= static_cast<float>(INT_MIN) || v >= static_cast<float>(INT_MAX))
        return false;
    out = static_cast<int>(v);
    return true;
}

// Neighbours and weights of a bilinear sample at (x, y); false outside
// (x or y at or beyond the size, or at or below -1).
bool bilinear(int width, int height, float x, float y, int& x0, int& x1, int& y0, int& y1, float& fx, float& fy)
{
    // The open range (-1, size) lets a point up to one pixel outside the border still sample, with
    // its neighbours clamped to the edge.
    if (!(x > -1.0f && y > -1.0f && x < static_cast<float>(width) && y < static_cast<float>(height)))
        return false;
    float bx = std::floor(x);
    float by = std::floor(y);
    fx = x - bx;
    fy = y - by;
    x0 = static_cast<int>(bx);
    y0 = static_cast<int>(by);
    // At the last column or row both neighbours become the same pixel, e.g. x = width - 0.5 gives
    // x0 = x1 = width - 1.
    x1 = std::min(x0 + 1, width - 1);
    y1 = std::min(y0 + 1, height - 1);
    // For x = -0.5, floor gives -1 and fx = 0.5; x0 is clamped to 0, so both taps read column 0.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    return true;
}

// Blends the four neighbours of one channel, first along x in each row and then along y; pixels
// are interleaved, so channel c of column x sits at x * channels + c.
template <typename T>
float sample(const cv::Mat& m, int channel, int x0, int x1, int y0, int y1, float fx, float fy)
{
    const int cn = m.channels();
    const T* r0 = m.ptr<T>(y0);
    const T* r1 = m.ptr<T>(y1);
    float top = static_cast<float>(r0[x0 * cn + channel]) * (1.0f - fx) + static_cast<float>(r0[x1 * cn + channel]) * fx;
    float bottom =
        static_cast<float>(r1[x0 * cn + channel]) * (1.0f - fx) + static_cast<float>(r1[x1 * cn + channel]) * fx;
    return top * (1.0f - fy) + bottom * fy;
}

// Writes are dropped outside the image, so callers can pass coordinates that are off the image or
// wider than int.
void setPixel(cv::Mat& m, long long x, long long y, int value)
{
    if (x >= 0 && y >= 0 && x < m.cols && y < m.rows)
        m.at<unsigned char>(static_cast<int>(y), static_cast<int>(x)) = static_cast<unsigned char>(value);
}

}  // namespace

// Histogram equalisation.

void Common::RCLAHEM(unsigned char* table, unsigned char* data, int r0, int c0, int r1, int c1, int stride,
                     unsigned char clipLimit)
{
    // Histogram of the inclusive tile [r0..r1] x [c0..c1], with each count weighted by 1/area so
    // the bins sum to 1.
    float hist[256] = {};
    const float inv = 1.0f / static_cast<float>((static_cast<long long>(r1 - r0) + 1) * (c1 - c0 + 1));
    for (int r = r0; r <= r1; ++r) {
        const unsigned char* row = data + static_cast<size_t>(r) * static_cast<size_t>(stride);
        for (int c = c0; c <= c1; ++c)
            hist[row[c]] += inv;
    }

    // The clip limit is given in units of the uniform share 1/256, e.g. clipLimit 4 caps a bin at
    // 4/256 = 0.015625.
    const float clip = static_cast<float>(clipLimit) * (1.0f / 256.0f);
    for (int v = 0; v < 256; ++v) {
        if (hist[v] >= clip) {
            // The excess is spread over all 256 bins, the clipped bin included, so it ends
            // slightly above the cap, and later bins are tested after earlier spreads have raised
            // them.
            const float spread = (hist[v] - clip) / 256.0f;
            hist[v] = clip;
            for (float& bin : hist)
                bin += spread;
        }
    }

    // The table is the cumulative distribution scaled to 0..255, truncated, and held at 255 once
    // rounding pushes the sum over 1.
    float sum = 0.0f;
    for (int v = 0; v < 256; ++v) {
        sum += hist[v];
        const float scaled = sum * 255.0f;
        table[v] = scaled >= 255.0f ? 255 : static_cast<unsigned char>(scaled);
    }
}

void Common::CLAHE(IplImage* dst, IplImage* src, int tileRows, int tileCols, unsigned char clipLimit)
{
    if (!isGrey8(src) || !isGrey8(dst) || tileRows < 1 || tileRows > kMaxTiles || tileCols < 1 ||
        tileCols > kMaxTiles)
        return;
    const int H = src->height;
    // The column count is widthStep, so every byte of a row is treated as a pixel.
    const int W = src->widthStep;
    if (W <= 0 || dst->height != H || dst->widthStep != W ||
        static_cast<long long>(src->imageSize) < static_cast<long long>(H) * W ||
        static_cast<long long>(dst->imageSize) < static_cast<long long>(H) * W)
        return;

    unsigned char* in = reinterpret_cast<unsigned char*>(src->imageData);
    unsigned char* out = reinterpret_cast<unsigned char*>(dst->imageData);

    unsigned char tables[kMaxTiles][kMaxTiles][256];
    int centreRows[kMaxTiles];
    int centreCols[kMaxTiles];
    for (int i = 0; i < tileRows; ++i) {
        // Tile i spans rows i*H/tileRows through (i+1)*H/tileRows inclusive, so neighbouring tiles
        // share one boundary row; H = 100 and 4 tiles give rows 0-25, 25-50, 50-75 and 75-99.
        const int r0 = static_cast<int>(static_cast<long long>(i) * H / tileRows);
        const int r1 = static_cast<int>(std::min<long long>(static_cast<long long>(i + 1) * H / tileRows, H - 1));
        // Centres of those example tiles are rows 12, 37, 62 and 87; interpolation runs between
        // these centres.
        centreRows[i] = (r0 + r1) / 2;
        for (int j = 0; j < tileCols; ++j) {
            const int c0 = static_cast<int>(static_cast<long long>(j) * W / tileCols);
            const int c1 =
                static_cast<int>(std::min<long long>(static_cast<long long>(j + 1) * W / tileCols, W - 1));
            // Column centres are the same for every tile row, so they are filled only on the first
            // pass.
            if (i == 0)
                centreCols[j] = (c0 + c1) / 2;
            RCLAHEM(tables[i][j], in, r0, c0, r1, c1, W, clipLimit);
        }
    }

    // Part of a row or column: the band index, or -1 before the first centre
    // and -2 from the last centre on.
    auto band = [](const int* centres, int count, int pos) {
        // With one tile per axis the first and last centre coincide, so every position falls in -1
        // or -2 and only corner lookups are used.
        if (pos < centres[0])
            return -1;
        if (pos >= centres[count - 1])
            return -2;
        int a = 0;
        // The two range checks above guarantee a band exists, so the linear search stops before
        // the last centre.
        while (!(centres[a] <= pos && pos < centres[a + 1]))
            ++a;
        return a;
    };

    for (int y = 0; y < H; ++y) {
        const int a = band(centreRows, tileRows, y);
        const size_t rowOffset = static_cast<size_t>(y) * static_cast<size_t>(W);
        for (int x = 0; x < W; ++x) {
            const int b = band(centreCols, tileCols, x);
            const int s = in[rowOffset + x];
            int value;
            // Both coordinates are outside the centre grid: the pixel takes the nearest corner
            // tile's mapping unblended.
            if (a < 0 && b < 0) {
                const int i = a == -1 ? 0 : tileRows - 1;
                const int j = b == -1 ? 0 : tileCols - 1;
                value = tables[i][j][s];
            } else if (a >= 0 && b < 0) {
                const int j = b == -1 ? 0 : tileCols - 1;
                // Inside a row band but outside the column centres: linear blend between the two
                // tiles above and below in the edge column. With centres 12 and 37 and y = 20, dy
                // = 25 and n = 17, giving (17 * upper + 8 * lower) / 25.
                const long long dy = centreRows[a + 1] - centreRows[a];
                const long long n = dy - (y - centreRows[a]);
                value = static_cast<int>((tables[a + 1][j][s] * (dy - n) + tables[a][j][s] * n) / dy);
            } else if (a < 0) {
                const int i = a == -1 ? 0 : tileRows - 1;
                // Mirror of the previous case along x: u is the distance from the left centre, so
                // the right tile's weight grows from 0 at its centre to 1 at the next.
                const long long dx = centreCols[b + 1] - centreCols[b];
                const long long u = x - centreCols[b];
                value = static_cast<int>((tables[i][b + 1][s] * u + tables[i][b][s] * (dx - u)) / dx);
            } else {
                // Full bilinear blend of the four surrounding tile tables in integer arithmetic;
                // the single division by dx*dy truncates the result.
                const long long dy = centreRows[a + 1] - centreRows[a];
                const long long n = dy - (y - centreRows[a]);
                const long long dx = centreCols[b + 1] - centreCols[b];
                const long long u = x - centreCols[b];
                const long long upper = tables[a][b + 1][s] * u + tables[a][b][s] * (dx - u);
                const long long lower = tables[a + 1][b + 1][s] * u + tables[a + 1][b][s] * (dx - u);
                value = static_cast<int>((upper * n + lower * (dy - n)) / (dx * dy));
            }
            // The weights sum to the divisor, so the value already lies in 0..255; the clamp only
            // guards the narrowing cast.
            out[rowOffset + x] = static_cast<unsigned char>(std::min(std::max(value, 0), 255));
        }
    }
}

// Networks.

bool Common::firstOutputHolds(ONN::INNModel* model, long long values)
{
    // False for a null or unloaded model and for one without outputs; otherwise compares the
    // element count of output 0 with the requested number.
    if (!model || !model->IsLoaded() || model->GetOutputCount() < 1)
        return false;
    return static_cast<long long>(model->GetOutputElementCount(0)) >= values;
}

// Feature points.

void Common::verticalFlip(FDP* points)
{
    if (!points)
        return;
    // Walks groups 2 to 15 and indices from 1 to groupSize; only defined points change.
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            if (points->FPIsDefined(g, i)) {
                const float* p = points->getFPPos(g, i);
                // Mirrors the normalised y coordinate as 1 - y and keeps x and z.
                points->setFPPos(g, i, p[0], 1.0f - p[1], p[2]);
            }
        }
    }
}

// Splines.

void Common::calcSpline(std::vector<float>& xy, int steps, std::vector<float>& out)
{
    // xy holds interleaved x, y pairs; a trailing odd value is ignored.
    const size_t n = xy.size() / 2;
    if (steps < 0)
        steps = 0;
    // With fewer than two points there is nothing to interpolate, so the points are copied
    // unchanged.
    if (n < 2) {
        out.assign(xy.begin(), xy.begin() + 2 * n);
        return;
    }
    const size_t stride = static_cast<size_t>(steps) + 1;
    // Each of the n - 1 segments gains steps points between its ends; e.g. n = 3 and steps = 2
    // give 7 points, with the control points at output indices 0, 3 and 6.
    out.resize(2 * (n + static_cast<size_t>(steps) * (n - 1)));

    // Point k of the chain, with the two end points mirrored outwards.
    auto P = [&](long long k) -> Vec2D {
        // The neighbour before the first point is the first point reflected through itself, 2 * P0
        // - P1, so the end segments still get four control points; the last point is handled the
        // same way.
        if (k < 0)
            return {2.0f * xy[0] - xy[2], 2.0f * xy[1] - xy[3]};
        if (k >= static_cast<long long>(n))
            return {2.0f * xy[2 * n - 2] - xy[2 * n - 4], 2.0f * xy[2 * n - 1] - xy[2 * n - 3]};
        return {xy[2 * k], xy[2 * k + 1]};
    };

    // Control points are written first at multiples of stride, so the curve passes exactly through
    // them.
    for (size_t k = 0; k < n; ++k) {
        out[2 * k * stride] = xy[2 * k];
        out[2 * k * stride + 1] = xy[2 * k + 1];
    }

    const float inv = 1.0f / static_cast<float>(stride);
    for (size_t k = 0; k + 1 < n; ++k) {
        const long long s = static_cast<long long>(k);
        CubicPoly px, py;
        InitCentripetalCR(P(s - 1), P(s), P(s + 1), P(s + 2), px, py);
        for (int j = 1; j <= steps; ++j) {
            // Interior samples use t = j / (steps + 1), e.g. 1/3 and 2/3 for steps = 2, leaving t
            // = 0 and 1 to the copied control points.
            const float t = static_cast<float>(j) * inv;
            const size_t o = 2 * (k * stride + static_cast<size_t>(j));
            out[o] = px.eval(t);
            out[o + 1] = py.eval(t);
        }
    }
}

void Common::InitCentripetalCR(const Vec2D& p0, const Vec2D& p1, const Vec2D& p2, const Vec2D& p3, CubicPoly& px,
                               CubicPoly& py)
{
    // pow(squared distance, 0.25) is the square root of the distance, the centripetal knot
    // spacing.
    float dt0 = std::pow(VecDistSquared(p0, p1), 0.25f);
    float dt1 = std::pow(VecDistSquared(p1, p2), 0.25f);
    float dt2 = std::pow(VecDistSquared(p2, p3), 0.25f);
    // Coincident points would divide by zero in the tangent formula; a zero middle gap becomes 1
    // and a zero outer gap copies the middle one.
    if (dt1 < 1e-4f)
        dt1 = 1.0f;
    if (dt0 < 1e-4f)
        dt0 = dt1;
    if (dt2 < 1e-4f)
        dt2 = dt1;
    InitNonuniformCatmullRom(p0.x, p1.x, p2.x, p3.x, dt0, dt1, dt2, px);
    InitNonuniformCatmullRom(p0.y, p1.y, p2.y, p3.y, dt0, dt1, dt2, py);
}

void Common::InitNonuniformCatmullRom(float x0, float x1, float x2, float x3, float dt0, float dt1, float dt2,
                                      CubicPoly& p)
{
    // Tangents at p1 and p2 for the nonuniform knots, multiplied by dt1 so they match the unit
    // parameter range that InitCubicPoly expects.
    float t1 = ((x1 - x0) / dt0 - (x2 - x0) / (dt0 + dt1) + (x2 - x1) / dt1) * dt1;
    float t2 = ((x2 - x1) / dt1 - (x3 - x1) / (dt1 + dt2) + (x3 - x2) / dt2) * dt1;
    InitCubicPoly(x1, x2, t1, t2, p);
}

void Common::InitCatmullRom(float x0, float x1, float x2, float x3, CubicPoly& p)
{
    // Uniform variant: each tangent is half the chord between the two neighbours of its point.
    InitCubicPoly(x1, x2, (x2 - x0) / 2.0f, (x3 - x1) / 2.0f, p);
}

// Hermite form: the coefficients give p(0) = a, p(1) = b, p'(0) = ta and p'(1) = tb, e.g. c0 + c1
// + c2 + c3 simplifies to b.
void Common::InitCubicPoly(float a, float b, float ta, float tb, CubicPoly& p)
{
    p.c0 = a;
    p.c1 = ta;
    p.c2 = -3.0f * a + 3.0f * b - 2.0f * ta - tb;
    p.c3 = 2.0f * a - 2.0f * b + ta + tb;
}

float Common::VecDistSquared(const Vec2D& a, const Vec2D& b)
{
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// Image statistics and conversions.

void Common::SubtractAvg(IplImage* img, IplImage* mask)
{
    if (!img || !img->imageData)
        return;
    cv::Mat m = cv::cvarrToMat(img);
    cv::Mat mk;
    if (!maskFor(mask, m, mk))
        return;
    // The mean is taken over the masked pixels only, and only those pixels are shifted; pixels
    // outside the mask keep their values.
    cv::subtract(m, cv::mean(m, mk), m, mk);
}

void Common::SubtractAvgNorm(IplImage* img, IplImage* mask)
{
    if (!img || !img->imageData)
        return;
    SubtractAvg(img, mask);
    cv::Mat m = cv::cvarrToMat(img);
    // The L2 norm covers the whole image, including pixels outside the mask; an all-zero image is
    // left unscaled.
    const double norm = cv::norm(m, cv::NORM_L2);
    if (norm > 0.0)
        m.convertTo(m, -1, 1.0 / norm);
}

void Common::SubtractAvgNormalizeStd(IplImage* img, IplImage* mask)
{
    if (!img || !img->imageData)
        return;
    cv::Mat m = cv::cvarrToMat(img);
    cv::Mat mk;
    if (!maskFor(mask, m, mk))
        return;
    cv::Scalar mean, dev;
    // Mean and deviation come from the masked pixels; the scale uses the first channel's
    // deviation.
    cv::meanStdDev(m, mean, dev, mk);
    cv::subtract(m, mean, m, mk);
    if (dev[0] > 0.0) {
        cv::Mat scaled;
        m.convertTo(scaled, -1, 1.0 / dev[0]);
        // Only masked pixels receive the scaled values, and a zero deviation leaves them merely
        // centred.
        scaled.copyTo(m, mk);
    }
}

float Common::Interpolate2d(const IplImage& img, float x, float y, float* a, float* b, float* c)
{
    // Accepts float images with one or three channels; anything else returns -1.
    if (!isFloat(&img, 1) && !isFloat(&img, 3))
        return -1.0f;
    const cv::Mat m = cv::cvarrToMat(&img);
    int x0, x1, y0, y1;
    float fx, fy;
    if (!bilinear(m.cols, m.rows, x, y, x0, x1, y0, y1, fx, fy)) {
        // Out of range, each supplied channel output is also set to -1.
        for (float* o : {a, b, c})
            if (o)
                *o = -1.0f;
        return -1.0f;
    }
    // A one-channel image returns its sample directly and leaves a, b and c untouched; three
    // channels write the outputs and return 1.
    if (m.channels() == 1)
        return sample<float>(m, 0, x0, x1, y0, y1, fx, fy);
    float* outs[3] = {a, b, c};
    for (int ch = 0; ch < 3; ++ch)
        if (outs[ch])
            *outs[ch] = sample<float>(m, ch, x0, x1, y0, y1, fx, fy);
    return 1.0f;
}

float Common::Interpolate2dGRAY32(const IplImage& img, float x, float y)
{
    if (!isFloat(&img, 1))
        return -1.0f;
    const cv::Mat m = cv::cvarrToMat(&img);
    int x0, x1, y0, y1;
    float fx, fy;
    if (!bilinear(m.cols, m.rows, x, y, x0, x1, y0, y1, fx, fy))
        return -1.0f;
    return sample<float>(m, 0, x0, x1, y0, y1, fx, fy);
}

unsigned char Common::Interpolate2dGRAY8(const IplImage& img, float x, float y)
{
    // 255 marks both an unsuitable image and an out-of-range point, the same value as a white
    // sample.
    if (!isGrey8(&img))
        return 255;
    const cv::Mat m = cv::cvarrToMat(&img);
    int x0, x1, y0, y1;
    float fx, fy;
    if (!bilinear(m.cols, m.rows, x, y, x0, x1, y0, y1, fx, fy))
        return 255;
    const float v = sample<unsigned char>(m, 0, x0, x1, y0, y1, fx, fy);
    // The blend of 8-bit values stays in 0..255, and the cast truncates, so 127.9 gives 127.
    return static_cast<unsigned char>(std::min(std::max(v, 0.0f), 255.0f));
}

void Common::NormalizeImg32f(IplImage* src, IplImage* dst, IplImage* mask)
{
    if (!isFloat(src, 1) || !isFloat(dst, 1))
        return;
    cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    cv::Mat mk;
    if (d.size() != s.size() || !maskFor(mask, s, mk))
        return;
    double lo = 0.0, hi = 0.0;
    // Minimum and maximum come from the masked pixels only, so the result can exceed 0..1 outside
    // the mask before those pixels are zeroed.
    cv::minMaxLoc(s, &lo, &hi, nullptr, nullptr, mk);
    if (hi > lo) {
        // Linear stretch of lo..hi onto 0..1, e.g. lo = 2 and hi = 4 map 3 to 0.5; a flat image
        // becomes all zeros.
        cv::Mat scaled = (s - lo) / (hi - lo);
        scaled.copyTo(d);
    } else {
        d.setTo(0.0f);
    }
    // Pixels outside the mask are forced to 0 after scaling.
    if (!mk.empty())
        d.setTo(0.0f, mk == 0);
}

void Common::ConvertImageTo32f1(const IplImage* src, IplImage* dst)
{
    if (!src || !src->imageData || (src->depth != IPL_DEPTH_8U && src->depth != IPL_DEPTH_32F) ||
        (src->nChannels != 1 && src->nChannels != 3) || !isFloat(dst, 1))
        return;
    const cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    if (d.size() != s.size())
        return;
    // A one-channel source is converted directly; a three-channel one is first reduced to grey in
    // BGR order.
    cv::Mat grey = s;
    if (s.channels() == 3)
        cv::cvtColor(s, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(d, CV_32F);
    // src and dst may be the same image, as here, since the stretch is written through a temporary
    // before being copied back.
    NormalizeImg32f(dst, dst, nullptr);
}

void Common::ConvertImageFrom8u3To32f1(const IplImage* src, IplImage* dst, IplImage* grey)
{
    if (!src || !src->imageData || src->depth != IPL_DEPTH_8U || src->nChannels != 3 || !isFloat(dst, 1))
        return;
    const cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    if (d.size() != s.size())
        return;
    cv::Mat g;
    if (grey) {
        if (!isGrey8(grey))
            return;
        g = cv::cvarrToMat(grey);
        if (g.size() != s.size())
            return;
    }
    cv::cvtColor(s, g, cv::COLOR_BGR2GRAY);  // into grey's pixels when given
    g.convertTo(d, CV_32F);
    NormalizeImg32f(dst, dst, nullptr);
}

void Common::ConvertImageToNormalizedBGR32f(const IplImage* src, IplImage* dst)
{
    if (!src || !src->imageData || (src->depth != IPL_DEPTH_8U && src->depth != IPL_DEPTH_32F) ||
        src->nChannels != 3 || !isFloat(dst, 3))
        return;
    // The source is converted to float first so 8-bit and float input share the loop below.
    cv::Mat s;
    cv::cvarrToMat(src).convertTo(s, CV_32F);
    cv::Mat d = cv::cvarrToMat(dst);
    if (d.size() != s.size())
        return;
    for (int y = 0; y < s.rows; ++y) {
        const float* in = s.ptr<float>(y);
        float* out = d.ptr<float>(y);
        for (int x = 0; x < s.cols; ++x) {
            // Each channel is divided by the pixel's channel sum, e.g. (10, 20, 70) becomes (0.1,
            // 0.2, 0.7); a sum of zero gives black.
            const float sum = in[3 * x] + in[3 * x + 1] + in[3 * x + 2];
            for (int ch = 0; ch < 3; ++ch)
                out[3 * x + ch] = sum != 0.0f ? in[3 * x + ch] / sum : 0.0f;
        }
    }
}

void Common::ConvertImageFrom32fTo8u(const IplImage* src, IplImage* dst, IplImage* mask)
{
    if (!isFloat(src, 1) || !isGrey8(dst))
        return;
    const cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    cv::Mat mk;
    if (d.size() != s.size() || !maskFor(mask, s, mk))
        return;
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(s, &lo, &hi, nullptr, nullptr, mk);
    // Maps lo..hi onto 0..255, e.g. lo = 2 and hi = 4 send 3 to 127.5, stored as 127; a flat image
    // has scale 0 and becomes all zeros.
    const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
    for (int y = 0; y < s.rows; ++y) {
        const float* in = s.ptr<float>(y);
        unsigned char* out = d.ptr<unsigned char>(y);
        const unsigned char* m = mk.empty() ? nullptr : mk.ptr<unsigned char>(y);
        for (int x = 0; x < s.cols; ++x) {
            // Pixels outside the mask are skipped and keep whatever dst held.
            if (m && !m[x])
                continue;
            const double v = (in[x] - lo) * scale;
            // Non-finite results are written as 0.
            out[x] = std::isfinite(v) ? static_cast<unsigned char>(std::min(std::max(v, 0.0), 255.0)) : 0;
        }
    }
}

void Common::FillImageSides(const IplImage* src, IplImage* dst, const IplImage* mask, IplImage* filled, bool)
{
    if (!isFloat(src, 1) || !isFloat(dst, 1) || !isGrey8(filled))
        return;
    const cv::Mat s = cv::cvarrToMat(src);
    cv::Mat d = cv::cvarrToMat(dst);
    cv::Mat f = cv::cvarrToMat(filled);
    cv::Mat mk;
    if (d.size() != s.size() || f.size() != s.size() || !maskFor(mask, s, mk))
        return;
    // Copying is skipped when src and dst share pixels, so the fill can run in place.
    if (d.data != s.data)
        s.copyTo(d);
    // Every pixel starts marked 255 in filled; the loop marks the pixels it writes, and some
    // border positions, with 0.
    f.setTo(255);

    const int w = s.cols;
    const int half = w / 2;
    // leftFill and rightFill carry from row to row, so each fill is the average of the current
    // row's edge value and the previous row's fill; leftValue also keeps its old value when a row
    // has no masked pixel in its left half.
    float leftFill = 0.0f, rightFill = 0.0f, leftValue = 0.0f;
    for (int y = 0; y < s.rows && w >= 2; ++y) {
        const float* in = s.ptr<float>(y);
        float* out = d.ptr<float>(y);
        unsigned char* mark = f.ptr<unsigned char>(y);
        const unsigned char* m = mk.empty() ? nullptr : mk.ptr<unsigned char>(y);
        auto masked = [&](int x) { return !m || m[x] != 0; };

        // Left end: up to the first masked pixel of the left half.
        int k = 0;
        while (k < half && !masked(k))
            ++k;
        if (k < half)
            leftValue = in[k];
        mark[k] = 0;
        // A gap of exactly one pixel takes the edge value without averaging.
        leftFill = k == 1 ? leftValue : (leftValue + leftFill) / 2.0f;
        for (int x = 0; x < k; ++x) {
            out[x] = leftFill;
            mark[x] = 0;
        }

        // Right end: from the first unmasked pixel of the right half.
        int l = half;
        while (l < w && masked(l))
            ++l;
        if (l < w) {
            mark[l] = 0;
            // The right fill starts from the pixel just left of the first unmasked one; a
            // one-pixel offset past half takes that value directly.
            rightFill = l == half + 1 ? in[l - 1] : (in[l - 1] + rightFill) / 2.0f;
            for (int x = l; x < w; ++x) {
                out[x] = rightFill;
                mark[x] = 0;
            }
        }
        mark[w - 1] = 0;
    }
}

// Timing.

double Common::getticks()
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        std::printf("clock_gettime error");
        return -1.0;
    }
    // Milliseconds from the monotonic clock, so only differences between calls are meaningful.
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

// Debug drawing.

void Common::drawCircle(IplImage* img, int x, int y, int radius, int value)
{
    if (!isGrey8(img))
        return;
    cv::Mat m = cv::cvarrToMat(img);
    // A radius of zero or less draws a single pixel.
    if (radius <= 0) {
        setPixel(m, x, y, value);
        return;
    }
    // The offset ranges are clipped to the image before the loop, so a large radius does not walk
    // off-image offsets.
    const long long r = radius;
    const long long i0 = std::max<long long>(-r, -static_cast<long long>(y));
    const long long i1 = std::min<long long>(r, static_cast<long long>(m.rows) - 1 - y);
    const long long j0 = std::max<long long>(-r, -static_cast<long long>(x));
    const long long j1 = std::min<long long>(r, static_cast<long long>(m.cols) - 1 - x);
    for (long long i = i0; i <= i1; ++i)
        for (long long j = j0; j <= j1; ++j)
            if (i * i + j * j <= r * r)
                setPixel(m, x + j, y + i, value);
}

void Common::drawLandmarkPoints(IplImage* img, float offsetX, float offsetY, float scale, float* xs, float* ys,
                                int count, int radius, int value)
{
    if (!xs || !ys)
        return;
    for (int k = 0; k < count; ++k) {
        int x, y;
        // Each point is mapped as value * scale + offset, and a point whose result does not fit an
        // int is skipped.
        if (toInt(xs[k] * scale + offsetX, x) && toInt(ys[k] * scale + offsetY, y))
            drawCircle(img, x, y, radius, value);
    }
}

void Common::drawInitShape(IplImage** img, float* xs, float* ys, int count)
{
    if (!img)
        return;
    // Any existing image is released and replaced, so the caller owns the new image and must
    // release it.
    if (*img)
        cvReleaseImage(img);
    *img = cvCreateImage(cvSize(400, 400), IPL_DEPTH_8U, 1);
    cvSetZero(*img);
    // Scale 200 about the centre maps coordinates -1..1 onto the 400-pixel canvas.
    drawLandmarkPoints(*img, 200.0f, 200.0f, 200.0f, xs, ys, count, 1, 255);
}

void Common::drawFDP(IplImage* img, FDP* points, bool flipY, int radius, int value, int group)
{
    if (!isGrey8(img) || !points)
        return;
    const cv::Mat m = cv::cvarrToMat(img);
    // A group of -1 draws groups 2 to 15; any other value draws that one group.
    const int first = group == -1 ? 2 : group;
    const int last = group == -1 ? 15 : group;
    for (int g = first; g <= last; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            if (!points->FPIsDefined(g, i))
                continue;
            const float* p = points->getFPPos(g, i);
            // Points outside the unit square are skipped; coordinates are scaled by the image size
            // and truncated.
            if (!(p[0] >= 0.0f && p[0] <= 1.0f && p[1] >= 0.0f && p[1] <= 1.0f))
                continue;
            const float y = flipY ? 1.0f - p[1] : p[1];
            drawCircle(img, static_cast<int>(static_cast<float>(m.cols) * p[0]),
                       static_cast<int>(static_cast<float>(m.rows) * y), radius, value);
        }
    }
}

void Common::drawLine(IplImage* img, CvPoint a, CvPoint b, int value)
{
    if (!isGrey8(img))
        return;
    cv::Mat m = cv::cvarrToMat(img);
    cv::Point p0(a.x, a.y), p1(b.x, b.y);
    // clipLine trims both end points to the image and returns false when the segment misses it
    // entirely.
    if (!cv::clipLine(m.size(), p0, p1))
        return;
    // Step along the longer axis; the error term decides the steps on the other.
    const int dx = std::abs(p1.x - p0.x), dy = std::abs(p1.y - p0.y);
    const int sx = p1.x >= p0.x ? 1 : -1, sy = p1.y >= p0.y ? 1 : -1;
    int x = p0.x, y = p0.y;
    if (dx >= dy) {
        int err = 0;
        // For dx = 4 and dy = 2 from (0, 0) this plots (0,0), (1,1), (2,1), (3,2) and (4,2).
        for (int k = 0; k <= dx; ++k) {
            setPixel(m, x, y, value);
            x += sx;
            err += dy;
            if (2 * err >= dx && dy > 0) {
                y += sy;
                err -= dx;
            }
        }
    } else {
        int err = 0;
        for (int k = 0; k <= dy; ++k) {
            setPixel(m, x, y, value);
            y += sy;
            err += dx;
            if (2 * err >= dy && dx > 0) {
                x += sx;
                err -= dy;
            }
        }
    }
}

void Common::drawRectangle(IplImage* img, CvRect* r, int value)
{
    if (!r || r->width <= 0 || r->height <= 0)
        return;
    // The corners are inclusive, e.g. x = 10 and width = 5 give a right edge at 14; sums beyond
    // INT_MAX draw nothing.
    const long long right = static_cast<long long>(r->x) + r->width - 1;
    const long long bottom = static_cast<long long>(r->y) + r->height - 1;
    if (right > INT_MAX || bottom > INT_MAX)
        return;
    const CvPoint tl = cvPoint(r->x, r->y), tr = cvPoint(static_cast<int>(right), r->y);
    const CvPoint br = cvPoint(static_cast<int>(right), static_cast<int>(bottom));
    const CvPoint bl = cvPoint(r->x, static_cast<int>(bottom));
    drawLine(img, tl, tr, value);
    drawLine(img, tr, br, value);
    drawLine(img, br, bl, value);
    drawLine(img, bl, tl, value);
}

void Common::printArray(std::string name, float* values, int count, bool withIndex)
{
    std::printf(">>> %s: [", name.c_str());
    // Prints the form ">>> name: [a, b]"; a null array prints empty brackets.
    for (int k = 0; values && k < count; ++k) {
        if (withIndex)
            std::printf(k == 0 ? "%d: %g" : ", %d: %g", k, values[k]);
        else
            std::printf(k == 0 ? "%g" : ", %g", values[k]);
    }
    std::printf("]\n");
}

}  // namespace OrlithSDK
