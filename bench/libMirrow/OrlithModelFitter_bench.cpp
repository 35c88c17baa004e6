// Cost of fitting the face models to one frame's feature points, with a model
// of about a hundred vertices and twenty fitting points, arranged as the
// tracker arranges them (reduced pose model, full mesh model).

#include "Candide3Model.h"
#include "Common.h"
#include "FDP.h"
#include "FaceData.h"
#include "OrlithModelFitter.h"
#include "OrlithSettings.h"
#include "fixtures/CfgWriter.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace OrlithSDK;

namespace {

// Frame size the feature points are computed in and then passed to every fit, so both must stay
// the same.
const int W = 640, H = 480;
const float kPi = 3.1415927f;

struct Scene {
    fixtures::TempDir dir;
    std::unique_ptr<Candide3Model> full;
    Candide3Model reduced;
    FDP frames[2];

    Scene()
    {
        fixtures::FaceModelFixture f = fixtures::FaceModelFixture::realistic();
        f.save(dir);
        std::string limits;
        // One "-2 2" range per action unit, so a model with three units gives " -2 2 -2 2 -2 2";
        // the limit line then has as many pairs as the model has units.
        for (size_t i = 0; i < f.model.actionUnits.size(); ++i)
            limits += " -2 2";
        fixtures::CfgWriter cfg;
        // Pose, expression and mesh fitting all name the same model and point files just saved, so
        // each fitter works on the same vertices.
        cfg.set("camera_focus", 3)
            .line("rotation_limit -1.4 1.4 1.6 4.7 -1.4 1.4")
            .line("translation_limit -10 10 -10 10 0.01 100")
            .line("action_unit_limit" + limits)
            .set("pose_fitting_model", "face.wfm")
            .set("pose_fitting_fdp", "face.fdp")
            .set("au_fitting_model", "face.wfm")
            .set("au_fitting_fdp", "face.fdp")
            .set("mesh_fitting_model", "face.wfm")
            .set("mesh_fitting_fdp", "face.fdp");
        std::string path = cfg.save(dir);
        OrlithSettings settings(path.c_str());
        full = std::make_unique<Candide3Model>();
        // The benchmarks have no way to skip from here, so a model that fails to load or reduce
        // ends the process.
        if (!full->init(&settings, dir.path().c_str(), Candide3Model::MESH_FITTING_MODEL) ||
            !reduced.initReduced(full.get()))
            std::abort();

        // Two slightly different views of a face with an expression.
        Candide3Model truth(*full);
        truth.actionUnitValues->data.fl[0] = 0.7f;
        truth.actionUnitValues->data.fl[2] = -0.4f;
        truth.shapeUnitValues->data.fl[1] = 0.3f;
        for (int k = 0; k < 2; ++k) {
            // The yaw differs by 0.01 between the two views (near pi plus 0.12), so alternating
            // frames give the fitter a small real change each call.
            const float rotation[3] = {0.05f, kPi + 0.12f + 0.01f * k, -0.02f};
            const float translation[3] = {0.01f, -0.005f, 0.5f};
            for (int i = 0; i < 3; ++i) {
                truth.rotation[i] = rotation[i];
                truth.translation[i] = translation[i];
            }
            truth.update();
            // Projects the posed vertices into the W x H frame as feature points, then flips them
            // vertically.
            truth.calculateFDP(&frames[k], W, H, truth.projectedVertices, false);
            Common::verticalFlip(&frames[k]);
        }
    }
};

FaceData makeResult()
{
    FaceData out;
    out.points2D = new FDP;
    out.points3D = new FDP;
    out.points3DRelative = new FDP;
    out.cameraFocus = 3.0f;
    return out;
}

// A frame of steady tracking: one expression fit per distinct model.
void BM_TrackingFrame(benchmark::State& state)
{
    Scene scene;
    OrlithModelFitter fitter(&scene.reduced, &scene.reduced, scene.full.get(), true, UPDATE_FITTING_METHOD);
    FaceData out = makeResult();
    // Four untimed fits over both views settle the fitter, so the timed loop measures steady
    // tracking rather than start-up.
    for (int k = 0; k < 4; ++k)
        fitter.do_fitting(&scene.frames[k % 2], W, H, &out, true, nullptr);
    int frame = 0;
    for (auto _ : state) {
        // frame++ % 2 alternates the two views on successive calls.
        bool ok = fitter.do_fitting(&scene.frames[frame++ % 2], W, H, &out, true, nullptr);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_TrackingFrame);

// The first frame after a reset: fitters created, shape fit, expression fit.
void BM_FirstFrame(benchmark::State& state)
{
    Scene scene;
    OrlithModelFitter fitter(&scene.reduced, &scene.reduced, scene.full.get(), true, UPDATE_FITTING_METHOD);
    FaceData out = makeResult();
    for (auto _ : state) {
        // Resetting before every fit makes each timed call a first frame, with the fitters built
        // again.
        fitter.reset(true);
        bool ok = fitter.do_fitting(&scene.frames[0], W, H, &out, true, nullptr);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_FirstFrame);

}  // namespace
