/*
 * Checks the image, point, spline, drawing and printing helpers of Common against small inputs
 * whose results are worked out by hand. Images come either from makeImage, which owns an IplImage
 * through a unique_ptr with a release deleter, or from PackedGrey, which lays an OpenCV header
 * over a vector so that row stride equals width and expected tables can be indexed directly. The
 * pixel helpers step rows by widthStep, so they read padded rows correctly. Each test builds its
 * inputs, calls one helper and compares single pixels, counts or coefficients with the traced
 * values.
 */
#include "Common.h"
#include "FDP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core/core_c.h>

using OrlithSDK::Common;
using OrlithSDK::CubicPoly;
using OrlithSDK::FDP;
using OrlithSDK::Vec2D;

namespace {

// Lets std::unique_ptr release an image; cvReleaseImage takes the pointer's address, so it nulls
// only the local copy, which is harmless because the owning unique_ptr is being destroyed.
struct ImageDeleter {
    void operator()(IplImage* img) const { cvReleaseImage(&img); }
};
using Image = std::unique_ptr<IplImage, ImageDeleter>;

Image makeImage(int width, int height, int depth, int channels, double fill = 0.0)
{
    // cvCreateImage does not set the buffer's contents, so cvSet fills every channel with fill to
    // give tests a known starting value.
    Image img(cvCreateImage(cvSize(width, height), depth, channels));
    cvSet(img.get(), cvScalarAll(fill));
    return img;
}

// An 8-bit grey header over pixels whose row stride equals the width.
struct PackedGrey {
    PackedGrey(int width, int height, std::vector<unsigned char> pixels) : data(std::move(pixels))
    {
        // Only a header is created here; cvSetData then points it at the vector's buffer with a
        // step of width bytes, so data must outlive header and must never be resized.
        header = cvCreateImageHeader(cvSize(width, height), IPL_DEPTH_8U, 1);
        cvSetData(header, data.data(), width);
    }
    ~PackedGrey() { cvReleaseImageHeader(&header); }
    // Copying is deleted because two copies would share one header and release it twice.
    PackedGrey(const PackedGrey&) = delete;
    PackedGrey& operator=(const PackedGrey&) = delete;
    // Indexes with header->width as the row stride, the same step passed to cvSetData.
    unsigned char at(int y, int x) const { return data[static_cast<size_t>(y) * header->width + x]; }

    std::vector<unsigned char> data;
    IplImage* header = nullptr;
};

unsigned char pixel(const IplImage* img, int y, int x)
{
    // Reads one byte of an 8-bit single-channel image; the row offset uses widthStep so row
    // padding is skipped.
    return reinterpret_cast<const unsigned char*>(img->imageData)[y * img->widthStep + x];
}

float fpixel(const IplImage* img, int y, int x, int channel = 0)
{
    // The row offset is in bytes via widthStep, then floats are interleaved by channel count; for
    // example x = 1 and channel 2 in a 3-channel image is float 5 of the row.
    return reinterpret_cast<const float*>(img->imageData + y * img->widthStep)[x * img->nChannels + channel];
}

void setF(IplImage* img, int y, int x, float v, int channel = 0)
{
    reinterpret_cast<float*>(img->imageData + y * img->widthStep)[x * img->nChannels + channel] = v;
}

// Counts nonzero bytes over width by height, so it is only meaningful for 8-bit single-channel
// images, which is how every test here uses it.
int countSet(const IplImage* img)
{
    int n = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x)
            n += pixel(img, y, x) != 0;
    return n;
}

}  // namespace

// Equalisation.

TEST(CommonCLAHE, UniformImageMatchesWorkedValues)
{
    struct Case {
        unsigned char clip;
        int expected;
    };
    // A flat 32 x 32 image at 100 must map to one value everywhere; clip 4 gives 103 and clip 255
    // gives 254.
    for (Case c : {Case{4, 103}, Case{255, 254}}) {
        SCOPED_TRACE(static_cast<int>(c.clip));
        Image src = makeImage(32, 32, IPL_DEPTH_8U, 1, 100);
        Image dst = makeImage(32, 32, IPL_DEPTH_8U, 1, 0);
        Common::CLAHE(dst.get(), src.get(), 8, 8, c.clip);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(pixel(dst.get(), y, x), c.expected) << y << "," << x;
        // The source must be left untouched by the equalisation.
        EXPECT_EQ(pixel(src.get(), 5, 5), 100);
    }
}

TEST(CommonCLAHE, OneTileRowInterpolatesAlongXOnly)
{
    // 4 x 10 image, three tiles of 4 columns (0-3, 3-6, 6-9) with centres at
    // columns 1, 4 and 7. Each tile holds 16 pixels, so the tables are exact:
    // value 50 maps to 191 in tiles 0 and 2 (3/4 of their pixels) and to 63 in
    // tile 1; value 150 maps to 255 everywhere.
    const unsigned char L = 50, H = 150;
    const std::vector<unsigned char> row = {L, L, L, H, H, L, H, L, L, L};
    std::vector<unsigned char> pixels;
    for (int y = 0; y < 4; ++y)
        pixels.insert(pixels.end(), row.begin(), row.end());
    PackedGrey src(10, 4, pixels);
    PackedGrey dst(10, 4, std::vector<unsigned char>(40, 0));
    // One tile row and three tile columns, matching the three 4-column tiles above; results are
    // truncated to integers.
    Common::CLAHE(dst.header, src.header, 1, 3, 255);
    // Columns before the first centre (0, 1) and after the last (7 to 9) take their tile's value
    // directly. Column 2 lies one third of the way from centre 1 to centre 4: (191 * 2 + 63) / 3 =
    // 148.3, truncated to 148. Column 5 lies one third past centre 4: (63 * 2 + 191) / 3 = 105.7,
    // truncated to 105.
    const int expected[10] = {191, 191, 148, 255, 255, 105, 255, 191, 191, 191};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(dst.at(y, x), expected[x]) << y << "," << x;
}

TEST(CommonCLAHE, TwoByTwoTilesInterpolateEdgesAndInterior)
{
    // 7 x 7 image, tiles of 4 x 4 pixels sharing row and column 3, centres at
    // rows and columns 1 and 4. Probe value 20 on a background of 200; the
    // share of probes in each tile sets its table value at 20:
    // top-left 4/16 -> 63, top-right 2/16 -> 31, bottom-left 6/16 -> 95,
    // bottom-right 1/16 -> 15.
    const unsigned char P = 20;
    std::vector<unsigned char> pixels(49, 200);
    auto put = [&](int y, int x) { pixels[y * 7 + x] = P; };
    for (auto [y, x] : {std::pair{2, 2}, {0, 0}, {1, 0}, {0, 1}, {0, 5}, {0, 6}, {5, 0}, {5, 1}, {6, 0}, {6, 1},
                        {5, 2}, {6, 2}, {6, 6}})
        put(y, x);
    PackedGrey src(7, 7, pixels);
    PackedGrey dst(7, 7, std::vector<unsigned char>(49, 0));
    // A 2 x 2 tile grid with clip 255.
    Common::CLAHE(dst.header, src.header, 2, 2, 255);

    struct Probe {
        int y, x, expected;
    };
    // Interpolated values are truncated: the bottom edge gives 205 / 3 = 68.3, so 68, and the
    // interior gives 519 / 9 = 57.7, so 57.
    const Probe probes[] = {
        {0, 0, 63},  // top-left corner
        {1, 0, 63},  // left edge, first row of the band
        {0, 1, 63},  // top edge, start of the band
        {0, 5, 31},  // top-right corner
        {6, 6, 15},  // bottom-right corner
        {5, 0, 95},  // bottom-left corner
        {5, 1, 95},  // bottom edge, start of the band
        {5, 2, 68},  // bottom edge: (15 * 1 + 95 * 2) / 3
        {2, 2, 57},  // interior: ((31 + 63 * 2) * 2 + (15 + 95 * 2)) / 9
        {3, 3, 255}, // background
    };
    for (const Probe& p : probes)
        EXPECT_EQ(dst.at(p.y, p.x), p.expected) << p.y << "," << p.x;
}

TEST(CommonCLAHE, RefusedArgumentsLeaveDestinationAlone)
{
    Image src = makeImage(32, 32, IPL_DEPTH_8U, 1, 100);
    Image dst = makeImage(32, 32, IPL_DEPTH_8U, 1, 7);
    Image shorter = makeImage(32, 16, IPL_DEPTH_8U, 1, 7);
    Image floats = makeImage(32, 32, IPL_DEPTH_32F, 1, 7);
    // Zero tile rows, 33 tile columns, a destination of another height, a float source and a null
    // destination are each refused.
    Common::CLAHE(dst.get(), src.get(), 0, 8, 4);
    Common::CLAHE(dst.get(), src.get(), 8, 33, 4);
    Common::CLAHE(shorter.get(), src.get(), 8, 8, 4);
    Common::CLAHE(dst.get(), floats.get(), 8, 8, 4);
    Common::CLAHE(nullptr, src.get(), 8, 8, 4);
    // If every pixel still counts as set and a sample still reads 7, no refused call wrote to the
    // destination.
    EXPECT_EQ(countSet(dst.get()), 32 * 32);
    EXPECT_EQ(pixel(dst.get(), 3, 3), 7);
    EXPECT_EQ(pixel(shorter.get(), 3, 3), 7);

    // The largest tile grid on an image smaller than the grid.
    Image tiny = makeImage(4, 3, IPL_DEPTH_8U, 1, 9);
    Image tinyOut = makeImage(4, 3, IPL_DEPTH_8U, 1, 0);
    // The grid exceeds both image dimensions, yet the output must still be written.
    Common::CLAHE(tinyOut.get(), tiny.get(), 32, 32, 4);
    EXPECT_GT(pixel(tinyOut.get(), 1, 1), 0);
}

// Points.

TEST(CommonPoints, VerticalFlipTurnsDefinedPointsOnly)
{
    // Only points marked defined are flipped, with y becoming 1 - y: 0.25 turns into 0.75 and 1.0
    // into 0.0, while x and z keep their values.
    FDP set;
    set.setFPPos(3, 5, 0.3f, 0.25f, 0.5f);
    set.setFPPos(15, 17, 0.0f, 1.0f, -2.0f);
    // Writing pos directly through getFP leaves the point undefined, so the flip must skip it.
    set.getFP(2, 1).pos[1] = 0.25f;  // not defined
    Common::verticalFlip(&set);
    EXPECT_EQ(set.getFPPos(3, 5)[0], 0.3f);
    EXPECT_EQ(set.getFPPos(3, 5)[1], 0.75f);
    EXPECT_EQ(set.getFPPos(3, 5)[2], 0.5f);
    EXPECT_EQ(set.getFPPos(15, 17)[1], 0.0f);
    EXPECT_EQ(set.getFPPos(2, 1)[1], 0.25f);
    EXPECT_FALSE(set.FPIsDefined(2, 1));
    // A null set must be accepted without effect.
    Common::verticalFlip(nullptr);
}

// Splines.

TEST(CommonSpline, PointCountsAndKnots)
{
    struct Case {
        int points, steps;
    };
    // The cases cover two points with and without steps, one step, and longer chains.
    for (Case c : {Case{2, 3}, Case{2, 0}, Case{3, 1}, Case{5, 10}, Case{17, 50}}) {
        SCOPED_TRACE(testing::Message() << c.points << " points, " << c.steps << " steps");
        std::vector<float> xy;
        for (int k = 0; k < c.points; ++k) {
            // Points are 3 apart in x with an odd-index offset of 1, so the spacing is uneven; y
            // follows a sine.
            xy.push_back(3.0f * k + (k % 2));
            xy.push_back(std::sin(0.7f * k) * 5.0f);
        }
        const std::vector<float> before = xy;
        // The output is seeded with a stray value to show that calcSpline replaces its contents
        // instead of appending.
        std::vector<float> out = {42.0f};
        Common::calcSpline(xy, c.steps, out);
        EXPECT_EQ(xy, before);
        // Each of the points - 1 segments adds steps inner points between the knots; for 5 points
        // and 10 steps that is 5 + 40 = 45 points, or 90 floats.
        ASSERT_EQ(out.size(), 2u * (c.points + c.steps * (c.points - 1)));
        for (int k = 0; k < c.points; ++k) {
            // Knot k lands at point index k * (steps + 1), unchanged from the input.
            EXPECT_EQ(out[2 * k * (c.steps + 1)], xy[2 * k]);
            EXPECT_EQ(out[2 * k * (c.steps + 1) + 1], xy[2 * k + 1]);
        }
        for (float v : out)
            EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(CommonSpline, CurvePointsFollowTheChain)
{
    // Two points: the mirrored end points make the chain straight and evenly
    // spaced, so the inserted points lie evenly on the segment.
    std::vector<float> line = {0.0f, 0.0f, 4.0f, 8.0f};
    std::vector<float> out;
    Common::calcSpline(line, 3, out);
    // Three steps split the segment into four equal parts: (1, 2), (2, 4) and (3, 6).
    const float straight[] = {0, 0, 1, 2, 2, 4, 3, 6, 4, 8};
    ASSERT_EQ(out.size(), 10u);
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(out[k], straight[k], 1e-5f) << k;

    // A roof: equal knot spacing everywhere; the curve between the knots
    // follows y = t + t^2 - t^3 up and 1 - 2t^2 + t^3 down.
    std::vector<float> roof = {0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 0.0f};
    // One step samples each segment at t = 0.5: rising, 0.5 + 0.25 - 0.125 = 0.625; falling, 1 -
    // 0.5 + 0.125 = 0.625.
    Common::calcSpline(roof, 1, out);
    const float expected[] = {0, 0, 0.5f, 0.625f, 1, 1, 1.5f, 0.625f, 2, 0};
    ASSERT_EQ(out.size(), 10u);
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(out[k], expected[k], 1e-5f) << k;
}

TEST(CommonSpline, CentripetalKnotSpacing)
{
    // Squared distances 1, 256, 256 give knot spacings 1, 4, 4.
    CubicPoly px{}, py{};
    // The curve runs from the second point (1, 0) to the third (1, 16): c0 holds the start point,
    // and summing c0..c3 reaches the end, x = 1 + 3.2 - 6.4 + 3.2 = 1 and y = 0 + 3.2 + 25.6 -
    // 12.8 = 16.
    Common::InitCentripetalCR({0, 0}, {1, 0}, {1, 16}, {1, 32}, px, py);
    EXPECT_NEAR(px.c0, 1.0f, 1e-5f);
    EXPECT_NEAR(px.c1, 3.2f, 1e-5f);
    EXPECT_NEAR(px.c2, -6.4f, 1e-5f);
    EXPECT_NEAR(px.c3, 3.2f, 1e-5f);
    EXPECT_NEAR(py.c0, 0.0f, 1e-5f);
    EXPECT_NEAR(py.c1, 3.2f, 1e-5f);
    EXPECT_NEAR(py.c2, 25.6f, 1e-4f);
    EXPECT_NEAR(py.c3, -12.8f, 1e-4f);
    EXPECT_NEAR(px.eval(1.0f), 1.0f, 1e-5f);
    EXPECT_NEAR(py.eval(1.0f), 16.0f, 1e-4f);

    CubicPoly u{};
    // Uniform tangents are half the span around each inner value: (3 - 0) / 2 = 1.5 and (6 - 1) /
    // 2 = 2.5. The Hermite form then gives c2 = -3 * 1 + 3 * 3 - 2 * 1.5 - 2.5 = 0.5 and c3 = 2 *
    // 1 - 2 * 3 + 1.5 + 2.5 = 0.
    Common::InitCatmullRom(0.0f, 1.0f, 3.0f, 6.0f, u);  // tangents 1.5 and 2.5
    EXPECT_FLOAT_EQ(u.c1, 1.5f);
    EXPECT_FLOAT_EQ(u.c2, -3.0f + 9.0f - 3.0f - 2.5f);
    EXPECT_FLOAT_EQ(u.c3, 2.0f - 6.0f + 1.5f + 2.5f);
    // (4 - 1)^2 + (6 - 2)^2 = 9 + 16.
    EXPECT_FLOAT_EQ(Common::VecDistSquared({1, 2}, {4, 6}), 25.0f);
}

TEST(CommonSpline, CoincidentPointsStayFinite)
{
    CubicPoly px{}, py{};
    // Three equal points give zero knot spacing, yet every coefficient must stay finite.
    Common::InitCentripetalCR({0, 0}, {1, 1}, {1, 1}, {1, 1}, px, py);
    for (float v : {px.c0, px.c1, px.c2, px.c3, py.c0, py.c1, py.c2, py.c3})
        EXPECT_TRUE(std::isfinite(v));

    // Two pairs of repeated points; with 4 steps the 4 knots give 4 + 4 * 3 = 16 points.
    std::vector<float> xy = {0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<float> out;
    Common::calcSpline(xy, 4, out);
    ASSERT_EQ(out.size(), 2u * (4 + 4 * 3));
    for (float v : out)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(CommonSpline, ShortChainsAndNegativeSteps)
{
    std::vector<float> out = {1, 2, 3};
    std::vector<float> one = {5, 6};
    // A single point comes back as it is and an empty chain gives an empty output; in both cases
    // the old contents {1, 2, 3} are dropped.
    Common::calcSpline(one, 10, out);
    EXPECT_EQ(out, one);
    std::vector<float> none;
    Common::calcSpline(none, 10, out);
    EXPECT_TRUE(out.empty());
    std::vector<float> two = {0, 0, 1, 1};
    // Negative steps act like zero steps, so only the knots are returned.
    Common::calcSpline(two, -3, out);
    EXPECT_EQ(out, two);
}

// Image helpers.

TEST(CommonImage, BilinearSamples)
{
    // A 2 x 2 float image holding 0, 1 in the top row and 2, 3 in the bottom row.
    Image grey = makeImage(2, 2, IPL_DEPTH_32F, 1);
    setF(grey.get(), 0, 0, 0.0f);
    setF(grey.get(), 0, 1, 1.0f);
    setF(grey.get(), 1, 0, 2.0f);
    setF(grey.get(), 1, 1, 3.0f);
    struct Case {
        float x, y, expected;
    };
    // Inside the grid the sample is bilinear: (0.25, 1) gives 2 + 0.25 = 2.25. Just past an edge,
    // x = 1.5 and x = -0.5, the nearest column is used. At x or y of 2 or more, x of -1 or less,
    // NaN or infinity, the result is -1.
    const Case cases[] = {
        {0.5f, 0.5f, 1.5f}, {1.0f, 1.0f, 3.0f}, {1.5f, 0.0f, 1.0f}, {-0.5f, 0.0f, 0.0f}, {0.25f, 1.0f, 2.25f},
        {2.0f, 0.0f, -1.0f}, {0.0f, 2.0f, -1.0f}, {-1.0f, 0.0f, -1.0f}, {NAN, 0.0f, -1.0f}, {0.0f, INFINITY, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_FLOAT_EQ(Common::Interpolate2dGRAY32(*grey, c.x, c.y), c.expected);
        float a = 9, b = 9, d = 9;
        EXPECT_FLOAT_EQ(Common::Interpolate2d(*grey, c.x, c.y, &a, &b, &d), c.expected);
        // On a single-channel image the per-channel outputs stay at 9 after a valid sample; only
        // failure writes -1 into the first one.
        EXPECT_EQ(a, c.expected == -1.0f ? -1.0f : 9.0f);
    }

    Image colour = makeImage(2, 1, IPL_DEPTH_32F, 3);
    for (int ch = 0; ch < 3; ++ch) {
        setF(colour.get(), 0, 0, 10.0f * ch, ch);
        setF(colour.get(), 0, 1, 10.0f * ch + 4.0f, ch);
    }
    float a = 0, b = 0, d = 0;
    // Each channel is interpolated separately, 0.25 of the way to the +4 pixel: 0 + 1, 10 + 1 and
    // 20 + 1. The return value equals the first channel.
    EXPECT_EQ(Common::Interpolate2d(*colour, 0.25f, 0.0f, &a, &b, &d), 1.0f);
    EXPECT_FLOAT_EQ(a, 1.0f);
    EXPECT_FLOAT_EQ(b, 11.0f);
    EXPECT_FLOAT_EQ(d, 21.0f);

    Image bytes = makeImage(2, 1, IPL_DEPTH_8U, 1);
    reinterpret_cast<unsigned char*>(bytes->imageData)[0] = 10;
    reinterpret_cast<unsigned char*>(bytes->imageData)[1] = 13;
    // 10 + 0.5 * (13 - 10) = 11.5, truncated to 11; an out-of-range sample of the 8-bit image
    // returns 255.
    EXPECT_EQ(Common::Interpolate2dGRAY8(*bytes, 0.5f, 0.0f), 11);  // 11.5 truncated
    EXPECT_EQ(Common::Interpolate2dGRAY8(*bytes, 2.0f, 0.0f), 255);
}

TEST(CommonImage, NormalisationAndConversions)
{
    Image src = makeImage(3, 1, IPL_DEPTH_32F, 1);
    setF(src.get(), 0, 0, 2.0f);
    setF(src.get(), 0, 1, 4.0f);
    setF(src.get(), 0, 2, 6.0f);
    Image dst = makeImage(3, 1, IPL_DEPTH_32F, 1, -5);
    // Min-max scaling: (v - 2) / (6 - 2) gives 0, 0.5 and 1, overwriting the -5 fill.
    Common::NormalizeImg32f(src.get(), dst.get(), nullptr);
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 1), 0.5f);
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 2), 1.0f);

    // Under a mask over the first two pixels: min 2, max 4, the rest 0.
    Image mask = makeImage(3, 1, IPL_DEPTH_8U, 1, 255);
    reinterpret_cast<unsigned char*>(mask->imageData)[2] = 0;
    // Only pixels under the mask set the range, so pixel 1 maps to (4 - 2) / (4 - 2) = 1, and the
    // unmasked pixel is written as 0.
    Common::NormalizeImg32f(src.get(), dst.get(), mask.get());
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 1), 1.0f);
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 2), 0.0f);

    Image bytes = makeImage(3, 1, IPL_DEPTH_8U, 1, 1);
    // The scaled range maps onto 0..255 with truncation, so 0.5 becomes 127; the fill of 1 shows
    // that pixel 0 was written.
    Common::ConvertImageFrom32fTo8u(src.get(), bytes.get(), nullptr);
    EXPECT_EQ(pixel(bytes.get(), 0, 0), 0);
    EXPECT_EQ(pixel(bytes.get(), 0, 1), 127);
    EXPECT_EQ(pixel(bytes.get(), 0, 2), 255);

    // A flat image has no range: zeros, no division by zero.
    Image flat = makeImage(3, 1, IPL_DEPTH_32F, 1, 4);
    Common::NormalizeImg32f(flat.get(), dst.get(), nullptr);
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 1), 0.0f);

    Image bgr = makeImage(2, 1, IPL_DEPTH_8U, 3, 0);
    unsigned char* p = reinterpret_cast<unsigned char*>(bgr->imageData);
    p[0] = 10, p[1] = 20, p[2] = 10;  // second pixel black
    Image normalised = makeImage(2, 1, IPL_DEPTH_32F, 3);
    // Each channel is divided by the pixel's channel sum, 10 + 20 + 10 = 40, giving 0.5 for green
    // and 0.25 for red; the black pixel yields 0 instead of dividing by zero.
    Common::ConvertImageToNormalizedBGR32f(bgr.get(), normalised.get());
    EXPECT_FLOAT_EQ(fpixel(normalised.get(), 0, 0, 1), 0.5f);
    EXPECT_FLOAT_EQ(fpixel(normalised.get(), 0, 0, 2), 0.25f);
    EXPECT_FLOAT_EQ(fpixel(normalised.get(), 0, 1, 0), 0.0f);

    Image grey = makeImage(2, 1, IPL_DEPTH_32F, 1);
    // The non-black pixel converts to 1 and the black one to 0.
    Common::ConvertImageTo32f1(bgr.get(), grey.get());
    EXPECT_FLOAT_EQ(fpixel(grey.get(), 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(fpixel(grey.get(), 0, 1), 0.0f);
    Image grey8 = makeImage(2, 1, IPL_DEPTH_8U, 1);
    // This variant fills the float grey image and an 8-bit grey image in one call.
    Common::ConvertImageFrom8u3To32f1(bgr.get(), grey.get(), grey8.get());
    EXPECT_GT(pixel(grey8.get(), 0, 0), 0);
    EXPECT_FLOAT_EQ(fpixel(grey.get(), 0, 0), 1.0f);
}

TEST(CommonImage, MeanRemoval)
{
    Image img = makeImage(3, 1, IPL_DEPTH_32F, 1);
    setF(img.get(), 0, 0, 1.0f);
    setF(img.get(), 0, 1, 2.0f);
    setF(img.get(), 0, 2, 3.0f);
    // The mean 2 leaves residuals -1, 0 and 1; dividing by their Euclidean norm, sqrt(2), gives -1
    // / sqrt(2) for the first pixel.
    Common::SubtractAvgNorm(img.get(), nullptr);
    EXPECT_FLOAT_EQ(fpixel(img.get(), 0, 0), -1.0f / std::sqrt(2.0f));
    EXPECT_NEAR(fpixel(img.get(), 0, 1), 0.0f, 1e-7f);

    Image masked = makeImage(3, 1, IPL_DEPTH_32F, 1);
    setF(masked.get(), 0, 0, 1.0f);
    setF(masked.get(), 0, 1, 3.0f);
    setF(masked.get(), 0, 2, 100.0f);
    Image mask = makeImage(3, 1, IPL_DEPTH_8U, 1, 255);
    reinterpret_cast<unsigned char*>(mask->imageData)[2] = 0;
    // Residuals -1 and 1 under the mask give a variance of 1, so values are only shifted; the
    // masked-out 100 is not touched.
    Common::SubtractAvgNormalizeStd(masked.get(), mask.get());  // mean 2, deviation 1 under the mask
    EXPECT_FLOAT_EQ(fpixel(masked.get(), 0, 0), -1.0f);
    EXPECT_FLOAT_EQ(fpixel(masked.get(), 0, 1), 1.0f);
    EXPECT_FLOAT_EQ(fpixel(masked.get(), 0, 2), 100.0f);
}

TEST(CommonImage, FillImageSidesStaysInsideEveryRow)
{
    // Rows that are fully masked, fully unmasked and mixed, at widths 1 to 5.
    for (int width = 1; width <= 5; ++width) {
        SCOPED_TRACE(width);
        Image src = makeImage(width, 3, IPL_DEPTH_32F, 1, 1);
        Image dst = makeImage(width, 3, IPL_DEPTH_32F, 1, 0);
        Image filled = makeImage(width, 3, IPL_DEPTH_8U, 1, 0);
        Image mask = makeImage(width, 3, IPL_DEPTH_8U, 1, 0);
        // Row 0 is unmasked, row 1 fully masked and row 2 masked only at its middle pixel, so all
        // three row kinds are processed at every width.
        for (int x = 0; x < width; ++x)
            reinterpret_cast<unsigned char*>(mask->imageData + mask->widthStep)[x] = 255;
        reinterpret_cast<unsigned char*>(mask->imageData + 2 * mask->widthStep)[width / 2] = 255;
        Common::FillImageSides(src.get(), dst.get(), mask.get(), filled.get(), false);
        // The last column of the unmasked row stays unmarked for widths of 2 or more, while a
        // 1-pixel row has its only pixel marked.
        EXPECT_EQ(pixel(filled.get(), 0, width - 1), width >= 2 ? 0 : 255);
    }

    // Masked middle: the left end up to the first masked pixel and the right
    // end from the first unmasked pixel are filled and marked.
    Image src = makeImage(8, 1, IPL_DEPTH_32F, 1);
    for (int x = 0; x < 8; ++x)
        setF(src.get(), 0, x, static_cast<float>(x));
    Image mask = makeImage(8, 1, IPL_DEPTH_8U, 1, 0);
    for (int x = 2; x < 6; ++x)
        reinterpret_cast<unsigned char*>(mask->imageData)[x] = 255;
    Image dst = makeImage(8, 1, IPL_DEPTH_32F, 1);
    Image filled = makeImage(8, 1, IPL_DEPTH_8U, 1);
    Common::FillImageSides(src.get(), dst.get(), mask.get(), filled.get(), false);
    // Pixel 2 holds 2, so the filled left end is (2 + 0) / 2.
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 0), 1.0f);  // mean of pixel 2 and the start value 0
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 3), 3.0f);
    // Pixel 5 holds 5, so the filled right end is (5 + 0) / 2.
    EXPECT_FLOAT_EQ(fpixel(dst.get(), 0, 7), 2.5f);  // mean of pixel 5 and the start value 0
    const int marks[8] = {0, 0, 0, 255, 255, 255, 0, 0};
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(pixel(filled.get(), 0, x), marks[x]) << x;
}

// Debug drawing and printing.

TEST(CommonDrawing, CirclesLinesAndRectanglesStayInTheImage)
{
    Image img = makeImage(8, 8, IPL_DEPTH_8U, 1);
    // Radius 1 at (3, 3) sets the centre and its four neighbours; diagonal neighbours such as y 2,
    // x 2 stay clear.
    Common::drawCircle(img.get(), 3, 3, 1, 200);
    EXPECT_EQ(countSet(img.get()), 5);
    EXPECT_EQ(pixel(img.get(), 2, 3), 200);
    EXPECT_EQ(pixel(img.get(), 2, 2), 0);

    cvSetZero(img.get());
    // A radius-2 circle at the origin keeps only the part inside the image, 6 pixels.
    Common::drawCircle(img.get(), 0, 0, 2, 9);  // clipped to a quarter
    EXPECT_EQ(countSet(img.get()), 6);
    cvSetZero(img.get());
    // A radius-0 circle sets one pixel, a centre far outside sets none, and a huge radius covers
    // all 64 pixels without writing outside.
    Common::drawCircle(img.get(), 5, 6, 0, 1);
    Common::drawCircle(img.get(), 50, 6, 0, 1);
    Common::drawCircle(img.get(), 1, 1, 100000, 1);
    EXPECT_EQ(countSet(img.get()), 64);

    cvSetZero(img.get());
    // One pixel per x step from (0, 0) to (4, 2), so 5 pixels.
    Common::drawLine(img.get(), cvPoint(0, 0), cvPoint(4, 2), 255);
    const int line[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}};
    EXPECT_EQ(countSet(img.get()), 5);
    for (auto [x, y] : line)
        EXPECT_EQ(pixel(img.get(), y, x), 255) << x << "," << y;

    cvSetZero(img.get());
    // Endpoints a million pixels out are clipped to the 8 pixels of row 3.
    Common::drawLine(img.get(), cvPoint(-1000000, 3), cvPoint(1000000, 3), 255);
    EXPECT_EQ(countSet(img.get()), 8);

    cvSetZero(img.get());
    CvRect r = cvRect(1, 2, 4, 3);
    // The outline spans x 1..4 and y 2..4: 2 * 4 + 2 * (3 - 2) = 10 pixels. Pixel y 4, x 4 is on
    // the bottom edge, and y 3, x 2 is inside the outline.
    Common::drawRectangle(img.get(), &r, 7);
    EXPECT_EQ(countSet(img.get()), 10);  // the outline of 4 x 3 pixels
    EXPECT_EQ(pixel(img.get(), 4, 4), 7);
    EXPECT_EQ(pixel(img.get(), 3, 2), 0);
}

TEST(CommonDrawing, FeaturePointsAndShapes)
{
    Image img = makeImage(8, 8, IPL_DEPTH_8U, 1);
    FDP set;
    set.setFPPos(3, 5, 0.5f, 0.25f, 0.0f);
    set.setFPPos(4, 1, 1.5f, 0.25f, 0.0f);  // outside the image
    // Normalised coordinates on the 8 x 8 image: x 0.5 gives column 4 and y 0.25 gives row (1 -
    // 0.25) * 8 = 6, so y runs upwards. The point with x 1.5 falls outside and draws nothing.
    Common::drawFDP(img.get(), &set, true, 0, 255, -1);
    EXPECT_EQ(countSet(img.get()), 1);
    EXPECT_EQ(pixel(img.get(), 6, 4), 255);
    Common::drawFDP(img.get(), &set, false, 0, 255, 4);  // another group only
    EXPECT_EQ(countSet(img.get()), 1);

    IplImage* shape = nullptr;
    float xs[] = {0.0f, NAN};
    float ys[] = {0.0f, 0.5f};
    // Given a null pointer, drawInitShape creates a 400-pixel-wide image; the point (0, 0) lands
    // on pixel 200, 200, and the NaN point adds nothing; 5 pixels end up set.
    Common::drawInitShape(&shape, xs, ys, 2);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->width, 400);
    EXPECT_EQ(pixel(shape, 200, 200), 255);
    EXPECT_EQ(countSet(shape), 5);
    // Called again with an existing image, it replaces that image, and the test releases the last
    // one.
    Common::drawInitShape(&shape, xs, ys, 1);  // replaces the image
    cvReleaseImage(&shape);
}

TEST(CommonDebug, PrintArrayAndClock)
{
    float values[] = {1.5f, -2.0f, 3.0f};
    testing::internal::CaptureStdout();
    // With the index flag set, entries print as index: value; floats print in shortest form, and a
    // zero count prints [].
    Common::printArray("v", values, 3, true);
    Common::printArray("w", values, 2, false);
    Common::printArray("e", values, 0, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ">>> v: [0: 1.5, 1: -2, 2: 3]\n>>> w: [1.5, -2]\n>>> e: []\n");

    // getticks must be positive and must not run backwards between calls; isKeyPressed must report
    // no key here.
    const double t0 = Common::getticks();
    const double t1 = Common::getticks();
    EXPECT_GT(t0, 0.0);
    EXPECT_GE(t1, t0);
    EXPECT_FALSE(Common::isKeyPressed('q'));
}
