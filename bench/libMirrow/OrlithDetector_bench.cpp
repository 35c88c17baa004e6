// One detection through the detector facade on a 640 x 480 frame with a
// 68-point model, as the tracker cores call it: classical (initial-shape
// network, then the landmark regression with 5 perturbation runs; reference
// model size: 5 stages, 8 trees of depth 5 per landmark and stage) on 1 and
// 4 threads, and neural (deep alignment, one and two stages).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "InitCNNData.h"
#include "OrlithDetector.h"
#include "Oruna/INNModel.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;

namespace {

struct Scene {
    fixtures::TempDir dir;
    std::unique_ptr<OrlithDetector> detector;
    std::unique_ptr<ONN::INNRunner> initRunner;
    std::unique_ptr<DeepAlignmentRuntime> runtime;
    IplImage* image = nullptr;

    // useONN as the tracker sets it.
    explicit Scene(unsigned useONN)
    {
        fixtures::DetectorDataSet set;
        set.realisticNetworks = true;
        for (fixtures::DetectorDataSet::Regression* r : {&set.frontal, &set.profile}) {
            r->stages = 5;
            r->treesPerLandmark = 8;
            r->depth = 5;
            r->dx = 0.002f;
            r->dy = -0.001f;
        }
        set.profile.seed = 2;
        const std::string data = set.write(dir.path());
        detector = std::make_unique<OrlithDetector>(data.c_str());
        detector->setUseONN(useONN);
        detector->loadFaceDetectorData(data.c_str());
        detector->loadAlignData(data.c_str());
        if (useONN == 0)
            initRunner.reset(detector->initShapeData->getModel()->CreateRunner());
        else
            runtime = std::make_unique<DeepAlignmentRuntime>(detector->deepAlignmentData);

        image = cvCreateImage(cvSize(640, 480), IPL_DEPTH_8U, 1);
        for (int r = 0; r < 480; ++r)
            for (int c = 0; c < 640; ++c)
                image->imageData[r * image->widthStep + c] = char((r * 3 + c * 5 + (r * c) % 17) & 0xff);
    }
    ~Scene()
    {
        // Runners before the networks they were made from.
        initRunner.reset();
        runtime.reset();
        detector.reset();
        cvReleaseImage(&image);
    }
};

Scene& scene(unsigned useONN)
{
    if (useONN == 0) {
        static Scene classical(0);
        return classical;
    }
    if (useONN == 1) {
        static Scene oneStage(1);
        return oneStage;
    }
    static Scene twoStages(2);
    return twoStages;
}

// Face boxes that move from call to call, as in successive frames.
CvRect box(int call)
{
    const int shift = (call * 7) % 31 - 15;
    return cvRect(220 + shift, 140 - shift, 200, 200);
}

void BM_DetectFeaturePointsLBF(benchmark::State& state)
{
    Scene& s = scene(0);
    if (!s.detector->isInitialized()) {
        state.SkipWithError("classical data not loaded");
        return;
    }
    const int threads = int(state.range(0));
    FDP points;
    float yaw = 0.0f;
    int call = 0;
    for (auto _ : state) {
        const bool ok = s.detector->detectFeaturePointsLBF(s.image, box(call++), s.initRunner.get(), &points, yaw,
                                                           false, false, 5, threads);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DetectFeaturePointsLBF)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DetectFeaturePointsONN(benchmark::State& state)
{
    const unsigned useONN = unsigned(state.range(0));
    Scene& s = scene(useONN);
    if (!s.detector->deepAlignmentData || !s.detector->isInitialized()) {
        state.SkipWithError("neural data not loaded");
        return;
    }
    FDP points;
    float yaw = 0.0f;
    int call = 0;
    for (auto _ : state) {
        const bool ok = s.detector->detectFeaturePointsONN(s.image, box(call++), s.runtime.get(), &points, yaw, false,
                                                           false);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DetectFeaturePointsONN)->ArgName("useONN")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
