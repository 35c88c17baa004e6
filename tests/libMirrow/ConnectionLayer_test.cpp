// Similarity fits, affine transforms, normalisation, heat maps, the merge and
// the connection between the alignment stages.
#include "ConnectionLayer.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <vector>

using OrlithSDK::ConnectionLayer;

namespace {

// Copies the points into an n-by-2 single-channel float matrix, one point per row with x in column
// 0 and y in column 1. Every ConnectionLayer call in these tests takes points in this layout.
cv::Mat pointSet(const std::vector<cv::Point2f>& points)
{
    cv::Mat m(static_cast<int>(points.size()), 2, CV_32FC1);
    for (int i = 0; i < m.rows; ++i) {
        m.at<float>(i, 0) = points[static_cast<size_t>(i)].x;
        m.at<float>(i, 1) = points[static_cast<size_t>(i)].y;
    }
    return m;
}

// Builds a 2x3 float affine matrix row by row, so a11, a12 and tx make up the first row. For
// example, affine(1, 0, 5, 0, 1, 0) maps (1, 1) to (6, 1).
cv::Mat affine(float a11, float a12, float tx, float a21, float a22, float ty)
{
    return (cv::Mat_<float>(2, 3) << a11, a12, tx, a21, a22, ty);
}

// The transform's elements, or NaNs when the estimation fails.
cv::Mat estimate(const cv::Mat& from, const cv::Mat& to, bool* ok = nullptr)
{
    // The output is pre-filled with NaNs so that any element the estimation does not write fails
    // every EXPECT_NEAR that reads it.
    cv::Mat t(2, 3, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    // The CvMat headers share the cv::Mat buffers, so whatever doTransformEstimation writes
    // through h ends up in t.
    CvMat f = cvMat(from), g = cvMat(to), h = cvMat(t);
    const bool result = ConnectionLayer::doTransformEstimation(&f, &g, &h);
    if (ok)
        *ok = result;
    return t;
}

// An ASSERT inside a helper returns only from the helper. A size mismatch therefore skips the
// element loop, but the calling test keeps running.
void expectMatNear(const cv::Mat& actual, const cv::Mat& expected, double tolerance, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (int r = 0; r < actual.rows; ++r)
        for (int c = 0; c < actual.cols; ++c)
            EXPECT_NEAR(actual.at<float>(r, c), expected.at<float>(r, c), tolerance)
                << what << " at (" << r << ", " << c << ")";
}

// Five points spread on both axes, so the similarity fit has a nonzero denominator. Their centroid
// is (226 / 5, 294 / 5) = (45.2, 58.8).
const std::vector<cv::Point2f> kShape = {{30, 40}, {60, 42}, {45, 60}, {33, 75}, {58, 77}};

}  // namespace

TEST(ConnectionLayer, SimilarityFitOfKnownMotions)
{
    const cv::Mat from = pointSet(kShape);
    cv::Point2f centroid(0, 0);
    for (const auto& p : kShape)
        centroid += p * (1.0f / kShape.size());
    std::vector<cv::Point2f> turned, moved;
    for (const auto& p : kShape) {
        const cv::Point2f d = p - centroid;
        // Maps each offset d from the centroid to (-d.y, d.x), a quarter turn about the centroid
        // whose fit has a = 0 and b = 1.
        turned.push_back(centroid + cv::Point2f(-d.y, d.x));
        // Scale 2, rotation 30 degrees, then a shift by (7, -3).
        const float c = 2.0f * std::cos(0.5235988f), s = 2.0f * std::sin(0.5235988f);
        moved.push_back(cv::Point2f(c * p.x - s * p.y + 7.0f, s * p.x + c * p.y - 3.0f));
    }
    // The same scale-and-angle values as inside the loop, recomputed here as the expected fit.
    // 0.5235988 rad is 30 degrees, so c is about 1.732 and s is 1.0.
    const float c = 2.0f * std::cos(0.5235988f), s = 2.0f * std::sin(0.5235988f);

    // Each case expects the 2x2 part to be [a -b; b a], a similarity with scale sqrt(a² + b²) and
    // angle atan2(b, a).
    struct Case {
        const char* name;
        cv::Mat to;
        float a, b;  // expected a (scale x cos) and b (scale x sin)
    };
    const Case cases[] = {
        {"identity", from, 1.0f, 0.0f},
        {"90 degrees about the centroid", pointSet(turned), 0.0f, 1.0f},
        {"scale, rotation and shift", pointSet(moved), c, s},
    };
    for (const Case& k : cases) {
        bool ok = false;
        const cv::Mat t = estimate(from, k.to, &ok);
        ASSERT_TRUE(ok) << k.name;
        EXPECT_NEAR(t.at<float>(0, 0), k.a, 1e-5) << k.name;
        EXPECT_NEAR(t.at<float>(0, 1), -k.b, 1e-5) << k.name;
        EXPECT_NEAR(t.at<float>(1, 0), k.b, 1e-5) << k.name;
        EXPECT_NEAR(t.at<float>(1, 1), k.a, 1e-5) << k.name;
        // The fit maps every point onto its target.
        cv::Mat mapped(from.rows, 2, CV_32FC1);
        CvMat p = cvMat(from), o = cvMat(mapped), th = cvMat(t);
        // false selects the forward mapping through th. The same call with true applies the
        // inverse, as the round-trip test below shows.
        ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&p, &o, &th, false));
        expectMatNear(mapped, k.to, 1e-3, k.name);
    }
    // Identity: no translation at all.
    const cv::Mat t = estimate(from, from);
    EXPECT_NEAR(t.at<float>(0, 2), 0.0f, 1e-4);
    EXPECT_NEAR(t.at<float>(1, 2), 0.0f, 1e-4);
    // The 90-degree turn keeps the centroid in place.
    const cv::Mat r = estimate(from, pointSet(turned));
    // A rotation R about centroid (cx, cy) has translation centroid − R·centroid = (cx + cy, cy −
    // cx). With the kShape centroid that is (104, 13.6).
    EXPECT_NEAR(r.at<float>(0, 2), centroid.x + centroid.y, 1e-3);
    EXPECT_NEAR(r.at<float>(1, 2), centroid.y - centroid.x, 1e-3);
}

TEST(ConnectionLayer, SimilarityFitRefusesSetsWithoutExtentOrMismatched)
{
    const cv::Mat to = pointSet(kShape);
    // With every source point equal there is no spread to divide by, so the fit has to be refused.
    const cv::Mat collapsed = pointSet(std::vector<cv::Point2f>(kShape.size(), cv::Point2f(12, 12)));
    // Two source points against five targets gives mismatched counts.
    const cv::Mat fewer = pointSet({{1, 2}, {3, 4}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::Point2f> withNaN = kShape;
    withNaN[2].x = nan;
    const cv::Mat nanSet = pointSet(withNaN);
    struct Case {
        const char* name;
        cv::Mat from;
    };
    const Case cases[] = {{"all points equal (zero denominator)", collapsed},
                          {"different point counts", fewer},
                          {"a point that is not a number", nanSet}};
    for (const Case& k : cases) {
        // Seeding the output with 9s lets the zero-tolerance check below prove that a refused fit
        // wrote nothing at all.
        cv::Mat t = affine(9, 9, 9, 9, 9, 9);
        CvMat f = cvMat(k.from), g = cvMat(to), h = cvMat(t);
        EXPECT_FALSE(ConnectionLayer::doTransformEstimation(&f, &g, &h)) << k.name;
        expectMatNear(t, affine(9, 9, 9, 9, 9, 9), 0.0, k.name);
    }
    // Targets without extent are a valid (degenerate) fit: everything to one point.
    bool ok = false;
    // Mapping to a collapsed target gives a = b = 0, and the translation becomes the target point
    // (12, 12).
    const cv::Mat t = estimate(to, collapsed, &ok);
    EXPECT_TRUE(ok);
    EXPECT_FLOAT_EQ(t.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(t.at<float>(0, 2), 12.0f);
}

TEST(ConnectionLayer, InverseTransformRoundTripsInPlace)
{
    const cv::Mat from = pointSet(kShape);
    // A target that is a similarity of from plus a little noise.
    std::vector<cv::Point2f> target;
    // The noise keeps the fit from being exact, so mapping to back through the inverse lands near
    // from but not on it.
    const float noise[5][2] = {{0.3f, -0.2f}, {-0.1f, 0.4f}, {0.2f, 0.1f}, {-0.3f, -0.1f}, {0.1f, -0.2f}};
    for (size_t i = 0; i < kShape.size(); ++i)
        target.push_back(cv::Point2f(0.8f * kShape[i].y + 100.0f + noise[i][0],
                                     -0.8f * kShape[i].x + 50.0f + noise[i][1]));
    const cv::Mat to = pointSet(target);
    const cv::Mat t = estimate(from, to);

    cv::Mat forward = from.clone(), back;
    CvMat fh = cvMat(forward), th = cvMat(t);
    // Passing the same header as both input and output checks that the forward mapping works in
    // place.
    ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&fh, &fh, &th, false));
    back = forward.clone();
    CvMat bh = cvMat(back);
    ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&bh, &bh, &th, true));
    expectMatNear(back, from, 1e-3, "forward then inverse");

    // The inverse maps to back onto from up to the fit's residual (< 1 pixel here).
    cv::Mat toBack = to.clone();
    CvMat toh = cvMat(toBack);
    ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&toh, &toh, &th, true));
    expectMatNear(toBack, from, 1.0, "to mapped back");
    // Confirms the residual really is nonzero, so the 1.0 tolerance above is exercised by an
    // inexact fit.
    EXPECT_GT(cv::norm(toBack - from), 0.01);

    // A singular transform has no inverse.
    cv::Mat singular = affine(1, 2, 0, 2, 4, 0), out = from.clone();
    CvMat sh = cvMat(singular), oh = cvMat(out);
    EXPECT_FALSE(ConnectionLayer::doLandmarkTransform(&oh, &oh, &sh, true));
    // A refused inverse must leave the points exactly as they were, hence tolerance 0.
    expectMatNear(out, from, 0.0, "untouched after a refused inverse");
    // The forward direction needs no inverse, so the same singular matrix is accepted there.
    EXPECT_TRUE(ConnectionLayer::doLandmarkTransform(&oh, &oh, &sh, false));
}

TEST(ConnectionLayer, CompositionAppliesSecondThenFirst)
{
    cv::Mat shift = affine(1, 0, 5, 0, 1, 0), scale = affine(2, 0, 0, 0, 2, 0);
    const cv::Mat point = pointSet({{1, 1}});
    struct Case {
        const char* name;
        cv::Mat* first;
        cv::Mat* second;
        cv::Point2f expected;
    };
    // combineTransformations(first, second) applies second and then first. Shift after scale sends
    // (1, 1) to (2, 2) and then to (7, 2). Scale after shift sends it to (6, 1) and then to (12,
    // 2).
    const Case cases[] = {{"shift after scale", &shift, &scale, {7, 2}}, {"scale after shift", &scale, &shift, {12, 2}}};
    for (const Case& k : cases) {
        cv::Mat out(2, 3, CV_32FC1);
        CvMat f = cvMat(*k.first), s = cvMat(*k.second), o = cvMat(out);
        ASSERT_TRUE(ConnectionLayer::combineTransformations(&f, &s, &o)) << k.name;
        cv::Mat mapped = point.clone();
        CvMat m = cvMat(mapped);
        ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&m, &m, &o, false));
        EXPECT_FLOAT_EQ(mapped.at<float>(0, 0), k.expected.x) << k.name;
        EXPECT_FLOAT_EQ(mapped.at<float>(0, 1), k.expected.y) << k.name;
    }
    // The result may replace the second operand.
    cv::Mat second = scale.clone();
    CvMat f = cvMat(shift), s = cvMat(second);
    // The output header aliases the second operand. The combined matrix [2 0 5; 0 2 0] scales by 2
    // and then shifts x by 5.
    ASSERT_TRUE(ConnectionLayer::combineTransformations(&f, &s, &s));
    expectMatNear(second, affine(2, 0, 5, 0, 2, 0), 0.0, "in place");
}

TEST(ConnectionLayer, HeatMapPeaksFallOffAndStayInTheirPatch)
{
    ConnectionLayer layer(96, 16, 2.0f, nullptr, nullptr);
    // Filling the map with 5 lets the checks below show that every pixel outside the patch is
    // overwritten with 0.
    cv::Mat heat(96, 96, CV_32FC1, cv::Scalar(5.0f));
    CvMat hh = cvMat(heat);
    const cv::Mat one = pointSet({{20.0f, 30.0f}});
    CvMat ph = cvMat(one);
    ASSERT_TRUE(layer.doHeatmapGeneration(&ph, &hh));

    // The expected values match 1 / (d + 1) for pixel distance d, except at the point itself,
    // where the expected value is 1 / 1.001. For example, one pixel to the right gives 0.5.
    EXPECT_NEAR(heat.at<float>(30, 20), 1.0f / 1.001f, 1e-6);
    EXPECT_NEAR(heat.at<float>(30, 21), 0.5f, 1e-6);
    // Pixel (12, 22) is 8 pixels off the point on both axes, so its distance is sqrt(64 + 64) =
    // sqrt(128).
    EXPECT_NEAR(heat.at<float>(22, 12), 1.0f / (std::sqrt(128.0f) + 1.0f), 1e-6);
    // Columns 12..28 and rows 22..38 are drawn, everything else is 0.
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            // The drawn patch reaches 8 pixels either side of the point, inclusive, giving 17 by
            // 17 pixels.
            const bool inside = x >= 12 && x <= 28 && y >= 22 && y <= 38;
            if (inside)
                EXPECT_GT(heat.at<float>(y, x), 0.0f) << x << ", " << y;
            else
                ASSERT_EQ(heat.at<float>(y, x), 0.0f) << x << ", " << y;
        }

    // A fractional position: the peak lies between pixels.
    const cv::Mat frac = pointSet({{40.5f, 50.25f}});
    CvMat fh = cvMat(frac);
    ASSERT_TRUE(layer.doHeatmapGeneration(&fh, &hh));
    // Pixel (40, 50) lies dx = 0.5 and dy = 0.25 from (40.5, 50.25). Pixel (41, 50) is equally
    // far, and row 51, with dy = 0.75, is farther away.
    EXPECT_NEAR(heat.at<float>(50, 40), 1.0f / (std::sqrt(0.25f + 0.0625f) + 1.0f), 1e-5);
    EXPECT_NEAR(heat.at<float>(50, 41), heat.at<float>(50, 40), 1e-6);
    EXPECT_LT(heat.at<float>(51, 40), heat.at<float>(50, 40));
}

TEST(ConnectionLayer, HeatMapClampsOverlapsAndSkipsNonFinitePoints)
{
    ConnectionLayer layer(96, 16, 2.0f, nullptr, nullptr);
    // Each draw writes into a fresh, uninitialised matrix, so the exact equality checks also show
    // that the layer sets every pixel.
    auto draw = [&layer](const std::vector<cv::Point2f>& points) {
        cv::Mat heat(96, 96, CV_32FC1);
        CvMat hh = cvMat(heat);
        const cv::Mat p = pointSet(points);
        CvMat ph = cvMat(p);
        EXPECT_TRUE(layer.doHeatmapGeneration(&ph, &hh));
        return heat;
    };
    // Clamped to [8, 87] on both axes.
    EXPECT_EQ(cv::norm(draw({{3.2f, 90.7f}}), draw({{8.0f, 87.0f}}), cv::NORM_INF), 0.0);
    // Huge magnitudes clamp the same way instead of overflowing an index.
    EXPECT_EQ(cv::norm(draw({{-1e30f, 1e30f}}), draw({{8.0f, 87.0f}}), cv::NORM_INF), 0.0);

    // Overlapping patches keep the larger value.
    const cv::Mat a = draw({{40.0f, 40.0f}}), b = draw({{44.0f, 40.0f}}), both = draw({{40.0f, 40.0f}, {44.0f, 40.0f}});
    cv::Mat larger;
    cv::max(a, b, larger);
    EXPECT_EQ(cv::norm(both, larger, cv::NORM_INF), 0.0);

    // Points that are not finite leave no mark and index nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Three points with a NaN or infinite coordinate and one normal point. The result must match
    // drawing the normal point alone.
    const cv::Mat skipped = draw({{nan, 40.0f}, {40.0f, inf}, {-inf, nan}, {60.0f, 60.0f}});
    EXPECT_EQ(cv::norm(skipped, draw({{60.0f, 60.0f}}), cv::NORM_INF), 0.0);
}

TEST(ConnectionLayer, NormalisationAndMerge)
{
    // Mean x, deviation 1 + y % 4 and source x + 2y give (src − mean) / dev = 2y / (1 + y % 4).
    // For y = 6 that is 12 / 3 = 4.
    cv::Mat mean(96, 96, CV_32FC1), stdDev(96, 96, CV_32FC1), src(96, 96, CV_32FC1);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            mean.at<float>(y, x) = static_cast<float>(x);
            stdDev.at<float>(y, x) = 1.0f + static_cast<float>(y % 4);
            src.at<float>(y, x) = static_cast<float>(x + 2 * y);
        }
    CvMat mh = cvMat(mean), sh = cvMat(stdDev);
    // The layer keeps the mean and deviation headers, and normalizeImage uses them.
    ConnectionLayer layer(96, 16, 2.0f, &mh, &sh);
    cv::Mat dst(96, 96, CV_32FC1);
    IplImage si = cvIplImage(src), di = cvIplImage(dst);
    ASSERT_TRUE(layer.normalizeImage(&si, &di));
    for (int y = 0; y < 96; y += 7)
        for (int x = 0; x < 96; x += 5)
            ASSERT_FLOAT_EQ(dst.at<float>(y, x), 2.0f * y / (1.0f + static_cast<float>(y % 4)));

    // The merge interleaves the two images, a first.
    cv::Mat merged(96, 96, CV_32FC2);
    IplImage mi = cvIplImage(merged);
    ASSERT_TRUE(ConnectionLayer::mergeImages(&si, &di, &mi));
    const float* values = merged.ptr<float>();
    // A step of 131 samples pixels spread across the buffer. Index 2k is channel 0 of pixel k
    // because the cv::Mat rows are continuous.
    for (int k = 0; k < 96 * 96; k += 131) {
        ASSERT_EQ(values[2 * k], src.ptr<float>()[k]) << k;
        ASSERT_EQ(values[2 * k + 1], dst.ptr<float>()[k]) << k;
    }

    // Mismatched sizes and channel counts are refused.
    cv::Mat small(48, 48, CV_32FC1), oneChannel(96, 96, CV_32FC1);
    IplImage smi = cvIplImage(small), oci = cvIplImage(oneChannel);
    EXPECT_FALSE(layer.normalizeImage(&smi, &di));
    EXPECT_FALSE(ConnectionLayer::mergeImages(&si, &smi, &mi));
    EXPECT_FALSE(ConnectionLayer::mergeImages(&si, &di, &oci));
    // A layer built with null mean and deviation matrices refuses to normalise.
    ConnectionLayer withoutImages(96, 16, 2.0f, nullptr, nullptr);
    EXPECT_FALSE(withoutImages.normalizeImage(&si, &di));
}

TEST(ConnectionLayer, CreatesMatricesLike)
{
    cv::Mat m(5, 2, CV_32FC1);
    CvMat mh = cvMat(m);
    // false keeps the rows-by-columns shape, and true swaps it. The element type CV_32FC1 is kept
    // in both cases.
    CvMat* same = ConnectionLayer::oqCreateMatLike(&mh, false);
    CvMat* turned = ConnectionLayer::oqCreateMatLike(&mh, true);
    ASSERT_TRUE(same && turned);
    EXPECT_EQ(same->rows, 5);
    EXPECT_EQ(same->cols, 2);
    EXPECT_EQ(turned->rows, 2);
    EXPECT_EQ(turned->cols, 5);
    EXPECT_EQ(CV_MAT_TYPE(turned->type), CV_32FC1);
    // The caller owns the created matrices and releases them with cvReleaseMat.
    cvReleaseMat(&same);
    cvReleaseMat(&turned);
}

TEST(ConnectionLayer, ConnectAlignsTheSecondCropToThePoints)
{
    // A frame with a bright square; mean 0 and deviation 1 keep pixel values.
    cv::Mat frame(200, 300, CV_32FC1, cv::Scalar(0));
    // The square covers columns 100..179 and rows 50..129 of the 300-wide, 200-tall frame.
    frame(cv::Rect(100, 50, 80, 80)).setTo(cv::Scalar(200));
    // With mean 0 and deviation 1, normalisation leaves pixels unchanged, so the output can be
    // compared with a plain warp.
    cv::Mat mean(96, 96, CV_32FC1, cv::Scalar(0)), stdDev(96, 96, CV_32FC1, cv::Scalar(1));
    CvMat mh = cvMat(mean), sh = cvMat(stdDev);
    ConnectionLayer layer(96, 16, 2.0f, &mh, &sh);

    // The initial shape has centroid (240 / 5, 246 / 5) = (48, 49.2).
    const cv::Mat init = pointSet({{38, 38}, {58, 38}, {48, 50}, {40, 60}, {56, 60}});
    // First-stage points: the initial shape shifted by (3, -2) in the first crop;
    // the first crop is the frame scaled by 0.5 after a shift of (-100, -50).
    cv::Mat points = init.clone();
    points.col(0) += 3.0f;
    points.col(1) -= 2.0f;
    // Maps frame (x, y) to (0.5x − 50, 0.5y − 25), so (100, 50) becomes (0, 0).
    cv::Mat transform = affine(0.5f, 0, -50.0f, 0, 0.5f, -25.0f);
    CvMat ih = cvMat(init), ph = cvMat(points), th = cvMat(transform);
    cv::Mat out(96, 96, CV_32FC2);
    IplImage oi = cvIplImage(out);
    cv::Mat frameCopy = frame.clone();
    IplImage fi = cvIplImage(frameCopy);
    // connect rewrites points and transform in place through ph and th, and fills the two-channel
    // output.
    ASSERT_TRUE(layer.connect(&fi, &ih, &ph, &th, &oi));

    // T maps the points onto the initial shape scaled by 2 about its centroid
    // (48, 49.2): a shift by (-3, 2), then the scaling.
    cv::Mat target = init.clone();
    // For example, (38, 38) in the initial shape becomes (2·(−10) + 48, 2·(−11.2) + 49.2) = (28,
    // 26.8).
    target.col(0) = 2.0f * (init.col(0) - 48.0f) + 48.0f;
    target.col(1) = 2.0f * (init.col(1) - 49.2f) + 49.2f;
    expectMatNear(points, target, 1e-3, "points in the second crop");
    // The new transform maps the frame to the second crop.
    const cv::Mat corner = pointSet({{100, 50}});
    cv::Mat mapped = corner.clone();
    CvMat ch = cvMat(mapped);
    ASSERT_TRUE(ConnectionLayer::doLandmarkTransform(&ch, &ch, &th, false));
    // (100, 50) is (0, 0) in the first crop, (-3, 2) after the shift, then scaled about the centroid.
    EXPECT_NEAR(mapped.at<float>(0, 0), 2.0f * (-3.0f - 48.0f) + 48.0f, 1e-3);
    EXPECT_NEAR(mapped.at<float>(0, 1), 2.0f * (2.0f - 49.2f) + 49.2f, 1e-3);

    // Channel 0: the frame warped by the new transform; channel 1: the heat map.
    cv::Mat expectedCrop;
    // transform now holds the matrix written by connect, because th wraps its buffer.
    cv::warpAffine(frame, expectedCrop, transform, cv::Size(96, 96), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    cv::Mat expectedHeat(96, 96, CV_32FC1);
    CvMat eh = cvMat(expectedHeat);
    // ph now holds the points as connect left them, in second-crop coordinates.
    ASSERT_TRUE(layer.doHeatmapGeneration(&ph, &eh));
    std::vector<cv::Mat> channels;
    cv::split(out, channels);
    EXPECT_LT(cv::norm(channels[0], expectedCrop, cv::NORM_INF), 1e-3);
    EXPECT_LT(cv::norm(channels[1], expectedHeat, cv::NORM_INF), 1e-4);
    // The bright square's lower right part lies in the second crop.
    EXPECT_GT(cv::countNonZero(channels[0] > 100.0f), 0);

    // Collapsed points give no alignment: nothing changes.
    cv::Mat collapsed(5, 2, CV_32FC1, cv::Scalar(40.0f));
    const cv::Mat before = transform.clone();
    CvMat collapsedHeader = cvMat(collapsed);
    EXPECT_FALSE(layer.connect(&fi, &ih, &collapsedHeader, &th, &oi));
    expectMatNear(transform, before, 0.0, "transform untouched");
    // A refused connect also leaves the points it was given untouched.
    EXPECT_EQ(collapsed.at<float>(0, 0), 40.0f);
}
