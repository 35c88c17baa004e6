/*
 * Tests the local re-detection and frame-to-frame tracking of N3FaceFinder: the ring scan
 * findObjects_fast, fullRangeDetection_fast with mirroring and a capacity limit,
 * clusterDetections_new, findFaceFast around a given box, and trackFace. A recording classifier
 * appends every window it is asked about to g_calls and answers through the replaceable g_rule.
 * Each scan test must clear g_calls and set g_rule before it runs. Tracking tests warp a seeded
 * smooth texture by a known scale and shift, so the expected box follows directly from the warp.
 * The findFaceFast tests first load the dark-square cascade from the fixtures into the finder's
 * shared tables.
 */
#include "N3FaceFinder.h"

#include "fixtures/FaceFinderCascadeWriter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <functional>
#include <vector>

using namespace OrlithSDK;

namespace {

// Each field is checked on its own, so a failure names the field that differs rather than just
// reporting unequal rectangles.
void expectRect(const CvRect& r, int x, int y, int w, int h)
{
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
}

// The IplImage header shares the Mat's pixels, because findFaceFast takes the C image type. The
// box is both the search region passed in and the result passed back.
bool findFaceFast(cv::Mat& img, CvRect& box)
{
    IplImage header = cvIplImage(img);
    return N3FaceFinder::findFaceFast(&header, &box);
}

// One classifier call: the window centre's row and column, and the window size.
struct Call {
    int r, c, s;
};
// Shared by every test in this file; tests clear it before a scan and read it afterwards.
std::vector<Call> g_calls;
// The rule gets the pixel buffer the scan hands to the classifier, so a test can make answers
// depend on image content. When it is empty, every window is rejected.
std::function<int(const unsigned char* pixels, int r, int c, int rowStep)> g_rule;

// The score is always 2.0, so a test can tell that the scores a scan stores come from the
// classifier. A null rule gives -1, a first-stage rejection.
int recordingClassifier(float* score, int r, int c, int s, unsigned char* pixels, int, int, int rowStep)
{
    g_calls.push_back({r, c, s});
    *score = 2.0f;
    return g_rule ? g_rule(pixels, r, c, rowStep) : -1;
}

// Smooth random texture that optical flow can follow.
cv::Mat texture(int width, int height, int seed = 7)
{
    // The fixed seed makes the texture identical in every run, so the expected boxes are stable.
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    // With a zero kernel size, OpenCV derives the kernel from sigma 2. This spreads each intensity
    // change over several pixels, giving gradients that flow can follow from frame to frame.
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    // Blurring uniform noise shrinks its contrast toward mid-grey. Stretching back to 0..255
    // restores strong gradients.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

cv::Mat warp(const cv::Mat& img, double scale, cv::Point2f centre, double dx, double dy)
{
    // A zero angle leaves a pure scaling about centre. Adding dx and dy to the third column then
    // maps a point p to centre + scale * (p - centre) + (dx, dy).
    cv::Mat m = cv::getRotationMatrix2D(centre, 0.0, scale);
    m.at<double>(0, 2) += dx;
    m.at<double>(1, 2) += dy;
    cv::Mat out;
    // Reflected borders fill pixels pulled in from outside, so zooming out leaves no flat band
    // that points could fall on.
    cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

// Nine points on a 3 x 3 grid inside the box.
std::vector<CvPoint2D32f> gridPoints(const CvRect& box)
{
    std::vector<CvPoint2D32f> points;
    // The points sit at the quarter marks. For the box (110, 70, 100, 100) the columns are 135,
    // 160 and 185, and the rows are 95, 120 and 145.
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i)
            points.push_back(cvPoint2D32f(box.x + box.width * i / 4.0f, box.y + box.height * j / 4.0f));
    return points;
}

// This sentinel means "pass points.size()", so tests can still pass 0 or a negative count
// explicitly.
const int kAllPoints = INT_MIN;

bool track(cv::Mat& current, cv::Mat& previous, const std::vector<CvPoint2D32f>& points, CvRect& box,
           int count = kAllPoints)
{
    // Both headers share their Mats' pixels, and trackFace receives the current frame first.
    IplImage cur = cvIplImage(current), prev = cvIplImage(previous);
    return N3FaceFinder::trackFace(&cur, &prev, points.data(),
                                   count == kAllPoints ? static_cast<int>(points.size()) : count, box);
}

}  // namespace

// The counts match centres 2 pixels apart on the outer square of centres. For side 110 the centres
// run 50..60, which is 6 per side and 4 * 6 - 4 = 20. Side 120 gives 11 per side and 40.
TEST(N3FaceFinderRingScan, TestsOnlyTheNewRing)
{
    struct Case {
        int side;
        size_t tested;
    };
    // A crop exactly 100 wide has one centre; each 10 pixels more add a ring.
    const Case cases[] = {{100, 1}, {110, 20}, {120, 40}, {130, 60}, {140, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        g_calls.clear();
        g_rule = nullptr;
        // Each array holds 2048 entries, matching the capacity passed to the scan.
        std::vector<float> r(2048), col(2048), s(2048), sc(2048);
        // The pixel values do not matter here, because with a null rule the classifier never reads
        // them.
        std::vector<unsigned char> pixels(c.side * c.side, 0);
        // No rule is set, so every window is rejected and nothing is stored.
        EXPECT_EQ(N3FaceFinder::findObjects_fast(r.data(), col.data(), s.data(), sc.data(), 2048, recordingClassifier,
                                                 pixels.data(), c.side, c.side, c.side, 100),
                  0);
        ASSERT_EQ(g_calls.size(), c.tested);
        for (const Call& call : g_calls) {
            // The size argument is 100, yet each window tested is 99 wide.
            EXPECT_EQ(call.s, 99);
            const bool onRing = call.r == 50 || call.r == c.side - 50 || call.c == 50 || call.c == c.side - 50;
            EXPECT_TRUE(onRing) << call.r << "," << call.c;
        }
        // A crop exactly 100 wide has only one centre, at (50, 50).
        if (c.side == 100) {
            EXPECT_EQ(g_calls[0].r, 50);
            EXPECT_EQ(g_calls[0].c, 50);
        }
    }
}

TEST(N3FaceFinderRingScan, MirroredCropsAndCapacity)
{
    // Left half dark: a window counts when its centre pixel is dark.
    cv::Mat img(120, 120, CV_8UC1, cv::Scalar(200));
    img(cv::Rect(0, 0, 60, 120)).setTo(0);
    // The rule reads the window's centre pixel from the buffer the scan supplies. With flip 1 that
    // buffer is mirrored, so the dark half lies on the right there.
    g_rule = [](const unsigned char* pixels, int r, int c, int rowStep) { return pixels[r * rowStep + c] < 128 ? 1 : -1; };
    for (int flip : {0, 1}) {
        SCOPED_TRACE(flip);
        cv::Mat copy = img.clone();
        IplImage header = cvIplImage(copy);
        std::vector<float> r(2048), col(2048), s(2048), sc(2048);
        g_calls.clear();
        const int n = N3FaceFinder::fullRangeDetection_fast(&header, r.data(), col.data(), s.data(), sc.data(), 100,
                                                            flip, recordingClassifier);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i) {
            // When mirrored, columns that were found on the right of the buffer must be reported
            // back on the dark left side.
            EXPECT_LE(col[i], 60.0f);  // mapped back to the unmirrored crop
            EXPECT_EQ(s[i], 100.0f);
            // Scores stored are the classifier's own value.
            EXPECT_EQ(sc[i], 2.0f);
        }
        // The capacity passed in is respected.
        std::vector<float> r3(3), c3(3), s3(3), sc3(3);
        cv::Mat again = img.clone();
        IplImage header3 = cvIplImage(again);
        // Every window on the dark half is accepted, so a scan that ignored the limit would
        // overrun the three-entry arrays.
        EXPECT_EQ(N3FaceFinder::fullRangeDetection_fast(&header3, r3.data(), c3.data(), s3.data(), sc3.data(), 100,
                                                        flip, recordingClassifier, 3),
                  3);
    }
}

TEST(N3FaceFinderRingScan, BestClusterKeepsTheMeanAcrossCalls)
{
    // Components (IoU above 0.6): A = two windows at (10, 10) scoring 4 and 6;
    // B = three windows at (200, 200) scoring 2 each.
    std::vector<float> r = {10, 10, 200, 200, 200}, c = {10, 10, 200, 200, 200}, s = {20, 20, 30, 30, 30},
                       sc = {4, 6, 2, 2, 2};
    // best is read as well as written: each component's score sum is compared with the best value
    // held so far.
    float row = 0, column = 0, size = 0, best = 0;
    // A's sum 10 beats 0: best = A's mean 5. B's sum 6 is compared with that
    // mean and wins, so B (mean 2) is what remains.
    EXPECT_TRUE(N3FaceFinder::clusterDetections_new(r.data(), c.data(), s.data(), sc.data(), 5, 0.0f, row, column,
                                                    size, best));
    EXPECT_EQ(best, 2.0f);
    EXPECT_EQ(row, 200.0f);
    EXPECT_EQ(size, 30.0f);

    // Members scoring no more than 0.8 x threshold do not count: with threshold
    // 5 only the 6 of A counts (sum 6 > best 2: best = 6 > 5).
    EXPECT_TRUE(N3FaceFinder::clusterDetections_new(r.data(), c.data(), s.data(), sc.data(), 5, 5.0f, row, column,
                                                    size, best));
    EXPECT_EQ(best, 6.0f);
    EXPECT_EQ(row, 10.0f);

    // Nothing scoring: false, best unchanged.
    std::vector<float> low = {-1, -1, -1, -1, -1};
    // These preset values show that a failed call leaves every output untouched.
    float row2 = 1, column2 = 2, size2 = 3, best2 = 0;
    EXPECT_FALSE(N3FaceFinder::clusterDetections_new(r.data(), c.data(), s.data(), low.data(), 5, 0.0f, row2,
                                                     column2, size2, best2));
    EXPECT_EQ(row2, 1.0f);
    EXPECT_EQ(best2, 0.0f);
    // A count of zero also returns false.
    EXPECT_FALSE(N3FaceFinder::clusterDetections_new(r.data(), c.data(), s.data(), sc.data(), 0, 0.0f, row2,
                                                     column2, size2, best2));
}

TEST(N3FaceFinderFastSearch, FindsTheFaceNearItsBox)
{
    // The cascade tables are shared static state, so every test that classifies loads the cascade
    // it needs first.
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    struct Case {
        const char* name;
        int squareX, squareY;  // square centre; the box is (240, 140, 120, 120), centre (300, 200)
    };
    // The rings reach 20% of the box (24 pixels) beyond it at the widest crop.
    const Case cases[] = {
        {"at the box", 300, 200},
        {"shifted right and down", 312, 208},
        {"shifted left", 285, 200},
        {"shifted up", 300, 180},
        {"shifted diagonally by a fifth", 320, 220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat img = fixtures::lightImage(640, 480);
        fixtures::drawDarkSquare(img, c.squareX, c.squareY, 60);
        CvRect box = cvRect(240, 140, 120, 120);
        // The dark square here is 60 wide, and the box is returned at about twice that size.
        ASSERT_TRUE(findFaceFast(img, box));
        EXPECT_EQ(box.width, box.height);
        // Allows a deviation of about a tenth of the box side.
        EXPECT_NEAR(box.width, 120, 13);
        EXPECT_NEAR(box.x + box.width / 2.0, c.squareX, 8);
        EXPECT_NEAR(box.y + box.height / 2.0, c.squareY, 8);
    }
}

TEST(N3FaceFinderFastSearch, NothingNearTheBox)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    struct Case {
        const char* name;
        bool withSquare;
        CvRect box;
    };
    const Case cases[] = {
        {"blank frame", false, cvRect(240, 140, 120, 120)},
        {"the face is elsewhere", true, cvRect(20, 300, 120, 120)},
        {"box wholly outside the frame", true, cvRect(-50, -50, 40, 40)},
        {"box beyond the right edge", true, cvRect(640, 100, 40, 40)},
        {"box of no width", true, cvRect(240, 140, 0, 120)},
        {"box of negative height", true, cvRect(240, 140, 120, -5)},
        {"box far larger than the frame", true, cvRect(-2000, -2000, 5000, 5000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat img = fixtures::lightImage(640, 480);
        if (c.withSquare)
            fixtures::drawDarkSquare(img, 300, 200, 60);
        CvRect box = c.box;
        EXPECT_FALSE(findFaceFast(img, box));
        // A failed search must leave the caller's box unchanged.
        expectRect(box, c.box.x, c.box.y, c.box.width, c.box.height);
    }
    CvRect box = cvRect(240, 140, 120, 120);
    // A null image is refused.
    EXPECT_FALSE(N3FaceFinder::findFaceFast(nullptr, &box));
}

TEST(N3FaceFinderFastSearch, BoxPartlyOutsideTheFrameIsPadded)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    cv::Mat img = fixtures::lightImage(320, 240);
    // This 30-wide square is centred at (30, 30), close to the top-left corner.
    fixtures::drawDarkSquare(img, 30, 30, 30);
    // The box and its larger crops reach beyond the top-left corner; the
    // light edges are replicated there.
    CvRect box = cvRect(-5, -5, 70, 70);
    // Succeeds even though part of the search area lies outside the image.
    ASSERT_TRUE(findFaceFast(img, box));
    EXPECT_NEAR(box.x + box.width / 2.0, 30, 5);
    EXPECT_NEAR(box.y + box.height / 2.0, 30, 5);
}

TEST(N3FaceFinderTracking, FollowsShiftAndZoom)
{
    const cv::Mat previous = texture(320, 240);
    // The box's centre (160, 120) is the warp centre, so zoom alone leaves the centre fixed, and
    // only dx and dy move it.
    const CvRect start = cvRect(110, 70, 100, 100);
    const cv::Point2f centre(160.0f, 120.0f);
    struct Case {
        const char* name;
        double scale, dx, dy;
    };
    const Case cases[] = {{"still", 1.0, 0, 0}, {"shift (+3, -2)", 1.0, 3, -2}, {"shift (-4, +5)", 1.0, -4, 5},
                          {"zoom 1.1", 1.1, 0, 0}, {"zoom 0.92 and shift", 0.92, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat prev = previous.clone();
        cv::Mat current = warp(previous, c.scale, centre, c.dx, c.dy);
        CvRect box = start;
        ASSERT_TRUE(track(current, prev, gridPoints(start), box));
        // For example, zoom 1.1 expects a side of 110 and zoom 0.92 a side of 92, each within one
        // pixel.
        const double expectedSide = start.width * c.scale;
        EXPECT_NEAR(box.width, expectedSide, 1.0);
        EXPECT_EQ(box.width, box.height);
        EXPECT_NEAR(box.x + box.width / 2.0, centre.x + c.dx, 1.0);
        EXPECT_NEAR(box.y + box.height / 2.0, centre.y + c.dy, 1.0);
        // With no zoom the result must be exact: the start box moved by the integer shift.
        if (c.scale == 1.0) {
            expectRect(box, start.x + static_cast<int>(c.dx), start.y + static_cast<int>(c.dy), start.width,
                       start.height);
        }
    }
}

TEST(N3FaceFinderTracking, ScaleIsTheMedianIncludingSelfPairs)
{
    // Three patches that move on their own: (50, 100) stays, (150, 100) moves
    // right by 4, (100, 200) down by 6. The distance ratios are 1.040, 1.048
    // and 1.064, each twice, plus three zeros for the self-pairs: the element at
    // index 9 / 2 = 4 of the sorted nine is 1.040 (without the self-pairs it
    // would be 1.048).
    const cv::Mat previous = texture(300, 300, 11);
    cv::Mat current = previous.clone();
    const cv::Point points[3] = {{50, 100}, {150, 100}, {100, 200}};
    const cv::Point moves[3] = {{0, 0}, {4, 0}, {0, 6}};
    for (int i = 0; i < 3; ++i) {
        const cv::Rect patch(points[i].x - 40, points[i].y - 40, 80, 80);
        // Each 80-wide patch around a point is copied to its shifted place, so each point moves
        // independently. The three patches do not overlap.
        previous(patch).copyTo(current(patch + moves[i]));
    }
    cv::Mat prev = previous.clone();
    std::vector<CvPoint2D32f> pts;
    for (const cv::Point& p : points)
        pts.push_back(cvPoint2D32f(p.x, p.y));
    // The box's centre (100, 150) is not used as a scaling origin: its corner moves by half the
    // size change.
    CvRect box = cvRect(0, 50, 200, 200);
    ASSERT_TRUE(track(current, prev, pts, box));
    // scale 1.04: width lrint(208), x = 0 + 0 - 0.5 * 200 * 0.04; the median shift is 0.
    expectRect(box, -4, 46, 208, 208);
}

TEST(N3FaceFinderTracking, NeedsHalfThePointsToSurvive)
{
    // Points on the flat right half cannot be followed.
    cv::Mat previous = texture(400, 200);
    // A uniform area has no gradient, so points placed there cannot be followed.
    previous(cv::Rect(200, 0, 200, 200)).setTo(128);
    // A shift of (2, 1) with no zoom, so a tracked box moves from (30, 40) to (32, 41).
    cv::Mat current = warp(previous, 1.0, cv::Point2f(0, 0), 2, 1);
    struct Case {
        int textured, flat;
        bool tracked;
    };
    // 4 of 9 is below 4.5; 5 of 9 is enough. A single kept point moves the
    // box without scaling it.
    const Case cases[] = {{9, 0, true}, {5, 4, true}, {4, 5, false}, {0, 9, false}, {1, 1, true}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.textured << " textured, " << c.flat << " flat");
        std::vector<CvPoint2D32f> points;
        for (int i = 0; i < c.textured; ++i)
            points.push_back(cvPoint2D32f(40 + 15 * i, 60 + 8 * i));
        for (int i = 0; i < c.flat; ++i)
            points.push_back(cvPoint2D32f(270 + 12 * i, 60 + 9 * i));
        cv::Mat prev = previous.clone();
        CvRect box = cvRect(30, 40, 100, 100);
        // Failure must leave the box untouched.
        EXPECT_EQ(track(current, prev, points, box), c.tracked);
        if (c.tracked) {
            expectRect(box, 32, 41, 100, 100);
        } else {
            expectRect(box, 30, 40, 100, 100);
        }
    }
}

TEST(N3FaceFinderTracking, RefusesUnusableInput)
{
    cv::Mat previous = texture(320, 240);
    cv::Mat current = warp(previous, 1.0, cv::Point2f(0, 0), 2, 0);
    // This set is one point over the limit of 512.
    const std::vector<CvPoint2D32f> many(513, cvPoint2D32f(160, 120));
    const std::vector<CvPoint2D32f> nine = gridPoints(cvRect(110, 70, 100, 100));
    cv::Mat flatPrev(240, 320, CV_8UC1, cv::Scalar(90)), flatCur(240, 320, CV_8UC1, cv::Scalar(90));
    cv::Mat smaller = texture(160, 120);
    std::vector<CvPoint2D32f> withNaN = nine;
    // The centre point of the grid is not a number.
    withNaN[4].x = std::nanf("");

    struct Case {
        const char* name;
        cv::Mat* cur;
        cv::Mat* prev;
        const std::vector<CvPoint2D32f>* points;
        int count;
        CvRect box;
    };
    const Case cases[] = {
        {"no points", &current, &previous, &nine, 0, cvRect(110, 70, 100, 100)},
        {"negative count", &current, &previous, &nine, -3, cvRect(110, 70, 100, 100)},
        {"more than 512 points", &current, &previous, &many, 513, cvRect(110, 70, 100, 100)},
        {"flat images", &flatCur, &flatPrev, &nine, 9, cvRect(110, 70, 100, 100)},
        {"images of different sizes", &smaller, &previous, &nine, 9, cvRect(110, 70, 100, 100)},
        {"a point that is not a number", &current, &previous, &withNaN, 9, cvRect(110, 70, 100, 100)},
        {"box of no width", &current, &previous, &nine, 9, cvRect(110, 70, 0, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvRect box = c.box;
        // Every unusable input returns false and leaves the box exactly as given.
        EXPECT_FALSE(track(*c.cur, *c.prev, *c.points, box, c.count));
        expectRect(box, c.box.x, c.box.y, c.box.width, c.box.height);
    }
    CvRect box = cvRect(110, 70, 100, 100);
    IplImage cur = cvIplImage(current);
    // A null previous frame is refused, as is a null point array.
    EXPECT_FALSE(N3FaceFinder::trackFace(&cur, nullptr, nine.data(), 9, box));
    EXPECT_FALSE(N3FaceFinder::trackFace(&cur, &cur, nullptr, 9, box));
    // 512 points are accepted; all at one place they give no scale, only the shift.
    const std::vector<CvPoint2D32f> full(512, cvPoint2D32f(160, 120));
    cv::Mat prev = previous.clone();
    // The box is still the untouched (110, 70, 100, 100). The frame moved by (2, 0), so x becomes
    // 112.
    EXPECT_TRUE(track(current, prev, full, box));
    expectRect(box, 112, 70, 100, 100);
}
