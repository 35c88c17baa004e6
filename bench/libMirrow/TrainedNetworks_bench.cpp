// The trained networks of the neural path on one core: one findFaces call
// on a rendered 640 x 480 frame, and one findLandmarkPoints call of the deep
// alignment with the first stage alone and with both stages, on the tracker
// core's 240 x 240 work image. The data directory (the one a configuration's
// bdts_data_path names, holding FF/onn/ and NN/onn/) comes from the
// environment variable KELVANE_NEURAL_DATA; without it the benchmarks skip.
#include "AlignmentData.h"
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "FaceWorld/Renderer.h"
#include "FaceWorld/World.h"
#include "ONNFaceFinder.h"
#include "trainers/WorldSamples.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The data directory, or empty when it is not named or lacks the file.
std::string dataDirectory(const std::string& file)
{
    const char* d = std::getenv("KELVANE_NEURAL_DATA");
    if (!d || !std::filesystem::exists(std::string(d) + "/" + file))
        return std::string();
    return d;
}

// A rendered frame with one face, and that face's box.
cv::Mat renderedFrame(cv::Rect* box)
{
    faceworld::WorldOptions o;
    o.secondFaceChance = 0.0;
    o.minFaceWidth = 120;
    o.maxFaceWidth = 200;
    const faceworld::RenderResult r = faceworld::render(faceworld::randomScene(4242, 0, o));
    const cv::Mat grey = trainers::greyImage(r.image);
    if (!r.labels.empty()) {
        const double* b = r.labels.front().box;
        *box = cv::Rect(int(b[0]), int(b[1]), int(b[2]), int(b[3]));
    }
    return grey;
}

void BM_TrainedFaceFinder(benchmark::State& state)
{
    const std::string dir = dataDirectory("FF/onn/ff.bin");
    if (dir.empty()) {
        state.SkipWithError("KELVANE_NEURAL_DATA does not name a directory with FF/onn/ff.bin");
        return;
    }
    OrlithSDK::ONNFaceFinderData data(dir + "/FF/onn/ff");
    OrlithSDK::ONNFaceFinder finder(&data);
    cv::Rect box;
    const cv::Mat frame = renderedFrame(&box);
    IplImage header = cvIplImage(frame);
    std::vector<OrlithSDK::ONNFaceFinder::Detection> found;
    for (auto _ : state) {
        finder.findFaces(&header, found, 0.75f, 0.15f, 1.0f, nullptr);
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["faces"] = static_cast<double>(found.size());
}
BENCHMARK(BM_TrainedFaceFinder)->Unit(benchmark::kMillisecond);

void alignment(benchmark::State& state, bool refinement)
{
    const std::string dir = dataDirectory(refinement ? "NN/onn/d2.bin" : "NN/onn/d1qy.bin");
    if (dir.empty()) {
        state.SkipWithError("KELVANE_NEURAL_DATA does not name a directory with the deep alignment");
        return;
    }
    OrlithSDK::DeepAlignmentData data(dir, refinement);
    std::unique_ptr<OrlithSDK::DeepAlignmentRuntime> runtime(new OrlithSDK::DeepAlignmentRuntime(&data));
    if (!runtime->m_ready) {
        state.SkipWithError("the deep alignment is not ready");
        return;
    }
    cv::Rect box;
    cv::Mat frame = renderedFrame(&box);
    IplImage header = cvIplImage(frame);
    OrlithSDK::AlignmentData ad(96, 2.5f);
    OrlithSDK::FDP points;
    CvRect faceBox = cvRect(box.x, box.y, box.width, box.height);
    if (!ad.doInitAdjustment(&header, &points, &faceBox, true)) {
        state.SkipWithError("no work image");
        return;
    }
    float yaw = 0.0f;
    for (auto _ : state) {
        runtime->findLandmarkPoints(ad.workImage, ad.faceBox, &points, yaw);
        benchmark::DoNotOptimize(yaw);
    }
    runtime.reset();
}

void BM_TrainedAlignmentStage1(benchmark::State& state) { alignment(state, false); }
BENCHMARK(BM_TrainedAlignmentStage1)->Unit(benchmark::kMillisecond);

void BM_TrainedAlignmentBothStages(benchmark::State& state) { alignment(state, true); }
BENCHMARK(BM_TrainedAlignmentBothStages)->Unit(benchmark::kMillisecond);

}  // namespace
