// The tracker from a configuration file over the fixture data set, on a
// generated moving pattern, through the real classical path.
#include "TrackerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <cstdio>

namespace {

using namespace trackertest;

TEST(OrlithTrackerEndToEnd, Explore)
{
    DataSetup setup;
    if (!getenv("NOMODEL")) setup.usePoseModel();
    setup.cfg["process_eyes"] = "3";
    const std::string cfg = setup.write();
    OrlithTracker tracker(cfg.c_str());
    FaceData out;
    for (int f = 0; f < 60; ++f) {
        const int cx = 320 + int(80 * std::sin(f * 0.05)), cy = 240 + int(40 * std::cos(f * 0.05));
        cv::Mat frame;
        if (getenv("TEXTURE")) {
            cv::Mat grey(480, 640, CV_8UC1);
            cv::RNG rng(7);
            rng.fill(grey, cv::RNG::UNIFORM, 185, 235);
            cv::Mat tex(110, 110, CV_8UC1);
            cv::RNG rng2(9);
            rng2.fill(tex, cv::RNG::UNIFORM, 5, 45);
            cv::GaussianBlur(grey, grey, cv::Size(5, 5), 1.5);
            cv::GaussianBlur(tex, tex, cv::Size(5, 5), 1.5);
            tex.copyTo(grey(cv::Rect(cx - 55, cy - 55, 110, 110)));
            cv::Mat planes[3] = {grey, grey, grey};
            cv::merge(planes, 3, frame);
        } else frame = frameWithSquares(640, 480, 3, {{cx, cy}}, 110);
        int* st = trackFrame(tracker, frame, &out, f * 33, 1);
        float mp[2] = {0, 0}; int n = 0;
        if (out.points2D) for (int g = 2; g <= 15; ++g) for (int i = 1; i <= FDP::groupSize(g); ++i) if (out.points2D->FPIsDefined(g, i)) { mp[0] += out.points2D->getFPPos(g, i)[0]; mp[1] += out.points2D->getFPPos(g, i)[1]; ++n; }
        if (n) { mp[0] /= n; mp[1] /= n; }
        std::printf("n %d mean %f %f sq %f %f ", n, mp[0], mp[1], cx / 640.0, 1 - cy / 480.0);
        float* p = out.points2D ? out.points2D->getFPPos(3, 5) : nullptr;
        std::printf("%d st %d scale %d q %f p %f %f t %ld\n", f, st[0], out.faceScale, out.trackingQuality,
                    p ? p[0] : -1, p ? p[1] : -1, long(out.timeStamp));
    }
}

}  // namespace
