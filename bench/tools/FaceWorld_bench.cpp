// Face-world renders per second at 640x480: one thread per image, and a
// whole batch over every core.

#include "FaceWorld/Output.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace faceworld;

namespace {

WorldOptions options(int supersample)
{
    WorldOptions o;
    o.width = 640;
    o.height = 480;
    o.supersample = supersample;
    return o;
}

// Random scenes of the image sets, one after another on one thread.
void BM_RenderOneThread(benchmark::State& state)
{
    const WorldOptions o = options(int(state.range(0)));
    headModel();
    uint64_t i = 0;
    for (auto _ : state) {
        RenderResult r = render(randomScene(7, i++ % 64, o));
        benchmark::DoNotOptimize(r.image.data);
    }
    state.counters["renders/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderOneThread)->Arg(1)->Arg(2)->ArgName("supersample")->Unit(benchmark::kMillisecond);

// A batch of 32 scenes over all cores, as the image-set writer renders them.
void BM_RenderBatchAllCores(benchmark::State& state)
{
    const WorldOptions o = options(2);
    std::vector<Scene> scenes;
    for (uint64_t i = 0; i < 32; ++i)
        scenes.push_back(randomScene(7, i, o));
    headModel();
    for (auto _ : state) {
        std::vector<RenderResult> r = renderAll(scenes, 0);
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["renders/s"] =
        benchmark::Counter(double(state.iterations() * scenes.size()), benchmark::Counter::kIsRate);
    state.counters["threads"] = double(std::thread::hardware_concurrency());
}
BENCHMARK(BM_RenderBatchAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// Labels alone (projection and facing), as a sequence's labels are made.
void BM_ProjectLabels(benchmark::State& state)
{
    const WorldOptions o = options(1);
    const Scene s = randomScene(7, 0, o);
    headModel();
    for (auto _ : state) {
        FaceLabel l = projectFace(s, s.faces[0]);
        benchmark::DoNotOptimize(l.points.data());
    }
}
BENCHMARK(BM_ProjectLabels)->Unit(benchmark::kMicrosecond);

}  // namespace
