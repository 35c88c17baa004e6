// The tracker from a configuration file over the fixture data set, on a
// generated moving pattern, through the real classical path: face finder,
// optical flow, landmark regression, pupil network, model fit and smoothing.
#include "TrackerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace trackertest;

// Mean of the defined points of a set (normalised, y up).
bool meanPoint(const FDP& points, float& x, float& y)
{
    int n = 0;
    x = y = 0.0f;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            if (points.FPIsDefined(g, i)) {
                x += points.getFPPos(g, i)[0];
                y += points.getFPPos(g, i)[1];
                ++n;
            }
    if (n == 0)
        return false;
    x /= float(n);
    y /= float(n);
    return true;
}

TEST(OrlithTrackerEndToEnd, FollowsAMovingFaceThroughLossAndReturn)
{
    DataSetup setup;
    setup.usePoseModel();
    setup.cfg["process_eyes"] = "3";
    setup.cfg["recovery_timeout"] = "500";
    setup.cfg["lbf_nperturb"] = "2";
    const std::string cfg = setup.write();

    OrlithTracker tracker(cfg.c_str());
    const int W = 640, H = 480, side = 110;
    const int frames = 300;
    // The face is away for frames 150 to 179 (990 ms, beyond the recovery
    // timeout).
    auto present = [](int f) { return f < 150 || f >= 180; };

    FaceData out;
    int ok = 0, recovering = 0, init = 0, okAfterReturn = 0;
    bool initWhileAway = false;
    int64_t lostSince = -1;
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        const int cx = W / 2 + int(std::lround(120.0 * std::sin(f * 0.04)));
        const int cy = H / 2 + int(std::lround(60.0 * std::cos(f * 0.03)));
        std::vector<cv::Point> squares;
        if (present(f))
            squares.push_back({cx, cy});
        const cv::Mat frame = frameWithSquares(W, H, 3, squares, side);
        const int64_t stamp = int64_t(f) * 33;
        const int* status = trackFrame(tracker, frame, &out, stamp, 1);

        for (int i = 1; i < OrlithTracker::kMaxFaces; ++i)
            ASSERT_EQ(status[i], 0);
        ASSERT_GE(status[0], 1);
        ASSERT_LE(status[0], 3);
        ASSERT_EQ(out.timeStamp, stamp);
        ASSERT_TRUE(out.arraysAllocated);

        switch (status[0]) {
        case 1: {
            ++ok;
            ASSERT_TRUE(present(f));
            if (f >= 180)
                ++okAfterReturn;
            // The face box is about the size of the search window that fits
            // the square, the points lie on the square, the fit is sound.
            EXPECT_GT(out.faceScale, side);
            EXPECT_LT(out.faceScale, 2 * side);
            EXPECT_GT(out.trackingQuality, 0.5f);
            float mx, my;
            ASSERT_TRUE(meanPoint(*out.points2D, mx, my));
            EXPECT_NEAR(mx, float(cx) / float(W), 0.03f);
            EXPECT_NEAR(my, 1.0f - float(cy) / float(H), 0.08f);
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(std::isfinite(out.headTranslation[k])) << k;
                EXPECT_TRUE(std::isfinite(out.headRotation[k])) << k;
            }
            EXPECT_GT(out.headTranslation[2], 0.0f);
            for (int e = 0; e < 2; ++e)
                EXPECT_TRUE(out.eyeClosure[e] == 0.0f || out.eyeClosure[e] == 1.0f) << e;
            EXPECT_GT(out.meshVertexCount, 0);
            EXPECT_FLOAT_EQ(out.cameraFocus, 3.0f);
            break;
        }
        case 2:
            ++recovering;
            if (lostSince < 0)
                lostSince = stamp;
            break;
        default:
            ++init;
            if (!present(f))
                initWhileAway = true;
            break;
        }
        if (status[0] != 2)
            lostSince = -1;
    }

    // The classical core re-acquires the flat pattern every other frame at
    // worst; the face is back within a few frames of its return; while it is
    // away the recovery times out.
    EXPECT_GE(ok, (frames - 30) * 2 / 5);
    EXPECT_GT(recovering, 0);
    EXPECT_TRUE(initWhileAway);
    EXPECT_GT(init, 0);
    EXPECT_GE(okAfterReturn, (frames - 180) * 2 / 5);

    tracker.stop();
    // After a stop the next frame starts over.
    const cv::Mat frame = frameWithSquares(W, H, 3, {{W / 2, H / 2}}, side);
    const int* status = trackFrame(tracker, frame, &out, int64_t(frames) * 33, 1);
    EXPECT_EQ(status[0], 1);
}

}  // namespace
