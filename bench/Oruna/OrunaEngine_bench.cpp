// One Forward through the whole engine path (packing to half precision, the
// run on the accelerator runtime, reading the outputs back), for the input
// sizes of the tracker's networks. The identity variants show the engine's
// own overhead next to the network's compute.
#include "ModelPack.h"
#include "Oruna/OrunaSelector.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Points of the alignment network: 2n offsets, n confidences and the yaw.
constexpr int kPoints = 68;

// Times one Forward of a generated network through the whole engine, together with reading every
// output value back. Each benchmark builds an Engine before its timing loop, so writing the file
// and loading the network are not timed. Engine writes the graph into a temporary file with the
// DeepAlign holder key and opens it through the selector with that same key. It then asks the
// frontend for a runner. runForward feeds one square single-channel image per iteration and sums
// the returned floats, so the read-back cost is part of every measured iteration.
struct Engine {
    fixtures::TempDir dir;
    std::unique_ptr<ONN::IInfergate> frontend;
    ONN::INNRunner* runner = nullptr;
    // Number of floats that readBack sums after each Forward: 205 for the alignment net, and one
    // per pixel for the identity graphs.
    size_t outputValues = 0;

    Engine(const std::vector<uint8_t>& graph, size_t values) : outputValues(values)
    {
        // The same 16 bytes are used to write the file and, with length 16, to open it in Create.
        unsigned char key[16];
        modelpack::holderKey(modelpack::Holder::DeepAlign, key);
        const std::string path = dir.path() + "net";
        if (!fixtures::writeNetworkFile(path, graph, key))
            throw std::runtime_error("cannot write the network file");
        ONN::OrunaSelector selector;
        frontend.reset(selector.Create(path.c_str(), key, 16));
        if (!frontend)
            throw std::runtime_error("network not loaded");
        runner = frontend->CreateRunner();
    }
};

// The output is read as floats whatever the input type is. Summing touches all n values, so the
// read-back cannot be optimised away.
float readBack(const void* out, size_t n)
{
    const float* f = static_cast<const float*>(out);
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i)
        sum += f[i];
    return sum;
}

template <typename T>
void runForward(benchmark::State& state, Engine& engine, std::vector<T>& input, int side)
{
    for (auto _ : state) {
        const void* out = engine.runner->Forward(ONN::ForwardParams<T>(input.data(), side, side, 1,
                                                                       ONN::ImageUtils::INTERLEAVED));
        // A null result stops the benchmark with an error before readBack would dereference it.
        if (!out) {
            state.SkipWithError("Forward failed");
            break;
        }
        benchmark::DoNotOptimize(readBack(out, engine.outputValues));
    }
}

void BM_Forward96Alignment(benchmark::State& state)
{
    // 3 * 68 + 1 = 205 values: 136 offsets, 68 confidences and one yaw.
    const int outputs = 3 * kPoints + 1;
    Engine engine(modelpack::convNet(1, 96, 96, outputs).container(), outputs);
    std::vector<float> crop(96 * 96);
    for (size_t i = 0; i < crop.size(); ++i)
        crop[i] = static_cast<float>(i % 97) / 48.0f - 1.0f;
    runForward(state, engine, crop, 96);
}
BENCHMARK(BM_Forward96Alignment)->Unit(benchmark::kMicrosecond);

void BM_Forward96Identity(benchmark::State& state)
{
    Engine engine(fixtures::identityGraph(1, 96, 96), 96 * 96);
    std::vector<float> crop(96 * 96, 0.5f);
    runForward(state, engine, crop, 96);
}
BENCHMARK(BM_Forward96Identity)->Unit(benchmark::kMicrosecond);

void BM_Forward256Finder(benchmark::State& state)
{
    Engine engine(modelpack::convNet(1, 256, 256, 16, 2).container(), 16);
    std::vector<unsigned char> frame(256 * 256);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(i * 31);
    runForward(state, engine, frame, 256);
}
BENCHMARK(BM_Forward256Finder)->Unit(benchmark::kMicrosecond);

void BM_Forward256Identity(benchmark::State& state)
{
    Engine engine(fixtures::identityGraph(1, 256, 256), 256 * 256);
    std::vector<unsigned char> frame(256 * 256, 128);
    runForward(state, engine, frame, 256);
}
BENCHMARK(BM_Forward256Identity)->Unit(benchmark::kMicrosecond);

}  // namespace
