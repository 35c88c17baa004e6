// One findFaces call on a 640 x 480 grey frame: letterbox, one Forward of a
// convolutional detection network of realistic size through the engine,
// decoding of the 3760 priors, overlap suppression and the filters, with few
// and with very many boxes above the threshold; and a constant network with
// many candidates, whose run costs next to nothing, for the post-processing.
#include "ONNFaceFinder.h"

#include "fixtures/FaceNetworks.h"
#include "fixtures/TempDir.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct Finder {
    fixtures::TempDir dir;
    std::unique_ptr<OrlithSDK::ONNFaceFinderData> data;
    std::unique_ptr<OrlithSDK::ONNFaceFinder> finder;

    explicit Finder(const std::vector<uint8_t>& graph)
    {
        const std::string path = dir.file("FF/onn/ff");
        if (!fixtures::writeFaceFinderNetwork(path, graph))
            throw std::runtime_error("cannot write the network file");
        data.reset(new OrlithSDK::ONNFaceFinderData(path));
        if (!data->loaded)
            throw std::runtime_error("network not loaded");
        finder.reset(new OrlithSDK::ONNFaceFinder(data.get()));
    }
};

cv::Mat texturedFrame()
{
    cv::Mat frame(480, 640, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

void run(benchmark::State& state, Finder& f)
{
    const cv::Mat frame = texturedFrame();
    IplImage header = cvIplImage(frame);
    std::vector<OrlithSDK::ONNFaceFinder::Detection> found;
    for (auto _ : state) {
        f.finder->findFaces(&header, found, 0.95f, 0.0f, 1.0f, nullptr);
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["faces"] = static_cast<double>(found.size());
}

// Class bias 0.01: a few dozen boxes pass the threshold, as with a real frame.
void BM_FindFaces640x480(benchmark::State& state)
{
    Finder f(fixtures::faceFinderConvGraph(0.01f));
    run(state, f);
}
BENCHMARK(BM_FindFaces640x480)->Unit(benchmark::kMillisecond);

// Class bias 0.04: about half the priors pass; the suppression dominates.
void BM_FindFaces640x480Crowded(benchmark::State& state)
{
    Finder f(fixtures::faceFinderConvGraph(0.04f));
    run(state, f);
}
BENCHMARK(BM_FindFaces640x480Crowded)->Unit(benchmark::kMillisecond);

// A constant network (next to no compute) with 384 candidates: decoding,
// suppression and filters alone.
void BM_FindFacesManyCandidates(benchmark::State& state)
{
    fixtures::FaceFinderOutput out;
    for (int i = 0; i < 32; i += 2)
        for (int j = 0; j < 32; j += 5)
            for (int a = 0; a < 3; ++a)
                out.set(fixtures::FaceFinderOutput::priorIndex(0, i, j, a), 0.5f + 0.01f * float(a + i));
    for (int i = 0; i < 16; i += 3)
        for (int j = 0; j < 16; j += 2)
            out.set(fixtures::FaceFinderOutput::priorIndex(1, i, j, 1), 0.6f);
    Finder f(out.graph());
    run(state, f);
}
BENCHMARK(BM_FindFacesManyCandidates)->Unit(benchmark::kMillisecond);

}  // namespace
