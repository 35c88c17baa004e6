/*
 * Tests the per-face tracker by plugging in a scripted core through setCoreFactory. The core's
 * found or lost answers, points, quality and face scale come from a Script, which also counts what
 * the tracker asked of it. A Rig owns the tracker, two blank 640 x 480 frames and a factor matrix;
 * init must run before step, and each step queues one core answer and then calls update. The tests
 * cover status changes over time, fitting to small fixture models, copying the result record
 * through getTrackingData, and partial set-up by change bits. They also cover ear refiner set-up,
 * IPD changes, dropping and releasing the core, and which real core each path makes.
 */
#include "OrlithTrackerInternal.h"

#include "FaceData.h"
#include "FaceModelTestUtil.h"
#include "LBFTrackerCore.h"
#include "ONNTrackerCore.h"
#include "OrlithDetector.h"
#include "OrlithModelFitter.h"
#include "OrlithSmoothingFilter.h"
#include "OrlithTrackerCore.h"

#include <opencv2/core/core_c.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;
using facetest::kPi;
using facetest::ModelSetup;

namespace {

// Frame size of both rig images; loosePoints and modelPoints also divide pixel iris radii by W, so
// 8 px becomes 8 / 640 = 0.0125.
const int W = 640, H = 480;

// What a scripted core answers, and what was asked of it.
struct Script {
    std::deque<bool> found;  // one answer per call; lost once it runs out
    FDP points;              // handed out when found (y from the bottom edge)
    int faceScale = 120;
    float quality = 0.75f;
    bool ears = false;

    // Counters the tests compare against, such as created minus destroyed to see whether init made
    // the core again.
    int created = 0, destroyed = 0, calls = 0, stateResets = 0, earResets = 0;
    // Holds its start value until the core factory runs and records the path it was asked for.
    unsigned useONN = 99;
    OrlithDetector* detector = nullptr;
    bool additionalFace = false;
    // Stays NaN until the tracker asks for a quality, so a check on it also shows that the
    // question was asked.
    float yaw = NAN;
    // The pose, action-unit and mesh models last handed to resetEarsRefiner, in that order.
    Candide3Model* earModels[3] = {nullptr, nullptr, nullptr};
};

// Core that answers from a Script it holds by reference. The const overrides can still write into
// the script, because only the reference is const-qualified.
class ScriptedCore : public OrlithTrackerCore {
public:
    explicit ScriptedCore(Script& s) : s(s) { ++s.created; }
    ~ScriptedCore() override { ++s.destroyed; }

    // Takes one queued answer per call. When the queue is empty the face counts as lost, and on a
    // lost answer out is left untouched.
    bool getTrackingPoints(IplImage*, IplImage*, FDP* out, bool additionalFace) override
    {
        ++s.calls;
        s.additionalFace = additionalFace;
        bool found = !s.found.empty() && s.found.front();
        if (!s.found.empty())
            s.found.pop_front();
        if (found)
            *out = s.points;
        return found;
    }
    void resetTrackerState() override { ++s.stateResets; }
    void resetEarsRefiner(OrlithDetector*, Candide3Model* pose, Candide3Model* au, Candide3Model* mesh) override
    {
        ++s.earResets;
        s.earModels[0] = pose;
        s.earModels[1] = au;
        s.earModels[2] = mesh;
    }
    // Records the yaw the tracker passes in, so tests can check the angle it used.
    float calculateTrackingQuality(FDP*, float yawDegrees) const override
    {
        s.yaw = yawDegrees;
        return s.quality;
    }
    int getFaceScale() const override { return s.faceScale; }
    bool refineEars() const override { return s.ears; }

private:
    Script& s;
};

// A few points anywhere in the frame, y from the bottom edge; the pupils carry
// iris radii of 8 and 6 px.
FDP loosePoints()
{
    FDP p;
    // The third value of each pupil is its iris radius in frame widths; the other two points carry
    // -1 there.
    p.setFPPos(3, 5, 0.4f, 0.55f, 8.0f / W);
    p.setFPPos(3, 6, 0.6f, 0.55f, 6.0f / W);
    p.setFPPos(9, 3, 0.5f, 0.45f, -1.0f);
    p.setFPPos(2, 2, 0.5f, 0.3f, -1.0f);
    return p;
}

// The points of a face model posed at (rx, pi + ry, rz), as a core returns
// them (y from the bottom edge), with iris radii of 8 and 6 px.
FDP modelPoints(Candide3Model& model, float ry = 0.0f)
{
    // The pi turn is part of every frame; with ry = 0.2 the fitted head rotation comes back as
    // about 0.2, not pi + 0.2.
    const float r[3] = {0.0f, kPi + ry, 0.0f};
    const float t[3] = {0.0f, 0.0f, 0.5f};
    FDP p = facetest::trackedPoints(model, r, t, W, H);
    Common::verticalFlip(&p);
    // The radii are written after the flip, so only x and y pass through verticalFlip.
    p.getFP(3, 5).pos[2] = 8.0f / W;
    p.getFP(3, 6).pos[2] = 6.0f / W;
    return p;
}

// The small fixture model in a role.
std::unique_ptr<Candide3Model> smallModel(Candide3Model::MODEL_TYPE type = Candide3Model::POSE_FITTING_MODEL)
{
    // Each call loads a fresh model, so two calls give independent models that can be changed
    // separately.
    ModelSetup setup;
    return setup.load(type);
}

// An 8 x 1 factor matrix filled with one value.
struct Factors {
    CvMat* m;
    // Every entry holds v; the rig uses -1, and tests read factor(0) back to see which factors the
    // smoothing filter holds.
    explicit Factors(float v) : m(cvCreateMat(8, 1, CV_32FC1)) { cvSet(m, cvRealScalar(v)); }
    ~Factors() { cvReleaseMat(&m); }
};

// A per-face tracker with a scripted core and two frames.
struct Rig {
    // Declared before tracker, so it is destroyed after it and outlives any ScriptedCore that
    // still refers to it.
    Script script;
    OrlithTrackerInternal tracker;
    IplImage* current;
    IplImage* previous;
    Factors factors{-1.0f};

    Rig()
        : current(cvCreateImage(cvSize(W, H), IPL_DEPTH_8U, 1)), previous(cvCreateImage(cvSize(W, H), IPL_DEPTH_8U, 1))
    {
        cvZero(current);
        cvZero(previous);
        // Every core the tracker makes, whether in init or after releaseCore, is a ScriptedCore
        // over this rig's script.
        tracker.setCoreFactory([this](unsigned useONN, OrlithDetector* detector) {
            script.useONN = useONN;
            script.detector = detector;
            return new ScriptedCore(script);
        });
    }
    ~Rig()
    {
        cvReleaseImage(&current);
        cvReleaseImage(&previous);
    }

    // Set up over the models, the core answering with the pose model's
    // frontal points.
    void initFitted(Candide3Model* pose, Candide3Model* au = nullptr, Candide3Model* mesh = nullptr)
    {
        // The core answers with the pose model's own frontal projection, so the fit starts from
        // points the model can match.
        script.points = modelPoints(*pose);
        init(pose, au, mesh);
    }
    void init(Candide3Model* pose = nullptr, Candide3Model* au = nullptr, Candide3Model* mesh = nullptr,
              int changes = 511, OrlithDetector* detector = nullptr)
    {
        // Fails the calling test at once if init does not return 1. The default of 511 sets all
        // nine bits from 0x1 to 0x100.
        ASSERT_EQ(tracker.init(current, detector, pose, au, mesh, factors.m, changes), 1);
    }
    int step(bool found, int64_t time, bool additional = false)
    {
        // Queues exactly one answer for this update's single core call, at a fixed 30 frames per
        // second.
        script.found.push_back(found);
        return tracker.update(current, previous, time, 30.0f, additional);
    }
};

}  // namespace

// Steps of 33 ms: F found, L lost, N no image. Digits: the status after each.
TEST(PerFaceTracker, StatusAndRecoveryTable)
{
    // Traced for "timeout reached exactly": found at 0 gives 1, lost at 33, 66 and 99 ms gives 2,
    // and lost at 132 ms gives 3.
    const struct Case {
        const char* name;
        int timeout;
        const char* steps;
        const char* statuses;
    } cases[] = {
        {"stays in init while not found", 100, "LLLL", "3333"},
        {"found after init", 100, "LFF", "311"},
        {"lost: recovering until the timeout", 100, "FLLLLLLL", "12222233"},
        {"timeout 0 still spends two updates recovering", 0, "FLLLL", "12233"},
        {"timeout reached exactly", 66, "FLLLLL", "122233"},
        {"found again while recovering", 100, "FLLF", "1221"},
        {"recovery clock starts again", 66, "FLLFLLLL", "12212223"},
        {"no image turns off, found again", 100, "FNF", "101"},
        {"no image turns off, then init", 100, "FNL", "103"},
        {"no image while recovering", 100, "FLNLF", "12031"},
    };
    // Frame times from 0, across 2^31 ms, and at epoch milliseconds.
    const int64_t bases[] = {0, (int64_t(1) << 31) - 70, INT64_C(1700000000000)};
    // The second base crosses 2^31 ms at the fourth step; the third base does not fit 32 bits at
    // all.
    for (const Case& c : cases) {
        for (int64_t base : bases) {
            // A fresh rig per case and base, so no queued answer or status carries over.
            Rig rig;
            rig.script.points = loosePoints();
            rig.init();
            rig.tracker.setRecoveryTimeout(c.timeout);
            EXPECT_EQ(rig.tracker.getStatus(), 3);
            std::string got;
            for (int k = 0; c.steps[k]; ++k) {
                const int64_t t = base + 33 * k;
                // An N step passes no current image and queues no answer; the status digits show
                // it turning the tracker off.
                int s = c.steps[k] == 'N' ? rig.tracker.update(nullptr, rig.previous, t, 30.0f, false)
                                          : rig.step(c.steps[k] == 'F', t);
                // The returned status must always match what getStatus reports afterwards.
                EXPECT_EQ(s, rig.tracker.getStatus());
                got += char('0' + s);
            }
            EXPECT_EQ(got, c.statuses) << c.name << " from " << base;
            // Updates without an image never reach the core.
            int images = 0;
            for (int k = 0; c.steps[k]; ++k)
                images += c.steps[k] != 'N';
            EXPECT_EQ(rig.script.calls, images) << c.name;
        }
    }
}

TEST(PerFaceTracker, FrameTimesBeyond32BitsReachTheRecord)
{
    Rig rig;
    rig.script.points = loosePoints();
    rig.init();
    // A value past 32 bits that must come out of update unchanged.
    const int64_t t = INT64_C(1700000000123);
    EXPECT_EQ(rig.step(true, t, true), 1);
    // The additional-face flag given to update reaches the core.
    EXPECT_TRUE(rig.script.additionalFace);
    FaceData out;
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 1);
    EXPECT_EQ(out.timeStamp, t);
    EXPECT_FLOAT_EQ(out.frameRate, 30.0f);
    // The tracker's own frameTime keeps the full 64-bit value too.
    EXPECT_EQ(rig.tracker.frameTime, t);
}

TEST(PerFaceTracker, WithoutModelsPointsAreReportedUnfitted)
{
    Rig rig;
    rig.script.points = loosePoints();
    rig.init();
    // With no models the tracker makes no fitter, yet a found face still reports status 1.
    EXPECT_FALSE(rig.tracker.modelsGiven);
    EXPECT_EQ(rig.tracker.fitter, nullptr);
    EXPECT_EQ(rig.step(true, 0), 1);

    FaceData out;
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 1);
    ASSERT_NE(out.points2D, nullptr);
    for (const char* name : {"3.5", "3.6", "9.3", "2.2"}) {
        ASSERT_TRUE(out.points2D->FPIsDefined(name)) << name;
        // Unfitted points pass from the core to the record with x and y unchanged.
        EXPECT_NEAR(out.points2D->getFPPos(name)[0], rig.script.points.getFPPos(name)[0], 1e-5f) << name;
        EXPECT_NEAR(out.points2D->getFPPos(name)[1], rig.script.points.getFPPos(name)[1], 1e-5f) << name;
    }
    // Without a model there is no head pose, so quality is asked at a yaw of 1.
    EXPECT_FLOAT_EQ(rig.script.yaw, 1.0f);
    EXPECT_FLOAT_EQ(out.trackingQuality, 0.75f);
    EXPECT_EQ(out.faceScale, 120);
    // Eyes closed without a model, so no iris radius either.
    EXPECT_EQ(out.eyeClosure[0], 0.0f);
    EXPECT_EQ(out.eyeClosure[1], 0.0f);
    EXPECT_EQ(out.irisRadius[0], -1.0f);
    EXPECT_EQ(out.irisRadius[1], -1.0f);
    EXPECT_EQ(out.cameraFocus, 0.0f);
    EXPECT_EQ(out.meshVertexCount, 0);
    EXPECT_EQ(out.meshVertices, nullptr);
    EXPECT_EQ(out.points3D, nullptr);
    EXPECT_TRUE(out.arraysAllocated);

    // A lost face keeps its quality measured at yaw 1 and is not OK.
    rig.script.quality = 0.25f;
    // The lost update still asks for quality, and the record takes the new value.
    EXPECT_EQ(rig.step(false, 33), 2);
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 2);
    EXPECT_FLOAT_EQ(out.trackingQuality, 0.25f);
}

TEST(PerFaceTracker, FoundFaceIsFittedToTheModels)
{
    auto pose = smallModel(), truth = smallModel();
    ASSERT_TRUE(pose && truth);
    Rig rig;
    // The core sees a model turned 0.2 rad further about y than its frontal pose.
    rig.script.points = modelPoints(*truth, 0.2f);
    // The same model serves as pose, action-unit and mesh model.
    rig.init(pose.get(), pose.get(), pose.get());
    EXPECT_TRUE(rig.tracker.modelsGiven);
    // One copy serves all three roles.
    EXPECT_NE(rig.tracker.poseModel, pose.get());
    EXPECT_EQ(rig.tracker.auModel, rig.tracker.poseModel);
    EXPECT_EQ(rig.tracker.meshModel, rig.tracker.poseModel);

    // Twelve found frames let the fit settle; no failed fit may reset the core's state on the way.
    for (int frame = 0; frame < 12; ++frame)
        ASSERT_EQ(rig.step(true, 33 * frame), 1) << frame;
    EXPECT_EQ(rig.script.stateResets, 0);

    FaceData out;
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 1);
    EXPECT_NEAR(out.headRotation[1], 0.2f, 0.02f);
    EXPECT_NEAR(out.headTranslation[2], 0.5f, 0.02f);
    // The quality is asked for at the head's yaw in degrees.
    EXPECT_NEAR(rig.script.yaw, -0.2f * 180.0f / kPi, 1.5f);
    EXPECT_FLOAT_EQ(out.trackingQuality, 0.75f);
    EXPECT_FLOAT_EQ(out.cameraFocus, pose->focalLength);
    // The small model has no eyelid points: both eyes count as open and keep
    // their iris radii.
    EXPECT_EQ(out.eyeClosure[0], 1.0f);
    EXPECT_EQ(out.eyeClosure[1], 1.0f);
    EXPECT_NEAR(out.irisRadius[0], 8.0f, 0.01f);
    EXPECT_NEAR(out.irisRadius[1], 6.0f, 0.01f);
    // Eye rotation is estimated (process_eyes 3) and feeds the camera gaze.
    EXPECT_EQ(out.eyeGaze[0], rig.tracker.poseModel->eyeRotation[1]);
    EXPECT_EQ(out.eyeGaze[1], rig.tracker.poseModel->eyeRotation[0]);
    EXPECT_FLOAT_EQ(out.cameraGaze[1], out.headRotation[1] + out.eyeGaze[0]);
    // Mesh and unit arrays of the model.
    const Candide3Model& m = *rig.tracker.poseModel;
    ASSERT_EQ(out.meshVertexCount, m.vertexCount);
    EXPECT_EQ(out.meshTriangleCount, m.faces->rows / 3);
    EXPECT_EQ(out.shapeUnitCount, m.shapeUnitCount());
    EXPECT_EQ(out.actionUnitCount, m.actionUnitCount());
    for (int k = 0; k < 3 * m.vertexCount; ++k)
        ASSERT_EQ(out.meshVertices[k], m.shape->data.fl[k]) << k;
    for (int k = 0; k < m.faces->rows; ++k)
        ASSERT_EQ(out.meshTriangles[k], m.faces->data.i[k]) << k;
    for (int k = 0; k < m.actionUnitCount(); ++k)
        EXPECT_EQ(out.actionUnits[k], m.actionUnitValues->data.fl[k]) << k;
    // Projected vertices and texture coordinates agree over all 2 * vertexCount entries.
    for (int k = 0; k < 2 * m.vertexCount; ++k)
        ASSERT_EQ(out.meshVerticesProjected[k], out.texCoords[k]) << k;
    // Fitted points: y counted from the bottom edge again.
    ASSERT_TRUE(out.points2D->FPIsDefined(9, 3));
    EXPECT_NEAR(out.points2D->getFPPos(9, 3)[1], rig.script.points.getFPPos(9, 3)[1], 2e-3f);
    ASSERT_NE(out.points3D, nullptr);
    EXPECT_TRUE(out.points3D->FPIsDefined(9, 3));
}

TEST(PerFaceTracker, FailedFitIsNotOk)
{
    auto pose = smallModel();
    ASSERT_TRUE(pose);
    FDP good = modelPoints(*pose);
    // An upside-down face lies outside the model's rotation limits.
    FDP bad = good;
    // The core still reports these points as found; only the fit rejects them.
    Common::verticalFlip(&bad);

    Rig rig;
    rig.init(pose.get(), nullptr, nullptr);
    // A long timeout keeps the failed fit at step four in recovery (2) rather than in init.
    rig.tracker.setRecoveryTimeout(1000);
    const struct {
        const FDP* points;
        int status;
        int stateResets;
    } steps[] = {{&bad, 3, 1}, {&good, 1, 1}, {&good, 1, 1}, {&bad, 2, 2}, {&good, 1, 2}};
    int k = 0;
    for (const auto& s : steps) {
        rig.script.points = *s.points;
        EXPECT_EQ(rig.step(true, 33 * k), s.status) << k;
        EXPECT_EQ(rig.script.stateResets, s.stateResets) << k;
        ++k;
    }
}

TEST(PerFaceTracker, EyeDecisionsInTheRecord)
{
    auto pose = smallModel();
    ASSERT_TRUE(pose);
    Rig rig;
    rig.init(pose.get(), nullptr, nullptr);
    // The next float above 0.08, so the table tests the boundary from both sides.
    const float above = std::nextafter(0.08f, 1.0f);
    const struct {
        float e0, e1;
        float closure0, closure1;
        float iris0, iris1;
    } cases[] = {
        {0.08f, above, 0.0f, 1.0f, -1.0f, 6.0f},
        {above, 0.08f, 1.0f, 0.0f, 8.0f, -1.0f},
        {1.08f, 1.08f, 1.0f, 1.0f, 8.0f, 6.0f},
        {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f},
    };
    for (const auto& c : cases) {
        rig.tracker.poseModel->eyeClosureEstimate[0] = c.e0;
        rig.tracker.poseModel->eyeClosureEstimate[1] = c.e1;
        // Reset every case, because a closed eye overwrites the radius with -1.
        rig.tracker.result->irisRadius[0] = 8.0f;
        rig.tracker.result->irisRadius[1] = 6.0f;
        rig.tracker.swapTrackingData();
        EXPECT_EQ(rig.tracker.result->eyeClosure[0], c.closure0) << c.e0;
        EXPECT_EQ(rig.tracker.result->eyeClosure[1], c.closure1) << c.e1;
        EXPECT_EQ(rig.tracker.result->irisRadius[0], c.iris0) << c.e0;
        EXPECT_EQ(rig.tracker.result->irisRadius[1], c.iris1) << c.e1;
    }
}

TEST(PerFaceTracker, TrackingDataAllocationAndCopy)
{
    auto pose = smallModel(), au = smallModel(Candide3Model::AU_FITTING_MODEL);
    ASSERT_TRUE(pose && au);
    // Leaves only one name for a model with two action units, so the second name comes out empty
    // in the copy.
    delete[] au->auNames;
    au->auNames = new std::string[1]{"stretch"};
    au->auNameCount = 1;
    ASSERT_EQ(au->actionUnitCount(), 2);

    // Nothing to copy before the record exists.
    {
        Rig fresh;
        FaceData out;
        // No init yet, so there is no record: the copy returns 0 and allocates nothing.
        EXPECT_EQ(fresh.tracker.getTrackingData(&out), 0);
        EXPECT_FALSE(out.arraysAllocated);
    }

    Rig rig;
    rig.initFitted(pose.get(), au.get());
    EXPECT_TRUE(rig.tracker.hasAu);
    EXPECT_FALSE(rig.tracker.hasMesh);
    // Status only, with nothing copied; init leaves the tracker at 3 until a face is found.
    EXPECT_EQ(rig.tracker.getTrackingData(nullptr), 3);
    EXPECT_EQ(rig.step(true, 0), 1);

    FaceData out;
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 1);
    const FaceData& r = *rig.tracker.result;
    ASSERT_TRUE(out.arraysAllocated);
    EXPECT_EQ(out.meshVertexCount, r.meshVertexCount);
    EXPECT_EQ(out.meshTriangleCount, r.meshTriangleCount);
    EXPECT_EQ(out.shapeUnitCount, r.shapeUnitCount);
    ASSERT_EQ(out.actionUnitCount, 2);
    ASSERT_NE(out.actionUnitNames, nullptr);
    EXPECT_STREQ(out.actionUnitNames[0], "stretch");
    EXPECT_STREQ(out.actionUnitNames[1], "");
    // Names are copied as new strings, not shared pointers.
    EXPECT_NE(out.actionUnitNames[0], r.actionUnitNames[0]);
    for (int k = 0; k < 3 * r.meshVertexCount; ++k)
        ASSERT_EQ(out.meshVertices[k], r.meshVertices[k]) << k;
    for (int k = 0; k < r.actionUnitCount; ++k) {
        EXPECT_EQ(out.actionUnits[k], r.actionUnits[k]) << k;
        EXPECT_EQ(out.actionUnitUsed[k], r.actionUnitUsed[k]) << k;
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(out.headRotation[k], r.headRotation[k]) << k;
    EXPECT_TRUE(out.points3DRelative->FPIsDefined(9, 3));

    // Later copies reuse the arrays.
    const float* vertices = out.meshVertices;
    const FDP* points = out.points2D;
    EXPECT_EQ(rig.step(true, 33), 1);
    EXPECT_EQ(rig.tracker.getTrackingData(&out), 1);
    EXPECT_EQ(out.meshVertices, vertices);
    EXPECT_EQ(out.points2D, points);
    EXPECT_EQ(out.timeStamp, 33);

    // A record filled by a tracker without models is allocated again, at the
    // right sizes, before anything is copied into it.
    Rig plain;
    plain.script.points = loosePoints();
    plain.init();
    plain.step(true, 0);
    FaceData other;
    plain.tracker.getTrackingData(&other);
    ASSERT_TRUE(other.arraysAllocated);
    // The record is sized for the unfitted tracker but receives fitted data; the last vertex entry
    // shows its arrays were sized again.
    EXPECT_EQ(rig.tracker.getTrackingData(&other), 1);
    EXPECT_EQ(other.meshVertexCount, r.meshVertexCount);
    ASSERT_NE(other.meshVertices, nullptr);
    EXPECT_EQ(other.meshVertices[3 * r.meshVertexCount - 1], r.meshVertices[3 * r.meshVertexCount - 1]);
    EXPECT_EQ(other.actionUnitCount, 2);

    // Without an action-unit model the units are copied but not reported by
    // count, and no names are made.
    Rig poseOnly;
    poseOnly.initFitted(pose.get());
    poseOnly.step(true, 0);
    FaceData bare;
    EXPECT_EQ(poseOnly.tracker.getTrackingData(&bare), 1);
    // Without an action-unit model the record counts no units and gets no names.
    EXPECT_EQ(bare.actionUnitCount, 0);
    EXPECT_EQ(bare.actionUnitNames, nullptr);
    EXPECT_EQ(poseOnly.tracker.result->actionUnitNames, nullptr);
    EXPECT_GT(bare.meshVertexCount, 0);
    const float* bareVertices = bare.meshVertices;
    // A second copy into the same record reuses the arrays.
    EXPECT_EQ(poseOnly.tracker.getTrackingData(&bare), 1);
    EXPECT_EQ(bare.meshVertices, bareVertices);

    // One record passed on to a tracker whose models hold another number of
    // action units: every unit value the tracker copies lands in arrays long
    // enough for it, also when the record counts no units.
    ModelSetup manySetup;
    // Copies of the first action unit grow the model to 40 units, while the vertex count stays
    // that of the small model.
    const auto unit = manySetup.fixture.model.actionUnits[0];
    manySetup.fixture.model.actionUnits.resize(40, unit);
    auto many = manySetup.load();
    ASSERT_TRUE(many);
    ASSERT_EQ(many->actionUnitCount(), 40);
    ASSERT_EQ(many->vertexCount, pose->vertexCount);
    const struct {
        const char* name;
        Candide3Model *firstPose, *firstAu, *thenPose, *thenAu;
        int reported;
    } passes[] = {
        {"pose only, then more units pose only", pose.get(), nullptr, many.get(), nullptr, 0},
        {"units counted, then more units pose only", pose.get(), au.get(), many.get(), nullptr, 0},
        {"more units pose only, then fewer", many.get(), nullptr, pose.get(), nullptr, 0},
        {"pose only, then units counted", many.get(), nullptr, pose.get(), au.get(), 2},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        FaceData record;
        {
            Rig first;
            first.initFitted(p.firstPose, p.firstAu);
            first.step(true, 0);
            first.tracker.getTrackingData(&record);
            // The first rig leaves scope here; the record keeps its arrays after that tracker is
            // gone.
            ASSERT_TRUE(record.arraysAllocated);
        }
        Rig then;
        then.initFitted(p.thenPose, p.thenAu);
        then.step(true, 0);
        FaceData& t = *then.tracker.result;
        // Distinct values per unit, so a short or stale array would show up in the checks below.
        for (int k = 0; k < t.actionUnitCount; ++k) {
            t.actionUnits[k] = 0.25f * float(k + 1);
            t.actionUnitUsed[k] = k % 2;
        }
        then.tracker.getTrackingData(&record);
        EXPECT_EQ(record.actionUnitCount, p.reported);
        EXPECT_EQ(record.actionUnitNames != nullptr, p.reported > 0);
        EXPECT_EQ(record.meshVertexCount, t.meshVertexCount);
        ASSERT_TRUE(record.actionUnits && record.actionUnitUsed);
        for (int k = 0; k < t.actionUnitCount; ++k) {
            EXPECT_EQ(record.actionUnits[k], 0.25f * float(k + 1)) << k;
            EXPECT_EQ(record.actionUnitUsed[k], k % 2) << k;
        }
    }
}

TEST(PerFaceTracker, InitChangeMasks)
{
    auto pose = smallModel();
    ASSERT_TRUE(pose);
    const float focus = pose->focalLength;
    const struct {
        int changes;
        // factors: the smoothing filter made again or given the new factors
        bool core, factors, record, models;
    } cases[] = {
        {511, true, true, true, true},    {0x1, true, false, false, false},  {0x2, false, false, true, true},
        {0x4, true, true, false, false},  {0x8, true, true, false, true},    {0x10, false, false, false, true},
        {0x20, false, false, false, false}, {0x40, false, true, false, false}, {0x80, false, false, false, false},
        {0x100, true, false, false, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.script.points = modelPoints(*pose);
        Factors first(-1.0f), second(0.5f);
        // A full set-up on a fresh tracker makes the core exactly once.
        ASSERT_EQ(rig.tracker.init(rig.current, nullptr, pose.get(), nullptr, nullptr, first.m, 511), 1);
        EXPECT_EQ(rig.script.created, 1);
        rig.step(true, 0);
        // Marks that survive only when their part is kept.
        rig.tracker.result->trackingQuality = 42.0f;
        rig.tracker.poseModel->focalLength = 99.0f;
        // irisBase values are set to -1 by every init in the table, whatever the bits.
        rig.tracker.irisBase0 = rig.tracker.irisBase1 = 5;
        ASSERT_EQ(rig.tracker.init(rig.current, nullptr, pose.get(), nullptr, nullptr, second.m, c.changes), 1);

        EXPECT_EQ(rig.tracker.getStatus(), 3) << c.changes;
        // The tracker keeps the latest mask, which shouldReset reads later.
        EXPECT_EQ(rig.tracker.changes, c.changes);
        EXPECT_EQ(rig.tracker.irisBase0, -1) << c.changes;
        EXPECT_EQ(rig.tracker.irisBase1, -1) << c.changes;
        EXPECT_EQ(rig.script.created, c.core ? 2 : 1) << c.changes;
        EXPECT_EQ(rig.script.destroyed, c.core ? 1 : 0) << c.changes;
        EXPECT_EQ(rig.tracker.smoothing->factor(0), c.factors ? 0.5f : -1.0f) << c.changes;
        EXPECT_EQ(rig.tracker.result->trackingQuality, c.record ? 0.0f : 42.0f) << c.changes;
        EXPECT_EQ(rig.tracker.poseModel->focalLength, c.models ? focus : 99.0f) << c.changes;
        ASSERT_NE(rig.tracker.fitter, nullptr);
        // Whatever the bits, the fitter exists and works on the tracker's current pose model copy.
        EXPECT_EQ(rig.tracker.fitter->poseModel, rig.tracker.poseModel);
        // Still tracks after any partial set-up.
        EXPECT_EQ(rig.step(true, 33), 1) << c.changes;
    }

    // Models removed under bit 0x2: the tracker goes on unfitted.
    Rig rig;
    rig.script.points = loosePoints();
    rig.init(pose.get());
    // Only bit 0x2 is set, yet passing no models drops them and their fitter.
    rig.init(nullptr, nullptr, nullptr, 0x2);
    EXPECT_FALSE(rig.tracker.modelsGiven);
    EXPECT_EQ(rig.tracker.poseModel, nullptr);
    EXPECT_EQ(rig.tracker.fitter, nullptr);
    EXPECT_EQ(rig.step(true, 0), 1);
    EXPECT_EQ(rig.tracker.result->cameraFocus, 0.0f);
}

TEST(PerFaceTracker, ShouldReset)
{
    OrlithTrackerInternal t;
    const struct {
        int changes, bits;
        bool reset;
    } cases[] = {{511, 511, true}, {510, 511, false}, {0x3, 0x2, true}, {0x3, 0x40, false},
                 {511, 0x40, true}, {0, 511, false},  {0, 0x1, false}};
    for (const auto& c : cases) {
        t.changes = c.changes;
        EXPECT_EQ(t.shouldReset(c.bits), c.reset) << c.changes << " " << c.bits;
    }
}

TEST(PerFaceTracker, EarRefinerNeedsEveryEarPointInTheModel)
{
    fixtures::TempDir data;
    OrlithDetector detector(data.path().c_str());
    ModelSetup partial;  // maps two of the ear points
    ModelSetup full;
    const int ear = full.fixture.vertexOf(10, 1);
    // Every point of group 10 is mapped to the vertex of point 10.1, so the model covers all ear
    // points.
    for (int i = 1; i <= FDP::groupSize(10); ++i)
        full.fixture.map(10, i, ear);
    auto partialModel = partial.load();
    auto fullModel = full.load();
    ASSERT_TRUE(partialModel && fullModel);

    const struct {
        const char* name;
        Candide3Model* model;
        int changes;
        bool refineEars;
        int earResets;
    } cases[] = {
        {"all ear points", fullModel.get(), 511, true, 1},
        {"ears changed", fullModel.get(), 0x4, true, 2},
        {"focus only", fullModel.get(), 0x10, true, 1},
        {"two ear points", partialModel.get(), 511, false, 0},
    };
    for (const auto& c : cases) {
        // Turned on again before each case, since a case can switch it off.
        detector.setRefineEars(true);
        Rig rig;
        // The tracker is set up with the model as pose and mesh model, with full bits.
        rig.init(c.model, nullptr, c.model, 511, &detector);
        if (c.changes != 511) {
            // Cleared so that a second init that skips the ear refiner leaves these null.
            rig.script.earModels[0] = rig.script.earModels[2] = nullptr;
            rig.init(c.model, nullptr, c.model, c.changes, &detector);
        }
        // After set-up the detector keeps ear refining only when the model maps every ear point;
        // with two of them it is off and the refiner is never reset.
        EXPECT_EQ(detector.refineEars, c.refineEars) << c.name;
        EXPECT_EQ(rig.script.earResets, c.earResets) << c.name;
        EXPECT_EQ(rig.script.detector, &detector) << c.name;
        // The refiner of the last set-up was given this tracker's model copies.
        const bool latest = c.earResets > 0 && (c.changes & 271);
        EXPECT_EQ(rig.script.earModels[0], latest ? rig.tracker.poseModel : nullptr) << c.name;
        EXPECT_EQ(rig.script.earModels[2], latest ? rig.tracker.meshModel : nullptr) << c.name;
    }

    // The core is made for the detector's path.
    for (unsigned useONN : {0u, 2u}) {
        detector.setUseONN(useONN);
        Rig rig;
        rig.init(nullptr, nullptr, nullptr, 511, &detector);
        // The factory receives the detector's useONN value unchanged.
        EXPECT_EQ(rig.script.useONN, useONN);
    }
}

TEST(PerFaceTracker, SetIPDRefusesUnusableDistances)
{
    auto pose = smallModel();
    ASSERT_TRUE(pose);
    Rig rig;
    rig.initFitted(pose.get(), pose.get(), pose.get());
    ASSERT_EQ(rig.step(true, 0), 1);
    // The model's own IPD, which every refused value must leave unchanged.
    const float modelIpd = rig.tracker.poseModel->getIPD();
    const float vertex0 = rig.tracker.poseModel->baseShape->data.fl[0];

    for (float bad : {0.0f, -0.065f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(rig.tracker.setIPD(bad)) << bad;
        // 0.065 is what getIPD reports after this set-up, before any accepted change.
        EXPECT_EQ(rig.tracker.getIPD(), 0.065f) << bad;
        EXPECT_EQ(rig.tracker.poseModel->getIPD(), modelIpd) << bad;
        EXPECT_EQ(rig.tracker.poseModel->baseShape->data.fl[0], vertex0) << bad;
        // A refused value does not restart tracking.
        EXPECT_EQ(rig.tracker.getStatus(), 1) << bad;
    }

    EXPECT_TRUE(rig.tracker.setIPD(0.07f));
    EXPECT_EQ(rig.tracker.getIPD(), 0.07f);
    EXPECT_FLOAT_EQ(rig.tracker.poseModel->getIPD(), 0.07f);
    // The base shape is scaled by new over old IPD, so vertex 0 becomes vertex0 * 0.07 / modelIpd.
    EXPECT_FLOAT_EQ(rig.tracker.poseModel->baseShape->data.fl[0], vertex0 * 0.07f / modelIpd);
    // An accepted IPD sends the tracker back to init and clears the fitted shape.
    EXPECT_EQ(rig.tracker.getStatus(), 3);
    EXPECT_FALSE(rig.tracker.fitter->shapeFitted);
    EXPECT_EQ(rig.step(true, 33), 1);

    // Without models only the value changes.
    OrlithTrackerInternal bare;
    // A tracker that was never set up accepts and stores the value.
    EXPECT_TRUE(bare.setIPD(0.06f));
    EXPECT_EQ(bare.getIPD(), 0.06f);
}

TEST(PerFaceTracker, DropAndReleaseCore)
{
    auto pose = smallModel();
    ASSERT_TRUE(pose);
    Rig rig;
    rig.initFitted(pose.get());
    ASSERT_EQ(rig.step(true, 0), 1);
    ASSERT_EQ(rig.step(true, 33), 1);
    // Two found frames are enough for the fitter to report a fitted shape.
    ASSERT_TRUE(rig.tracker.fitter->shapeFitted);

    // A dropped duplicate forgets its face and is searched for again.
    rig.tracker.drop();
    // drop turns the tracker off and resets the core state once; the next lost update lands in
    // init (3), not in recovery.
    EXPECT_EQ(rig.tracker.getStatus(), 0);
    EXPECT_EQ(rig.script.stateResets, 1);
    EXPECT_FALSE(rig.tracker.fitter->shapeFitted);
    EXPECT_EQ(rig.step(false, 66), 3);
    EXPECT_EQ(rig.step(true, 99), 1);

    // Without its core the face counts as lost.
    rig.tracker.releaseCore();
    EXPECT_EQ(rig.tracker.core, nullptr);
    EXPECT_EQ(rig.script.destroyed, 1);
    const int calls = rig.script.calls;
    // With no core, update does not call anything and reports 2.
    EXPECT_EQ(rig.tracker.update(rig.current, rig.previous, 132, 30.0f, false), 2);
    EXPECT_EQ(rig.script.calls, calls);
    // The second call destroys nothing more, because the core pointer is already null.
    rig.tracker.releaseCore();  // twice is harmless
    EXPECT_EQ(rig.script.destroyed, 1);

    // init makes it again, whatever the bits.
    for (int changes : {0x1, 0x40}) {
        rig.tracker.releaseCore();
        // Even masks that would keep the core make one when none exists.
        rig.init(pose.get(), nullptr, nullptr, changes);
        EXPECT_NE(rig.tracker.core, nullptr) << changes;
    }
    EXPECT_EQ(rig.step(true, 165), 1);

    // A tracker that was never set up reports OFF and does not crash.
    OrlithTrackerInternal bare;
    // With no core and no set-up, update reports 0.
    EXPECT_EQ(bare.update(rig.current, rig.previous, 0, 30.0f, false), 0);
    bare.drop();
    bare.releaseCore();
    EXPECT_EQ(bare.getTrackingData(nullptr), 0);
}

TEST(PerFaceTracker, RealCoresByPath)
{
    OrlithTrackerInternal t;
    const struct {
        unsigned useONN;
        bool neural;
    } cases[] = {{0, false}, {1, true}, {2, true}};
    // Path 0 gives the LBF core; paths 1 and 2 give the neural core.
    for (const auto& c : cases) {
        // The caller owns the returned core; no detector is needed to build one.
        std::unique_ptr<OrlithTrackerCore> core(t.createTrackerCore(c.useONN, nullptr));
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(dynamic_cast<ONNTrackerCore*>(core.get()) != nullptr, c.neural) << c.useONN;
        EXPECT_EQ(dynamic_cast<LBFTrackerCore*>(core.get()) != nullptr, !c.neural) << c.useONN;
    }
}
