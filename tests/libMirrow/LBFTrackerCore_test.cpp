// The classical tracker core: its decisions (quality gates, search threshold,
// box agreement, roll), and its states on a fixture detector whose cascade
// finds a dark square in a textured scene and whose regressions place the
// fixture face in the box they are given.

#include "LBFTrackerCore.h"

#include "AlignmentUtils.h"
#include "Candide3Model.h"
#include "Common.h"
#include "EarsRefiner.h"
#include "FDP.h"
#include "OrlithDetector.h"
#include "FaceModelTestUtil.h"
#include "N3FaceFinder.h"
#include "fixtures/TrackingScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using fixtures::LoadedDetector;
using fixtures::TrackingScene;
using OrlithSDK::AlignmentUtils;
using OrlithSDK::FDP;
using OrlithSDK::LBFTrackerCore;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Restores the process-wide search values a test changes.
class SearchValues {
public:
    SearchValues()
        : m_min(LBFTrackerCore::m_minFaceScale),
          m_max(LBFTrackerCore::m_maxFaceScale),
          m_threshold(LBFTrackerCore::m_faceFinderThreshold)
    {
    }
    ~SearchValues()
    {
        LBFTrackerCore::m_minFaceScale = m_min;
        LBFTrackerCore::m_maxFaceScale = m_max;
        LBFTrackerCore::m_faceFinderThreshold = m_threshold;
    }

private:
    float m_min, m_max, m_threshold;
};

// One frame through the core; previous defaults to the frame itself.
bool track(LBFTrackerCore& core, const cv::Mat& current, const cv::Mat& previous, FDP& out,
           bool additionalFace = false)
{
    IplImage c = cvIplImage(current), p = cvIplImage(previous);
    return core.getTrackingPoints(&c, &p, &out, additionalFace);
}

cv::Point2f centre(const CvRect& box) { return {box.x + box.width * 0.5f, box.y + box.height * 0.5f}; }

const CvRect kNoBox = cvRect(-1, -1, -1, -1);

void expectBox(const CvRect& actual, const CvRect& expected)
{
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
}

// A core of its own on the scene's fixture detector, tracking the square.
class LBFTrackerCoreOnScene : public testing::Test {
protected:
    explicit LBFTrackerCoreOnScene(const fixtures::DetectorDataSet& set = fixtures::dataSetOn()) : detector(set, {}) {}

    void SetUp() override
    {
        ASSERT_TRUE(detector.ready);
        core.reset(new LBFTrackerCore(detector.get()));
    }
    void TearDown() override { core.reset(); }

    // Finds the square in the first frame and follows it into the second.
    void startTracking()
    {
        core->resetTrackerState();
        ASSERT_TRUE(track(*core, scene.frame(), scene.frame(), out));
        ASSERT_TRUE(track(*core, scene.frame(2, 1), scene.frame(), out));
        ASSERT_EQ(core->state, 2);
    }

    LoadedDetector detector;
    TrackingScene scene;
    std::unique_ptr<LBFTrackerCore> core;
    FDP out;
};

}  // namespace

TEST(LBFTrackerCoreRules, QualityGates)
{
    struct Case {
        int state;
        float quality;
        bool accepted;
    } cases[] = {
        {0, 0.35f, false}, {1, 0.35f, false}, {0, 0.3501f, true}, {1, 0.9f, true},  {2, 0.15f, false},
        {2, 0.1501f, true}, {2, 0.3f, true},  {0, 0.3f, false},   {2, kNaN, false}, {0, kNaN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LBFTrackerCore::acceptQuality(c.state, c.quality), c.accepted)
            << "state " << c.state << " quality " << c.quality;
}

TEST(LBFTrackerCoreRules, SensitivitySetsTheSearchThreshold)
{
    SearchValues restore;
    EXPECT_FLOAT_EQ(LBFTrackerCore::m_faceFinderThreshold, 11.0f);
    EXPECT_FLOAT_EQ(LBFTrackerCore::m_minFaceScale, 0.15f);
    EXPECT_FLOAT_EQ(LBFTrackerCore::m_maxFaceScale, 1.0f);
    struct Case {
        float sensitivity;
        float threshold;
        float additional;
    } cases[] = {
        {0.75f, 4.4817f, 12.3247f}, {0.5f, 20.0855f, 55.2352f}, {1.0f, 1.0f, 2.75f},
        {1.5f, 1.0f, 2.75f},        {0.0f, 403.4288f, 1109.429f}, {-1.0f, 403.4288f, 1109.429f},
    };
    for (const Case& c : cases) {
        LBFTrackerCore::setFaceDetectorSensitivity(c.sensitivity);
        EXPECT_NEAR(LBFTrackerCore::m_faceFinderThreshold, c.threshold, 1e-3f) << c.sensitivity;
        EXPECT_NEAR(LBFTrackerCore::searchThreshold(false), c.threshold, 1e-3f) << c.sensitivity;
        EXPECT_NEAR(LBFTrackerCore::searchThreshold(true), c.additional, 1e-3f) << c.sensitivity;
    }
    LBFTrackerCore::setFaceScaleSearchRange(0.3f, 0.2f);  // stored as given
    EXPECT_EQ(LBFTrackerCore::m_minFaceScale, 0.3f);
    EXPECT_EQ(LBFTrackerCore::m_maxFaceScale, 0.2f);
}

TEST(LBFTrackerCoreRules, TrackedBoxAgreesWithTheNewBoxWhenCloseAndOfSimilarWidth)
{
    struct Case {
        CvRect tracked;
        CvRect fresh;
        bool agree;
    } cases[] = {
        {{100, 100, 100, 100}, {100, 100, 100, 100}, true},
        {{110, 110, 100, 100}, {100, 100, 120, 120}, false},  // 20% wider: r = 1/1.2
        {{107, 107, 86, 86}, {100, 100, 100, 100}, true},     // r = 0.86
        {{107, 107, 85, 85}, {100, 100, 100, 100}, false},    // r = 0.85 exactly
        {{92, 92, 115, 115}, {99, 99, 100, 100}, false},      // r = 1.15 exactly
        {{96, 100, 100, 100}, {100, 100, 100, 100}, true},    // 4 pixels apart
        {{105, 100, 100, 100}, {100, 100, 100, 100}, false},  // 5 = 0.05 x width apart
        {{103, 104, 100, 100}, {100, 100, 100, 100}, false},  // 5 apart diagonally
        {{100, 100, 100, 100}, {100, 100, 0, 0}, false},      // no new box
    };
    for (const Case& c : cases)
        EXPECT_EQ(LBFTrackerCore::boxesAgree(c.tracked, c.fresh), c.agree)
            << c.tracked.x << "," << c.tracked.y << " " << c.tracked.width << " vs " << c.fresh.x << ","
            << c.fresh.y << " " << c.fresh.width;
}

TEST(LBFTrackerCoreRules, RollBeyondFiveDegreesIsCompensated)
{
    struct Case {
        float angle;
        bool compensated;
    } cases[] = {{0.0f, false}, {5.0f, false}, {-5.0f, false}, {5.01f, true}, {-5.01f, true}, {30.0f, true},
                 {kNaN, false}};
    for (const Case& c : cases)
        EXPECT_EQ(LBFTrackerCore::compensateRoll(c.angle), c.compensated) << c.angle;
}

TEST_F(LBFTrackerCoreOnScene, FindsFollowsAndLosesTheSquare)
{
    // Whole-frame search.
    EXPECT_EQ(core->state, 0);
    expectBox(core->lastBox, kNoBox);
    ASSERT_TRUE(track(*core, scene.frame(), scene.frame(), out));
    EXPECT_EQ(core->state, 2);
    EXPECT_NEAR(centre(core->lastBox).x, 320.0f, 4.0f);
    EXPECT_NEAR(centre(core->lastBox).y, 240.0f, 4.0f);
    EXPECT_EQ(core->lastBox.width, core->lastBox.height);
    EXPECT_EQ(core->getFaceScale(), core->lastBox.width);
    const int side = core->lastBox.width;
    // The points come back with y counted from the bottom; the core keeps its
    // own copy counted from the top.
    ASSERT_TRUE(out.FPIsDefined(8, 1) && out.FPIsDefined(3, 7));
    EXPECT_LT(out.getFPPos(8, 1)[1], out.getFPPos(3, 7)[1]);
    EXPECT_FLOAT_EQ(out.getFPPos(8, 1)[1], 1.0f - core->lastPoints->getFPPos(8, 1)[1]);

    // The square moves: the box follows it and keeps its size.
    CvRect before = core->lastBox;
    for (int f = 1; f <= 4; ++f) {
        ASSERT_TRUE(track(*core, scene.frame(3 * f, 2 * f), scene.frame(3 * (f - 1), 2 * (f - 1)), out)) << f;
        EXPECT_EQ(core->state, 2) << f;
        EXPECT_NEAR(core->lastBox.x - before.x, 3, 1) << f;
        EXPECT_NEAR(core->lastBox.y - before.y, 2, 1) << f;
        EXPECT_NEAR(core->lastBox.width, side, 2) << f;
        before = core->lastBox;
    }

    // Gone: back to the whole-frame search, which finds it again later.
    const cv::Mat blank = fixtures::lightImage(640, 480);
    for (int f = 0; f < 2; ++f) {
        EXPECT_FALSE(track(*core, blank, scene.frame(12, 8), out));
        EXPECT_EQ(core->state, 0);
        expectBox(core->lastBox, kNoBox);
    }
    ASSERT_TRUE(track(*core, scene.frame(-20, 10), blank, out));
    EXPECT_EQ(core->state, 2);
    EXPECT_NEAR(centre(core->lastBox).x, 300.0f, 4.0f);
}

TEST_F(LBFTrackerCoreOnScene, WidestSearchBoxIsUsedAndAnAdditionalFaceNeedsAStrongerMatch)
{
    // Two squares; the larger one gives the wider box.
    cv::Mat two = fixtures::lightImage(640, 480);
    fixtures::drawDarkSquare(two, 160, 240, 60);
    fixtures::drawDarkSquare(two, 460, 240, 90);
    CvRect box;
    IplImage header = cvIplImage(two);
    ASSERT_TRUE(core->findFace(&header, &box, false));
    EXPECT_NEAR(centre(box).x, 460.0f, 6.0f);
    EXPECT_EQ(box.width, box.height);

    // A threshold between the square's score and 2.75 times less finds it
    // only as the first face.
    SearchValues restore;
    LBFTrackerCore::m_faceFinderThreshold = 0.0f;
    CvRect boxes[4];
    float scores[4];
    const cv::Mat frame = scene.frame();
    IplImage f = cvIplImage(frame);
    ASSERT_EQ(OrlithSDK::N3FaceFinder::findFacesRASW(&f, boxes, 4, LBFTrackerCore::m_minFaceScale,
                                                     LBFTrackerCore::m_maxFaceScale, scores, 0.0f),
              1);
    LBFTrackerCore::m_faceFinderThreshold = scores[0] / 2.0f;
    EXPECT_TRUE(core->findFace(&f, &box, false));
    EXPECT_EQ(OrlithSDK::N3FaceFinder::m_qc, scores[0] / 2.0f);
    EXPECT_FALSE(core->findFace(&f, &box, true));
    EXPECT_FALSE(track(*core, frame, frame, out, true));
    EXPECT_EQ(core->state, 0);
    EXPECT_TRUE(track(*core, frame, frame, out, false));
}

// Points 20% larger than the box they were found in.
class LBFTrackerCoreWideFace : public LBFTrackerCoreOnScene {
protected:
    LBFTrackerCoreWideFace() : LBFTrackerCoreOnScene(fixtures::dataSetOn(fixtures::faceFillingBox(1.2f))) {}
};

TEST_F(LBFTrackerCoreWideFace, DisagreeingBoxIsReplacedAndReDetectedNext)
{
    ASSERT_TRUE(track(*core, scene.frame(), scene.frame(), out));
    ASSERT_EQ(core->state, 2);
    const CvRect first = core->lastBox;

    // The flow moves the box it had; the points give one 1.2 times wider.
    ASSERT_TRUE(track(*core, scene.frame(2, 0), scene.frame(), out));
    EXPECT_EQ(core->state, 1);
    EXPECT_NEAR(core->lastBox.width, 1.2 * first.width, 2.0);
    CvRect fresh;
    ASSERT_TRUE(AlignmentUtils::calculateBoundingBox(640, 480, core->lastPoints, &fresh, false, 1.0f));
    expectBox(core->lastBox, fresh);

    // The next frame re-detects near the new box instead of following the
    // flow (which would succeed on this scene). In a box 1.2 times too wide
    // the square is too small for the cascade, so the core starts over.
    EXPECT_FALSE(track(*core, scene.frame(4, 0), scene.frame(2, 0), out));
    EXPECT_EQ(core->state, 0);
}

TEST_F(LBFTrackerCoreOnScene, RollOfThePreviousPointsTurnsTheCrop)
{
    struct Case {
        float degrees;
        bool compensated;
    } cases[] = {{12.0f, true}, {-12.0f, true}, {4.0f, false}};
    for (const Case& c : cases) {
        startTracking();
        // Turn the kept points about the face centre, as if the head had rolled.
        const cv::Point2f mid = centre(core->lastBox);
        AlignmentUtils::rotateFDP(core->lastPoints, 640, 480, cvPoint2D32f(mid.x, mid.y), c.degrees);
        const float kept = AlignmentUtils::calculateAlignmentAngle(core->lastPoints, 640, 480);
        ASSERT_NEAR(std::fabs(kept), std::fabs(c.degrees), 0.5f);

        // The fixture aligner places an upright face in the crop: the result
        // carries the crop's turn back into the frame, or none.
        ASSERT_TRUE(track(*core, scene.frame(2, 1), scene.frame(2, 1), out)) << c.degrees;
        OrlithSDK::Common::verticalFlip(&out);
        const float found = AlignmentUtils::calculateAlignmentAngle(&out, 640, 480);
        EXPECT_NEAR(found, c.compensated ? kept : 0.0f, 0.5f) << c.degrees;
    }
}

TEST_F(LBFTrackerCoreOnScene, LastBoxOffTheFrameOrEmptySearchesTheWholeFrameAgain)
{
    const CvRect boxes[] = {{-500, -500, 100, 100}, {640, 100, 100, 100}, {100, 480, 100, 100},
                            {300, 200, 0, 0},       {300, 200, -5, -5}};
    for (int state : {1, 2}) {
        for (const CvRect& b : boxes) {
            startTracking();
            core->state = state;
            core->lastBox = b;
            ASSERT_TRUE(track(*core, scene.frame(2, 1), scene.frame(2, 1), out))
                << state << ": " << b.x << "," << b.y << " " << b.width;
            EXPECT_EQ(core->state, 2);
            // The whole-frame search places its box less precisely.
            EXPECT_NEAR(centre(core->lastBox).x, 322.0f, 8.0f);
        }
    }
}

// The aligner's landmark list lacks the mouth point the face box needs.
class LBFTrackerCoreNoMouthCentre : public LBFTrackerCoreOnScene {
protected:
    static std::vector<fixtures::DetectorDataSet::Landmark> faceWithoutMouthCentre()
    {
        std::vector<fixtures::DetectorDataSet::Landmark> face = fixtures::faceFillingBox();
        face.erase(std::remove_if(face.begin(), face.end(),
                                  [](const fixtures::DetectorDataSet::Landmark& l) { return l.group == 8 && l.index == 1; }),
                   face.end());
        return face;
    }
    LBFTrackerCoreNoMouthCentre() : LBFTrackerCoreOnScene(fixtures::dataSetOn(faceWithoutMouthCentre())) {}
};

TEST_F(LBFTrackerCoreNoMouthCentre, PointsWithoutAFaceBoxRejectTheFrame)
{
    for (int f = 0; f < 2; ++f) {
        EXPECT_FALSE(track(*core, scene.frame(), scene.frame(), out));
        EXPECT_EQ(core->state, 0);
        expectBox(core->lastBox, kNoBox);
    }
}

TEST(LBFTrackerCoreStates, QualityDecidesInEveryState)
{
    // A second detector whose verifier rates every point at the given
    // quality takes over a core's state.
    TrackingScene scene;
    LoadedDetector good(fixtures::dataSetOn(), {});
    ASSERT_TRUE(good.ready);
    struct Case {
        int state;
        float quality;
        bool found;
        int next;
    } cases[] = {
        {0, 0.3f, false, 0}, {0, 0.5f, true, 2},  {1, 0.3f, false, 0},
        {2, 0.3f, true, 2},  {2, 0.1f, false, 0}, {1, 0.5f, true, 2},
    };
    for (const Case& c : cases) {
        fixtures::DetectorDataSet set = fixtures::dataSetOn();
        set.verifierLogit = std::log(c.quality / (1.0f - c.quality));
        LoadedDetector weak(set, {});
        ASSERT_TRUE(weak.ready);
        LBFTrackerCore leader(good.get()), core(weak.get());
        FDP out;
        ASSERT_TRUE(track(leader, scene.frame(), scene.frame(), out));
        if (c.state != 0) {
            core.state = c.state;
            core.lastBox = leader.lastBox;
            *core.lastPoints = *leader.lastPoints;
        }
        EXPECT_EQ(track(core, scene.frame(1, 1), scene.frame(), out), c.found)
            << "state " << c.state << " quality " << c.quality;
        EXPECT_EQ(core.state, c.next) << "state " << c.state << " quality " << c.quality;
        if (!c.found)
            expectBox(core.lastBox, kNoBox);
    }
}

TEST(LBFTrackerCoreStates, DetectorWithoutModelsFindsNothing)
{
    fixtures::TempDir dir;
    OrlithSDK::OrlithDetector empty(dir.path().c_str());
    for (OrlithSDK::OrlithDetector* detector : {&empty, static_cast<OrlithSDK::OrlithDetector*>(nullptr)}) {
        LBFTrackerCore core(detector);
        EXPECT_EQ(core.initShapeRunner, nullptr);
        FDP out;
        const cv::Mat frame = TrackingScene().frame();
        EXPECT_FALSE(track(core, frame, frame, out));
        EXPECT_EQ(core.state, 0);
        EXPECT_FALSE(core.refineEars());
        EXPECT_EQ(core.calculateTrackingQuality(&out, 0.0f), 0.0f);
    }
}

TEST(LBFTrackerCoreStates, FramesThatCannotBeUsedResetTheCore)
{
    LoadedDetector detector(fixtures::dataSetOn(), {});
    ASSERT_TRUE(detector.ready);
    LBFTrackerCore core(detector.get());
    TrackingScene scene;
    FDP out;
    const cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Mat frame = scene.frame();
    IplImage f = cvIplImage(frame), c = cvIplImage(colour);
    struct Case {
        IplImage* current;
        IplImage* previous;
        FDP* out;
    } cases[] = {{nullptr, &f, &out}, {&c, &f, &out}, {&f, &f, nullptr}, {&f, nullptr, &out}};
    for (const Case& k : cases) {
        ASSERT_TRUE(track(core, frame, frame, out));
        ASSERT_EQ(core.state, 2);
        EXPECT_FALSE(core.getTrackingPoints(k.current, k.previous, k.out, false));
        EXPECT_EQ(core.state, 0);
        expectBox(core.lastBox, kNoBox);
    }
}

TEST(LBFTrackerCoreRefiners, PupilsAreRefinedAfterThePointsAreKept)
{
    LoadedDetector detector(fixtures::dataSetOn(), {0, true, false});
    ASSERT_TRUE(detector.ready);
    TrackingScene scene;
    FDP out;
    LBFTrackerCore core(detector.get());
    ASSERT_NE(core.pupilRefiner, nullptr);
    ASSERT_TRUE(track(core, scene.frame(), scene.frame(), out));
    for (int eye : {5, 6}) {
        ASSERT_TRUE(out.FPIsDefined(3, eye));
        EXPECT_GT(out.getFPPos(3, eye)[2], 0.0f) << "iris radius of 3." << eye;
        EXPECT_FALSE(core.lastPoints->FPIsDefined(3, eye));
    }
}

TEST(LBFTrackerCoreRefiners, EarsAreRefinedWhenThereIsAnEarRefiner)
{
    facetest::ModelSetup models;
    auto pose = models.load();
    ASSERT_TRUE(pose);
    TrackingScene scene;
    // The fit that starts the ears needs pupils: without them the ear step
    // fails and the frame is rejected.
    struct Case {
        bool pupils;
        bool found;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        const auto face = c.pupils ? fixtures::withPupils(fixtures::faceFillingBox()) : fixtures::faceFillingBox();
        LoadedDetector detector(fixtures::dataSetOn(face), {0, false, true});
        ASSERT_TRUE(detector.ready);
        LBFTrackerCore core(detector.get());
        FDP out;
        EXPECT_TRUE(core.refineEars());
        // No ear refiner yet: the ear step is skipped.
        ASSERT_TRUE(track(core, scene.frame(), scene.frame(), out));
        EXPECT_FALSE(out.FPIsDefined(10, 1));

        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());
        ASSERT_NE(core.earsRefiner, nullptr);
        EXPECT_EQ(core.earsRefiner->frontalEarAligner, detector.get()->frontalEarAligner);
        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());  // replaces the first one
        EXPECT_EQ(track(core, scene.frame(2, 1), scene.frame(), out), c.found) << c.pupils;
        EXPECT_EQ(core.state, c.found ? 2 : 0) << c.pupils;
        if (c.found) {
            for (int i = 1; i <= 8; ++i) {
                ASSERT_TRUE(out.FPIsDefined(10, i)) << i;
                EXPECT_EQ(out.getFPPos(10, i)[2], 1000.0f) << i;
            }
        }
    }
}

TEST(LBFTrackerCoreRefiners, NothingOfTheCoreOutlivesIt)
{
    // Run under the leak checker: the runner and the refiners the core made
    // go with it, before the detector's networks.
    facetest::ModelSetup models;
    auto pose = models.load();
    ASSERT_TRUE(pose);
    LoadedDetector detector(fixtures::dataSetOn(fixtures::withPupils(fixtures::faceFillingBox())), {0, true, true});
    ASSERT_TRUE(detector.ready);
    TrackingScene scene;
    FDP out;
    {
        LBFTrackerCore core(detector.get());
        ASSERT_NE(core.initShapeRunner, nullptr);
        ASSERT_NE(core.pupilRefiner, nullptr);
        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());
        ASSERT_TRUE(track(core, scene.frame(), scene.frame(), out));
    }
    detector.get()->deletePupilNNModel();
    detector.get()->deleteEarsCascades();
    detector.get()->deleteAlignData();
}
