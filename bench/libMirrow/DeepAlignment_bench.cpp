// One findLandmarkPoints call for 68 points on a 640 x 480 grey frame: the
// initial-shape fit, warp and normalisation, the first stage (and the
// connection layer with the second stage) through the engine, mapping back.
// The networks are convolutional networks of realistic size.
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"

#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/TempDir.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kPoints = 68;

struct Alignment {
    fixtures::TempDir dir;
    std::unique_ptr<OrlithSDK::DeepAlignmentData> data;
    std::unique_ptr<OrlithSDK::DeepAlignmentRuntime> runtime;

    explicit Alignment(bool refinement)
    {
        fixtures::DeepAlignmentFiles files;
        files.landmarks = fixtures::firstFeaturePoints(kPoints);
        // Points on an ellipse in the crop; a mean and deviation of a grey image.
        for (int i = 0; i < kPoints; ++i) {
            const float t = 6.2831853f * float(i) / float(kPoints);
            files.initShape.push_back({48.0f + 24.0f * std::cos(t), 50.0f + 30.0f * std::sin(t)});
        }
        files.mean.assign(files.mean.size(), 110.0f);
        files.stdDev.assign(files.stdDev.size(), 40.0f);
        const std::string root = dir.path() + "data";
        if (!files.write(root) ||
            !fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d1qy"),
                                                 fixtures::alignmentConvGraph(1, 3 * kPoints + 1, 0.02f)) ||
            !fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d2"),
                                                 fixtures::alignmentConvGraph(2, 2 * kPoints, 0.0f, 13)))
            throw std::runtime_error("cannot write the data files");
        data.reset(new OrlithSDK::DeepAlignmentData(root, refinement));
        runtime.reset(new OrlithSDK::DeepAlignmentRuntime(data.get()));
        if (!runtime->m_ready)
            throw std::runtime_error("alignment not ready");
    }
    ~Alignment() { runtime.reset(); }
};

void run(benchmark::State& state, bool refinement)
{
    Alignment a(refinement);
    cv::Mat frame(480, 640, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(frame, cv::RNG::UNIFORM, 40, 200);
    IplImage header = cvIplImage(frame);
    const CvRect box = {220, 140, 200, 200};
    OrlithSDK::FDP points;
    float yaw = 0.0f;
    for (auto _ : state) {
        if (!a.runtime->findLandmarkPoints(&header, box, &points, yaw)) {
            state.SkipWithError("findLandmarkPoints failed");
            break;
        }
        benchmark::DoNotOptimize(yaw);
    }
}

void BM_FindLandmarkPointsStage1(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_FindLandmarkPointsStage1)->Unit(benchmark::kMillisecond);

void BM_FindLandmarkPointsStages1And2(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_FindLandmarkPointsStages1And2)->Unit(benchmark::kMillisecond);

}  // namespace
