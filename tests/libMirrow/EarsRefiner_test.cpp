// Ear refinement with constant-increment ear regressions from a fixture data
// set: which regression runs for which yaw, mirrored start and result points,
// the fitted start positions, failures, and ear models that do not match.
#include "EarsRefiner.h"

#include "AlignmentRuntime.h"
#include "FDP.h"
#include "FaceData.h"
#include "FaceModelTestUtil.h"
#include "OrlithDetector.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;
using fixtures::DetectorDataSet;
using fixtures::DetectorFile;

namespace {

// Frame size in pixels; startPoints divides pixel positions by these, and the checks multiply back
// so that shifts are compared in pixels.
const int W = 640, H = 480;
// The face size passed to every call; expected shifts are the ear models' increments times this,
// so a dx of 0.03 gives 3 pixels.
const float kFaceSize = 100.0f;

// Ear models over 10.1 and 3.7. Frontal: (+1, +2) pixels at face size 100;
// profile: (+3, -1), the column step turned round when mirrored.
DetectorDataSet earSet()
{
    DetectorDataSet set;
    // Frontal list: 10.1 and 3.7. The profile list is left empty here, which the 'same list' case
    // shows is accepted as matching.
    set.earLandmarks = {{10, 1, 0.5f, 0.0f}, {3, 7, 0.25f, -0.1f}};
    // The two models differ in both axes, so each check tells which regression ran and whether its
    // column step was negated.
    set.frontalEar.dx = 0.01f;
    set.frontalEar.dy = 0.02f;
    set.profileEar.dx = 0.03f;
    set.profileEar.dy = -0.01f;
    return set;
}

// A data set's ear regressions, loaded by a detector, and the face models.
struct Ears {
    // Declared first, so the data files exist before the detector reads them and are removed only
    // after the other members are gone.
    fixtures::TempDir dir;
    facetest::ModelSetup models;
    std::unique_ptr<OrlithDetector> detector;
    std::unique_ptr<Candide3Model> pose, au, mesh;
    IplImage* image = nullptr;

    explicit Ears(const DetectorDataSet& set = earSet())
    {
        const std::string data = set.write(dir.path());
        detector.reset(new OrlithDetector(data.c_str()));
        // Captures what loadEarsCascades prints to standard output and drops it.
        testing::internal::CaptureStdout();
        detector->loadEarsCascades(data.c_str());
        testing::internal::GetCapturedStdout();
        pose = models.load();
        au = models.load(Candide3Model::AU_FITTING_MODEL);
        mesh = models.load(Candide3Model::MESH_FITTING_MODEL);
        // A single-channel frame of uniform grey 90; with constant-increment regressions its
        // content does not change the expected shifts.
        image = cvCreateImage(cvSize(W, H), IPL_DEPTH_8U, 1);
        std::memset(image->imageData, 90, size_t(image->imageSize));
    }
    ~Ears() { cvReleaseImage(&image); }

    std::unique_ptr<EarsRefiner> refiner()
    {
        // The refiner gets the detector's aligner pointers themselves, while its fitter holds a
        // pose model other than the one passed in, as the construction test checks.
        return std::make_unique<EarsRefiner>(detector->frontalEarAligner, detector->profileEarAligner, pose.get(),
                                             au.get(), mesh.get(), UPDATE_FITTING_METHOD);
    }
};

// Ear and eye points at known pixels, each with quality 0.5 and not detected.
FDP startPoints()
{
    // Depth 7.0 and quality 0.5 let the checks tell an untouched point (these values, detected 0)
    // from a written one.
    FDP points;
    const struct {
        int g, i;
        float x, y;
    } at[] = {{10, 1, 400, 200}, {10, 2, 240, 200}, {3, 7, 380, 180}, {3, 8, 260, 180}};
    for (const auto& p : at) {
        points.setFPPos(p.g, p.i, p.x / W, p.y / H, 7.0f);
        points.setFPQuality(p.g, p.i, 0.5f);
    }
    return points;
}

}  // namespace

TEST(EarsRefiner, ConstructionCopiesTheModelsAndPreparesTheResult)
{
    Ears e;
    ASSERT_TRUE(e.pose && e.au && e.mesh);
    auto r = e.refiner();
    // Ready needs both ear models loaded with matching landmark lists; landmarkCount counts the
    // two entries of earLandmarks.
    EXPECT_TRUE(r->ready);
    EXPECT_EQ(r->landmarkCount, 2);
    EXPECT_EQ(r->frontalEarAligner, e.detector->frontalEarAligner);
    EXPECT_EQ(r->profileEarAligner, e.detector->profileEarAligner);
    ASSERT_NE(r->fitter, nullptr);
    EXPECT_NE(r->fitter->poseModel, e.pose.get());
    EXPECT_TRUE(r->faceData->points2D && r->faceData->points3D && r->faceData->points3DRelative);
    // cameraFocus starts as the pose model's focalLength until initTrackingData sets it, here to
    // 5.
    EXPECT_EQ(r->faceData->cameraFocus, e.pose->focalLength);
    r->initTrackingData(5.0f);
    EXPECT_EQ(r->faceData->cameraFocus, 5.0f);
}

TEST(EarsRefiner, YawChoosesTheRegressionAndItsSide)
{
    Ears e;
    auto r = e.refiner();
    const struct {
        float yaw;
        int written;  // ear point that moves
        float dx, dy;
    } cases[] = {{0.0f, 1, 1, 2},    {10.0f, 1, 1, 2},   {-14.9f, 1, 1, 2}, {-20.0f, 1, 3, -1},
                 {15.0f, 1, 3, -1},  {-15.0f, 1, 3, -1}, {20.0f, 2, -3, -1}, {60.0f, 2, -3, -1}};
    for (const auto& c : cases) {
        FDP points = startPoints();
        const FDP start = points;
        ASSERT_TRUE(r->detectEarPoints(e.image, &points, kFaceSize, c.yaw)) << c.yaw;
        for (int i : {1, 2}) {
            const FeaturePoint& p = points.getFP(10, i);
            const FeaturePoint& s = start.getFP(10, i);
            const std::string at = std::to_string(c.yaw) + " 10." + std::to_string(i);
            if (i == c.written) {
                // Mirrored, the start is the partner's position and the result its new one.
                EXPECT_NEAR(p.pos[0] * W, s.pos[0] * W + c.dx, 1e-3f) << at;
                EXPECT_NEAR(p.pos[1] * H, s.pos[1] * H + c.dy, 1e-3f) << at;
                // A written point gets depth 1000, detected 1 and quality -1.
                EXPECT_EQ(p.pos[2], 1000.0f) << at;
                EXPECT_EQ(p.detected, 1) << at;
                EXPECT_EQ(p.quality, -1.0f) << at;
            } else {
                EXPECT_EQ(p.pos[0], s.pos[0]) << at;
                EXPECT_EQ(p.pos[2], 7.0f) << at;
                EXPECT_EQ(p.detected, 0) << at;
                EXPECT_EQ(p.quality, 0.5f) << at;
            }
        }
        // Landmarks of other groups are regressed but not written back.
        for (int i : {7, 8})
            EXPECT_EQ(points.getFPPos(3, i)[0], start.getFPPos(3, i)[0]) << c.yaw;
    }
}

TEST(EarsRefiner, RefineStartsFromTheFittedModel)
{
    Ears e;
    auto r = e.refiner();
    facetest::ModelSetup truthSetup;
    // A model from its own setup gives the ground truth apart from the models inside the refiner.
    auto truth = truthSetup.load();
    ASSERT_TRUE(truth);
    // Rotation (0, pi, 0) is the unturned head in trackedPoints' convention, matching the refine
    // yaw of 0 that selects the frontal model.
    const float rotation[3] = {0.0f, facetest::kPi, 0.0f}, translation[3] = {0.0f, 0.0f, 0.5f};
    const FDP truthPoints = facetest::trackedPoints(*truth, rotation, translation, W, H);
    ASSERT_TRUE(truthPoints.FPIsDefined(10, 1) && truthPoints.FPIsDefined(10, 2));
    FDP points = truthPoints;
    // The ears are not known: the fit places them.
    points.getFP(10, 1) = FeaturePoint();
    points.getFP(10, 2) = FeaturePoint();
    // Each frame refines a fresh copy of the same input, so the result must hold while the fitter
    // carries whatever it kept from earlier frames.
    for (int frame = 0; frame < 3; ++frame) {
        FDP refined = points;
        ASSERT_TRUE(r->refine(e.image, &refined, kFaceSize, 0.0f)) << frame;
        const float* ear = refined.getFPPos(10, 1);
        // The true 10.1 plus the frontal increment of (1, 2) pixels, within 1.5 pixels of fitting
        // error.
        EXPECT_NEAR(ear[0] * W, truthPoints.getFPPos(10, 1)[0] * W + 1.0f, 1.5f) << frame;
        EXPECT_NEAR(ear[1] * H, truthPoints.getFPPos(10, 1)[1] * H + 2.0f, 1.5f) << frame;
        EXPECT_EQ(ear[2], 1000.0f);
        // 10.2 has no landmark in these ear models: it keeps the fitted position.
        EXPECT_TRUE(refined.FPIsDefined(10, 2));
        EXPECT_NEAR(refined.getFPPos(10, 2)[0] * W, truthPoints.getFPPos(10, 2)[0] * W, 1.5f) << frame;
        EXPECT_EQ(refined.getFP(10, 2).detected, 0);
    }
    r->reset();
    EXPECT_FALSE(r->fitter->shapeFitted);
}

TEST(EarsRefiner, FailedFitLeavesThePointsUnchanged)
{
    Ears e;
    auto r = e.refiner();
    const float rotation[3] = {0.0f, facetest::kPi, 0.0f}, translation[3] = {0.0f, 0.0f, 0.5f};
    FDP points = facetest::trackedPoints(*e.pose, rotation, translation, W, H);
    points.setFPPos(3, 6, points.getFPPos(3, 5));  // pupils at one place: no fit
    const FDP before = points;
    // A failed fit returns false and writes no ear point: positions and detected flags match the
    // copy.
    EXPECT_FALSE(r->refine(e.image, &points, kFaceSize, 0.0f));
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(points.getFPPos(10, i)[0], before.getFPPos(10, i)[0]);
        EXPECT_EQ(points.getFPPos(10, i)[1], before.getFPPos(10, i)[1]);
        EXPECT_EQ(points.getFP(10, i).detected, before.getFP(10, i).detected);
    }
    FDP empty;
    EXPECT_FALSE(r->refine(e.image, &empty, kFaceSize, 0.0f));
    EXPECT_FALSE(r->refine(nullptr, &points, kFaceSize, 0.0f));
}

TEST(EarsRefiner, EarModelsThatDoNotMatchAreRefused)
{
    using Landmark = DetectorDataSet::Landmark;
    // Each case changes the profile list or removes one aligner file; EngineConfig stands for no
    // file removed, since only other values reach set.missing.
    const struct {
        const char* name;
        std::vector<Landmark> profile;
        DetectorFile missing;
        bool ready;
    } cases[] = {
        {"same list", {}, DetectorFile::EngineConfig, true},
        {"swapped order", {{3, 7, 0.25f, -0.1f}, {10, 1, 0.5f, 0.0f}}, DetectorFile::EngineConfig, false},
        {"another point", {{10, 3, 0.5f, 0.0f}, {3, 7, 0.25f, -0.1f}}, DetectorFile::EngineConfig, false},
        {"more points", {{10, 1, 0.5f, 0.0f}, {3, 7, 0.25f, -0.1f}, {10, 5, 0.5f, 0.1f}}, DetectorFile::EngineConfig,
         false},
        {"fewer points", {{10, 1, 0.5f, 0.0f}}, DetectorFile::EngineConfig, false},
        {"no profile model", {}, DetectorFile::ProfileEarAligner, false},
        {"no frontal model", {}, DetectorFile::FrontalEarAligner, false},
    };
    for (const auto& c : cases) {
        DetectorDataSet set = earSet();
        set.profileEarLandmarks = c.profile;
        if (c.missing != DetectorFile::EngineConfig)
            set.missing(c.missing);
        Ears e(set);
        auto r = e.refiner();
        EXPECT_EQ(r->ready, c.ready) << c.name;
        const float rotation[3] = {0.0f, facetest::kPi, 0.0f}, translation[3] = {0.0f, 0.0f, 0.5f};
        FDP points = facetest::trackedPoints(*e.pose, rotation, translation, W, H);
        const FDP before = points;
        // A refused refiner fails at every yaw, the side whose model is present included, and
        // leaves 10.1 untouched; a ready one succeeds at all three.
        for (float yaw : {0.0f, 30.0f, -30.0f}) {
            EXPECT_EQ(r->refine(e.image, &points, kFaceSize, yaw), c.ready) << c.name << " " << yaw;
            if (!c.ready) {
                EXPECT_EQ(points.getFPPos(10, 1)[0], before.getFPPos(10, 1)[0]) << c.name;
                EXPECT_EQ(points.getFP(10, 1).detected, 0) << c.name;
            }
        }
    }
}
