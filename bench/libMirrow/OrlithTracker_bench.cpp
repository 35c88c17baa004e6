// track() per frame in steady state: 640 x 480 BGR frames, one face, the
// classical path over the fixture data set (regression trees that read
// pixels) with the small face model. BM_trackFixedCore runs the same frames
// with a core that reports fixed points at once, so what remains is the
// facade's own share: grey conversion, face images, fitting, smoothing and
// the result copy.

#include "FDP.h"
#include "FaceData.h"
#include "OrlithTracker.h"
#include "OrlithTrackerCore.h"

#include "fixtures/CfgWriter.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/FaceFinderCascadeWriter.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/TempDir.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;

namespace {

const int kWidth = 640, kHeight = 480, kSide = 110, kFrames = 64;

// The data directory, the face model and the configuration, written once.
struct Data {
    fixtures::TempDir dir;
    std::string cfg;

    Data()
    {
        fixtures::DetectorDataSet data;
        fixtures::DetectorDataSet::Regression trees;
        trees.stages = 5;
        trees.treesPerLandmark = 2;
        trees.depth = 4;
        data.frontal = data.profile = trees;
        if (data.write(dir.path(), "bdts").empty())
            std::abort();
        fixtures::FaceModelFixture::small().save(dir);
        fixtures::CfgWriter w;
        w.line("bdts_data_path bdts")
            .line("pose_fitting_model face.wfm")
            .line("pose_fitting_fdp face.fdp")
            .line("camera_focus 3")
            .line("rotation_limit -1.4 1.4 1.6 4.7 -1.4 1.4")
            .line("translation_limit -10 10 -10 10 0.01 100")
            .line("process_eyes 3")
            .line("use_onn 0")
            .line("recovery_timeout 500")
            .line("lbf_nperturb 5");
        cfg = w.save(dir);
    }
};

const Data& data()
{
    static const Data d;
    return d;
}

// BGR frames of a slowly moving textured dark square on a textured background.
const std::vector<cv::Mat>& frames()
{
    static const std::vector<cv::Mat> all = [] {
        std::vector<cv::Mat> v;
        cv::Mat background(kHeight, kWidth, CV_8UC1), face(kSide, kSide, CV_8UC1);
        cv::RNG rng(5);
        rng.fill(background, cv::RNG::UNIFORM, 185, 235);
        rng.fill(face, cv::RNG::UNIFORM, 5, 45);
        cv::GaussianBlur(background, background, cv::Size(5, 5), 1.5);
        cv::GaussianBlur(face, face, cv::Size(5, 5), 1.5);
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat grey = background.clone();
            const int cx = kWidth / 2 + int(std::lround(40.0 * std::sin(f * 2.0 * CV_PI / kFrames)));
            const int cy = kHeight / 2 + int(std::lround(20.0 * std::cos(f * 2.0 * CV_PI / kFrames)));
            face.copyTo(grey(cv::Rect(cx - kSide / 2, cy - kSide / 2, kSide, kSide)));
            cv::Mat bgr;
            cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
            v.push_back(bgr);
        }
        return v;
    }();
    return all;
}

// Points at fixed places on the square, found at once.
class FixedCore : public OrlithTrackerCore {
public:
    bool getTrackingPoints(IplImage*, IplImage*, FDP* out, bool) override
    {
        out->reset();
        const struct {
            int g, i;
            float x, y;
        } points[] = {{3, 5, 0.55f, 0.55f}, {3, 6, 0.45f, 0.55f}, {3, 7, 0.58f, 0.55f}, {3, 11, 0.52f, 0.55f},
                      {3, 12, 0.42f, 0.55f}, {3, 8, 0.48f, 0.55f}, {9, 3, 0.5f, 0.5f},   {8, 3, 0.54f, 0.44f},
                      {8, 4, 0.46f, 0.44f},  {2, 1, 0.5f, 0.38f},  {4, 1, 0.55f, 0.6f},  {4, 2, 0.45f, 0.6f}};
        for (const auto& p : points)
            out->setFPPos(p.g, p.i, p.x, p.y, -1.0f);
        return true;
    }
    void resetTrackerState() override {}
    void resetEarsRefiner(OrlithDetector*, Candide3Model*, Candide3Model*, Candide3Model*) override {}
    float calculateTrackingQuality(FDP*, float) const override { return 0.9f; }
    int getFaceScale() const override { return 160; }
    bool refineEars() const override { return false; }
};

void runTrack(benchmark::State& state, bool fixedCore)
{
    OrlithTracker tracker(data().cfg.c_str());
    if (fixedCore)
        tracker.setCoreFactory([](int, unsigned, OrlithDetector*) { return new FixedCore(); });
    FaceData out;
    const std::vector<cv::Mat>& v = frames();
    int64_t stamp = 0;
    size_t f = 0;
    auto next = [&]() {
        const cv::Mat& frame = v[f++ % v.size()];
        stamp += 33;
        return tracker.track(kWidth, kHeight, reinterpret_cast<const char*>(frame.data), &out, 1, 0, 0, stamp, 1);
    };
    // Steady state: set up and settled before timing.
    for (int k = 0; k < 2 * kFrames; ++k)
        next();
    int okFrames = 0, total = 0;
    for (auto _ : state) {
        const int* status = next();
        okFrames += status[0] == 1;
        ++total;
        benchmark::DoNotOptimize(status);
    }
    state.counters["ok"] = total ? double(okFrames) / double(total) : 0.0;
}

void BM_track(benchmark::State& state)
{
    runTrack(state, false);
}
BENCHMARK(BM_track)->Unit(benchmark::kMillisecond);

void BM_trackFixedCore(benchmark::State& state)
{
    runTrack(state, true);
}
BENCHMARK(BM_trackFixedCore)->Unit(benchmark::kMillisecond);

}  // namespace
