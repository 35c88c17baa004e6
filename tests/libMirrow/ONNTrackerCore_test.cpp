// The neural tracker core: its decisions (quality gates, re-detection
// overlap, sensitivity), and its states on fixture detectors whose face finder
// reports one fixed face and whose deep alignment places the fixture face in
// the box with a chosen confidence.

#include "ONNTrackerCore.h"

#include "DeepAlignmentRuntime.h"
#include "EarsRefiner.h"
#include "FDP.h"
#include "OrlithDetector.h"
#include "FaceModelTestUtil.h"
#include "fixtures/TrackingScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

using fixtures::LoadedDetector;
using fixtures::TrackingScene;
using OrlithSDK::FDP;
using OrlithSDK::ONNTrackerCore;

namespace {

// Quality that is not a number, which every gate must reject.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The box a core holds when it has no face, after construction or a reset.
const CvRect kNoBox = cvRect(-1, -1, -1, -1);
// Detector switches for the neural path with no refiners; the refiner tests below turn on the
// second field for pupils and the third for ears.
const fixtures::DetectorSwitches kNeural = {1, false, false};

// cvIplImage makes a header over the Mat's pixels, which is passed as both the current and the
// previous frame; returns whether the core reported points.
bool track(ONNTrackerCore& core, const cv::Mat& frame, FDP& out)
{
    IplImage f = cvIplImage(frame);
    return core.getTrackingPoints(&f, &f, &out, false);
}

// Compares field by field so that a failure names the coordinate that differs.
void expectBox(const CvRect& actual, const CvRect& expected)
{
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
}

// The deep alignment gives every point this confidence.
fixtures::DetectorDataSet withConfidence(float confidence,
                                         const std::vector<fixtures::DetectorDataSet::Landmark>& face = fixtures::faceFillingBox())
{
    // Every deep-alignment point gets stage1Confidence, which the core's quality gates then judge.
    fixtures::DetectorDataSet set = fixtures::dataSetOn(face);
    set.stage1Confidence = confidence;
    return set;
}

// A core that found the face in one frame, for others to take its state from.
class Leader {
public:
    // detector is declared before core, so it already exists when core takes its pointer. frame is
    // also built before the body tracks it, since all members are initialised before the body
    // runs.
    Leader() : detector(withConfidence(0.9f), kNeural), core(detector.get())
    {
        FDP out;
        EXPECT_TRUE(detector.ready);
        EXPECT_TRUE(track(core, frame, out));
        EXPECT_EQ(core.state, 2);
    }
    // Copies the found box and sets the state, so a core with a different detector starts its next
    // frame as if it had been tracking.
    void handTo(ONNTrackerCore& other, int state) const
    {
        other.state = state;
        other.lastBox = core.lastBox;
    }

    LoadedDetector detector;
    ONNTrackerCore core;
    cv::Mat frame = TrackingScene().frame();
};

class Restore {
public:
    // Saves the three static search settings and writes them back when it goes out of scope, so a
    // test that changes them leaves the defaults for later tests.
    Restore()
        : m_min(ONNTrackerCore::s_minFaceScale),
          m_max(ONNTrackerCore::s_maxFaceScale),
          m_sensitivity(ONNTrackerCore::s_faceFinderSensitivity)
    {
    }
    ~Restore()
    {
        ONNTrackerCore::s_minFaceScale = m_min;
        ONNTrackerCore::s_maxFaceScale = m_max;
        ONNTrackerCore::s_faceFinderSensitivity = m_sensitivity;
    }

private:
    float m_min, m_max, m_sensitivity;
};

}  // namespace

// States 0 and 1 accept quality strictly above 0.5 (0.5 fails, 0.5001 passes). State 2 accepts
// strictly above 0.35, so 0.45 passes there but not in state 0. NaN fails in every state.
TEST(ONNTrackerCoreRules, QualityGates)
{
    struct Case {
        int state;
        float quality;
        bool accepted;
    } cases[] = {
        {0, 0.5f, false}, {1, 0.5f, false},   {0, 0.5001f, true}, {1, 0.9f, true},  {2, 0.35f, false},
        {2, 0.3501f, true}, {2, 0.45f, true}, {0, 0.45f, false},  {2, kNaN, false}, {0, kNaN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ONNTrackerCore::acceptQuality(c.state, c.quality), c.accepted)
            << "state " << c.state << " quality " << c.quality;
}

// Widths and heights are inclusive: {0, 0, 9, 9} covers 10 x 10 = 100 pixels. Each pair is checked
// in both orders, so the overlap must be symmetric.
TEST(ONNTrackerCoreRules, InclusiveOverlap)
{
    struct Case {
        CvRect a, b;
        float iou;
    } cases[] = {
        {{0, 0, 9, 9}, {0, 0, 9, 9}, 1.0f},
        {{0, 0, 9, 9}, {8, 0, 9, 11}, 0.1f},            // 2 x 10 shared of 100 + 120 - 20: exactly a tenth
        {{0, 0, 9, 9}, {9, 0, 9, 9}, 10.0f / 190.0f},   // a shared edge column counts
        {{0, 0, 9, 9}, {10, 0, 9, 9}, 0.0f},            // side by side
        {{0, 0, 9, 9}, {50, 50, 9, 9}, 0.0f},
        {{10, 10, 20, 20}, {15, 15, 10, 10}, 121.0f / 441.0f},  // one inside the other
    };
    // In the last case the outer box covers 21 x 21 = 441 pixels and the inner one 11 x 11 = 121,
    // all of them shared, which gives 121 / 441.
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(ONNTrackerCore::inclusiveIoU(c.a, c.b), c.iou) << c.b.x << "," << c.b.y;
        EXPECT_FLOAT_EQ(ONNTrackerCore::inclusiveIoU(c.b, c.a), c.iou) << c.b.x << "," << c.b.y;
    }
    // Exactly a tenth is exactly 0.1f, which re-detection does not accept.
    EXPECT_EQ(ONNTrackerCore::inclusiveIoU({0, 0, 9, 9}, {8, 0, 9, 11}), 0.1f);
}

TEST(ONNTrackerCoreRules, SearchValues)
{
    Restore restore;
    // The defaults are 0.15, 1.0 and 0.75; Restore puts back whatever the loop below stores.
    EXPECT_FLOAT_EQ(ONNTrackerCore::s_minFaceScale, 0.15f);
    EXPECT_FLOAT_EQ(ONNTrackerCore::s_maxFaceScale, 1.0f);
    EXPECT_FLOAT_EQ(ONNTrackerCore::s_faceFinderSensitivity, 0.75f);
    struct Case {
        float given, stored;
    } cases[] = {{-1.0f, 0.0f}, {2.0f, 1.0f}, {0.3f, 0.3f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
    // Sensitivity is clamped to [0, 1]: -1 is stored as 0 and 2 as 1, while values inside the
    // range are kept.
    for (const Case& c : cases) {
        ONNTrackerCore::setFaceDetectorSensitivity(c.given);
        EXPECT_EQ(ONNTrackerCore::s_faceFinderSensitivity, c.stored) << c.given;
    }
    ONNTrackerCore::setFaceScaleSearchRange(0.4f, 0.2f);  // stored as given
    EXPECT_EQ(ONNTrackerCore::s_minFaceScale, 0.4f);
    EXPECT_EQ(ONNTrackerCore::s_maxFaceScale, 0.2f);
}

TEST(ONNTrackerCoreStates, FindsAndTracksTheFace)
{
    LoadedDetector detector(withConfidence(0.9f), kNeural);
    ASSERT_TRUE(detector.ready);
    ONNTrackerCore core(detector.get());
    EXPECT_EQ(core.state, 0);
    expectBox(core.lastBox, kNoBox);
    // Previous-roll use stays off until the core reaches state 2.
    EXPECT_FALSE(core.deepAlignment->m_usePreviousRoll);

    // The finder's face: centred in the frame, 0.4 of the 256-pixel input,
    // which spans the frame's width.
    const cv::Mat frame = TrackingScene().frame();
    IplImage f = cvIplImage(frame);
    CvRect box;
    ASSERT_TRUE(core.findFace(&f, box));
    // The frame is 640 pixels wide, so 0.4 of it is a 256-pixel face. Centred at (320, 240), its
    // corner lies at (320 - 128, 240 - 128) = (192, 112).
    expectBox(box, cvRect(192, 112, 256, 256));

    FDP out;
    ASSERT_TRUE(track(core, frame, out));
    EXPECT_EQ(core.state, 2);
    EXPECT_NEAR(core.lastBox.x + core.lastBox.width * 0.5, 320.0, 4.0);
    EXPECT_NEAR(core.lastBox.width, 256, 16);
    // The face scale reported is the width of the last box.
    EXPECT_EQ(core.getFaceScale(), core.lastBox.width);
    EXPECT_TRUE(core.deepAlignment->m_usePreviousRoll);
    // y counted from the bottom: the mouth lies below the eyes.
    ASSERT_TRUE(out.FPIsDefined(8, 1) && out.FPIsDefined(3, 7));
    EXPECT_LT(out.getFPPos(8, 1)[1], out.getFPPos(3, 7)[1]);

    // Further frames of the same scene keep the core in state 2.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(track(core, frame, out)) << k;
        EXPECT_EQ(core.state, 2);
    }

    // A reset returns the core to state 0 with no box and clears the previous-roll flag.
    core.resetTrackerState();
    EXPECT_EQ(core.state, 0);
    expectBox(core.lastBox, kNoBox);
    EXPECT_FALSE(core.deepAlignment->m_usePreviousRoll);
}

// Each case gives a fresh core the leader's box in the listed state, with a detector of the listed
// confidence. From states 0 and 1 a face needs confidence above 0.5 and then moves to state 2. In
// state 2, a confidence of 0.3 is below the 0.35 gate: the points are still reported, but the core
// drops to state 1.
TEST(ONNTrackerCoreStates, QualityDecidesInEveryState)
{
    Leader leader;
    struct Case {
        int state;
        float confidence;
        bool found;
        int next;
    } cases[] = {
        {0, 0.5f, false, 0}, {0, 0.6f, true, 2}, {1, 0.45f, false, 0},
        {1, 0.6f, true, 2},  {2, 0.45f, true, 2}, {2, 0.3f, true, 1},
    };
    for (const Case& c : cases) {
        LoadedDetector detector(withConfidence(c.confidence), kNeural);
        ASSERT_TRUE(detector.ready);
        ONNTrackerCore core(detector.get());
        leader.handTo(core, c.state);
        FDP out;
        EXPECT_EQ(track(core, leader.frame, out), c.found) << "state " << c.state << " confidence " << c.confidence;
        EXPECT_EQ(core.state, c.next) << "state " << c.state << " confidence " << c.confidence;
        // The previous roll is in use exactly when the core ends in state 2.
        EXPECT_EQ(core.deepAlignment->m_usePreviousRoll, c.next == 2);
        if (!c.found)
            expectBox(core.lastBox, kNoBox);
    }
}

TEST(ONNTrackerCoreStates, WeakTrackingFrameReportsItsPointsAndReDetectsNext)
{
    Leader leader;
    LoadedDetector weak(withConfidence(0.3f), kNeural);
    ASSERT_TRUE(weak.ready);
    ONNTrackerCore core(weak.get());
    leader.handTo(core, 2);
    core.deepAlignment->m_usePreviousRoll = true;

    FDP out;
    // The weak frame in state 2 still reports its points but drops to state 1, clearing the
    // previous-roll flag that was set just before.
    ASSERT_TRUE(track(core, leader.frame, out));
    EXPECT_EQ(core.state, 1);
    EXPECT_TRUE(out.FPIsDefined(8, 1));
    EXPECT_FALSE(core.deepAlignment->m_usePreviousRoll);
    // The box this frame started from, up to the rounding of the crop's scaling.
    EXPECT_NEAR(core.lastBox.x, leader.core.lastBox.x, 2);
    EXPECT_NEAR(core.lastBox.y, leader.core.lastBox.y, 2);
    EXPECT_NEAR(core.lastBox.width, leader.core.lastBox.width, 2);

    // Re-detected near the box, but still too weak for a re-detected face.
    EXPECT_FALSE(track(core, leader.frame, out));
    // State 1 re-detects and wants confidence above 0.5, which 0.3 fails, so the core falls to
    // state 0.
    EXPECT_EQ(core.state, 0);
}

TEST(ONNTrackerCoreStates, ReDetectionNeedsAnOverlapAboveATenth)
{
    // In a 256 x 256 image this finder's face spans pixels 96 to 160.
    fixtures::DetectorDataSet set = withConfidence(0.9f);
    // 0.25 of 256 is a 64-pixel face centred at 128, which comes back as the box (96, 96, 64, 64).
    set.faceSide = 0.25f;
    LoadedDetector detector(set, kNeural);
    ASSERT_TRUE(detector.ready);
    ONNTrackerCore core(detector.get());
    const cv::Mat image = fixtures::lightImage(256, 256);
    IplImage i = cvIplImage(image);
    struct Case {
        CvRect box;
        bool found;
    } cases[] = {
        {{0, 0, 249, 168}, false},  // 65 x 65 of 250 x 169: exactly a tenth
        {{0, 0, 239, 175}, true},   // 65 x 65 of 240 x 176: just above
        {{90, 90, 70, 70}, true},
        {{170, 170, 60, 60}, false},  // beside it
    };
    for (const Case& c : cases) {
        CvRect box = c.box;
        EXPECT_EQ(core.trackFaceFastDetector(&i, &box), c.found) << c.box.width << " x " << c.box.height;
        // On success the box becomes the finder's face; on failure it is left exactly as given.
        expectBox(box, c.found ? cvRect(96, 96, 64, 64) : c.box);
    }
}

TEST(ONNTrackerCoreStates, FaceAwayFromTheLastBoxIsLost)
{
    // This finder sees its face in a corner of whatever image it is given,
    // away from the centre of the crop around the last box.
    Leader leader;
    fixtures::DetectorDataSet set = withConfidence(0.9f);
    // The face is centred at 0.15 of the image with a side of 0.2, so inside the crop around the
    // last box it lies far from the crop's centre.
    set.faceCentre = {0.15f, 0.15f};
    set.faceSide = 0.2f;
    LoadedDetector detector(set, kNeural);
    ASSERT_TRUE(detector.ready);
    ONNTrackerCore core(detector.get());
    leader.handTo(core, 1);
    FDP out;
    // In state 1 the core searches near its last box, finds the face too far away, and drops to
    // state 0 with no box.
    EXPECT_FALSE(track(core, leader.frame, out));
    EXPECT_EQ(core.state, 0);
    expectBox(core.lastBox, kNoBox);
    // The whole-frame search does find it.
    EXPECT_TRUE(track(core, leader.frame, out));
    EXPECT_EQ(core.state, 2);
}

TEST(ONNTrackerCoreStates, FailedAlignmentIsNotReportedAsFound)
{
    // Without its mean image the deep alignment cannot run; the finder can.
    Leader leader;
    fixtures::DetectorDataSet set = withConfidence(0.9f);
    // Only the mean image is left out, so the detector is not ready although the face finder still
    // loads.
    set.missing(fixtures::DetectorFile::MeanImage);
    LoadedDetector detector(set, kNeural);
    ASSERT_FALSE(detector.ready);
    ONNTrackerCore core(detector.get());
    // From every state the failed alignment ends in state 0 with no box, never in a reported face.
    for (int state : {2, 1, 0}) {
        leader.handTo(core, state);
        FDP out;
        EXPECT_FALSE(track(core, leader.frame, out)) << state;
        EXPECT_EQ(core.state, 0) << state;
        expectBox(core.lastBox, kNoBox);
    }
}

TEST(ONNTrackerCoreStates, LastBoxOffTheFrameOrEmptySearchesTheWholeFrameAgain)
{
    Leader leader;
    // The first three boxes lie wholly outside a 640 x 480 frame; the last two have no area.
    const CvRect boxes[] = {{-500, -500, 100, 100}, {640, 100, 100, 100}, {100, 480, 100, 100},
                            {300, 200, 0, 0},       {300, 200, -5, -5}};
    for (int state : {1, 2}) {
        for (const CvRect& b : boxes) {
            // leader.core is reused, so each case sets the state and box afresh. After the
            // whole-frame search the core must end centred on the face at x = 320.
            leader.core.state = state;
            leader.core.lastBox = b;
            FDP out;
            ASSERT_TRUE(track(leader.core, leader.frame, out)) << state << ": " << b.x << "," << b.y << " " << b.width;
            EXPECT_EQ(leader.core.state, 2);
            EXPECT_NEAR(leader.core.lastBox.x + leader.core.lastBox.width * 0.5, 320.0, 4.0);
        }
    }
}

TEST(ONNTrackerCoreStates, FramesThatCannotBeUsedResetTheCore)
{
    Leader leader;
    ONNTrackerCore& core = leader.core;
    FDP out;
    // A three-channel frame, one of the inputs the core must refuse.
    const cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
    IplImage f = cvIplImage(leader.frame), c = cvIplImage(colour);
    struct Case {
        IplImage* current;
        FDP* out;
    } cases[] = {{nullptr, &out}, {&c, &out}, {&f, nullptr}};
    for (const Case& k : cases) {
        // Each case first tracks a usable frame, so the core is in state 2 and the reset that
        // follows can be seen.
        ASSERT_TRUE(track(core, leader.frame, out));
        EXPECT_FALSE(core.getTrackingPoints(k.current, &f, k.out, false));
        EXPECT_EQ(core.state, 0);
        expectBox(core.lastBox, kNoBox);
    }
    // The previous frame is not needed.
    EXPECT_TRUE(core.getTrackingPoints(&f, nullptr, &out, false));
}

TEST(ONNTrackerCoreStates, DetectorWithoutModelsFindsNothing)
{
    fixtures::TempDir dir;
    // A detector on an empty directory loads no models; a null detector is checked the same way.
    OrlithSDK::OrlithDetector empty(dir.path().c_str());
    empty.setUseONN(1);
    const cv::Mat frame = TrackingScene().frame();
    for (OrlithSDK::OrlithDetector* detector : {&empty, static_cast<OrlithSDK::OrlithDetector*>(nullptr)}) {
        ONNTrackerCore core(detector);
        FDP out;
        EXPECT_FALSE(track(core, frame, out));
        EXPECT_EQ(core.state, 0);
        EXPECT_FALSE(core.refineEars());
        // Without models the quality estimate is 0, not a failure.
        EXPECT_EQ(core.calculateTrackingQuality(&out, 0.0f), 0.0f);
    }
}

TEST(ONNTrackerCoreRefiners, PupilsAreRefined)
{
    // The second switch turns on the pupil refiner, which makes the core create its pupilRefiner.
    LoadedDetector detector(withConfidence(0.9f), {1, true, false});
    ASSERT_TRUE(detector.ready);
    ONNTrackerCore core(detector.get());
    ASSERT_NE(core.pupilRefiner, nullptr);
    FDP out;
    ASSERT_TRUE(track(core, TrackingScene().frame(), out));
    // The refiner writes an iris radius into the z coordinate of the pupil points 3.5 and 3.6.
    for (int eye : {5, 6}) {
        ASSERT_TRUE(out.FPIsDefined(3, eye));
        EXPECT_GT(out.getFPPos(3, eye)[2], 0.0f) << "iris radius of 3." << eye;
    }
}

TEST(ONNTrackerCoreRefiners, EarStepNeedsAFaceBoxAndAWorkingRefiner)
{
    facetest::ModelSetup models;
    auto pose = models.load();
    ASSERT_TRUE(pose);
    // A face that has pupils but lacks the mouth centre 8.1.
    std::vector<fixtures::DetectorDataSet::Landmark> noMouthCentre = fixtures::withPupils(fixtures::faceFillingBox());
    noMouthCentre.erase(std::remove_if(noMouthCentre.begin(), noMouthCentre.end(),
                                       [](const fixtures::DetectorDataSet::Landmark& l) { return l.group == 8 && l.index == 1; }),
                        noMouthCentre.end());
    struct Case {
        const char* what;
        std::vector<fixtures::DetectorDataSet::Landmark> face;
        bool found;
    } cases[] = {
        {"ears placed", fixtures::withPupils(fixtures::faceFillingBox()), true},
        {"no pupils: the fit fails", fixtures::faceFillingBox(), false},
        {"no mouth centre: no face box", noMouthCentre, false},
    };
    const cv::Mat frame = TrackingScene().frame();
    for (const Case& c : cases) {
        // The ear switch is on, but the core has no ear refiner until resetEarsRefiner, so the
        // first frame tracks without ear points.
        LoadedDetector detector(withConfidence(0.9f, c.face), {1, false, true});
        ASSERT_TRUE(detector.ready) << c.what;
        ONNTrackerCore core(detector.get());
        FDP out;
        // Without an ear refiner the ear step is skipped.
        ASSERT_TRUE(track(core, frame, out)) << c.what;
        EXPECT_FALSE(out.FPIsDefined(10, 1));

        // The first argument is null, and the refiner takes its profile ear aligner from the
        // detector, as the next check shows.
        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());
        ASSERT_NE(core.earsRefiner, nullptr);
        EXPECT_EQ(core.earsRefiner->profileEarAligner, detector.get()->profileEarAligner);
        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());  // replaces the first one
        // With the refiner set, a failed ear step fails the whole frame and resets the core.
        EXPECT_EQ(track(core, frame, out), c.found) << c.what;
        EXPECT_EQ(core.state, c.found ? 2 : 0) << c.what;
        // A placed ear point carries 1000 in its z coordinate.
        if (c.found)
            EXPECT_EQ(out.getFPPos(10, 1)[2], 1000.0f);
        else
            expectBox(core.lastBox, kNoBox);
    }
}

TEST(ONNTrackerCoreRefiners, NothingOfTheCoreOutlivesIt)
{
    // Run under the leak checker: the refiners and runtimes the core made go
    // with it, before the detector's networks.
    facetest::ModelSetup models;
    auto pose = models.load();
    ASSERT_TRUE(pose);
    LoadedDetector detector(withConfidence(0.9f, fixtures::withPupils(fixtures::faceFillingBox())), {1, true, true});
    ASSERT_TRUE(detector.ready);
    {
        // The core lives only in this scope, so its refiners and runtimes are destroyed before the
        // detector's models are deleted below.
        ONNTrackerCore core(detector.get());
        ASSERT_NE(core.pupilRefiner, nullptr);
        core.resetEarsRefiner(nullptr, pose.get(), pose.get(), pose.get());
        FDP out;
        ASSERT_TRUE(track(core, TrackingScene().frame(), out));
    }
    detector.get()->deletePupilNNModel();
    detector.get()->deleteEarsCascades();
    detector.get()->deleteAlignData();
    detector.get()->deleteFaceDetectorData();
}
