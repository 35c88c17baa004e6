/*
 * Tests for a filter-based face model fitter. The constructor takes as fitting points the given
 * points that map to a model vertex, with two observation rows each. GetImageFittFPs turns image
 * positions into those observations and sets each point's noise from the model's yaw and the
 * contour factor. InitInformFilter builds a filter for a mode, and FitModelToFace runs it and
 * writes pose and unit values back into the model. CheckBadStates checks the model against its
 * limits. The models come from a small fixture, and the tracked points are mostly the fixture
 * model's own projection at a known pose, so the fit can be compared with the truth.
 */
#include "EIFModelFitter.h"

#include "ExtendedInformationFilter.h"
#include "FaceModelTestUtil.h"
#include "MathUtils.h"
#include "SystemModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace OrlithSDK;
using facetest::ModelSetup;
using facetest::kPi;

namespace {

// The base observation noise, one float step below 0.002, as the first check of
// ObservationNoiseRules proves. Other expected noises are multiples of it or sums with it.
const float kBase = 0.0019999999f;
// The noise the fitter gives a point it is to disregard. The tests compare against it exactly.
const float kIgnored = 100001.0f;

// Every point the small model maps, at some position in the image.
FDP allPoints(const fixtures::FaceModelFixture& f)
{
    // Each point gets its own position, shifted by its vertex number, so that no two points
    // coincide.
    FDP p;
    for (const auto& m : f.points)
        p.setFPPos(m.group, m.index, 0.3f + 0.01f * m.vertex, 0.4f + 0.005f * m.vertex, 0.0f);
    return p;
}

void turnTo(Candide3Model& m, float yawDeg)
{
    m.rotation[0] = 0.0f;
    // Yaw 0 is rotation y = pi, the middle of the y limit in BadStates; yaw 20 gives pi + 0.349
    // rad.
    m.rotation[1] = kPi + yawDeg * kPi / 180.0f;
    m.rotation[2] = 0.0f;
    m.translation[0] = 0.0f;
    m.translation[1] = 0.0f;
    m.translation[2] = 0.5f;
}

// Returns -1 for a point without a slot, so a missing slot can never match an expected noise.
float noiseOf(const EIFModelFitter& f, int g, int i)
{
    auto it = f.pointSlots.find({g, i});
    if (it == f.pointSlots.end())
        return -1.0f;
    // A point's x noise sits at 2 * slot and its y noise at 2 * slot + 1.
    return f.systemModel->observationNoise->data.fl[2 * it->second];
}

// The small model with a second, effective shape unit (eye height).
fixtures::FaceModelFixture twoShapeUnits()
{
    auto f = fixtures::FaceModelFixture::small();
    // Unit 1 of the plain small fixture has no entries. Here it moves six vertices in y only, so a
    // fit can estimate it.
    f.model.shapeUnits[1] = {"eye height",
                             {{2, {{0.0f, 0.1f, 0.0f}}}, {3, {{0.0f, 0.1f, 0.0f}}}, {4, {{0.0f, 0.1f, 0.0f}}},
                              {5, {{0.0f, 0.1f, 0.0f}}}, {14, {{0.0f, 0.12f, 0.0f}}}, {15, {{0.0f, 0.12f, 0.0f}}}}};
    return f;
}

}  // namespace

TEST(InformationFitter, FittingPointsAndObservations)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points;
    points.setFPPos(3, 7, 0.25f, 0.5f, 0.0f);
    points.setFPPos(8, 3, 0.5f, 0.75f, 0.0f);
    // Point 5.1 has no vertex in the model, so the fitter takes only two fitting points and four
    // observation rows.
    points.setFPPos(5, 1, 0.5f, 0.5f, 0.0f);  // no vertex: not a fitting point
    EIFModelFitter fitter(m.get(), &points, 0);
    ASSERT_EQ(fitter.pointCount, 2);
    EXPECT_EQ(fitter.observations->rows, 4);
    EXPECT_EQ(cvNorm(fitter.observations, nullptr, CV_L1), 0.0);
    EXPECT_EQ(fitter.pointVertices[0], m->pointVertex(3, 7));
    EXPECT_EQ(fitter.basePositions[3 * 1 + 2], m->baseShape->data.fl[3 * m->pointVertex(8, 3) + 2]);
    EXPECT_EQ(fitter.contourFactor, 2.0f);

    // At 640 x 480, x = 0.25 becomes 2 * (0.5 - 0.25) * 640 / 480 = 0.667: the shorter image side
    // spans [-1, 1].
    fitter.GetImageFittFPs(&points, 640, 480);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[0], 0.6666667f);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[1], 0.0f);
    // At 480 x 640, point 8.3 at y = 0.75 gives 2 * (0.5 - 0.75) * 640 / 480 = -0.667, while point
    // 3.7's x is now unscaled, 2 * 0.25 = 0.5.
    fitter.GetImageFittFPs(&points, 480, 640);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[2], 0.0f);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[3], -0.5f * 640.0f / 480.0f);

    // A fitting point that goes missing keeps its last observation; a point
    // that appears later is not a fitting point.
    FDP later;
    later.setFPPos(8, 3, 0.1f, 0.1f, 0.0f);
    later.setFPPos(4, 1, 0.2f, 0.2f, 0.0f);
    // Point 3.7 is missing, so slot 0 keeps 0.5 from the last call. Point 8.3 at 0.1 gives 2 * 0.4
    // = 0.8, and 4.1 gets no slot.
    fitter.GetImageFittFPs(&later, 480, 640);
    EXPECT_EQ(fitter.pointCount, 2);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[0], 0.5f);
    EXPECT_FLOAT_EQ(fitter.observations->data.fl[2], 0.8f);

    // Too few fitting points: no fit, the model untouched.
    fitter.InitInformFilter(5);
    // Two fitting points are too few for a fit, so the call fails and depth stays as it was.
    float before = m->translation[2];
    EXPECT_FALSE(fitter.FitModelToFace(&points, 640, 480, nullptr, 2));
    EXPECT_EQ(m->translation[2], before);
}

TEST(InformationFitter, ObservationNoiseRules)
{
    EXPECT_EQ(kBase, std::nextafter(0.002f, 0.0f));
    const struct {
        float yaw;
        const char* point;
        float contour;
        float expected;
    } cases[] = {
        {0.0f, "3.5", 2.0f, kIgnored},
        {0.0f, "3.6", 2.0f, kIgnored},
        {-30.0f, "2.1", 2.0f, kIgnored},
        {0.0f, "4.1", 2.0f, kBase},
        {20.0f, "4.1", 2.0f, kBase + 0.098f * 0.2f},  // left side, turned away
        {20.0f, "4.2", 2.0f, kBase},
        {-50.0f, "4.2", 2.0f, kBase + 0.098f},
        {-50.0f, "3.7", 2.0f, kBase},
        {20.0f, "9.3", 2.0f, kBase},  // centre line
        {0.0f, "13.1", 2.0f, 2.0f * kBase},
        {0.0f, "10.2", 30.0f, 30.0f * kBase},
        {20.0f, "13.1", 2.0f, kIgnored},  // far half of the jaw line in profile
        {20.0f, "10.1", 2.0f, kIgnored},
        {20.0f, "13.2", 2.0f, 2.0f * kBase},
        {-20.0f, "13.2", 2.0f, kIgnored},
        {-20.0f, "13.1", 2.0f, 2.0f * kBase},
        {12.0f, "13.1", 2.0f, 2.0f * kBase},  // not yet profile
    };
    // Every mapped point is set, so each case's point has a slot.
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points = allPoints(setup.fixture);
    for (const auto& c : cases) {
        // Each case gets a new fitter because the profile state persists between calls, as
        // ProfileHysteresis shows.
        EIFModelFitter fitter(m.get(), &points, 0);
        fitter.InitInformFilter(5);
        fitter.SetContourFact(c.contour);
        // The yaw must be set before GetImageFittFPs, which reads the model's pose when it sets
        // the noise.
        turnTo(*m, c.yaw);
        fitter.GetImageFittFPs(&points, 640, 480);
        int g, i;
        FDP::parseFPName(c.point, g, i);
        // Pupils and chin are always ignored, and a contour point gets contour factor times base.
        // A brow turned away gets extra noise that grows with yaw: 0.2 of 0.098 at 20 degrees, all
        // of it at 50. In profile the far half of the jaw line is ignored.
        EXPECT_NEAR(noiseOf(fitter, g, i), c.expected, 1e-7f) << c.point << " at yaw " << c.yaw;
        const int slot = fitter.pointSlots[std::make_pair(g, i)];
        // The y noise of a point must equal its x noise.
        EXPECT_EQ(fitter.systemModel->observationNoise->data.fl[2 * slot + 1], noiseOf(fitter, g, i));
    }
}

TEST(InformationFitter, ProfileHysteresis)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points = allPoints(setup.fixture);
    EIFModelFitter fitter(m.get(), &points, 0);
    fitter.InitInformFilter(5);
    // Rising through 12 keeps the jaw line; once in profile it stays there
    // until |yaw| is 10 or less.
    const struct {
        float yaw;
        bool profile;
    } steps[] = {{0, false}, {12, false}, {16, true}, {12, true}, {10.5f, true}, {10, false}, {14, false},
                 {-16, true}, {-11, true}, {-9, false}};
    // The same fitter carries the profile state through all steps. It enters profile above 12
    // degrees (16 does, 12 and 14 do not) and leaves only at |yaw| 10 or less.
    for (const auto& s : steps) {
        turnTo(*m, s.yaw);
        fitter.GetImageFittFPs(&points, 640, 480);
        EXPECT_EQ(fitter.profileView, s.profile) << s.yaw;
        // The far jaw point is 13.1 at positive yaw and 13.2 at negative yaw, as in the noise
        // cases.
        int farJaw = s.yaw >= 0 ? 1 : 2;
        EXPECT_EQ(noiseOf(fitter, 13, farJaw) == kIgnored, s.profile) << s.yaw;
    }
}

TEST(InformationFitter, FilterIsKeptWithinAMode)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points = allPoints(setup.fixture);
    EIFModelFitter fitter(m.get(), &points, 0);
    turnTo(*m, 0.0f);
    fitter.InitInformFilter(5);
    ASSERT_TRUE(fitter.filterReady);
    // Eight states, with state 5 holding depth, which starts at the model's 0.5.
    EXPECT_EQ(fitter.systemModel->GetNumberOfStates(), 8);
    EXPECT_EQ(fitter.filter->x->data.fl[5], 0.5f);
    const ExtendedInformationFilter* first = fitter.filter;

    m->translation[2] = 0.9f;
    fitter.InitInformFilter(5);
    // Asking again for the same mode keeps the filter object and its state, even though the
    // model's depth moved to 0.9.
    EXPECT_EQ(fitter.filter, first);
    EXPECT_EQ(fitter.filter->x->data.fl[5], 0.5f);

    fitter.InitInformFilter(3);
    fitter.InitInformFilter(5);
    // A change of mode and back rebuilds the filter from the model, so depth now reads 0.9.
    EXPECT_EQ(fitter.filter->x->data.fl[5], 0.9f);
    EXPECT_EQ(fitter.mode, 5);

    // Masks: only units that move a fitting point and are in use.
    fitter.InitInformFilter(3);
    // In mode 3 shape unit 1 is masked off because it has no entries and so moves no fitting
    // point.
    EXPECT_EQ(fitter.systemModel->GetNumberOfStates(), 8);
    EXPECT_EQ(fitter.systemModel->shapeMask->data.i[0], 1);
    EXPECT_EQ(fitter.systemModel->shapeMask->data.i[1], 0);  // no entries
    EXPECT_EQ(fitter.systemModel->actionMask->data.i[1], 1);

    // A fitter without fitting points cannot build a filter.
    FDP none;
    // With no fitting points no filter is built, and UpdateEIF then fails.
    EIFModelFitter empty(m.get(), &none, 0);
    empty.InitInformFilter(3);
    EXPECT_FALSE(empty.filterReady);
    EXPECT_EQ(empty.filter, nullptr);
    EXPECT_FALSE(empty.UpdateEIF(empty.observations, 0.0f));
}

TEST(InformationFitter, BadStates)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points = allPoints(setup.fixture);
    EIFModelFitter fitter(m.get(), &points, 0);
    // Limits: rotation x [-1.4, 1.4], y [1.6, 4.7], z [-1.4, 1.4]; translation
    // x, y [-10, 10], z [0.01, 100].
    const struct {
        const char* name;
        float r[3], t[3];
        bool bad;
    } cases[] = {
        {"frontal", {0.0f, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}, false},
        {"pitch over", {1.5f, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}, true},
        {"yaw under", {0.0f, 1.5f, 0.0f}, {0.0f, 0.0f, 0.5f}, true},
        {"roll past a full turn", {0.0f, kPi, 2.0f * kPi + 0.2f}, {0.0f, 0.0f, 0.5f}, false},
        {"roll over", {0.0f, kPi, 1.5f}, {0.0f, 0.0f, 0.5f}, true},
        {"behind the camera", {0.0f, kPi, 0.0f}, {0.0f, 0.0f, -0.5f}, true},
        {"far aside", {0.0f, kPi, 0.0f}, {11.0f, 0.0f, 0.5f}, true},
        {"pitch not a number", {NAN, kPi, 0.0f}, {0.0f, 0.0f, 0.5f}, true},
        {"yaw not a number", {0.0f, NAN, 0.0f}, {0.0f, 0.0f, 0.5f}, true},
        {"roll infinite", {0.0f, kPi, INFINITY}, {0.0f, 0.0f, 0.5f}, true},
        {"depth not a number", {0.0f, kPi, 0.0f}, {0.0f, 0.0f, NAN}, true},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            m->rotation[i] = c.r[i];
            m->translation[i] = c.t[i];
        }
        // A roll past a full turn is wrapped to 0.2 and passes. NaN or infinite pose values are
        // always bad.
        EXPECT_EQ(fitter.CheckBadStates(), c.bad) << c.name;
    }

    turnTo(*m, 0.0f);
    // Non-finite unit values are reset to 0 and reported as bad, while finite ones stay as they
    // are.
    m->shapeUnitValues->data.fl[1] = NAN;
    m->shapeUnitValues->data.fl[0] = 0.3f;
    m->actionUnitValues->data.fl[0] = -INFINITY;
    EXPECT_TRUE(fitter.CheckBadStates());
    EXPECT_EQ(m->shapeUnitValues->data.fl[1], 0.0f);
    EXPECT_EQ(m->shapeUnitValues->data.fl[0], 0.3f);
    EXPECT_EQ(m->actionUnitValues->data.fl[0], 0.0f);
    // Once the reset is done, the same model passes.
    EXPECT_FALSE(fitter.CheckBadStates());
}

TEST(InformationFitter, RecoversPoseAndUnitsFromTheModelsOwnProjection)
{
    ModelSetup setup(twoShapeUnits());
    auto truth = setup.load();
    auto m = setup.load();
    ASSERT_TRUE(truth && m);
    const int W = 640, H = 480;
    const float rotation[3] = {0.08f, kPi + 0.15f, -0.05f};
    const float translation[3] = {0.006f, -0.012f, 0.42f};
    facetest::setUnits(*truth, {0.4f, -0.3f}, {0.5f, -0.4f});
    // The points are the truth model's projection at this pose with these unit values. The fitted
    // model starts from reset_pose and unit values of 0.
    FDP points = facetest::trackedPoints(*truth, rotation, translation, W, H);

    ASSERT_TRUE(m->reset_pose(&points, float(W) / H, kPi));
    EIFModelFitter fitter(m.get(), &points, 0);
    EXPECT_EQ(fitter.pointCount, int(setup.fixture.points.size()));
    // Shape and expression in turn, as the model fitter does.
    for (int round = 0; round < 6; ++round) {
        // Six rounds alternate mode 3 and mode 5, five iterations each.
        fitter.InitInformFilter(3);
        ASSERT_TRUE(fitter.FitModelToFace(&points, W, H, nullptr, 5)) << round;
        fitter.InitInformFilter(5);
        ASSERT_TRUE(fitter.FitModelToFace(&points, W, H, nullptr, 5)) << round;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m->rotation[i], rotation[i], 5e-3f) << "rotation " << i;
        // Depth is allowed 0.02, the other pose values 0.002.
        EXPECT_NEAR(m->translation[i], translation[i], 2e-3f * (i == 2 ? 10.0f : 1.0f)) << "translation " << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(m->shapeUnitValues->data.fl[i], truth->shapeUnitValues->data.fl[i], 0.05f) << "shape unit " << i;
        EXPECT_NEAR(m->actionUnitValues->data.fl[i], truth->actionUnitValues->data.fl[i], 0.05f)
            << "action unit " << i;
    }
    // The model was updated: its projection lies on the tracked points.
    FDP fitted;
    // The projection is flipped vertically before it is compared with the tracked points.
    m->calculateFDP(&fitted, W, H, m->projectedVertices, false);
    Common::verticalFlip(&fitted);
    EXPECT_NEAR(fitted.getFPPos(8, 3)[0], points.getFPPos(8, 3)[0], 1e-3f);
    EXPECT_NEAR(fitted.getFPPos(8, 2)[1], points.getFPPos(8, 2)[1], 1e-3f);
}

TEST(InformationFitter, MaskedUnitsAndFrozenPose)
{
    ModelSetup setup(twoShapeUnits());
    // The config turns off shape unit 1 for pose fitting, so its 0.2 must survive both fits.
    setup.cfg["pose_fitting_su_use"] = "1 0";
    auto truth = setup.load();
    auto m = setup.load();
    ASSERT_TRUE(truth && m);
    const int W = 640, H = 480;
    const float rotation[3] = {0.0f, kPi + 0.1f, 0.0f};
    const float translation[3] = {0.0f, 0.0f, 0.45f};
    facetest::setUnits(*truth, {0.3f, 0.5f}, {0.0f, 0.0f});
    FDP points = facetest::trackedPoints(*truth, rotation, translation, W, H);

    // Two fits from the same start, one with the pose frozen there.
    const float frozen[6] = {0.02f, kPi + 0.06f, 0.01f, 0.004f, 0.003f, 0.47f};
    // The unfrozen run is the reference that shows how far the pose would move from the same
    // start.
    auto unfrozen = setup.load();
    float moved[2] = {0.0f, 0.0f};
    for (int k = 0; k < 2; ++k) {
        Candide3Model& model = k == 0 ? *m : *unfrozen;
        model.set_pose(frozen);
        model.shapeUnitValues->data.fl[1] = 0.2f;  // switched off: must stay
        EIFModelFitter fitter(&model, &points, 0);
        fitter.InitInformFilter(3);
        // Passing the frozen pose keeps the fit near it; nullptr lets the pose move.
        ASSERT_TRUE(fitter.FitModelToFace(&points, W, H, k == 0 ? frozen : nullptr, 4));
        EXPECT_NEAR(model.shapeUnitValues->data.fl[1], 0.2f, 1e-6f);
        for (int i = 0; i < 3; ++i)
            moved[k] += std::fabs(model.rotation[i] - frozen[i]) + std::fabs(model.translation[i] - frozen[3 + i]);
        if (k == 0) {
            // The pose states carry the process noise of a frozen pose.
            for (int i = 0; i < 6; ++i)
                EXPECT_FLOAT_EQ(fitter.systemModel->processNoise->data.fl[i], 1e-7f);
            EXPECT_FLOAT_EQ(fitter.systemModel->processNoise->data.fl[6], 100.0f);
        }
    }
    // The reference must move more than 0.03 for the 10 percent bound below to mean anything.
    EXPECT_GT(moved[1], 0.03f);
    EXPECT_LT(moved[0], 0.1f * moved[1]);
}

TEST(InformationFitter, ImplausibleFitsRetryOnceFromThePupils)
{
    ModelSetup setup;
    auto truth = setup.load();
    ASSERT_TRUE(truth);
    const int W = 640, H = 480;
    const float rotation[3] = {0.0f, kPi, 0.0f};
    const float translation[3] = {0.0f, 0.0f, 0.5f};
    FDP points = facetest::trackedPoints(*truth, rotation, translation, W, H);

    // Started behind the camera: the first result is out of its limits, the
    // retry from the pupils succeeds.
    auto m = setup.load();
    EIFModelFitter fitter(m.get(), &points, 0);
    // A negative depth puts the start behind the camera, so the first result breaks the limits and
    // a retry from the pupils follows.
    m->translation[2] = -0.5f;
    fitter.InitInformFilter(5);
    ASSERT_TRUE(fitter.FitModelToFace(&points, W, H, nullptr, 1));
    EXPECT_EQ(fitter.iterations, 3);
    EXPECT_NEAR(m->translation[2], 0.5f, 0.02f);

    // A limit that no fit meets: false after the retry.
    cvSet(m->rotationLimit, cvRealScalar(0.5));
    // Every rotation limit is 0.5 except y at 1.0, so a frontal yaw of pi never passes and the
    // retry fails too.
    m->rotationLimit->data.fl[1] = 1.0f;
    EXPECT_FALSE(fitter.FitModelToFace(&points, W, H, nullptr, 1));
}

TEST(InformationFitter, ProfileInitialisation)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP points;
    points.setFPPos(3, 6, 0.4f, 0.4f, 0.0f);
    points.setFPPos(8, 4, 0.45f, 0.7f, 0.0f);
    EIFModelFitter fitter(m.get(), &points, 0);
    const float aspect = 640.0f / 480.0f;
    // Only points 3.6 and 8.4 are given. At aspect 4/3 they lie at (-0.133, 0.2) and (-0.067,
    // -0.4), which gives G of about 0.604.
    ASSERT_TRUE(fitter.CalcInitTranslationsWithProfile(&points, aspect));
    float REx = (0.4f - 0.5f) * 2.0f * aspect, REy = (0.5f - 0.4f) * 2.0f;
    float RMx = (0.45f - 0.5f) * 2.0f * aspect, RMy = (0.5f - 0.7f) * 2.0f;
    float G = std::hypot(REx - RMx, REy - RMy);
    // D is the largest of the three model distances, and 3.5 to 3.6 is 0.065.
    float D = std::max({fitter.getModelDistance(3, 5, 3, 6), fitter.getModelDistance(3, 5, 8, 3),
                        fitter.getModelDistance(3, 6, 8, 4)});
    // The scale k = D / G sets x = -REx * k, y = REy * k and depth = 3k.
    float k = D / G;
    EXPECT_NEAR(m->translation[0], -REx * k, 1e-6f);
    EXPECT_NEAR(m->translation[1], REy * k, 1e-6f);
    EXPECT_NEAR(m->translation[2], 3.0f * k, 1e-6f);
    EXPECT_EQ(m->rotation[1], MathUtils::PI);
    EXPECT_NEAR(fitter.getModelDistance(3, 5, 3, 6), 0.065f, 1e-6f);

    // No pair of points to measure: nothing placed.
    FDP lonely;
    // With a single point there is no distance to measure, so the call fails and depth keeps 0.77.
    lonely.setFPPos(3, 6, 0.4f, 0.4f, 0.0f);
    m->translation[2] = 0.77f;
    EXPECT_FALSE(fitter.CalcInitTranslationsWithProfile(&lonely, aspect));
    EXPECT_EQ(m->translation[2], 0.77f);

    // With a pose to set, the profile fit only places the model.
    const float pose[6] = {0.1f, 3.0f, 0.2f, 0.01f, 0.02f, 0.6f};
    // With a pose given, the model ends exactly at that pose.
    ASSERT_TRUE(fitter.FitModelToFace(&points, nullptr, 640, 480, pose, true, false));
    EXPECT_EQ(m->rotation[1], 3.0f);
    EXPECT_EQ(m->translation[2], 0.6f);
}

TEST(InformationFitter, ModelWithoutActionUnits)
{
    ModelSetup setup;
    setup.fixture.model.actionUnits.clear();
    auto truth = setup.load();
    auto m = setup.load();
    ASSERT_TRUE(truth && m);
    const float rotation[3] = {0.0f, kPi + 0.1f, 0.0f};
    const float translation[3] = {0.0f, 0.01f, 0.5f};
    FDP points = facetest::trackedPoints(*truth, rotation, translation, 640, 480);
    ASSERT_TRUE(m->reset_pose(&points, 640.0f / 480.0f, kPi));
    EIFModelFitter fitter(m.get(), &points, 0);
    fitter.InitInformFilter(5);
    ASSERT_TRUE(fitter.filterReady);
    // Without action units, mode 5 has only the six pose states.
    EXPECT_EQ(fitter.systemModel->GetNumberOfStates(), 6);
    ASSERT_TRUE(fitter.FitModelToFace(&points, 640, 480, nullptr, 8));
    EXPECT_NEAR(m->rotation[1], kPi + 0.1f, 5e-3f);

    // A mode with nothing to estimate cannot be built: the old filter is gone
    // and the fitter says so.
    fitter.InitInformFilter(4);
    // Mode 4 has no states here, so the old filter is deleted and every fit in that mode fails
    // until a mode with states is built again.
    EXPECT_FALSE(fitter.filterReady);
    EXPECT_EQ(fitter.filter, nullptr);
    EXPECT_FALSE(fitter.FitModelToFace(&points, 640, 480, nullptr, 1));
    fitter.InitInformFilter(5);
    EXPECT_TRUE(fitter.filterReady);
}

TEST(InformationFitter, PointsWithoutAFinitePositionAreIgnored)
{
    ModelSetup setup;
    auto truth = setup.load();
    ASSERT_TRUE(truth);
    const int W = 640, H = 480;
    const float rotation[3] = {0.0f, kPi + 0.1f, 0.0f};
    const float translation[3] = {0.0f, 0.01f, 0.5f};
    const FDP clean = facetest::trackedPoints(*truth, rotation, translation, W, H);

    const struct {
        const char* point;
        float x, y;
    } cases[] = {
        {"3.5", NAN, 0.5f},        // a pupil: never part of the fit
        {"2.1", 0.5f, INFINITY},   // the chin: never part of the fit
        {"8.3", NAN, NAN},         // a mouth corner
        {"3.7", -INFINITY, 0.4f},  // an eye corner
    };
    for (const auto& c : cases) {
        int g, i;
        FDP::parseFPName(c.point, g, i);
        auto m = setup.load();
        ASSERT_TRUE(m->reset_pose(&clean, float(W) / H, kPi));
        EIFModelFitter fitter(m.get(), &clean, 0);
        // Even the pupil and the chin hold slots; their noise, not their absence, keeps them out
        // of the fit.
        ASSERT_TRUE(fitter.pointSlots.count({g, i})) << c.point;
        fitter.InitInformFilter(5);
        ASSERT_TRUE(fitter.FitModelToFace(&clean, W, H, nullptr, 2)) << c.point;

        // A single point gets a non-finite position, and the fit must still hold pose and depth.
        FDP broken = clean;
        broken.setFPPos(g, i, c.x, c.y, 0.0f);
        EXPECT_TRUE(fitter.FitModelToFace(&broken, W, H, nullptr, 4)) << c.point;
        EXPECT_NEAR(m->rotation[1], rotation[1], 5e-3f) << c.point;
        EXPECT_NEAR(m->translation[2], translation[2], 0.02f) << c.point;

        // Gone in the next frame: nothing of the bad position stays behind.
        FDP without = clean;
        // An undefined point keeps its last observation, as in the first test. The checks below
        // make sure that the kept observation and the filter state are all finite.
        FeaturePoint p = without.getFP(g, i);
        p.defined = 0;
        without.setFP(g, i, p);
        EXPECT_TRUE(fitter.FitModelToFace(&without, W, H, nullptr, 4)) << c.point;
        EXPECT_NEAR(m->rotation[1], rotation[1], 5e-3f) << c.point;
        for (int k = 0; k < fitter.observations->rows; ++k)
            EXPECT_TRUE(std::isfinite(fitter.observations->data.fl[k])) << c.point << " " << k;
        for (int k = 0; k < fitter.systemModel->GetNumberOfStates(); ++k)
            EXPECT_TRUE(std::isfinite(fitter.filter->x->data.fl[k])) << c.point << " " << k;
    }
}
