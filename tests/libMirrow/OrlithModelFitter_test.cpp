/*
 * Exercises OrlithModelFitter end to end. Each case loads Candide3 models through ModelSetup,
 * projects a truth model at a known pose into tracked feature points with facetest::trackedPoints,
 * and feeds them through do_fitting, often over several frames so the estimates settle. The checks
 * then read the fitter's model and fitter pointers, its state flags (needFitters, shapeFitted,
 * frontalShapeDone) and the FaceData it writes. Together the cases cover how model roles are
 * shared or copied, refused and failed fits, pose and unit recovery, the shape-refit rules, reset,
 * the standalone method, frame shapes and jaw-contour resampling.
 */
#include "OrlithModelFitter.h"

#include "EIFModelFitter.h"
#include "FaceData.h"
#include "FaceModelTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace OrlithSDK;
using facetest::ModelSetup;
using facetest::kPi;

namespace {

// Frame size in pixels for most cases; feature-point positions are fractions of it, as the contour
// case shows by dividing pixel coordinates by W and H.
const int W = 640, H = 480;

// A result record as the per-face tracker prepares it.
struct Result {
    // do_fitting refuses a FaceData without its three point sets, so this record allocates them
    // before any fit.
    FaceData data;
    Result()
    {
        data.points2D = new FDP;
        data.points3D = new FDP;
        data.points3DRelative = new FDP;
        // The 3D checks divide depth by 3, matching this focus when they rebuild points from their
        // 2D rays.
        data.cameraFocus = 3.0f;
    }
};

// r holds rotation angles and t a translation. A frontal face has kPi in r[1], and the fitter
// reports headRotation[1] as r[1] minus kPi, so kPi + 0.12 reads back as 0.12.
struct Pose {
    float r[3], t[3];
};

// Gives direct access to the model's shape-unit values, so a case can tell a shape fit (values
// change) from an expression fit (values stay).
const float* su(const Candide3Model& m) { return m.shapeUnitValues->data.fl; }

}  // namespace

// With the fourth constructor argument true, the fitter holds its own copies. Each distinct
// non-null input becomes one copy, and inputs that alias each other stay aliased.
TEST(ModelFitter, SharedRolesAreCopiedOnce)
{
    ModelSetup setup;
    auto a = setup.load(), b = setup.load(), c = setup.load();
    ASSERT_TRUE(a && b && c);
    const struct {
        const char* name;
        Candide3Model *pose, *au, *mesh;
        // The expected number of distinct non-null models, e.g. 2 for pose a, AU b and mesh b.
        int copies;
    } cases[] = {{"three models", a.get(), b.get(), c.get(), 3}, {"one model", a.get(), a.get(), a.get(), 1},
                 {"pose is au", a.get(), a.get(), c.get(), 2}, {"mesh is au", a.get(), b.get(), b.get(), 2},
                 {"mesh is pose", a.get(), b.get(), a.get(), 2}, {"no mesh", a.get(), b.get(), nullptr, 2}};
    for (const auto& k : cases) {
        OrlithModelFitter fitter(k.pose, k.au, k.mesh, true, UPDATE_FITTING_METHOD);
        std::vector<Candide3Model*> distinct;
        for (Candide3Model* m : {fitter.poseModel, fitter.auModel, fitter.meshModel})
            if (m && std::find(distinct.begin(), distinct.end(), m) == distinct.end())
                distinct.push_back(m);
        EXPECT_EQ(int(distinct.size()), k.copies) << k.name;
        for (Candide3Model* m : distinct)
            EXPECT_TRUE(m != a.get() && m != b.get() && m != c.get()) << k.name;
        EXPECT_EQ(fitter.poseModel == fitter.auModel, k.pose == k.au) << k.name;
        EXPECT_EQ(fitter.meshModel == fitter.auModel, k.mesh == k.au) << k.name;
        EXPECT_EQ(fitter.meshModel == fitter.poseModel, k.mesh == k.pose) << k.name;

        // One information-filter fitter per distinct model.
        Result out;
        Pose front{{0.0f, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}};
        FDP points = facetest::trackedPoints(*a, front.r, front.t, W, H);
        // Fitters are created lazily by the first fit, so they are only counted afterwards.
        EXPECT_TRUE(fitter.do_fitting(&points, W, H, &out.data, true, nullptr)) << k.name;
        int fitters = (fitter.poseFitter ? 1 : 0) + (fitter.auFitter ? 1 : 0) + (fitter.meshFitter ? 1 : 0);
        EXPECT_EQ(fitters, k.copies) << k.name;
    }
    // Borrowed models are neither copied nor deleted.
    {
        // The single-model constructor puts the model in the mesh role. With false, the fitter
        // keeps the caller's pointer as is.
        OrlithModelFitter borrowed(a.get(), false, UPDATE_FITTING_METHOD);
        EXPECT_EQ(borrowed.meshModel, a.get());
    }
    // The borrowed fitter has already been destroyed here, and a is still initialized.
    EXPECT_TRUE(a->initialized);
}

// Every refused call also leaves trackingQuality untouched and creates no fitters. The first three
// calls also pass an empty point set.
TEST(ModelFitter, RefusesWithoutFrameOrPoints)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
    FDP points;
    Result out;
    out.data.trackingQuality = 0.7f;
    EXPECT_FALSE(fitter.do_fitting(&points, 0, H, &out.data, true, nullptr));
    EXPECT_FALSE(fitter.do_fitting(&points, W, 0, &out.data, true, nullptr));
    EXPECT_FALSE(fitter.do_fitting(nullptr, W, H, &out.data, true, nullptr));
    FaceData bare;  // no point sets
    EXPECT_FALSE(fitter.do_fitting(&points, W, H, &bare, true, nullptr));
    EXPECT_EQ(out.data.trackingQuality, 0.7f);
    EXPECT_TRUE(fitter.needFitters);

    // A cast method value; do_fitting returns false with it.
    OrlithModelFitter odd(m.get(), false, FittingMethod(2));
    EXPECT_FALSE(odd.do_fitting(&points, W, H, &out.data, true, nullptr));
    OrlithModelFitter none(nullptr, false, UPDATE_FITTING_METHOD);
    // A second call with no model fails the same way as the first.
    EXPECT_FALSE(none.do_fitting(&points, W, H, &out.data, true, nullptr));
    EXPECT_FALSE(none.do_fitting(&points, W, H, &out.data, true, nullptr));
}

// With the fifth argument false under the update method, do_fitting returns false even though the
// fitters are created. It clears quality, gaze, eye state and head pose, yet it still writes the
// 2D points.
TEST(ModelFitter, FaceNotFoundReportsAFailedFit)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    Pose p{{0.1f, kPi + 0.2f, 0.0f}, {0.01f, 0.0f, 0.5f}};
    FDP points = facetest::trackedPoints(*m, p.r, p.t, W, H);
    // Set beforehand so the fit can be seen resetting it to 0.
    m->eyeRotation[0] = 0.3f;
    OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
    Result out;
    out.data.trackingQuality = 0.9f;
    out.data.eyeGaze[0] = 0.4f;
    EXPECT_FALSE(fitter.do_fitting(&points, W, H, &out.data, false, nullptr));
    EXPECT_FALSE(fitter.needFitters);
    EXPECT_FALSE(fitter.shapeFitted);
    EXPECT_EQ(out.data.trackingQuality, 0.0f);
    EXPECT_EQ(out.data.eyeGaze[0], 0.0f);
    EXPECT_EQ(m->eyeRotation[0], 0.0f);
    EXPECT_EQ(m->eyeClosureEstimate[0], 0.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.data.headRotation[i], 0.0f);
        EXPECT_EQ(out.data.headTranslation[i], 0.0f);
    }
    // The result's 2D points are the tracked ones, y from the bottom edge.
    EXPECT_FLOAT_EQ(out.data.points2D->getFPPos(3, 7)[1], 1.0f - points.getFPPos(3, 7)[1]);
}

TEST(ModelFitter, TrackingRecoversPoseAndWritesThePoints)
{
    ModelSetup setup;
    auto truth = setup.load();
    // Separate pose, AU and mesh models, each loaded for its own fitting role.
    auto pose = setup.load(), au = setup.load(Candide3Model::AU_FITTING_MODEL),
         mesh = setup.load(Candide3Model::MESH_FITTING_MODEL);
    ASSERT_TRUE(truth && pose && au && mesh);
    Pose p{{0.06f, kPi + 0.12f, -0.04f}, {0.008f, -0.01f, 0.45f}};
    // The second list holds the action-unit values the AU model must recover below.
    facetest::setUnits(*truth, {0.3f, 0.0f}, {0.6f, -0.5f});
    FDP points = facetest::trackedPoints(*truth, p.r, p.t, W, H);
    FDP tracked = points;
    // The copy is emptied and then refilled from groups 2 to 15, skipping only 9.3.
    tracked.reset();  // the tracker misses the nose tip
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            if (points.FPIsDefined(g, i) && !(g == 9 && i == 3))
                tracked.setFPPos(g, i, points.getFPPos(g, i));

    OrlithModelFitter fitter(pose.get(), au.get(), mesh.get(), true, UPDATE_FITTING_METHOD);
    Result out;
    // Twelve frames of the same points give the filter time to converge.
    for (int frame = 0; frame < 12; ++frame)
        ASSERT_TRUE(fitter.do_fitting(&tracked, W, H, &out.data, true, nullptr)) << frame;
    EXPECT_TRUE(fitter.shapeFitted);
    ASSERT_TRUE(fitter.auFitter && fitter.meshFitter);

    EXPECT_NEAR(out.data.headRotation[0], 0.06f, 0.01f);
    EXPECT_NEAR(out.data.headRotation[1], 0.12f, 0.01f);
    EXPECT_NEAR(out.data.headRotation[2], -0.04f, 0.01f);
    EXPECT_NEAR(out.data.headTranslation[2], 0.45f, 0.01f);
    EXPECT_NEAR(fitter.auModel->actionUnitValues->data.fl[0], 0.6f, 0.1f);
    EXPECT_NEAR(fitter.auModel->actionUnitValues->data.fl[1], -0.5f, 0.1f);

    // 2D: the tracked points, y from the bottom; the missed nose tip from the
    // mesh model's projection.
    const FDP& p2 = *out.data.points2D;
    EXPECT_FLOAT_EQ(p2.getFPPos(8, 3)[0], tracked.getFPPos(8, 3)[0]);
    EXPECT_FLOAT_EQ(p2.getFPPos(8, 3)[1], 1.0f - tracked.getFPPos(8, 3)[1]);
    ASSERT_TRUE(p2.FPIsDefined(9, 3));
    EXPECT_NEAR(p2.getFPPos(9, 3)[0], points.getFPPos(9, 3)[0], 2e-3f);
    // A tolerance of 2e-3 is about 1.3 pixels across 640.
    EXPECT_NEAR(p2.getFPPos(9, 3)[1], 1.0f - points.getFPPos(9, 3)[1], 2e-3f);

    // 3D: on the rays of the 2D points at the model's depth, close to the
    // truth's camera-space vertices; relative points in the model frame.
    const FDP& p3 = *out.data.points3D;
    const FDP& p3r = *out.data.points3DRelative;
    float R[9];
    // R is built from the fitted pose, not the truth, so the relative points are checked against
    // the fitter's own frame.
    Candide3Model::rotationMatrix(fitter.poseModel->rotation, R);
    for (const char* name : {"8.3", "3.7", "9.4", "4.2"}) {
        int g, i;
        FDP::parseFPName(name, g, i);
        int v = truth->pointVertex(g, i);
        const float* q = p3.getFPPos(g, i);
        // After trackedPoints, the truth's vertices hold camera-space positions, so the fitted 3D
        // points must land on them.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(q[c], truth->vertices->data.fl[3 * v + c], 3e-3f) << name << " " << c;
        const float* x2 = p2.getFPPos(g, i);
        // Back-projection with aspect 4/3 and focus 3, with x mirrored. For example, x2 = 0.75 at
        // depth 0.45 gives 0.25 × 4/3 × −2 × 0.15 = −0.1.
        EXPECT_NEAR(q[0], (x2[0] - 0.5f) * (4.0f / 3.0f) * -2.0f * q[2] / 3.0f, 1e-6f) << name;
        EXPECT_NEAR(q[1], (x2[1] - 0.5f) * 2.0f * q[2] / 3.0f, 1e-6f) << name;
        const float* t = fitter.poseModel->translation;
        float d[3] = {q[0] - t[0], q[1] - t[1], q[2] - t[2]};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p3r.getFPPos(g, i)[c], R[c] * d[0] + R[3 + c] * d[1] + R[6 + c] * d[2], 1e-6f) << name;
        // The truth's shape holds model-frame vertices, so only x is compared there.
        EXPECT_NEAR(p3r.getFPPos(g, i)[0], truth->shape->data.fl[3 * v], 3e-3f) << name;
    }
}

TEST(ModelFitter, NearFrontalViewRefitsTheShapeOnce)
{
    ModelSetup setup;
    auto truth = setup.load();
    auto m = setup.load();
    ASSERT_TRUE(truth && m);
    facetest::setUnits(*truth, {0.5f, 0.0f}, {0.2f, 0.0f});
    // Twenty degrees of yaw; the frontal pose below is about one degree off frontal.
    Pose turned{{0.0f, kPi + 20.0f * kPi / 180.0f, 0.0f}, {0.0f, 0.0f, 0.45f}};
    Pose frontal{{0.0f, kPi + 0.02f, 0.0f}, {0.0f, 0.0f, 0.45f}};
    FDP atTwenty = facetest::trackedPoints(*truth, turned.r, turned.t, W, H);
    FDP atFront = facetest::trackedPoints(*truth, frontal.r, frontal.t, W, H);

    OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
    Result out;
    // The shape units change only in a shape fit.
    std::vector<float> shapes;
    // Turned, turned, then three frontal frames, one turned frame and a last frontal one, to show
    // that the shape is refitted once only.
    const FDP* frames[] = {&atTwenty, &atTwenty, &atFront, &atFront, &atFront, &atTwenty, &atFront};
    for (const FDP* f : frames) {
        ASSERT_TRUE(fitter.do_fitting(f, W, H, &out.data, true, nullptr));
        shapes.push_back(su(*m)[0]);
    }
    // The first frame fits the shape even at twenty degrees.
    EXPECT_FALSE(shapes[0] == 0.0f);
    EXPECT_EQ(shapes[1], shapes[0]);
    EXPECT_NE(shapes[2], shapes[1]);  // the first frontal frame refits
    for (size_t k = 3; k < shapes.size(); ++k)
        EXPECT_EQ(shapes[k], shapes[2]) << k;
    EXPECT_TRUE(fitter.frontalShapeDone);

    // reset: unit values 0, fitters re-created at the next fit.
    EIFModelFitter* kept = fitter.poseFitter;
    // reset(false) keeps the fitter objects but marks them for re-creation and zeroes the unit
    // values.
    fitter.reset(false);
    EXPECT_EQ(fitter.poseFitter, kept);
    EXPECT_TRUE(fitter.needFitters);
    EXPECT_FALSE(fitter.shapeFitted);
    EXPECT_EQ(su(*m)[0], 0.0f);
    EXPECT_EQ(m->actionUnitValues->data.fl[0], 0.0f);
    // reset(true) deletes the fitters; the next fit creates them again and redoes the frontal
    // shape.
    fitter.reset(true);
    EXPECT_EQ(fitter.poseFitter, nullptr);
    EXPECT_TRUE(fitter.do_fitting(&atFront, W, H, &out.data, true, nullptr));
    EXPECT_TRUE(fitter.frontalShapeDone);
}

TEST(ModelFitter, UnmeasurableErrorRetriesWithTheShape)
{
    // Without point 8.1 there is no face box, so the error test cannot pass:
    // every expression fit is followed by a shape fit and a second expression
    // fit when the head is within 30 degrees of frontal, by a frontal reset
    // from the pupils otherwise.
    ModelSetup setup;
    auto truth = setup.load();
    ASSERT_TRUE(truth);
    facetest::setUnits(*truth, {0.5f, 0.0f}, {0.0f, 0.0f});
    const struct {
        float yawDeg;
        bool dropBoxPoint;
        bool shapeRefitted;
    } cases[] = {{10.0f, false, false}, {10.0f, true, true}, {40.0f, true, false}};
    for (const auto& c : cases) {
        auto m = setup.load();
        // Two frames a degree apart: a shape fit on the second one gives other
        // shape-unit values, an expression fit leaves them.
        FDP frames[2];
        for (int k = 0; k < 2; ++k) {
            Pose p{{0.0f, kPi + (c.yawDeg + k) * kPi / 180.0f, 0.0f}, {0.0f, 0.0f, 0.45f}};
            frames[k] = facetest::trackedPoints(*truth, p.r, p.t, W, H);
            if (c.dropBoxPoint)
                frames[k].setFP(8, 1, FeaturePoint());
        }
        OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
        Result out;
        ASSERT_TRUE(fitter.do_fitting(&frames[0], W, H, &out.data, true, nullptr)) << c.yawDeg;
        float first = su(*m)[0];
        ASSERT_TRUE(fitter.do_fitting(&frames[1], W, H, &out.data, true, nullptr)) << c.yawDeg;
        // A changed first shape unit shows that the second frame ran a shape fit.
        EXPECT_EQ(su(*m)[0] != first, c.shapeRefitted) << c.yawDeg << " " << c.dropBoxPoint;
    }
}

TEST(ModelFitter, PupilsAtOnePlaceFailTheFit)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    Pose p{{0.0f, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}};
    FDP points = facetest::trackedPoints(*m, p.r, p.t, W, H);
    // Points 3.5 and 3.6 are put at the same position, and the fit then fails with quality 0 and
    // no shape.
    points.setFPPos(3, 6, points.getFPPos(3, 5));
    OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
    Result out;
    EXPECT_FALSE(fitter.do_fitting(&points, W, H, &out.data, true, nullptr));
    EXPECT_FALSE(fitter.shapeFitted);
    EXPECT_EQ(out.data.trackingQuality, 0.0f);
}

TEST(ModelFitter, OneShotMethod)
{
    ModelSetup setup;
    auto truth = setup.load();
    auto pose = setup.load(), mesh = setup.load(Candide3Model::MESH_FITTING_MODEL);
    ASSERT_TRUE(truth && pose && mesh);
    Pose p{{0.05f, kPi - 0.1f, 0.02f}, {-0.01f, 0.005f, 0.5f}};
    FDP points = facetest::trackedPoints(*truth, p.r, p.t, W, H);
    // The pose model doubles as the AU model. The standalone method succeeds here with the fifth
    // argument false, where the update method reported a failed fit.
    OrlithModelFitter fitter(pose.get(), pose.get(), mesh.get(), false, STANDALONE_FITTING_METHOD);
    Result out;
    out.data.eyeGaze[0] = 0.5f;
    ASSERT_TRUE(fitter.do_fitting(&points, W, H, &out.data, false, nullptr));
    EXPECT_NE(fitter.meshFitter, nullptr);
    // The pose uses kPi − 0.1, so the yaw reads back as −0.1.
    EXPECT_NEAR(out.data.headRotation[1], -0.1f, 0.02f);
    EXPECT_NEAR(out.data.headTranslation[2], 0.5f, 0.02f);
    // Gaze is cleared even though the fit succeeds.
    EXPECT_EQ(out.data.eyeGaze[0], 0.0f);
    EXPECT_TRUE(out.data.points3D->FPIsDefined(8, 3));
}

TEST(ModelFitter, ReducedPoseModelWithFullMesh)
{
    // The tracker's arrangement: the pose model reduced to its feature-point
    // vertices, action units on it as well, the full model for the mesh.
    ModelSetup setup(fixtures::FaceModelFixture::realistic());
    auto truth = setup.load();
    auto full = setup.load(Candide3Model::MESH_FITTING_MODEL);
    ASSERT_TRUE(truth && full);
    Candide3Model reduced;
    // The reduced model keeps 22 vertices, and the pose fitter works on exactly those points.
    ASSERT_TRUE(reduced.initReduced(full.get()));
    EXPECT_EQ(reduced.vertexCount, 22);

    Pose p{{-0.05f, kPi + 0.15f, 0.03f}, {0.01f, 0.004f, 0.5f}};
    truth->actionUnitValues->data.fl[0] = 0.8f;
    truth->actionUnitValues->data.fl[2] = -0.6f;
    FDP points = facetest::trackedPoints(*truth, p.r, p.t, W, H);
    OrlithModelFitter fitter(&reduced, &reduced, full.get(), true, UPDATE_FITTING_METHOD);
    Result out;
    for (int frame = 0; frame < 10; ++frame)
        ASSERT_TRUE(fitter.do_fitting(&points, W, H, &out.data, true, nullptr)) << frame;
    EXPECT_EQ(fitter.poseFitter->pointCount, 22);
    EXPECT_NEAR(out.data.headRotation[0], -0.05f, 0.01f);
    EXPECT_NEAR(out.data.headRotation[1], 0.15f, 0.01f);
    EXPECT_NEAR(out.data.headTranslation[2], 0.5f, 0.01f);
    EXPECT_NEAR(fitter.poseModel->actionUnitValues->data.fl[0], 0.8f, 0.15f);
    EXPECT_NEAR(fitter.poseModel->actionUnitValues->data.fl[2], -0.6f, 0.15f);
    // 13.4 is written in 3D even though the pose model is reduced, with the full model in the mesh
    // role.
    EXPECT_TRUE(out.data.points3D->FPIsDefined(13, 4));
}

TEST(ModelFitter, LandscapePortraitAndSquareFrames)
{
    ModelSetup setup;
    auto truth = setup.load();
    ASSERT_TRUE(truth);
    Pose p{{0.03f, kPi - 0.08f, 0.0f}, {0.004f, 0.006f, 0.48f}};
    // Landscape, portrait, square and 16:9 frames; the recovered pose must not depend on the frame
    // shape.
    const int sizes[][2] = {{640, 480}, {480, 640}, {500, 500}, {1280, 720}};
    for (const auto& s : sizes) {
        auto m = setup.load();
        FDP points = facetest::trackedPoints(*truth, p.r, p.t, s[0], s[1]);
        OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
        Result out;
        for (int frame = 0; frame < 4; ++frame)
            ASSERT_TRUE(fitter.do_fitting(&points, s[0], s[1], &out.data, true, nullptr)) << s[0] << "x" << s[1];
        EXPECT_NEAR(out.data.headRotation[1], -0.08f, 0.01f) << s[0] << "x" << s[1];
        EXPECT_NEAR(out.data.headTranslation[0], 0.004f, 1e-3f) << s[0] << "x" << s[1];
        EXPECT_NEAR(out.data.headTranslation[2], 0.48f, 0.01f) << s[0] << "x" << s[1];
    }
}

TEST(ModelFitter, ContourResamplingPlacesTheJawLineEvenly)
{
    ModelSetup setup(fixtures::FaceModelFixture::realistic());
    auto truth = setup.load();
    auto m = setup.load();
    ASSERT_TRUE(truth && m);
    Pose p{{0.0f, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}};
    FDP points = facetest::trackedPoints(*truth, p.r, p.t, W, H);

    // A jaw line on a circle in pixels through the model's 13.3 and 13.4: from
    // the top of the right side (13.2) down to the chin (13.17) and up the left
    // side to 13.1.
    const float cx = 0.5f * W, cy = points.getFPPos(9, 3)[1] * H;
    auto px = [&](int i, int c) { return points.getFPPos(13, i)[c] * (c == 0 ? W : H); };
    const float radius = std::hypot(px(4, 0) - cx, px(4, 1) - cy);
    // 13.4 lies image left and below the centre, so its angle lies between π/2 and π. The sweep
    // below is then negative, and the arc runs toward smaller angles.
    const float start = std::atan2(px(4, 1) - cy, px(4, 0) - cx) - 0.3f;  // image left, below the centre
    // Even indices down one side, the chin 13.17 at the middle (k = 8, angle π/2), then odd
    // indices up the other side.
    const int order[17] = {2, 4, 6, 8, 10, 12, 14, 16, 17, 15, 13, 11, 9, 7, 5, 3, 1};
    // The arc is symmetric about π/2: with start 2.0, the sweep is −0.858, about −0.054 per point,
    // ending at π − 2.0.
    const float sweep = 2.0f * (kPi / 2.0f - start);
    for (int k = 0; k < 17; ++k) {
        float a = start + sweep * k / 16.0f;
        points.setFPPos(13, order[k], (cx + radius * std::cos(a)) / W, (cy + radius * std::sin(a)) / H, 0.0f);
    }

    OrlithModelFitter fitter(m.get(), false, UPDATE_FITTING_METHOD);
    Result out;
    ASSERT_TRUE(fitter.do_fitting(&points, W, H, &out.data, true, nullptr));
    FDP resampled = points;
    // Resampling is called directly on a copy, using the pose fitter created by the fit above.
    fitter.resampleContourPoints(&resampled, W, H, &out.data, nullptr, fitter.poseFitter);
    // Resampling leaves the pose fitter's contourFactor at 2.
    EXPECT_EQ(fitter.poseFitter->contourFactor, 2.0f);

    // All contour points except 13.1, 13.2 and 13.17 are replaced, listed in order along the jaw.
    const int replaced[14] = {4, 6, 8, 10, 12, 14, 16, 15, 13, 11, 9, 7, 5, 3};
    std::vector<float> angles;
    for (int i : replaced) {
        const FeaturePoint& q = resampled.getFP(13, i);
        EXPECT_EQ(q.defined, 1) << i;
        EXPECT_EQ(q.vert, -1) << i;
        // Replaced points are marked with vertex −1, quality −1 and z 0.
        EXPECT_EQ(q.quality, -1.0f) << i;
        EXPECT_EQ(q.pos[2], 0.0f) << i;
        float x = q.pos[0] * W - cx, y = q.pos[1] * H - cy;
        // Each replaced point stays on the circle to within one pixel.
        EXPECT_NEAR(std::hypot(x, y), radius, 1.0f) << i;
        angles.push_back(std::atan2(y, x));
    }
    // In order along the jaw (the arc runs towards smaller angles), evenly
    // spaced within each side.
    const float step = angles[0] - angles[1];
    EXPECT_GT(step, 0.0f);
    for (size_t k = 1; k < angles.size(); ++k) {
        EXPECT_LT(angles[k], angles[k - 1]) << k;
        // The gap between 13.16 and 13.15 spans the chin point, so it is not held to the even
        // step.
        if (k != 7) {
            EXPECT_NEAR(angles[k - 1] - angles[k], step, 0.1f * step) << k;
        }
    }
    // The top points of each side and the chin keep their input positions.
    for (int i : {1, 2, 17})
        EXPECT_EQ(resampled.getFPPos(13, i)[0], points.getFPPos(13, i)[0]) << i;
}
