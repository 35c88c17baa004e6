/*
 * Tests OrlithDrawing's overlay routines by drawing on small frames filled with a uniform grey,
 * then checking single pixels or counting the pixels that no longer match that grey. The helpers
 * build these frames and place feature points given in pixels, converting them to the normalised,
 * bottom-origin coordinates that FDP records hold. They also scan frames and rectangles for a
 * colour. The spline, cubic and matrix helpers are checked against worked numbers. The drawing
 * calls are checked for which point sets, flags and point states make them draw, and where.
 */
#include "OrlithDrawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FDP.h"
#include "FaceData.h"

using OrlithSDK::CubicPoly;
using OrlithSDK::FaceData;
using OrlithSDK::FDP;
using OrlithSDK::FeaturePoint;
using OrlithSDK::OrlithDrawing;
using OrlithSDK::Vec2D;

namespace {

// Colours are in OpenCV's BGR order, so kRed is (0, 0, 255) and kBlue is (255, 0, 0); kBackground
// must stay equal to the fill used in frameOf.
const cv::Vec3b kBlack(0, 0, 0);
const cv::Vec3b kCyan(255, 255, 0);
const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kRed(0, 0, 255);
const cv::Vec3b kBlue(255, 0, 0);
const cv::Vec3b kGreen(0, 255, 0);
const cv::Vec3b kCurve(222, 196, 176);
const cv::Vec3b kBackground(90, 90, 90);

// cv::Mat takes rows before cols, so the arguments are swapped here to let callers give the width
// first; every pixel starts as kBackground.
cv::Mat frameOf(int cols, int rows) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 90, 90)); }

// Point at pixel (px, py) of a cols x rows frame, y of the record counted from the bottom.
void place(FDP& p, int g, int i, float px, float py, int cols, int rows) {
    // Example: pixel (20, 20) in a 40 x 40 frame becomes pos (0.5, 0.5), and pixel (10, 30) in an
    // 80 x 60 frame becomes (0.125, 0.5); both flags are set so the point counts as usable unless
    // a test clears them.
    FeaturePoint& fp = p.getFP(g, i);
    fp.pos[0] = px / static_cast<float>(cols);
    fp.pos[1] = 1.0f - py / static_cast<float>(rows);
    fp.defined = 1;
    fp.detected = 1;
}

// Counts pixels that differ from the colour exactly; with kBackground a result of 0 means the call
// drew nothing at all.
int countDifferent(const cv::Mat& frame, const cv::Vec3b& colour) {
    int n = 0;
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) n += frame.at<cv::Vec3b>(y, x) != colour;
    return n;
}

// Takes x before y, the reverse of Mat::at, which takes the row first.
cv::Vec3b at(const cv::Mat& frame, int x, int y) { return frame.at<cv::Vec3b>(y, x); }

// Covers r.x to r.x + width - 1 and r.y to r.y + height - 1; the rectangle must lie inside the
// frame.
bool hasColourIn(const cv::Mat& frame, cv::Rect r, const cv::Vec3b& colour) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            if (at(frame, x, y) == colour) return true;
    return false;
}

}  // namespace

// With n knots and 10 steps, each of the n - 1 segments adds 10 points after its start knot: n = 3
// gives 3 + 20 = 23 points, 46 floats, and knot i lands at point 11 * i, float 22 * i.
TEST(OrlithDrawing, SplineHasStepsPointsPerSegmentAndKeepsItsKnots) {
    for (const int n : {2, 3, 5}) {
        SCOPED_TRACE(n);
        std::vector<float> pts;
        for (int i = 0; i < n; ++i) {
            pts.push_back(0.1f * i);
            // y grows with i squared so the curve bends, while x grows evenly in steps of 0.1.
            pts.push_back(0.3f + 0.05f * static_cast<float>(i * i));
        }
        const std::vector<float> before = pts;
        std::vector<float> out;
        OrlithDrawing::calcSpline(pts, 10, out);
        ASSERT_EQ(out.size(), static_cast<size_t>(2 * (n + 10 * (n - 1))));
        EXPECT_EQ(pts, before);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(out[2 * 11 * i], before[2 * i]);
            EXPECT_EQ(out[2 * 11 * i + 1], before[2 * i + 1]);
        }
        // x rises evenly in the input, so the curve moves left to right.
        for (size_t k = 2; k < out.size(); k += 2) EXPECT_GT(out[k], out[k - 2]);
    }
}

// Three collinear, evenly spaced knots with 3 steps per segment give 3 + 2 * 3 = 9 points a
// quarter of the knot spacing apart, so point k is (0.25k, 0.5k) and point 8 is the last knot (2,
// 4).
TEST(OrlithDrawing, SplineOnAStraightEvenlySpacedLineStaysOnIt) {
    std::vector<float> pts = {0.0f, 0.0f, 1.0f, 2.0f, 2.0f, 4.0f};
    std::vector<float> out;
    OrlithDrawing::calcSpline(pts, 3, out);
    ASSERT_EQ(out.size(), 2u * 9u);
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(out[2 * k], 0.25f * k, 1e-5f);
        EXPECT_NEAR(out[2 * k + 1], 0.5f * k, 1e-5f);
    }
}

// Arguments are x0, x1, t0, t1: c0 = 1, c1 = 0.5, c2 = -3 + 6 - 1 + 0.5 = 2.5, c3 = 2 - 4 + 0.5 -
// 0.5 = -2, and eval(1) sums them to x1 = 2; the distance check uses dx 3 and dy 4, giving 25 with
// no square root.
TEST(OrlithDrawing, CubicSegmentCoefficients) {
    CubicPoly p;
    OrlithDrawing::InitCubicPoly(1.0f, 2.0f, 0.5f, -0.5f, p);
    EXPECT_FLOAT_EQ(p.c0, 1.0f);
    EXPECT_FLOAT_EQ(p.c1, 0.5f);
    EXPECT_FLOAT_EQ(p.c2, 2.5f);
    EXPECT_FLOAT_EQ(p.c3, -2.0f);
    EXPECT_FLOAT_EQ(p.eval(1.0f), 2.0f);
    EXPECT_FLOAT_EQ(OrlithDrawing::VecDistSquared(Vec2D{1.0f, 1.0f}, Vec2D{4.0f, 5.0f}), 25.0f);
}

// Only the case with a 2D set, even an empty one, changes pixels; afterwards, null data, on a real
// frame and on an empty cv::Mat, must return without drawing or failing.
TEST(OrlithDrawing, RecordWithoutPointSetsDrawsWhatItHas) {
    struct Case {
        const char* name;
        bool with2D;
        bool with3D;
    };
    const Case cases[] = {{"no sets", false, false}, {"2D only, empty", true, false}, {"3D only", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceData data;
        data.faceScale = 100;
        data.cameraFocus = 1.0f;
        data.irisRadius[0] = 5.0f;
        data.irisRadius[1] = 5.0f;
        // Open eyes and a positive iris radius are what let the 2D case draw its iris circles.
        data.eyeClosure[0] = data.eyeClosure[1] = 1.0f;
        if (c.with2D) data.points2D = new FDP();
        if (c.with3D) data.points3D = new FDP();  // every point at the camera: no finite projection
        cv::Mat frame = frameOf(64, 48);
        OrlithDrawing::drawResults(frame, &data, false);
        // With 2D points the iris circles are drawn around (0, 48) whatever the points hold.
        EXPECT_EQ(countDifferent(frame, kBackground) > 0, c.with2D);
    }
    cv::Mat frame = frameOf(64, 48);
    OrlithDrawing::drawResults(frame, nullptr, false);
    OrlithDrawing::drawResults(cv::Mat(), nullptr, false);
    EXPECT_EQ(countDifferent(frame, kBackground), 0);
}

TEST(OrlithDrawing, HeadAxesColoursAndMirroring) {
    // 200 x 100 frame (x aspect 2), focus 1, head at depth 0.5 and 0.1 to the
    // model's x, rotation zero (the model faces the camera): the origin lands at
    // (90, 50), the x axis runs right to (97, 50), the y axis up to (90, 43), the
    // z axis toward the camera ends at (88, 50) and is drawn last.
    for (const bool noAxes : {false, true}) {
        SCOPED_TRACE(noAxes);
        FaceData data;
        data.points2D = new FDP();
        data.points3D = new FDP();
        // The two points lie symmetrically about (0.1, 0, 0.5), the head position described above.
        data.points3D->setFPPos(4, 1, 0.08f, 0.01f, 0.45f);
        data.points3D->setFPPos(4, 2, 0.12f, -0.01f, 0.55f);
        data.cameraFocus = 1.0f;
        cv::Mat frame = frameOf(200, 100);
        OrlithDrawing::drawResults(frame, &data, noAxes);
        // With the axes switched off and nothing else to draw, the frame must stay untouched.
        if (noAxes) {
            EXPECT_EQ(countDifferent(frame, kBackground), 0);
            continue;
        }
        // Samples lie inside the segments: (94, 50) on the x axis from 90 to 97, (90, 46) on the y
        // axis from 50 to 43, and (88, 50) at the end of the z axis.
        EXPECT_EQ(at(frame, 94, 50), kRed);
        EXPECT_EQ(at(frame, 90, 46), kBlue);
        EXPECT_EQ(at(frame, 88, 50), kGreen);
        // Nothing beyond the segments: not mirrored to the left, no aspect-free length.
        EXPECT_EQ(at(frame, 84, 50), kBackground);
        EXPECT_EQ(at(frame, 102, 50), kBackground);
        EXPECT_EQ(at(frame, 90, 39), kBackground);
    }
}

TEST(OrlithDrawing, GazeLinesStartAtThePupilsOnlyWhenBothAreDefined) {
    for (const bool both : {true, false}) {
        SCOPED_TRACE(both);
        FaceData data;
        data.points3D = new FDP();
        data.points3D->setFPPos(3, 5, 0.03f, 0.0f, 0.5f);
        // Only pupil 3.5 is set when both is false, and then not even one line may appear.
        if (both) data.points3D->setFPPos(3, 6, -0.03f, 0.0f, 0.5f);
        data.cameraFocus = 5.0f;
        data.cameraGaze[0] = 0.5f;  // looking down
        cv::Mat frame = frameOf(200, 100);
        // Colour arguments are given as red, green, blue; 255, 0, 0 shows up as kRed in the BGR
        // frame.
        OrlithDrawing::drawGaze(frame, &data, 255, 0, 0);
        if (!both) {
            EXPECT_EQ(countDifferent(frame, kBackground), 0);
            continue;
        }
        // Pupils at (85, 50) and (115, 50); the lines run down to y 60, slightly outward.
        EXPECT_TRUE(hasColourIn(frame, cv::Rect(82, 55, 4, 1), kRed));
        EXPECT_TRUE(hasColourIn(frame, cv::Rect(114, 55, 4, 1), kRed));
        EXPECT_FALSE(hasColourIn(frame, cv::Rect(0, 0, 200, 47), kRed));
        EXPECT_FALSE(hasColourIn(frame, cv::Rect(0, 63, 200, 37), kRed));
    }
}

TEST(OrlithDrawing, DotRadiiFollowFaceScale) {
    struct Case {
        int faceScale;
        int outer;
        int inner;
    };
    // faceScale 500 gives an outer radius of 10 and an inner one of 6, while 0 and -40 both fall
    // back to 2 and 1; walking right from the centre, the inner edge keeps the centre colour, the
    // next pixel is black, and the pixel past the outer edge is background.
    for (const Case& c : {Case{0, 2, 1}, Case{500, 10, 6}, Case{-40, 2, 1}}) {
        for (const bool hideInner : {false, true}) {
            SCOPED_TRACE("faceScale " + std::to_string(c.faceScale) + (hideInner ? " hidden" : ""));
            FaceData data;
            data.faceScale = c.faceScale;
            FDP pts;
            place(pts, 9, 3, 20.0f, 20.0f, 40, 40);
            // The table holds group, index pairs, and the count of 1 reads just the first pair.
            int table[] = {9, 3};
            cv::Mat frame = frameOf(40, 40);
            OrlithDrawing::drawPoints2D(frame, table, &pts, 1, hideInner, &data);
            const cv::Vec3b centre = hideInner ? kBlack : kCyan;
            EXPECT_EQ(at(frame, 20, 20), centre);
            EXPECT_EQ(at(frame, 20 + c.inner, 20), centre);
            EXPECT_EQ(at(frame, 20 + c.inner + 1, 20), kBlack);
            EXPECT_EQ(at(frame, 20 + c.outer, 20), kBlack);
            EXPECT_EQ(at(frame, 20 + c.outer + 1, 20), kBackground);
        }
    }
}

TEST(OrlithDrawing, OnlyUsablePointsGetDotsAndCurves) {
    // Three points on a row; the third is varied. A curve needs three usable points.
    struct Case {
        const char* name;
        int defined, detected;
        float x;  // pixel x of the third point
        bool usable;
    };
    // x of exactly 0 and x that is not a number are both meant to make the point unusable.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"usable", 1, 1, 70.0f, true},      {"undefined", 0, 1, 70.0f, false},
        {"not detected", 1, 0, 70.0f, false}, {"x exactly 0", 1, 1, 0.0f, false},
        {"x not a number", 1, 1, nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceData data;
        FDP pts;
        place(pts, 4, 1, 10.0f, 30.0f, 80, 60);
        place(pts, 4, 2, 40.0f, 30.0f, 80, 60);
        place(pts, 4, 3, c.x, 30.0f, 80, 60);
        pts.getFP(4, 3).defined = c.defined;
        pts.getFP(4, 3).detected = c.detected;
        int table[] = {4, 1, 4, 2, 4, 3};

        cv::Mat curve = frameOf(80, 60);
        OrlithDrawing::drawSpline2D(curve, table, &pts, 3);
        // (25, 30) lies between the first two points on row 30; it takes the curve colour only
        // when all three points are usable, so one bad point removes the whole curve.
        EXPECT_EQ(at(curve, 25, 30), c.usable ? kCurve : kBackground);

        cv::Mat dots = frameOf(80, 60);
        OrlithDrawing::drawPoints2D(dots, table, &pts, 3, false, &data);
        EXPECT_EQ(at(dots, 10, 30), kCyan);
        EXPECT_EQ(at(dots, 70, 30), c.usable ? kCyan : kBackground);
        // The zero-x case must not leave a dot at the frame's left edge.
        EXPECT_EQ(at(dots, 0, 30), kBackground);
    }
}

TEST(OrlithDrawing, EyeClosureAndIrisRadiusDecideWhatIsDrawnAtTheEye) {
    // Pupil 3.5 at (20, 20), eye point 3.1 at (60, 20) in an 80 x 40 frame.
    struct Case {
        float closure;
        float radius;
        bool pupilDot;
        cv::Vec3b eyeCentre;
        bool circle;
    };
    // Closure 0.4 leaves no pupil dot and a black centre at eye point 3.1; 0.5 turns that centre
    // cyan; 0.6 with radius 6 adds the pupil dot and a white circle, probed 6 pixels right of the
    // pupil and 6 above it.
    const Case cases[] = {
        {0.4f, -1.0f, false, kBlack, false},
        {0.5f, 0.0f, false, kCyan, false},
        {0.6f, 6.0f, true, kCyan, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closure);
        FaceData data;
        data.points2D = new FDP();
        place(*data.points2D, 3, 5, 20.0f, 20.0f, 80, 40);
        place(*data.points2D, 3, 1, 60.0f, 20.0f, 80, 40);
        data.eyeClosure[0] = c.closure;
        // Only the first eye varies; the second is fully open but has a negative radius, so it
        // adds no circle.
        data.eyeClosure[1] = 1.0f;
        data.irisRadius[0] = c.radius;
        data.irisRadius[1] = -1.0f;
        cv::Mat frame = frameOf(80, 40);
        OrlithDrawing::drawResults(frame, &data, true);
        EXPECT_EQ(at(frame, 20, 20), c.pupilDot ? kCyan : kBackground);
        EXPECT_EQ(at(frame, 60, 20), c.eyeCentre);
        EXPECT_EQ(at(frame, 26, 20), c.circle ? kWhite : kBackground);
        EXPECT_EQ(at(frame, 20, 14), c.circle ? kWhite : kBackground);
    }
}

// Entries are joined in consecutive pairs, so 2.1 and 2.2 are joined even though 2.2 is not
// detected; with a count of 3, point 2.3 is left over.
TEST(OrlithDrawing, LinesJoinPairsAndIgnoreDetection) {
    FDP pts;
    place(pts, 2, 1, 10.0f, 10.0f, 60, 40);
    place(pts, 2, 2, 50.0f, 10.0f, 60, 40);
    place(pts, 2, 3, 10.0f, 30.0f, 60, 40);
    pts.getFP(2, 2).detected = 0;
    int table[] = {2, 1, 2, 2, 2, 3};
    cv::Mat frame = frameOf(60, 40);
    // 0, 0, 255 as red, green, blue gives kBlue in the BGR frame.
    OrlithDrawing::drawLines(frame, table, &pts, 3, 0, 0, 255);
    EXPECT_EQ(at(frame, 30, 10), kBlue);
    // The third point has no partner.
    EXPECT_EQ(at(frame, 10, 20), kBackground);
}

TEST(OrlithDrawing, LogoGoesToTheTopRightCorner) {
    cv::Mat frame = frameOf(80, 60);
    const cv::Mat logo(10, 20, CV_8UC3, cv::Scalar(0, 0, 255));
    OrlithDrawing::drawLogo(frame, logo);
    // Width 80 div 4 = 20, height 10, at x 60.
    EXPECT_EQ(at(frame, 79, 0), kRed);
    EXPECT_EQ(at(frame, 60, 9), kRed);
    EXPECT_EQ(at(frame, 59, 0), kBackground);
    EXPECT_EQ(at(frame, 79, 10), kBackground);

    // A logo taller than the frame, an empty one or one of another type pastes nothing.
    for (const cv::Mat& bad : {cv::Mat(200, 2, CV_8UC3, cv::Scalar(0, 0, 255)), cv::Mat(),
                               cv::Mat(10, 20, CV_8UC1, cv::Scalar(7))}) {
        cv::Mat f = frameOf(80, 60);
        OrlithDrawing::drawLogo(f, bad);
        EXPECT_EQ(countDifferent(f, kBackground), 0);
    }
}

TEST(OrlithDrawing, FaceOverlaysDrawOnlyWithTheirPoints) {
    FaceData empty;
    empty.points2D = new FDP();
    FaceData face;
    face.points2D = new FDP();
    face.faceScale = 60;
    place(*face.points2D, 12, 1, 100.0f, 80.0f, 200, 160);
    place(*face.points2D, 4, 2, 90.0f, 70.0f, 200, 160);
    // The seventh value is not a number; only the first bar and the face box are checked.
    float emotions[7] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, std::numeric_limits<float>::quiet_NaN()};

    for (const FaceData* d : {&empty, &face}) {
        const bool drawn = d == &face;
        SCOPED_TRACE(drawn);
        cv::Mat f1 = frameOf(200, 160), f2 = frameOf(200, 160), f3 = frameOf(200, 160);
        OrlithDrawing::drawGender(f1, *d, 1, true);
        OrlithDrawing::drawAge(f2, *d, 42);
        OrlithDrawing::drawMatchingIdentity(f3, *d, "Ana");
        EXPECT_EQ(countDifferent(f1, kBackground) > 0, drawn);
        EXPECT_EQ(countDifferent(f2, kBackground) > 0, drawn);
        // The identity box does not test definedness: it is drawn either way.
        EXPECT_GT(countDifferent(f3, kBackground), 0);
    }
    // Gender circle: radius 60 / 1.7 = 35 around point 12.1, blue for male.
    cv::Mat f = frameOf(200, 160);
    OrlithDrawing::drawGender(f, face, 1, false);
    // (135, 80) is 35 pixels right of the centre (100, 80), on the circle, while the centre itself
    // stays background because the circle is an outline.
    EXPECT_EQ(at(f, 135, 80), kBlue);
    EXPECT_EQ(at(f, 100, 80), kBackground);

    cv::Mat e = frameOf(200, 160);
    OrlithDrawing::drawEmotions(e, face, emotions);
    // First bar is 100 pixels long in white, at y = 160 - 100 - 3.
    EXPECT_EQ(at(e, 150, 57), kWhite);
    // Face box corner at (100 - 35, 80 - 35).
    EXPECT_EQ(at(e, 64, 44), kGreen);
    cv::Mat none = frameOf(200, 160);
    // With null emotions, neither the bars nor the face box are drawn.
    OrlithDrawing::drawEmotions(none, face, nullptr);
    EXPECT_EQ(countDifferent(none, kBackground), 0);

    // A record with no point sets makes all three overlays draw nothing, the identity box
    // included.
    FaceData noSets;
    cv::Mat g = frameOf(200, 160);
    OrlithDrawing::drawGender(g, noSets, 0, true);
    OrlithDrawing::drawAge(g, noSets, 3);
    OrlithDrawing::drawMatchingIdentity(g, noSets, "x");
    EXPECT_EQ(countDifferent(g, kBackground), 0);
}

// Row-major 2 x 3 times 3 x 2: c[0] = 7 + 18 + 33 = 58 and c[3] = 32 + 50 + 72 = 154; c starts at
// -1 so any entry left unwritten fails.
TEST(OrlithDrawing, MultiplyMatrix) {
    float a[] = {1, 2, 3, 4, 5, 6};        // 2 x 3
    float b[] = {7, 8, 9, 10, 11, 12};     // 3 x 2
    float c[4] = {-1, -1, -1, -1};
    OrlithDrawing::multiplyMatrix(a, b, c, 2, 3, 2);
    EXPECT_FLOAT_EQ(c[0], 58.0f);
    EXPECT_FLOAT_EQ(c[1], 64.0f);
    EXPECT_FLOAT_EQ(c[2], 139.0f);
    EXPECT_FLOAT_EQ(c[3], 154.0f);
}
