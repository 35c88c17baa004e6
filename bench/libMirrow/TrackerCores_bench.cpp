// One frame through each tracker core in the tracking state, on a 640 x 480
// frame with one face and 68-point models.
//
// Classical: the textured scene's square moves between two views, so every
// frame crops both frames, follows the box by optical flow and runs the
// initial-shape network and the landmark regression (reference size: 5
// stages, 8 trees of depth 5 per landmark and stage, 5 perturbation runs on
// one thread). Neural: the deep alignment's first stage on a realistic
// network, from the same box every frame (the core is put back on it, so the
// box does not drift over the thousands of frames of a run).

#include <benchmark/benchmark.h>

#include <memory>

#include "FDP.h"
#include "LBFTrackerCore.h"
#include "ONNTrackerCore.h"
#include "OrlithDetector.h"
#include "fixtures/TrackingScene.h"

using namespace OrlithSDK;

namespace {

fixtures::DetectorDataSet realisticSet()
{
    fixtures::DetectorDataSet set = fixtures::dataSetOn(fixtures::faceFillingBox());
    set.realisticNetworks = true;
    for (fixtures::DetectorDataSet::Regression* r : {&set.frontal, &set.profile}) {
        r->stages = 5;
        r->treesPerLandmark = 8;
        r->depth = 5;
    }
    set.profile.seed = 2;
    return set;
}

void BM_ClassicalCoreTrackingFrame(benchmark::State& state)
{
    fixtures::LoadedDetector detector(realisticSet(), {0, false, false});
    if (!detector.ready) {
        state.SkipWithError("classical data not loaded");
        return;
    }
    const fixtures::TrackingScene scene;
    cv::Mat views[2] = {scene.frame(0, 0), scene.frame(2, 1)};
    IplImage frames[2] = {cvIplImage(views[0]), cvIplImage(views[1])};
    auto core = std::make_unique<LBFTrackerCore>(detector.get());
    FDP out;
    // Find the face and follow it once: the core is then tracking.
    if (!core->getTrackingPoints(&frames[0], &frames[0], &out, false) ||
        !core->getTrackingPoints(&frames[1], &frames[0], &out, false) || core->state != 2) {
        state.SkipWithError("the face was not tracked");
        return;
    }
    const int trackedState = core->state;
    const CvRect trackedBox = core->lastBox;
    const FDP trackedPoints = *core->lastPoints;

    int frame = 0;
    int64_t restarts = 0;
    for (auto _ : state) {
        const int current = frame % 2, previous = 1 - current;
        const bool found = core->getTrackingPoints(&frames[current], &frames[previous], &out, false);
        benchmark::DoNotOptimize(found);
        ++frame;
        if (core->state != 2) {
            ++restarts;
            core->state = trackedState;
            core->lastBox = trackedBox;
            *core->lastPoints = trackedPoints;
        }
    }
    // Frames after which the core had lost the face and was put back.
    state.counters["restarts"] = static_cast<double>(restarts);
    core.reset();
}
BENCHMARK(BM_ClassicalCoreTrackingFrame)->Unit(benchmark::kMillisecond);

void BM_NeuralCoreTrackingFrame(benchmark::State& state)
{
    fixtures::LoadedDetector detector(realisticSet(), {1, false, false});
    if (!detector.ready) {
        state.SkipWithError("neural data not loaded");
        return;
    }
    const fixtures::TrackingScene scene;
    cv::Mat view = scene.frame();
    IplImage frame = cvIplImage(view);
    auto core = std::make_unique<ONNTrackerCore>(detector.get());
    const CvRect faceBox = cvRect(192, 112, 256, 256);
    FDP out;
    int64_t accepted = 0;
    for (auto _ : state) {
        core->state = 2;
        core->lastBox = faceBox;
        const bool found = core->getTrackingPoints(&frame, &frame, &out, false);
        benchmark::DoNotOptimize(found);
        accepted += core->state == 2;
    }
    // Frames that stayed in the tracking state.
    state.counters["accepted"] = static_cast<double>(accepted);
    core.reset();
}
BENCHMARK(BM_NeuralCoreTrackingFrame)->Unit(benchmark::kMillisecond);

}  // namespace
