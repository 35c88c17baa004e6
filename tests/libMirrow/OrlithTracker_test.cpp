// The tracker facade: the pure pieces of the frame road, then track() with
// scripted tracker cores over the fixture data set (classical path, no face
// model), the settings exchange, the control operations and the static
// helpers.
#include "TrackerTestSupport.h"

#include "Candide3Model.h"
#include "Common.h"
#include "OrlithTrackerInternal.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using namespace trackertest;
using OrlithSDK::adjustRes;
using OrlithSDK::Common;
using OrlithSDK::FeaturePoint;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares all four fields one by one, so EXPECT_TRUE can check a whole CvRect in a single call.
bool sameRect(const CvRect& a, const CvRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Formats a rectangle as "(x, y, width, height)" for failure messages, so a wrong rectangle shows
// its numbers.
std::string str(const CvRect& r)
{
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
           std::to_string(r.height) + ")";
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(OrlithTrackerPure, FaceCountIsClampedToOneToTwenty)
{
    // Each pair is {requested, expected}. Anything below 1 becomes 1 and anything above 20 becomes
    // 20. INT_MIN checks that clamping the most negative int still gives 1.
    const int cases[][2] = {{-3, 1}, {0, 1}, {1, 1}, {7, 7}, {20, 20}, {21, 20}, {25, 20}, {INT_MIN, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(OrlithTracker::clampFaceCount(c[0]), c[1]) << c[0];
}

TEST(OrlithTrackerPure, MaskRectangleIsPlacedAndClampedIntoTheFrame)
{
    // One placement case: the face point as fractions of the frame, the face scale, the frame size
    // and the rectangle expected back.
    struct Case {
        const char* what;
        float px, py;
        int scale, width, height;
        CvRect expected;
    };
    // L = 1.2 x scale; x = W px - L / 3; y = ((1 - py) H - L / 2) x 1.1;
    // width L / 1.5, height L.
    const Case cases[] = {
        {"centre", 0.5f, 0.5f, 100, 640, 480, {280, 198, 80, 120}},
        {"left of the frame", 0.01f, 0.5f, 100, 640, 480, {0, 198, 80, 120}},
        {"above the frame", 0.5f, 0.99f, 100, 640, 480, {280, 0, 80, 120}},
        {"x beyond the right edge", 1.2f, 0.5f, 100, 640, 480, {630, 198, 80, 120}},
        {"x exactly at the right edge", 1.0625f, 0.5f, 100, 640, 480, {630, 198, 80, 120}},
        {"y beyond the bottom edge", 0.5f, -0.5f, 100, 640, 480, {280, 470, 80, 120}},
        {"frame narrower than 10", 0.9f, 0.1f, 5, 6, 6, {0, 0, 4, 6}},
        {"non-finite point", kNaN, kNaN, 100, 640, 480, {0, 0, 80, 120}},
        {"negative scale", 0.5f, 0.5f, -50, 640, 480, {340, 297, 0, 0}},
        {"scale beyond the frame", 0.5f, 0.5f, 2000000000, 640, 480, {0, 0, 640, 480}},
    };
    // Worked centre case: L = 120, x = 640 x 0.5 - 40 = 280, y = (240 - 60) x 1.1 = 198, size 80 x
    // 120. For px 1.0625, x = 680 - 40 = 640, clamped to 640 - 10 = 630. For py -0.5, y = (720 -
    // 60) x 1.1 = 726, clamped to 470. A negative scale gives a negative size, which is clamped to
    // 0 x 0. A huge scale is limited to the whole frame.
    for (const Case& c : cases) {
        const CvRect r = OrlithTracker::faceMaskRect(c.px, c.py, c.scale, c.width, c.height);
        EXPECT_TRUE(sameRect(r, c.expected)) << c.what << ": " << str(r) << " expected " << str(c.expected);
        // Whatever the input, including NaN and the 6 x 6 frame where 6 - 10 is below zero, x and
        // y must land in 0 .. max(0, dimension - 10).
        EXPECT_GE(r.x, 0) << c.what;
        EXPECT_GE(r.y, 0) << c.what;
        EXPECT_LE(r.x, std::max(0, c.width - 10)) << c.what;
        EXPECT_LE(r.y, std::max(0, c.height - 10)) << c.what;
    }
}

TEST(OrlithTrackerPure, ClippingKeepsThePartInsideTheImage)
{
    struct Case {
        CvRect r;
        // Only the emptiness of a case like this is checked, not its x and y.
        CvRect expected;  // width 0 or height 0: nothing inside
    };
    // Example: (630, 198, 80, 120) reaches to 710 in a 640-wide image, so 10 columns remain. The
    // INT_MAX and INT_MIN cases use sums of x and width that do not fit in an int, so clipping
    // must not rely on plain int addition.
    const Case cases[] = {
        {{280, 198, 80, 120}, {280, 198, 80, 120}},
        {{630, 198, 80, 120}, {630, 198, 10, 120}},
        {{-5, -5, 10, 10}, {0, 0, 5, 5}},
        {{0, 0, 1, 1}, {0, 0, 1, 1}},
        {{640, 10, 5, 5}, {640, 10, 0, 0}},
        {{10, 480, 5, 5}, {10, 480, 0, 0}},
        {{-20, 10, 10, 5}, {0, 10, 0, 0}},
        {{INT_MAX - 1, INT_MAX - 1, INT_MAX, INT_MAX}, {640, 480, 0, 0}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 0, 0}},
        {{5, 5, -3, 10}, {5, 5, 0, 0}},
    };
    for (const Case& c : cases) {
        const CvRect r = OrlithTracker::clipToImage(c.r, 640, 480);
        // An empty result may place x and y anywhere. Only a zero width or zero height is
        // required, so the empty cases skip the exact comparison.
        const bool empty = c.expected.width == 0 || c.expected.height == 0;
        if (empty)
            EXPECT_TRUE(r.width == 0 || r.height == 0) << str(c.r) << " gave " << str(r);
        else
            EXPECT_TRUE(sameRect(r, c.expected)) << str(c.r) << " gave " << str(r);
    }
}

TEST(OrlithTrackerPure, DuplicateWhenCloserThanATenthOfTheFaceSize)
{
    // x from 0 in a frame 1024 wide and y offsets in 64ths keep the distances
    // exact.
    const int W = 1024, H = 512, scale = 100;
    // For scale 100, L = 1.2 x 100 = 120 and the limit is L / 10 = 12 pixels. The comparison is
    // strict, so a distance of exactly 12 is not a duplicate.
    const float limit = 1.2f * float(scale) / 10.0f;
    struct Case {
        const char* what;
        float dx, dy;  // offsets of the second face in pixels
        bool duplicate;
    };
    // Worked diagonals: 8 by 8 pixels is about 11.31, under 12, so a duplicate. 9 by 9 is about
    // 12.73, so a separate face. The vertical offsets are 8 and 16 against the same limit.
    const Case cases[] = {
        {"same place", 0.0f, 0.0f, true},
        {"just inside", limit * 0.99f, 0.0f, true},
        {"exactly L / 10", limit, 0.0f, false},
        {"beyond", limit * 1.5f, 0.0f, false},
        {"vertical, inside", 0.0f, 8.0f, true},
        {"vertical, beyond", 0.0f, 16.0f, false},
        {"diagonal, inside", 8.0f, 8.0f, true},
        {"diagonal, beyond", 9.0f, 9.0f, false},
    };
    for (const Case& c : cases) {
        const float px = 0.0f, py = 0.5f;
        // Offsets are turned back into fractions of the frame. Subtracting the y offset only
        // changes its sign, which does not change the distance.
        const float qx = px + c.dx / float(W), qy = py - c.dy / float(H);
        EXPECT_EQ(OrlithTracker::isDuplicateFace(px, py, qx, qy, scale, W, H), c.duplicate) << c.what;
    }
}

TEST(OrlithTrackerPure, AdjustResLowersToAMultipleOfFour)
{
    // Values are rounded toward zero to a multiple of four: 642 gives 640, 3 gives 0, and the
    // negative -5 gives -4, not -8.
    const int signedCases[][2] = {{0, 0}, {3, 0}, {4, 4}, {642, 640}, {-5, -4}, {-8, -8}};
    for (const auto& c : signedCases) {
        int v = c[0];
        adjustRes(v);
        EXPECT_EQ(v, c[1]) << c[0];
    }
    // The unsigned overload is checked up to the largest value, 0xFFFFFFFF, which must come back
    // as 0xFFFFFFFC with no wrap.
    const unsigned unsignedCases[][2] = {{0u, 0u}, {7u, 4u}, {481u, 480u}, {0xFFFFFFFFu, 0xFFFFFFFCu}};
    for (const auto& c : unsignedCases) {
        unsigned v = c[0];
        adjustRes(v);
        EXPECT_EQ(v, c[1]) << c[0];
    }
}

TEST(OrlithTrackerPure, ConfigurationDirectoryIsThePathThroughItsLastSeparator)
{
    struct Case {
        const char* path;
        std::string expected;
    };
    // The directory runs through the last separator of either kind, so mixed separators keep the
    // later backslash. No separator, an empty string and null all give an empty result.
    const Case cases[] = {
        {"/data/cfg/tracker.cfg", "/data/cfg/"},
        {"data\\cfg\\tracker.cfg", "data\\cfg\\"},
        {"data/cfg\\tracker.cfg", "data/cfg\\"},
        {"tracker.cfg", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        // The output starts as "stale" so that every case, the empty ones included, must overwrite
        // it rather than append to it or leave it alone.
        std::string dir = "stale";
        Common::setCfgDirPath(c.path, dir);
        EXPECT_EQ(dir, c.expected) << (c.path ? c.path : "null");
    }
    // Only the first 1023 characters count: the slash after "b" lies beyond.
    std::string longPath(1021, 'a');
    // 1021 'a' characters, then the slash at index 1021 (the 1022nd character), then 'b' at 1022
    // and the next slash at 1023, just past the 1023 characters that are read. The directory is
    // therefore the first 1022 characters.
    longPath += "/b/c.cfg";
    std::string dir;
    Common::setCfgDirPath(longPath.c_str(), dir);
    EXPECT_EQ(dir, longPath.substr(0, 1022));
}

// ---------------------------------------------------------------------------
// The frame road with scripted cores

class TrackerRoad : public ::testing::Test {
protected:
    // Every test starts from a freshly written configuration file built from the fixture's
    // DataSetup.
    void SetUp() override { cfgPath = setup.write(); }

    // Builds a scripted tracker from the configuration and the fixture's scripts. The tests below
    // change scripts after make() and expect the cores to follow, so the scripts object must
    // outlive the tracker it was given to.
    TestTracker& make()
    {
        tracker = scriptedTracker(cfgPath, scripts);
        return *tracker;
    }

    // A test frame with the defaults of 320 x 240, used wherever the picture content does not
    // matter.
    cv::Mat frame(int width = 320, int height = 240) { return frameWithSquares(width, height, 3, {}, 0); }

    DataSetup setup;
    std::string cfgPath;
    CoreScripts scripts;
    std::unique_ptr<TestTracker> tracker;
};

// No set-up happens at construction. The first frame performs the only set-up, and a second frame
// with the same size and face count reuses it.
TEST_F(TrackerRoad, FirstFrameSetsUpAndUpdatesFaceZero)
{
    TestTracker& t = make();
    EXPECT_FALSE(t.ready);
    EXPECT_EQ(t.setupCounts().setups, 0);

    scripts.faces[0].found = true;
    FaceData out[1];
    const cv::Mat f = frame();
    int* status = trackFrame(t, f, out, 1234, 1);
    // The returned status array is the tracker's own trackingStatus with kMaxFaces entries. Faces
    // beyond the requested count read 0.
    ASSERT_EQ(status, t.trackingStatus);
    EXPECT_EQ(status[0], 1);
    for (int i = 1; i < OrlithTracker::kMaxFaces; ++i)
        EXPECT_EQ(status[i], 0) << i;
    EXPECT_TRUE(t.ready);
    EXPECT_EQ(t.faceCount, 1);
    EXPECT_EQ(t.setupCounts().setups, 1);
    EXPECT_EQ(out[0].timeStamp, 1234);
    ASSERT_NE(out[0].points2D, nullptr);
    // Point 12.1 reports the scripted face position, x = 0.5.
    EXPECT_FLOAT_EQ(out[0].points2D->getFPPos(12, 1)[0], 0.5f);

    // The same geometry again: no new set-up.
    trackFrame(t, f, out, 1267, 1);
    EXPECT_EQ(t.setupCounts().setups, 1);
    EXPECT_EQ(out[0].timeStamp, 1267);
}

// Each case is {maxFaces, resulting faceCount}. After every frame, exactly the first faceCount
// tracker slots must be filled.
TEST_F(TrackerRoad, MaxFacesClampsTheFaceCountAndAChangeSetsUpAgain)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    const int cases[][2] = {{0, 1}, {-3, 1}, {25, 20}, {2, 2}};
    for (const auto& c : cases) {
        trackFrame(t, f, nullptr, -1, c[0]);
        EXPECT_EQ(t.faceCount, c[1]) << c[0];
        for (int i = 0; i < OrlithTracker::kMaxFaces; ++i)
            EXPECT_EQ(t.faceTrackers[i] != nullptr, i < c[1]) << c[0] << " face " << i;
    }
    // 0 and -3 give the same count: no set-up between them.
    EXPECT_EQ(t.setupCounts().setups, 3);
    // There are three set-ups: the first frame, the change to 20 and the change to 2. Each set-up
    // creates one tracker per face, giving 1 + 20 + 2 = 23.
    EXPECT_EQ(t.setupCounts().trackersCreated, 1 + 20 + 2);
}

TEST_F(TrackerRoad, InvalidFramesTurnEveryFaceOffAndLeaveTheRecordsAlone)
{
    struct Case {
        const char* what;
        int width, height, format, widthStep;
        bool nullPixels;
    };
    // Format 5 and -1 lie outside the five formats 0..4. A stride of 100 is shorter than 320 x 3
    // bytes. INT_MAX / 2 pixels x 3 bytes is a row too long for an int.
    const Case cases[] = {
        {"format 5", 320, 240, 5, 0, false},
        {"format -1", 320, 240, -1, 0, false},
        {"null pixels", 320, 240, 1, 0, true},
        {"width 0", 0, 240, 1, 0, false},
        {"height -1", 320, -1, 1, 0, false},
        {"row stride shorter than a row", 320, 240, 1, 100, false},
        {"row longer than an int", INT_MAX / 2, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripts and the tracker are renewed per case, so state left by one rejected frame
        // cannot affect the next case.
        scripts = CoreScripts();
        TestTracker& t = make();
        scripts.faces[0].found = true;
        const cv::Mat f = frame();
        FaceData out[2];
        trackFrame(t, f, out, 100, 2);
        trackFrame(t, f, out, 133, 2);
        ASSERT_EQ(t.trackingStatus[0], 1);
        const FaceData before = out[0];
        const int64_t face1Stamp = out[1].timeStamp;
        const int setups = t.setupCounts().setups;

        // Width, height, pixels, format and stride come from the case. The other arguments come
        // from a valid frame, so only the invalid part is under test.
        int* status = t.track(c.width, c.height, c.nullPixels ? nullptr : reinterpret_cast<const char*>(f.data),
                              out, c.format, 0, c.widthStep, 166, 2);
        for (int i = 0; i < OrlithTracker::kMaxFaces; ++i)
            EXPECT_EQ(status[i], 0) << i;
        EXPECT_FALSE(t.ready);
        EXPECT_EQ(t.faceCount, 0);
        // A rejected frame turns tracking off but does not write to the caller's records.
        // Timestamp, scale, quality and points all keep the values from frame 133.
        EXPECT_EQ(out[0].timeStamp, before.timeStamp);
        EXPECT_EQ(out[0].faceScale, before.faceScale);
        EXPECT_EQ(out[0].trackingQuality, before.trackingQuality);
        ASSERT_NE(out[0].points2D, nullptr);
        EXPECT_EQ(out[0].points2D->getFPPos(12, 1)[0], before.points2D->getFPPos(12, 1)[0]);
        EXPECT_EQ(out[1].timeStamp, face1Stamp);

        // The next valid frame sets everything up again.
        trackFrame(t, f, out, 199, 2);
        EXPECT_EQ(t.setupCounts().setups, setups + 1);
        EXPECT_TRUE(t.ready);
        EXPECT_EQ(out[0].timeStamp, 199);
    }
}

// Formats map to conversions in order: 0 RGB, 1 BGR, 2 already grey (no conversion), 3 RGBA, 4
// BGRA.
TEST_F(TrackerRoad, EveryFormatIsConvertedToGreyWithItsRowStride)
{
    // One coloured pixel per row end; rows padded by 8 bytes.
    struct Case {
        int format, channels, code;
    };
    const Case cases[] = {{0, 3, cv::COLOR_RGB2GRAY},
                          {1, 3, cv::COLOR_BGR2GRAY},
                          {2, 1, -1},
                          {3, 4, cv::COLOR_RGBA2GRAY},
                          {4, 4, cv::COLOR_BGRA2GRAY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        scripts = CoreScripts();
        TestTracker& t = make();
        const int W = 64, H = 48;
        cv::Mat colour(H, W, CV_8UC(c.channels));
        cv::RNG rng(c.format + 1);
        rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
        // Each row carries 8 extra bytes of 255 after its pixels. Reading with the wrong stride
        // would pull those bytes into the grey image and change it.
        cv::Mat padded(H, W * c.channels + 8, CV_8UC1, cv::Scalar(255));
        for (int y = 0; y < H; ++y)
            std::memcpy(padded.ptr(y), colour.ptr(y), size_t(W * c.channels));
        cv::Mat expected;
        if (c.code < 0)
            expected = colour.clone();
        else
            cv::cvtColor(colour, expected, c.code);

        int* status = t.track(W, H, reinterpret_cast<const char*>(padded.data), nullptr, c.format, 0,
                              int(padded.step), -1, 1);
        // No face is scripted as found, so face 0 reads 3 after this frame.
        EXPECT_EQ(status[0], 3);
        ASSERT_NE(t.grayFrame, nullptr);
        const cv::Mat grey = cv::cvarrToMat(t.grayFrame);
        // The NORM_INF distance of 0 means every grey pixel equals OpenCV's own conversion
        // exactly.
        EXPECT_EQ(cv::norm(grey, expected, cv::NORM_INF), 0.0);
        // Packed rows (widthStep 0) give the same from the unpadded frame.
        t.track(W, H, reinterpret_cast<const char*>(colour.data), nullptr, c.format, 0, 0, -1, 1);
        EXPECT_EQ(cv::norm(cv::cvarrToMat(t.grayFrame), expected, cv::NORM_INF), 0.0);
    }
}

// These tests read status 1 as tracked, 2 as lost within the recovery timeout, 3 as searching and
// 0 as off or not yet searched. Faces 1 and 2 are placed apart from face 0 at x 0.2 and 0.8.
TEST_F(TrackerRoad, OkFacesAndTheLowestOtherFaceAreUpdated)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    FaceData out[3];
    scripts.faces[0].found = true;
    scripts.faces[1].x = 0.2f;
    scripts.faces[2].x = 0.8f;

    int* status = trackFrame(t, f, out, 0, 3);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 0);  // not searched in this frame
    EXPECT_EQ(scripts.faces[1].searches, 0);
    EXPECT_FALSE(scripts.faces[0].lastAdditionalFace);

    // Face 1 is searched while face 0 is tracked; face 2 waits.
    status = trackFrame(t, f, out, 33, 3);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 3);
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(scripts.faces[1].searches, 1);
    EXPECT_TRUE(scripts.faces[1].lastAdditionalFace);
    EXPECT_EQ(scripts.faces[2].searches, 0);
    EXPECT_FALSE(out[2].arraysAllocated);

    // Face 0 is lost; the faces to update were chosen at the frame's start,
    // so face 1 is searched once more.
    scripts.faces[0].found = false;
    status = trackFrame(t, f, out, 66, 3);
    EXPECT_EQ(status[0], 2);
    EXPECT_EQ(status[1], 3);
    EXPECT_EQ(scripts.faces[1].searches, 2);

    // Now face 0 is the lowest face that is not OK and no face is OK: face 1
    // is left alone (status and record unchanged).
    const int64_t face1Stamp = out[1].timeStamp;
    status = trackFrame(t, f, out, 99, 3);
    EXPECT_EQ(status[0], 2);
    EXPECT_EQ(status[1], 3);
    EXPECT_EQ(scripts.faces[1].searches, 2);
    EXPECT_EQ(out[1].timeStamp, face1Stamp);
    EXPECT_EQ(out[0].timeStamp, 99);
    EXPECT_FALSE(scripts.faces[0].lastAdditionalFace);
}

// Face 0's rectangle at 320 x 240 is x = 160 - 40 = 120, y = (120 - 60) x 1.1 = 66, size 80 x 120.
// The probe at (170, 100) lies inside it.
TEST_F(TrackerRoad, TheOtherFacesAreBlackedOutInAFaceImage)
{
    TestTracker& t = make();
    const int W = 320, H = 240;
    const cv::Mat f = frame(W, H);
    scripts.faces[0].found = true;  // at (0.5, 0.5), scale 100
    // A pixel inside face 0's rectangle (160 - 40 .. 200, (120 - 60) x 1.1 ..).
    scripts.faces[0].probe = scripts.faces[1].probe = cv::Point(170, 100);

    trackFrame(t, f, nullptr, 0, 2);
    const CvRect r = t.faceRects[0];
    EXPECT_TRUE(sameRect(r, OrlithTracker::faceMaskRect(0.5f, 0.5f, 100, W, H))) << str(r);
    // A face that is not OK keeps the 1 x 1 placeholder rectangle at the origin.
    EXPECT_TRUE(sameRect(t.faceRects[1], cvRect(0, 0, 1, 1)));

    trackFrame(t, f, nullptr, 33, 2);
    EXPECT_EQ(scripts.faces[0].probeValue, 210);  // its own image is whole
    EXPECT_EQ(scripts.faces[1].probeValue, 0);    // face 1 sees face 0 blacked out
    EXPECT_TRUE(scripts.faces[1].lastAdditionalFace);
    const cv::Mat face1 = cv::cvarrToMat(t.faceImages[1]);
    // Face 1's image is black inside face 0's rectangle and nonzero everywhere else. This relies
    // on the test frame having no zero pixels.
    EXPECT_EQ(cv::countNonZero(face1(cv::Rect(r.x, r.y, r.width, r.height))), 0);
    EXPECT_EQ(cv::countNonZero(face1), W * H - r.width * r.height);
    // Face 1 is not OK: only the 1 x 1 corner of face 0's image is black.
    const cv::Mat face0 = cv::cvarrToMat(t.faceImages[0]);
    EXPECT_EQ(cv::countNonZero(face0), W * H - 1);
}

// With scale 50, L = 60 and the mask is 40 x 60. That is larger than the 8 x 6 and 1 x 1 frames,
// and partly outside the others.
TEST_F(TrackerRoad, RectanglesAtAndBeyondTheEdgesAreClipped)
{
    // Faces beyond the right edge and in frames smaller than 10 pixels: the
    // masks are clipped to the frame or skipped, never an OpenCV error.
    struct Case {
        int width, height;
        float x, y;
    };
    const Case cases[] = {{320, 240, 1.1f, 0.5f}, {320, 240, 1.0f, -0.3f}, {8, 6, 0.9f, 0.1f}, {1, 1, 0.5f, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        scripts = CoreScripts();
        TestTracker& t = make();
        scripts.faces[0].found = true;
        scripts.faces[0].x = c.x;
        scripts.faces[0].y = c.y;
        scripts.faces[0].faceScale = 50;
        const cv::Mat f = frame(c.width, c.height);
        // Three frames are run so that masks drawn from face 0's rectangle are applied to face 1's
        // image at least twice.
        for (int k = 0; k < 3; ++k) {
            int* status = nullptr;
            ASSERT_NO_THROW(status = trackFrame(t, f, nullptr, 33 * k, 2));
            EXPECT_EQ(status[0], 1);
        }
        const CvRect r = t.faceRects[0];
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x, std::max(0, c.width - 10));
        const CvRect inside = OrlithTracker::clipToImage(r, c.width, c.height);
        const cv::Mat face1 = cv::cvarrToMat(t.faceImages[1]);
        // Only the part of face 0's rectangle inside the frame is blacked out. In the smallest
        // frames this part can be empty.
        EXPECT_EQ(cv::countNonZero(face1), c.width * c.height - inside.width * inside.height);
    }
}

// Both faces are scripted at the same default place, well within 12 pixels of each other, so face
// 1 is judged a duplicate.
TEST_F(TrackerRoad, ADuplicateFaceIsDroppedAndForgetsItsFace)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    FaceData out[2];
    scripts.faces[0].found = true;
    trackFrame(t, f, out, 0, 2);
    ASSERT_EQ(t.trackingStatus[0], 1);

    // Face 1 finds the same face as face 0.
    scripts.faces[1].found = true;
    int* status = trackFrame(t, f, out, 33, 2);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 0);
    EXPECT_TRUE(sameRect(t.faceRects[1], cvRect(0, 0, 1, 1)));
    // Its tracker forgot the face: core reset, status OFF.
    EXPECT_EQ(scripts.faces[1].resets, 1);
    EXPECT_EQ(t.faceTrackers[1]->status, 0);

    // It is searched for again in the next frame, and a face elsewhere is kept.
    scripts.faces[1].x = 0.2f;
    status = trackFrame(t, f, out, 66, 2);
    EXPECT_EQ(scripts.faces[1].searches, 2);
    EXPECT_EQ(status[1], 1);
    status = trackFrame(t, f, out, 99, 2);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 1);
}

TEST_F(TrackerRoad, FaceImagesStartFromTheCurrentFrame)
{
    TestTracker& t = make();
    scripts.faces[0].found = true;
    scripts.faces[0].probe = cv::Point(10, 10);
    trackFrame(t, frame(), nullptr, 0, 1);
    EXPECT_EQ(scripts.faces[0].probeValue, 210);
    // On the very first frame there is no earlier frame, so the previous image is the current one.
    EXPECT_EQ(scripts.faces[0].previousProbeValue, 210);

    // A settings change that keeps the cores (smoothing factors) renews the
    // images: the first frame after it is its own previous frame again.
    OrlithSettings s = t.getTrackerConfiguration();
    s.changeFlags = OrlithSettings::CHANGE_SMOOTHING_FACTORS;
    t.setTrackerConfiguration(s);
    cv::Mat darker = frameWithSquares(320, 240, 3, {{10, 10}}, 6);
    trackFrame(t, darker, nullptr, 33, 1);
    // The smoothing-factor change keeps the cores, since only one core was ever created, yet the
    // frame after it is again its own previous frame.
    EXPECT_EQ(scripts.created, 1);  // the same core
    EXPECT_EQ(scripts.faces[0].probeValue, 20);
    EXPECT_EQ(scripts.faces[0].previousProbeValue, 20);
    trackFrame(t, frame(), nullptr, 66, 1);
    EXPECT_EQ(scripts.faces[0].probeValue, 210);
    // One frame later the previous image is the darker frame and the current one is normal again.
    EXPECT_EQ(scripts.faces[0].previousProbeValue, 20);
}

TEST_F(TrackerRoad, TheOwnClockCountsFromTheSetUpAndMeasuresTheFrameRate)
{
    TestTracker& t = make();
    uint64_t now = 5000;
    // An injected clock replaces the default one. Every reading of frameTime and of the measured
    // rate below follows from the values of now.
    t.setClock([&now] { return now; });
    FaceData out[1];
    scripts.faces[0].found = true;
    const cv::Mat f = frame();

    // Set-up at 5000: the own clock reads 0 there. The first frame comes 0 ms
    // later: no time passed, rate 1.
    trackFrame(t, f, out, -1, 1);
    EXPECT_EQ(t.frameTime, 0);
    EXPECT_EQ(out[0].timeStamp, 0);
    EXPECT_FLOAT_EQ(t.measuredFrameRate, 1.0f);

    // 40 ms per frame: cleared slots give 10000 / t until the ring is full,
    // then 10 frames over 400 ms.
    for (int k = 1; k <= 20; ++k) {
        now += 40;
        trackFrame(t, f, out, -1, 1);
        EXPECT_EQ(t.frameTime, 40 * k);
        if (k <= 8) {
            EXPECT_FLOAT_EQ(t.measuredFrameRate, 10000.0f / float(40 * k)) << k;
        }
    }
    EXPECT_FLOAT_EQ(t.measuredFrameRate, 25.0f);
    EXPECT_FLOAT_EQ(out[0].frameRate, 25.0f);

    // A clock that stands still: once ten frames took no time at all, the
    // last measurement is kept.
    for (int k = 1; k <= 9; ++k)
        trackFrame(t, f, out, -1, 1);
    const float last = t.measuredFrameRate;
    EXPECT_FLOAT_EQ(last, 10000.0f / 40.0f);
    trackFrame(t, f, out, -1, 1);
    EXPECT_FLOAT_EQ(t.measuredFrameRate, last);

    // A reset restarts the own clock.
    t.reset();
    now += 1000;
    trackFrame(t, f, out, -1, 1);
    // After reset the next frame sets up again and the own clock restarts at 0, despite the 1000
    // ms that passed.
    EXPECT_EQ(t.frameTime, 0);
}

TEST_F(TrackerRoad, TheDefaultClockIsMonotonicAndStartsAtZero)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    trackFrame(t, f, nullptr, -1, 1);
    const int64_t first = t.frameTime;
    EXPECT_GE(first, 0);
    // The first reading is bounded only loosely, by 60 s, so a slow machine does not fail the
    // test.
    EXPECT_LT(first, 60000);
    trackFrame(t, f, nullptr, -1, 1);
    EXPECT_GE(t.frameTime, first);
}

TEST_F(TrackerRoad, CallerTimeStampsBeyondThirtyTwoBitsAreKeptWhole)
{
    // Epoch milliseconds: the recovery clock runs on them without wrapping.
    TestTracker& t = make();
    const cv::Mat f = frame();
    FaceData out[1];
    // t0 is far beyond 2^32 (about 4.29e9), so truncating timestamps to 32 bits would distort
    // every step below.
    const int64_t t0 = 1700000000000LL;  // recovery_timeout is 100 ms
    scripts.faces[0].found = true;
    int* status = trackFrame(t, f, out, t0, 1);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(out[0].timeStamp, t0);

    scripts.faces[0].found = false;
    const struct {
        int64_t at;
        int status;
    } steps[] = {{t0 + 33, 2}, {t0 + 66, 2}, {t0 + 99, 2}, {t0 + 165, 2}, {t0 + 166, 3}, {t0 + 199, 3}};
    for (const auto& s : steps) {
        status = trackFrame(t, f, out, s.at, 1);
        EXPECT_EQ(status[0], s.status) << s.at - t0;
        EXPECT_EQ(out[0].timeStamp, s.at);
    }
}

TEST_F(TrackerRoad, StopFinalisesAndTheNextFrameSetsUpAgain)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    scripts.faces[0].found = true;
    trackFrame(t, f, nullptr, 0, 1);

    t.stop();
    EXPECT_FALSE(t.ready);
    // stop() clears ready and the face count. A second call must change nothing.
    EXPECT_EQ(t.faceCount, 0);
    t.stop();  // a second stop does nothing

    int* status = trackFrame(t, f, nullptr, 33, 1);
    // A stopped tracker sets up on the next frame, creating a new tracker for face 0, so there are
    // now two set-ups and two trackers created.
    EXPECT_EQ(t.setupCounts().setups, 2);
    EXPECT_EQ(t.setupCounts().trackersCreated, 2);
    EXPECT_NE(t.faceTrackers[0], nullptr);
    EXPECT_EQ(status[0], 1);

    t.reset();
    EXPECT_FALSE(t.ready);
    trackFrame(t, f, nullptr, 66, 1);
    EXPECT_EQ(t.setupCounts().setups, 3);
}

TEST_F(TrackerRoad, SetIpdRefusesValuesThatAreNotPositiveAndFinite)
{
    TestTracker& t = make();
    // Zero, negative, NaN and both infinities are refused. Each refusal returns false and keeps
    // the default of 0.065.
    const float refused[] = {0.0f, -0.065f, kNaN, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (float v : refused) {
        EXPECT_FALSE(t.setIPD(v)) << v;
        EXPECT_FLOAT_EQ(t.getIPD(), 0.065f) << v;
    }
    // Before set-up only the value changes.
    EXPECT_TRUE(t.setIPD(0.06f));
    EXPECT_FLOAT_EQ(t.getIPD(), 0.06f);

    const cv::Mat f = frame();
    trackFrame(t, f, nullptr, 0, 1);
    ASSERT_TRUE(t.ready);
    for (float v : refused) {
        EXPECT_FALSE(t.setIPD(v)) << v;
        EXPECT_TRUE(t.ready) << v;
        // A refused value after set-up keeps ready and leaves the per-face tracker's value
        // unchanged.
        EXPECT_FLOAT_EQ(t.faceTrackers[0]->getIPD(), 0.06f) << v;
    }
    // Once set up: the per-face trackers take it and the next frame sets up again.
    EXPECT_TRUE(t.setIPD(0.07f));
    EXPECT_FLOAT_EQ(t.faceTrackers[0]->getIPD(), 0.07f);
    // An accepted value after set-up goes straight to the per-face trackers and clears ready, so
    // the next frame sets up again.
    EXPECT_FALSE(t.ready);
    trackFrame(t, f, nullptr, 33, 1);
    EXPECT_EQ(t.setupCounts().setups, 2);
    EXPECT_FLOAT_EQ(t.getIPD(), 0.07f);
}

// ---------------------------------------------------------------------------
// Settings exchange

TEST_F(TrackerRoad, PendingChangeBitsAreTheUnionUntilTheNextFrame)
{
    TestTracker& t = make();
    const cv::Mat f = frame();
    trackFrame(t, f, nullptr, 0, 1);
    EXPECT_EQ(t.getTrackerConfiguration().changeFlags, 0u);

    OrlithSettings a = t.getTrackerConfiguration();
    ASSERT_TRUE(a.setRecoveryTimeout(250.0f));
    EXPECT_EQ(a.changeFlags, unsigned(OrlithSettings::CHANGE_RECOVERY_TIMEOUT));
    t.setTrackerConfiguration(a);
    // setTrackerConfiguration takes the bits out of the object passed in, so that object reads 0
    // afterwards.
    EXPECT_EQ(a.changeFlags, 0u);  // the given object's bits are taken

    OrlithSettings b = t.getTrackerConfiguration();
    EXPECT_FLOAT_EQ(b.recovery_timeout, 250.0f);
    b.changeFlags = 0;
    ASSERT_TRUE(b.setCameraFocus(4.0f));
    t.setTrackerConfiguration(b);
    // The pending bits are the union of both calls: recovery timeout from the first and camera
    // focus from the second.
    EXPECT_EQ(t.getTrackerConfiguration().changeFlags,
              unsigned(OrlithSettings::CHANGE_RECOVERY_TIMEOUT | OrlithSettings::CHANGE_CAMERA_FOCUS));
    // Not in force before the next frame.
    EXPECT_FLOAT_EQ(t.activeSettings->recovery_timeout, 100.0f);

    trackFrame(t, f, nullptr, 33, 1);
    // The next frame applies both changes, reports them in changes, converts the timeout into the
    // per-face tracker's integer 250, and clears the pending bits.
    EXPECT_EQ(t.changes, unsigned(OrlithSettings::CHANGE_RECOVERY_TIMEOUT | OrlithSettings::CHANGE_CAMERA_FOCUS));
    EXPECT_FLOAT_EQ(t.activeSettings->recovery_timeout, 250.0f);
    EXPECT_FLOAT_EQ(t.activeSettings->camera_focus, 4.0f);
    EXPECT_EQ(t.faceTrackers[0]->recoveryTimeout, 250);
    EXPECT_EQ(t.getTrackerConfiguration().changeFlags, 0u);

    trackFrame(t, f, nullptr, 66, 1);
    EXPECT_EQ(t.changes, 0u);
    // The frame at 66 has no changes to apply. The changes applied at 33 caused the second set-up,
    // and no third one follows.
    EXPECT_EQ(t.setupCounts().setups, 2);
}

TEST_F(TrackerRoad, AConfigurationFileReplacesThePendingSettingsAndSwitchesModels)
{
    TestTracker& t = make();
    trackFrame(t, frame(), nullptr, 0, 1);

    setup.cfg["recovery_timeout"] = "750";
    const std::string other = setup.write("other.cfg");
    // Loading the file replaces the pending settings, recovery_timeout 750 included, and marks
    // every change. The two booleans set auModelDisabled and meshModelDisabled, in that order.
    t.setTrackerConfiguration(other.c_str(), true, true);
    OrlithSettings s = t.getTrackerConfiguration();
    EXPECT_FLOAT_EQ(s.recovery_timeout, 750.0f);
    EXPECT_TRUE(s.auModelDisabled);
    EXPECT_TRUE(s.meshModelDisabled);
    EXPECT_EQ(s.changeFlags, unsigned(OrlithSettings::CHANGE_ALL));

    t.setTrackerConfiguration(other.c_str(), false, true);
    s = t.getTrackerConfiguration();
    EXPECT_FALSE(s.auModelDisabled);
    EXPECT_TRUE(s.meshModelDisabled);
}

TEST_F(TrackerRoad, SettingsAreExchangedSafelyFromAnotherThread)
{
    // The getter takes the settings lock: copies never see a half-replaced
    // object (the sanitizers catch a torn copy of its strings and lists).
    TestTracker& t = make();
    const cv::Mat f = frame();
    trackFrame(t, f, nullptr, 0, 1);
    const OrlithSettings a = t.getTrackerConfiguration();
    OrlithSettings b = a;
    ASSERT_TRUE(b.setRecoveryTimeout(500.0f));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 0; k < 300; ++k) {
            // The writer alternates between the two whole settings objects: odd rounds write a
            // (timeout 100), even rounds write b (timeout 500).
            OrlithSettings s = (k & 1) ? a : b;
            s.changeFlags = OrlithSettings::CHANGE_RECOVERY_TIMEOUT;
            t.setTrackerConfiguration(s);
        }
        done = true;
    });
    int reads = 0;
    // At least 50 reads are made even if the writer finishes first. Each copy must hold one of the
    // two timeouts and the unchanged data path.
    while (!done || reads < 50) {
        const OrlithSettings s = t.getTrackerConfiguration();
        EXPECT_EQ(s.bdts_data_path, a.bdts_data_path);
        EXPECT_TRUE(s.recovery_timeout == 100.0f || s.recovery_timeout == 500.0f);
        ++reads;
    }
    writer.join();
    // After the exchange the tracker still accepts a frame and ends up set up.
    trackFrame(t, f, nullptr, 33, 1);
    EXPECT_TRUE(t.ready);
}

// ---------------------------------------------------------------------------
// Static helpers

TEST(OrlithTrackerHelpers, PoseAndVersion)
{
    float pose[6];
    float translation[3] = {1, 2, 3}, rotation[3] = {0.1f, 0.2f, 0.3f};
    OrlithTracker::setPose(pose, translation, rotation);
    // The pose is written as rotation first, then translation.
    const float expected[6] = {0.1f, 0.2f, 0.3f, 1, 2, 3};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(pose[k], expected[k]) << k;
    EXPECT_STREQ(OrlithTracker::getSDKVersion(), "8.7.0");
}

TEST(OrlithTrackerHelpers, AverageQualityOfTheEstimatedDefinedPoints)
{
    FDP points;
    // With no defined points the average is NaN, not 0.
    EXPECT_TRUE(std::isnan(OrlithTracker::getAvgQuality(points)));
    points.setFPPos(3, 5, 0.1f, 0.1f, 0.0f);  // quality -1: not counted
    EXPECT_TRUE(std::isnan(OrlithTracker::getAvgQuality(points)));
    points.setFPPos(3, 6, 0.1f, 0.1f, 0.0f);
    points.setFPQuality(3, 6, 0.5f);
    points.setFPPos(15, 1, 0.1f, 0.1f, 0.0f);
    points.setFPQuality(15, 1, 1.0f);
    points.setFPQuality(2, 1, 0.0f);  // not defined: not counted
    // Only defined points with a quality other than -1 count: (0.5 + 1.0) / 2 = 0.75.
    EXPECT_FLOAT_EQ(OrlithTracker::getAvgQuality(points), 0.75f);
}

TEST(OrlithTrackerHelpers, UnprojectionUndoesTheFittingPlaneProjection)
{
    // A camera point (X, Y, Z) lands at X' = f X / Z on the fitting plane,
    // x = (1 - X' / ax) / 2; unprojection gives X back.
    const int W = 640, H = 480;
    // Worked numbers: ax = 640 / 480 = 1.333 and X' = 3 x 0.2 / 5 = 0.12, so x = (1 - 0.09) / 2 =
    // 0.455. Likewise y = (1 - 0.06) / 2 = 0.47.
    const float focus = 3.0f, ax = float(W) / float(H);
    const float X = 0.2f, Y = -0.1f, Z = 5.0f;
    FDP p2, p3;
    p2.setFPPos(9, 3, (1.0f - focus * X / Z / ax) / 2.0f, (1.0f + focus * Y / Z) / 2.0f, 0.0f);
    p3.setFPPos(9, 3, 0.0f, 0.0f, Z);
    p2.setFPPos(9, 4, 0.3f, 0.3f, 0.0f);  // not in the 3D set: skipped
    // Only points defined in both sets are unprojected. Z is kept as given and point 9.4 stays
    // undefined in the 3D set.
    OrlithTracker::unProjectStuff(&p2, &p3, W, H, focus);
    EXPECT_NEAR(p3.getFPPos(9, 3)[0], X, 1e-5f);
    EXPECT_NEAR(p3.getFPPos(9, 3)[1], Y, 1e-5f);
    EXPECT_FLOAT_EQ(p3.getFPPos(9, 3)[2], Z);
    EXPECT_FALSE(p3.FPIsDefined(9, 4));
}

TEST(OrlithTrackerHelpers, RemovingThePoseGivesTheModelFramePoint)
{
    const float rotation[3] = {0.3f, 3.0f, -0.2f}, translation[3] = {0.5f, -0.2f, 4.0f};
    float R[9];
    OrlithSDK::Candide3Model::rotationMatrix(rotation, R);
    const float model[3] = {0.1f, 0.4f, -0.3f};
    float posed[3];
    // The input point is built as R x model + translation, so removing the pose must invert both
    // the rotation and the shift.
    for (int r = 0; r < 3; ++r)
        posed[r] = R[3 * r] * model[0] + R[3 * r + 1] * model[1] + R[3 * r + 2] * model[2] + translation[r];
    FDP in, out;
    in.setFPPos(8, 1, posed);
    in.setFPQuality(8, 1, 0.7f);
    OrlithTracker::removeTransform(&in, &out, rotation, translation);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out.getFPPos(8, 1)[k], model[k], 1e-5f) << k;
    // The quality is carried over, and no other point becomes defined in the output.
    EXPECT_FLOAT_EQ(out.getFPQuality(8, 1), 0.7f);
    EXPECT_FALSE(out.FPIsDefined(8, 2));
}

TEST(OrlithTrackerHelpers, AugmentingAddsOnlyMissingPoints)
{
    FDP from, to;
    from.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    from.setFPPos(3, 6, 0.4f, 0.5f, 0.6f);
    to.setFPPos(3, 6, 0.9f, 0.9f, 0.9f);
    // Point 3.5 is copied over because the target lacks it. The existing 3.6 keeps its own value,
    // and no undefined point such as 3.1 is created.
    OrlithTracker::AugmentFDP(&from, &to);
    EXPECT_FLOAT_EQ(to.getFPPos(3, 5)[1], 0.2f);
    EXPECT_FLOAT_EQ(to.getFPPos(3, 6)[0], 0.9f);
    EXPECT_FALSE(to.FPIsDefined(3, 1));
}

TEST(OrlithTrackerHelpers, EyeHelpersMeasureThePoints)
{
    FDP points;
    points.setFPPos(3, 5, 0.25f, 0.5f, 0.0f);
    points.setFPPos(3, 6, 0.75f, 0.25f, 0.0f);
    CvMat* m = cvCreateMat(4, 1, CV_32FC1);
    // The expected values fit x' = ax(1 - 2x) and y' = ay(1 - 2y) for 3.5 and then 3.6. For
    // example, 0.25 gives 2 x 0.5 = 1 across and 0.5 gives 0 down.
    OrlithTracker::GetPupilCoords(&points, m, 200, 100);  // ax 2, ay 1
    const float expected[4] = {1.0f, 0.0f, -1.0f, 0.5f};
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(m->data.fl[k], expected[k]) << k;
    cvReleaseMat(&m);

    // Lids undefined: both eyes read open.
    IplImage* image = cvCreateImage(cvSize(200, 100), IPL_DEPTH_8U, 1);
    float translation[3] = {0, 0, 5}, rotation[3] = {0, 3.1415927f, 0}, closure[2] = {0, 0};
    OrlithTracker::processEyesClosure(image, &points, translation, rotation, closure);
    // With both lids undefined, the two eyes get the same closure value.
    EXPECT_FLOAT_EQ(closure[0], 1.08f);
    EXPECT_FLOAT_EQ(closure[1], 1.08f);
    cvReleaseImage(&image);
}

}  // namespace
