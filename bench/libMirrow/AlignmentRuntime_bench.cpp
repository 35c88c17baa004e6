// Landmark regression and quality estimation on a reference-size model: 68
// landmarks, 5 stages, 8 trees of depth 5 per landmark and stage, one float
// layer per stage.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "AlignmentRuntime.h"
#include "LandmarkVerifier.h"
#include "MathUtils.h"
#include "fixtures/LandmarkVerifierWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;

namespace {

// Times landmark fitting and landmark verification on one shared Scene. The Scene is built lazily
// on first use and holds a random LBF model, a verifier and a synthetic 640 x 480 grey image. The
// verifier gets one record per feature point, each with 8 trees of 32 four-byte codes and a linear
// layer of 256 weights to one output. The first benchmark varies the number of runs and threads of
// findLandmarkPoints and restarts every call from the mean shape. The second passes an already
// placed mean shape to findLandmarkPoints_noPert, and the third times estimate on a fixed set of
// points. kLandmarks sizes the model, the verifier and the shape buffers alike.
const int kLandmarks = 68;

struct Scene {
    fixtures::TempDir dir;
    std::unique_ptr<AlignmentRuntime> model;
    std::unique_ptr<LandmarkVerifier> verifier;
    IplImage* image = nullptr;

    Scene()
    {
        const std::string path = dir.file("fa.lbf");
        // Arguments are 68 landmarks, 5 stages, 8 trees and depth 5, with fixed seed 2024, so each
        // run sees the same model.
        fixtures::writeLbfModel(fixtures::randomLbfModel(kLandmarks, 5, 8, 5, 2024, 0.002f)).save(path);
        model = std::make_unique<AlignmentRuntime>(path);

        fixtures::VerifierDef def;
        // The fixed seed 9 makes the verifier's codes and weights the same on every run.
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> byte(-128, 127);
        std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
        for (auto pt : fixtures::featurePointList(kLandmarks)) {
            fixtures::VerifierRecordDef r;
            r.group = pt.first;
            r.point = pt.second;
            for (int t = 0; t < 8; ++t) {
                fixtures::TreeDef tree;
                tree.depth = 5;
                for (int n = 0; n < 32; ++n)
                    tree.codes.push_back({int8_t(byte(rng)), int8_t(byte(rng)), int8_t(byte(rng)), int8_t(byte(rng))});
                r.ensemble.trees.push_back(tree);
            }
            // 8 trees times 32 entries gives 256 inputs, matching the number of weights pushed
            // below.
            r.regressor.inputs = 8 * 32;
            r.regressor.outputs = 1;
            for (int i = 0; i < 8 * 32; ++i)
                r.regressor.weights.push_back(weight(rng));
            def.records.push_back(r);
        }
        const std::string lv = dir.file("lv");
        fixtures::writeLandmarkVerifier(def).save(lv);
        verifier = std::make_unique<LandmarkVerifier>(lv);

        image = cvCreateImage(cvSize(640, 480), IPL_DEPTH_8U, 1);
        for (int r = 0; r < 480; ++r)
            for (int c = 0; c < 640; ++c)
                image->imageData[r * image->widthStep + c] = char((r * 3 + c * 5 + (r * c) % 17) & 0xff);
    }
    ~Scene() { cvReleaseImage(&image); }
};

Scene& scene()
{
    // A function-local static is built once on first call and shared by all three benchmarks. The
    // temporary files and the image therefore live until program exit, when the destructor
    // releases the image.
    static Scene s;
    return s;
}

// Face centres that change from call to call, so that each call reaches other
// leaves and other weight rows, as successive video frames do.
float centreShift(int call)
{
    // The value cycles with period 31 over -15..15. Call 0 gives -15, call 1 gives -8, and call 5
    // gives 35 % 31 - 15 = -11.
    return float((call * 7) % 31) - 15.0f;
}

void BM_FindLandmarkPoints(benchmark::State& state)
{
    Scene& s = scene();
    if (!s.model->loaded) {
        state.SkipWithError("model not loaded");
        return;
    }
    const int runs = int(state.range(0));
    const int threads = int(state.range(1));
    std::vector<float> rows(kLandmarks), cols(kLandmarks);
    MathUtils::smwcrand(124243, 143556);
    int call = 0;
    for (auto _ : state) {
        // The shape is reset every iteration, so each call starts from the mean shape rather than
        // from the previous call's output.
        for (int j = 0; j < kLandmarks; ++j) {
            rows[size_t(j)] = s.model->meanRows[j];
            cols[size_t(j)] = s.model->meanColumns[j];
        }
        const float shift = centreShift(call++);
        // The centre is row 240 + shift and column 320 - shift, with size 200. For shift -15 that
        // is (225, 335).
        s.model->findLandmarkPoints(s.image, 240.0f + shift, 320.0f - shift, 200.0f, rows.data(), cols.data(),
                                    nullptr, nullptr, nullptr, runs, false, threads);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_FindLandmarkPoints)
    ->ArgNames({"runs", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({5, 1})
    ->Args({5, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_UnperturbedAlignment(benchmark::State& state)
{
    Scene& s = scene();
    std::vector<float> rows(kLandmarks), cols(kLandmarks);
    int call = 0;
    for (auto _ : state) {
        const float shift = centreShift(call++);
        for (int j = 0; j < kLandmarks; ++j) {
            // Unlike the first benchmark, the mean shape is scaled by 200 and placed in image
            // coordinates before the call.
            rows[size_t(j)] = 240.0f + shift + 200.0f * s.model->meanRows[j];
            cols[size_t(j)] = 320.0f - shift + 200.0f * s.model->meanColumns[j];
        }
        s.model->findLandmarkPoints_noPert(s.image, rows.data(), cols.data(), 200.0f, false);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_UnperturbedAlignment)->Unit(benchmark::kMicrosecond);

void BM_VerifierEstimate(benchmark::State& state)
{
    Scene& s = scene();
    if (!s.verifier->loaded) {
        state.SkipWithError("verifier not loaded");
        return;
    }
    FDP points;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(0.3f, 0.7f);
    for (auto pt : fixtures::featurePointList(kLandmarks))
        points.setFPPos(pt.first, pt.second, pos(rng), pos(rng), 0.0f);
    for (auto _ : state) {
        s.verifier->estimate(s.image, &points, 200.0f);
        benchmark::DoNotOptimize(&points);
    }
}
BENCHMARK(BM_VerifierEstimate)->Unit(benchmark::kMicrosecond);

}  // namespace
