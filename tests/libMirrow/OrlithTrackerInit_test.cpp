// Set-up of the tracker on the fixture data set: the full set-up, the partial
// set-up of every change bit (what is kept, what is rebuilt, what is loaded),
// the face models, and the failures that end the process.
#include "TrackerTestSupport.h"

#include "Candide3Model.h"
#include "DeepAlignmentData.h"
#include "LBFTrackerCore.h"
#include "ONNTrackerCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <regex>

namespace {

using namespace trackertest;
using fixtures::DetectorFile;
using OrlithSDK::Candide3Model;

// The change mask that makes set-up rebuild everything.
const unsigned kAll = OrlithSettings::CHANGE_ALL;

// Applies a change to the pending settings with exactly the given bits.
void change(OrlithTracker& t, unsigned bits, const std::function<void(OrlithSettings&)>& edit)
{
    // Starts from the tracker's current settings so only the edit differs. changeFlags is written
    // after the edit so the bits are exactly those given. The change takes effect on the next
    // tracked frame.
    OrlithSettings s = t.getTrackerConfiguration();
    edit(s);
    s.changeFlags = bits;
    t.setTrackerConfiguration(s);
}

int count(const std::vector<std::string>& log, const std::string& entry)
{
    // Counts exact matches only, so "delete aligner pupil" is not counted as "delete aligner".
    return int(std::count(log.begin(), log.end(), entry));
}

// setup describes the configuration and data files, scripts drives the scripted cores, and frame
// is a blank 320x240 three-channel image. make writes the configuration, builds a new tracker and
// tracks one frame, which runs the set-up.
class TrackerSetUp : public ::testing::Test {
protected:
    TestTracker& make(int faces = 2)
    {
        // Any earlier tracker is replaced.
        cfgPath = setup.write();
        tracker = scriptedTracker(cfgPath, scripts);
        // Stored so that next() tracks the same number of faces.
        faceCount = faces;
        next();
        return *tracker;
    }
    // No output records and a -1 stamp. Returns the tracker's status array.
    int* next() { return trackFrame(*tracker, frame, nullptr, -1, faceCount); }

    DataSetup setup;
    std::string cfgPath;
    CoreScripts scripts;
    std::unique_ptr<TestTracker> tracker;
    cv::Mat frame = frameWithSquares(320, 240, 3, {}, 0);
    int faceCount = 2;
};

TEST_F(TrackerSetUp, TheFirstFrameBuildsEverything)
{
    setup.usePoseModel();
    setup.cfg["smoothing_factors"] = "1 2 3 4 5 6 7 8";
    setup.cfg["recovery_timeout"] = "300";
    setup.cfg["min_face_scale"] = "0.25";
    setup.cfg["max_face_scale"] = "0.75";
    setup.cfg["face_detector_sensitivity"] = "0.6";
    setup.cfg["lbf_nperturb"] = "3";
    setup.cfg["lbf_nperturb_threads"] = "2";
    cfgPath = setup.write();
    tracker = scriptedTracker(cfgPath, scripts);
    TestTracker& t = *tracker;
    // Construction alone builds nothing; the first tracked frame does.
    EXPECT_EQ(t.detector, nullptr);
    EXPECT_EQ(t.poseModel, nullptr);

    // Three faces are requested, so three per-face trackers and three scripted cores are expected.
    trackFrame(t, frame, nullptr, -1, 3);
    const OrlithTracker::SetupCounts& c = t.setupCounts();
    EXPECT_EQ(c.setups, 1);
    EXPECT_EQ(c.detectorsBuilt, 1);
    EXPECT_EQ(c.alignDataLoads, 1);
    EXPECT_EQ(c.faceDetectorLoads, 1);
    // process_eyes and refine_ears are left unset here, and no pupil or ear data is loaded.
    EXPECT_EQ(c.pupilLoads, 0);
    EXPECT_EQ(c.earLoads, 0);
    EXPECT_EQ(c.modelLoads, 1);
    EXPECT_EQ(c.trackersCreated, 3);
    EXPECT_EQ(scripts.created, 3);

    ASSERT_NE(t.detector, nullptr);
    EXPECT_EQ(t.detector->useONN, 0u);
    EXPECT_NE(t.detector->frontalAligner, nullptr);
    EXPECT_EQ(t.detector->pupilFrontend, nullptr);
    EXPECT_EQ(t.detector->trackerPerturbationNum, 3);
    EXPECT_EQ(t.detector->perturbationThreadsNum, 2);
    // These values land in class-wide statics shared by every core.
    EXPECT_FLOAT_EQ(OrlithSDK::LBFTrackerCore::m_minFaceScale, 0.25f);
    EXPECT_FLOAT_EQ(OrlithSDK::LBFTrackerCore::m_maxFaceScale, 0.75f);
    EXPECT_FLOAT_EQ(OrlithSDK::ONNTrackerCore::s_minFaceScale, 0.25f);
    EXPECT_FLOAT_EQ(OrlithSDK::ONNTrackerCore::s_faceFinderSensitivity, 0.6f);

    EXPECT_TRUE(t.poseLoaded);
    EXPECT_FALSE(t.genericLoaded);
    EXPECT_EQ(t.auModel, nullptr);
    EXPECT_EQ(t.meshModel, nullptr);
    ASSERT_NE(t.faceTrackers[0]->poseModel, nullptr);
    // Each face fits its own copy of the pose model.
    EXPECT_NE(t.faceTrackers[0]->poseModel, t.poseModel);  // each face fits its own copy

    ASSERT_NE(t.smoothingFactors, nullptr);
    // "1 2 3 4 5 6 7 8" is parsed into slots 0 to 7 in order.
    for (int k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(t.smoothingFactors->data.fl[k], float(k + 1)) << k;
    EXPECT_FLOAT_EQ(t.recoveryTimeout, 300.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t.faceTrackers[i]->recoveryTimeout, 300) << i;
    EXPECT_TRUE(t.ready);
}

TEST_F(TrackerSetUp, EachChangeBitRebuildsOnlyItsPart)
{
    struct Case {
        const char* what;
        unsigned bits;
        std::function<void(OrlithSettings&)> edit;
        // What the set-up did.
        int detectorsBuilt, alignLoads, finderLoads, pupilLoads, earLoads, modelLoads;
        bool coresRebuilt;
        bool trackersRebuilt;
        bool detectorKept;
        bool modelsKept;
    };
    // Worked rows: re-sending the same data path reloads the aligner data and the face detector
    // and rebuilds the cores, but builds no new detector. The models bit reloads only the models,
    // with no new cores. The camera focus, recovery timeout, smoothing factor and detector-value
    // bits load nothing and rebuild nothing. Only the full mask recreates the per-face trackers.
    const Case cases[] = {
        {"data path, same text", OrlithSettings::CHANGE_BDTS_DATA_PATH, [](OrlithSettings&) {}, 0, 1, 1, 0, 0, 0,
         true, false, true, true},
        {"models", OrlithSettings::CHANGE_MODELS, [](OrlithSettings&) {}, 0, 0, 0, 0, 0, 1, false, false, true,
         false},
        {"ears on", OrlithSettings::CHANGE_REFINE_EARS, [](OrlithSettings& s) { s.refine_ears = 1; }, 0, 0, 0, 0, 1,
         0, true, false, true, true},
        {"pupils on", OrlithSettings::CHANGE_PROCESS_EYES, [](OrlithSettings& s) { s.process_eyes = 3; }, 0, 0, 0,
         1, 0, 0, true, false, true, true},
        {"camera focus", OrlithSettings::CHANGE_CAMERA_FOCUS, [](OrlithSettings& s) { s.camera_focus = 5.0f; }, 0,
         0, 0, 0, 0, 0, false, false, true, true},
        {"recovery timeout", OrlithSettings::CHANGE_RECOVERY_TIMEOUT,
         [](OrlithSettings& s) { s.recovery_timeout = 400.0f; }, 0, 0, 0, 0, 0, 0, false, false, true, true},
        {"smoothing factors", OrlithSettings::CHANGE_SMOOTHING_FACTORS,
         [](OrlithSettings& s) { s.smoothing_factors->data.fl[2] = 0.5f; }, 0, 0, 0, 0, 0, 0, false, false, true,
         true},
        {"detector values", OrlithSettings::CHANGE_DETECTOR, [](OrlithSettings& s) { s.lbf_nperturb = 4; }, 0, 0, 0,
         0, 0, 0, false, false, true, true},
        {"neural path", OrlithSettings::CHANGE_USE_ONN, [](OrlithSettings& s) { s.use_onn = 1; }, 0, 1, 1, 0, 0, 0,
         true, false, true, true},
        {"everything", kAll, [](OrlithSettings&) {}, 0, 1, 1, 0, 0, 1, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup.usePoseModel();
        setup.cfg["smoothing_factors"] = "1 1 1 1 1 1 1 1";
        // Fresh scripts and a fresh tracker per case, so every count is measured as a difference
        // from before.
        scripts = CoreScripts();
        TestTracker& t = make(2);
        // Copied by value, since the counters change during the next frame.
        const OrlithTracker::SetupCounts before = t.setupCounts();
        OrlithDetector* detector = t.detector;
        Candide3Model* pose = t.poseModel;
        OrlithTrackerInternal* trackers[2] = {t.faceTrackers[0], t.faceTrackers[1]};
        OrlithSDK::OrlithTrackerCore* cores[2] = {t.faceTrackers[0]->core, t.faceTrackers[1]->core};
        OrlithSDK::FaceData* records[2] = {t.faceTrackers[0]->result, t.faceTrackers[1]->result};
        const int created = scripts.created;

        change(t, c.bits, c.edit);
        next();
        const OrlithTracker::SetupCounts& after = t.setupCounts();
        EXPECT_EQ(after.setups, before.setups + 1);
        // Exactly the given bits: no bit is added when the path text is unchanged.
        EXPECT_EQ(t.changes, c.bits);
        EXPECT_EQ(after.detectorsBuilt - before.detectorsBuilt, c.detectorsBuilt);
        EXPECT_EQ(after.alignDataLoads - before.alignDataLoads, c.alignLoads);
        EXPECT_EQ(after.faceDetectorLoads - before.faceDetectorLoads, c.finderLoads);
        EXPECT_EQ(after.pupilLoads - before.pupilLoads, c.pupilLoads);
        EXPECT_EQ(after.earLoads - before.earLoads, c.earLoads);
        EXPECT_EQ(after.modelLoads - before.modelLoads, c.modelLoads);
        EXPECT_EQ(scripts.created - created, c.coresRebuilt ? 2 : 0);
        EXPECT_EQ(after.trackersCreated - before.trackersCreated, c.trackersRebuilt ? 2 : 0);
        EXPECT_EQ(t.detector == detector, c.detectorKept);
        if (c.modelsKept) {
            EXPECT_EQ(t.poseModel, pose);
        }
        // Pointer identity is only meaningful when the per-face trackers were not recreated.
        if (!c.trackersRebuilt) {
            EXPECT_EQ(t.faceTrackers[0], trackers[0]);
            EXPECT_EQ(t.faceTrackers[1], trackers[1]);
            if (!c.coresRebuilt) {
                EXPECT_EQ(t.faceTrackers[0]->core, cores[0]);
                EXPECT_EQ(t.faceTrackers[1]->core, cores[1]);
            }
            // A new result record only for new models.
            const bool newRecords = (c.bits & OrlithSettings::CHANGE_MODELS) != 0;
            if (!newRecords) {
                EXPECT_EQ(t.faceTrackers[0]->result, records[0]);
            }
        }
        // Every set-up turns all faces off, so face 0 alone was updated.
        EXPECT_EQ(t.trackingStatus[0], 3);
        // Face 1 was not processed in this frame, so it still reports 0.
        EXPECT_EQ(t.trackingStatus[1], 0);
        EXPECT_TRUE(t.ready);
    }
}

TEST_F(TrackerSetUp, ChangedValuesReachTheirUsers)
{
    setup.usePoseModel();
    setup.cfg["smoothing_factors"] = "1 1 1 1 1 1 1 1";
    // The changes below accumulate on one tracker, each applied by the following next().
    TestTracker& t = make(2);

    change(t, OrlithSettings::CHANGE_CAMERA_FOCUS, [](OrlithSettings& s) { s.camera_focus = 5.0f; });
    next();
    EXPECT_FLOAT_EQ(t.poseModel->focalLength, 5.0f);
    // The focus reaches both the shared pose model and each face's copy.
    EXPECT_FLOAT_EQ(t.faceTrackers[1]->poseModel->focalLength, 5.0f);

    change(t, OrlithSettings::CHANGE_PROCESS_EYES, [](OrlithSettings& s) { s.process_eyes = 1; });
    next();
    EXPECT_EQ(t.poseModel->processEyes, 1);
    EXPECT_EQ(t.faceTrackers[0]->poseModel->processEyes, 1);
    change(t, OrlithSettings::CHANGE_PROCESS_EYES, [](OrlithSettings& s) { s.process_eyes = 2; });
    next();
    // With process_eyes 2 the model's eye flag reads 0, yet the pupil network is loaded.
    EXPECT_EQ(t.poseModel->processEyes, 0);
    EXPECT_NE(t.detector->pupilFrontend, nullptr);

    change(t, OrlithSettings::CHANGE_RECOVERY_TIMEOUT, [](OrlithSettings& s) { s.recovery_timeout = 1e12f; });
    next();
    // 1e12 exceeds int range, so the per-face timeout is clamped to INT_MAX.
    EXPECT_EQ(t.faceTrackers[0]->recoveryTimeout, INT_MAX);

    change(t, OrlithSettings::CHANGE_SMOOTHING_FACTORS, [](OrlithSettings& s) {
        for (int k = 0; k < 8; ++k)
            s.smoothing_factors->data.fl[k] = 0.1f * float(k);
    });
    next();
    for (int k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(t.smoothingFactors->data.fl[k], 0.1f * float(k)) << k;

    change(t, OrlithSettings::CHANGE_DETECTOR, [](OrlithSettings& s) {
        s.lbf_nperturb = 0;
        s.lbf_nperturb_threads = 3;
    });
    next();
    // An lbf_nperturb of 0 yields 5, while the thread count is taken as given.
    EXPECT_EQ(t.detector->trackerPerturbationNum, 5);
    EXPECT_EQ(t.detector->perturbationThreadsNum, 3);

    // The ears and the pupils off again: their models go.
    change(t, OrlithSettings::CHANGE_REFINE_EARS, [](OrlithSettings& s) { s.refine_ears = 1; });
    next();
    EXPECT_NE(t.detector->frontalEarAligner, nullptr);
    // Two bits in one change, both applied in one set-up.
    change(t, OrlithSettings::CHANGE_REFINE_EARS | OrlithSettings::CHANGE_PROCESS_EYES, [](OrlithSettings& s) {
        s.refine_ears = 0;
        s.process_eyes = 0;
    });
    next();
    EXPECT_EQ(t.detector->frontalEarAligner, nullptr);
    EXPECT_EQ(t.detector->pupilFrontend, nullptr);
}

TEST_F(TrackerSetUp, SettingsWithoutSmoothingFactorsKeepTheUnsetValues)
{
    // Settings made in code have no smoothing list.
    TestTracker& t = make(1);
    OrlithSettings fresh;
    // Only the data path is copied, so the set-up can still find the detector data.
    fresh.bdts_data_path = t.activeSettings->bdts_data_path;
    ASSERT_EQ(fresh.smoothing_factors, nullptr);
    fresh.changeFlags = OrlithSettings::CHANGE_SMOOTHING_FACTORS;
    t.setTrackerConfiguration(fresh);
    next();
    EXPECT_EQ(t.changes, unsigned(OrlithSettings::CHANGE_SMOOTHING_FACTORS));
    for (int k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(t.smoothingFactors->data.fl[k], -1.0f) << k;

    // The same settings for a full set-up.
    fresh.changeFlags = kAll;
    t.setTrackerConfiguration(fresh);
    next();
    for (int k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(t.smoothingFactors->data.fl[k], -1.0f) << k;
    EXPECT_TRUE(t.ready);
}

TEST_F(TrackerSetUp, ANewDataPathBuildsANewDetector)
{
    // The build counter tells a new detector from the old one: a new object
    // may well be placed where the deleted one was.
    TestTracker& t = make(2);
    fixtures::DetectorDataSet other;
    // Writes a second detector data set under "other" in the same directory. An empty result means
    // the write failed.
    ASSERT_FALSE(other.write(setup.dir.path(), "other").empty());
    const int created = scripts.created;

    change(t, OrlithSettings::CHANGE_BDTS_DATA_PATH,
           [this](OrlithSettings& s) { s.bdts_data_path = setup.dir.path() + "other"; });
    next();
    EXPECT_EQ(t.setupCounts().detectorsBuilt, 2);
    EXPECT_EQ(t.detectorPath, setup.dir.path() + "other");
    // One new core for each of the two faces.
    EXPECT_EQ(scripts.created - created, 2);
    // The cores went before the old detector: they saw its aligner.
    EXPECT_EQ(count(scripts.log, "delete aligner"), 2);
    EXPECT_NE(t.detector->frontalAligner, nullptr);
    EXPECT_TRUE(t.ready);
}

TEST_F(TrackerSetUp, ADataPathChangedWithoutItsBitIsTakenAsThatBit)
{
    // Settings edited by hand: the path changes under another bit. The
    // detector is rebuilt on the new path, the cores released before the old
    // one goes, and the other bit's work is done too.
    using Counts = OrlithTracker::SetupCounts;
    struct Case {
        const char* what;
        unsigned bits;
        std::function<void(OrlithSettings&)> edit;
        std::function<bool(TestTracker&, const Counts& before)> done;
    };
    // Each case pairs a bit with a predicate that checks that bit's own effect, which must still
    // happen when the path also changed.
    const Case cases[] = {
        {"detector values", OrlithSettings::CHANGE_DETECTOR, [](OrlithSettings& s) { s.lbf_nperturb = 4; },
         [](TestTracker& t, const Counts&) { return t.detector->trackerPerturbationNum == 4; }},
        {"recovery timeout", OrlithSettings::CHANGE_RECOVERY_TIMEOUT,
         [](OrlithSettings& s) { s.recovery_timeout = 400.0f; },
         [](TestTracker& t, const Counts&) { return t.faceTrackers[1]->recoveryTimeout == 400; }},
        {"smoothing factors", OrlithSettings::CHANGE_SMOOTHING_FACTORS,
         [](OrlithSettings& s) { s.smoothing_factors->data.fl[2] = 0.5f; },
         [](TestTracker& t, const Counts&) { return t.smoothingFactors->data.fl[2] == 0.5f; }},
        {"camera focus", OrlithSettings::CHANGE_CAMERA_FOCUS, [](OrlithSettings& s) { s.camera_focus = 5.0f; },
         [](TestTracker& t, const Counts&) { return t.poseModel->focalLength == 5.0f; }},
        {"models", OrlithSettings::CHANGE_MODELS, [](OrlithSettings&) {},
         [](TestTracker& t, const Counts& before) { return t.setupCounts().modelLoads == before.modelLoads + 1; }},
    };
    fixtures::DetectorDataSet other;
    ASSERT_FALSE(other.write(setup.dir.path(), "other").empty());
    const std::string otherPath = setup.dir.path() + "other";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup.usePoseModel();
        setup.cfg["smoothing_factors"] = "1 1 1 1 1 1 1 1";
        // The previous case's tracker is destroyed before the scripts it was built with are
        // replaced.
        tracker.reset();
        scripts = CoreScripts();
        TestTracker& t = make(2);
        const Counts before = t.setupCounts();
        const int created = scripts.created;

        change(t, c.bits, [&](OrlithSettings& s) {
            c.edit(s);
            s.bdts_data_path = otherPath;
        });
        next();
        const Counts& after = t.setupCounts();
        // The path bit is added to the given bits.
        EXPECT_EQ(t.changes, c.bits | OrlithSettings::CHANGE_BDTS_DATA_PATH);
        EXPECT_EQ(after.detectorsBuilt - before.detectorsBuilt, 1);
        EXPECT_EQ(after.alignDataLoads - before.alignDataLoads, 1);
        EXPECT_EQ(after.faceDetectorLoads - before.faceDetectorLoads, 1);
        EXPECT_EQ(t.detectorPath, otherPath);
        EXPECT_NE(t.detector->frontalAligner, nullptr);
        EXPECT_EQ(scripts.created - created, 2);
        EXPECT_EQ(count(scripts.log, "delete aligner"), 2);
        // No entry reads just "delete": both deleted cores logged their aligner.
        EXPECT_EQ(count(scripts.log, "delete"), 0);
        EXPECT_TRUE(c.done(t, before)) << "the bit's own work";
        EXPECT_TRUE(t.ready);
    }
}

TEST_F(TrackerSetUp, CoresAreReleasedBeforeTheDetectorReloads)
{
    setup.cfg["process_eyes"] = "3";
    setup.cfg["refine_ears"] = "1";
    TestTracker& t = make(2);
    ASSERT_NE(t.detector->pupilFrontend, nullptr);

    // Pupils off: the network goes, and the cores went while it was there.
    scripts.log.clear();
    change(t, OrlithSettings::CHANGE_PROCESS_EYES, [](OrlithSettings& s) { s.process_eyes = 1; });
    next();
    EXPECT_EQ(t.detector->pupilFrontend, nullptr);
    // Both old cores are deleted while the pupil network still exists, and only then are new ones
    // created.
    const std::vector<std::string> expected = {"delete aligner pupil", "delete aligner pupil", "create", "create"};
    EXPECT_EQ(scripts.log, expected);

    // A full set-up deletes the per-face trackers (with their cores) first.
    scripts.log.clear();
    // Raising the face count alone causes a full set-up.
    faceCount = 3;
    next();
    const std::vector<std::string> full = {"delete aligner", "delete aligner", "create", "create", "create"};
    EXPECT_EQ(scripts.log, full);

    // The neural path: the classical aligners go after the cores.
    scripts.log.clear();
    change(t, OrlithSettings::CHANGE_USE_ONN, [](OrlithSettings& s) { s.use_onn = 1; });
    next();
    // Three aligner-bearing deletions are expected, and afterwards the classical aligner is gone
    // and the neural data is present.
    EXPECT_EQ(count(scripts.log, "delete aligner"), 3);
    EXPECT_NE(t.detector->deepAlignmentData, nullptr);
    EXPECT_EQ(t.detector->frontalAligner, nullptr);
}

TEST_F(TrackerSetUp, RealCoresSurviveEveryPartialSetUp)
{
    // The real cores make runners from the detector's networks; the
    // sanitizers catch any that outlives its network.
    setup.cfg["process_eyes"] = "3";
    setup.cfg["refine_ears"] = "1";
    cfgPath = setup.write();
    // A real tracker without scripts, so the real cores run on the detector's networks.
    TestTracker t(cfgPath.c_str());
    const cv::Mat f = frameWithSquares(320, 240, 3, {{160, 120}}, 60);
    int frames = 0;
    // frames keeps the stamps rising by 33 ms across all runs.
    auto run = [&](int n) {
        for (int k = 0; k < n; ++k)
            trackFrame(t, f, nullptr, 33 * frames++, 1);
    };
    run(3);
    // The sequence switches pupils, ears and the neural path off and back on, and re-sends the
    // data path. Each change is followed by three frames.
    const unsigned bits[] = {OrlithSettings::CHANGE_PROCESS_EYES, OrlithSettings::CHANGE_REFINE_EARS,
                             OrlithSettings::CHANGE_USE_ONN, OrlithSettings::CHANGE_BDTS_DATA_PATH,
                             OrlithSettings::CHANGE_USE_ONN, OrlithSettings::CHANGE_PROCESS_EYES};
    const std::function<void(OrlithSettings&)> edits[] = {
        [](OrlithSettings& s) { s.process_eyes = 1; }, [](OrlithSettings& s) { s.refine_ears = 0; },
        [](OrlithSettings& s) { s.use_onn = 1; },      [](OrlithSettings&) {},
        [](OrlithSettings& s) { s.use_onn = 0; },      [](OrlithSettings& s) { s.process_eyes = 3; }};
    for (int k = 0; k < 6; ++k) {
        change(t, bits[k], edits[k]);
        run(3);
        EXPECT_TRUE(t.ready) << k;
        EXPECT_NE(t.faceTrackers[0]->core, nullptr) << k;
    }
}

// ---------------------------------------------------------------------------
// Face models

TEST_F(TrackerSetUp, AGenericModelIsTheOnlyModel)
{
    // Setting model_filename and fdp_filename loads a generic model into poseModel, and no other
    // role is loaded.
    setup.usePoseModel();
    setup.cfg["model_filename"] = "face.wfm";
    setup.cfg["fdp_filename"] = "face.fdp";
    TestTracker& t = make(1);
    EXPECT_TRUE(t.genericLoaded);
    EXPECT_FALSE(t.poseLoaded);
    EXPECT_FALSE(t.auLoaded);
    EXPECT_FALSE(t.meshLoaded);
    ASSERT_NE(t.poseModel, nullptr);
    EXPECT_EQ(t.auModel, nullptr);
    EXPECT_EQ(t.setupCounts().modelLoads, 1);

    // Its role flags are off: eye and focus changes are not copied into it.
    const float focus = t.poseModel->focalLength;
    const int eyes = t.poseModel->processEyes;
    // Both values are moved away from the model's own, so any copy into the model would show.
    change(t, OrlithSettings::CHANGE_CAMERA_FOCUS | OrlithSettings::CHANGE_PROCESS_EYES, [focus, eyes](OrlithSettings& s) {
        s.camera_focus = focus + 7.0f;
        s.process_eyes = eyes ? 0 : 1;
    });
    next();
    EXPECT_FLOAT_EQ(t.poseModel->focalLength, focus);
    EXPECT_EQ(t.poseModel->processEyes, eyes);
}

TEST_F(TrackerSetUp, ModelRolesThatNameOneFileShareOneObject)
{
    setup.model = fixtures::FaceModelFixture::realistic();
    // The vertex count of the full model, used to tell whether the pose model was reduced.
    const int fullVertices = int(setup.model.model.vertices.size());
    struct Case {
        const char* what;
        const char* au;
        const char* mesh;
        bool auIsPose, meshIsPose, reduced;
        int loads;
    };
    // Only a pose model that also serves as the mesh keeps its full vertex count. Every case loads
    // one file once.
    const Case cases[] = {
        {"pose alone", "none", "none", false, false, true, 1},
        {"action units from the pose file", "face.wfm", "none", true, false, true, 1},
        {"mesh from the pose file", "none", "face.wfm", false, true, false, 1},
        {"all three from one file", "face.wfm", "face.wfm", true, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup.usePoseModel();
        setup.cfg["au_fitting_model"] = c.au;
        setup.cfg["mesh_fitting_model"] = c.mesh;
        scripts = CoreScripts();
        TestTracker& t = make(1);
        ASSERT_NE(t.poseModel, nullptr);
        EXPECT_TRUE(t.poseLoaded);
        EXPECT_EQ(t.auModel == t.poseModel, c.auIsPose);
        EXPECT_EQ(t.meshModel == t.poseModel, c.meshIsPose);
        EXPECT_EQ(t.auLoaded, c.auIsPose);
        EXPECT_EQ(t.meshLoaded, c.meshIsPose);
        EXPECT_EQ(t.poseModel->vertexCount < fullVertices, c.reduced) << t.poseModel->vertexCount;
        EXPECT_EQ(t.setupCounts().modelLoads, c.loads);
        // The per-face copies share in the same way.
        OrlithTrackerInternal* face = t.faceTrackers[0];
        EXPECT_EQ(face->auModel == face->poseModel, c.auIsPose);
        EXPECT_EQ(face->meshModel == face->poseModel, c.meshIsPose);
    }
}

TEST_F(TrackerSetUp, RecordsKeptOverAModelChangeTrackedWithoutRecordsHoldEveryUnit)
{
    // A pose model with more action units; the frame of the change passes no
    // records, so the caller's record is not re-initialised by the tracker.
    setup.usePoseModel();
    fixtures::FaceModelFixture many = setup.model;
    // Grows the pose model to 40 action units by copying the first one.
    many.model.actionUnits.resize(40, many.model.actionUnits[0]);
    many.save(setup.dir, "many.wfm", "many.fdp");
    TestTracker& t = make(1);
    FaceData out[1];
    // With records passed, the caller's record is allocated but reports no action units.
    trackFrame(t, frame, out, -1, 1);
    ASSERT_TRUE(out[0].arraysAllocated);
    EXPECT_EQ(out[0].actionUnitCount, 0);

    change(t, OrlithSettings::CHANGE_MODELS, [](OrlithSettings& s) {
        s.pose_fitting_model = "many.wfm";
        s.pose_fitting_fdp = "many.fdp";
    });
    next();
    ASSERT_NE(t.poseModel, nullptr);
    ASSERT_EQ(t.poseModel->actionUnitCount(), 40);
    const OrlithSDK::FaceData& r = *t.faceTrackers[0]->result;
    // The per-face result record grows to the new model's 40 units.
    ASSERT_EQ(r.actionUnitCount, 40);

    trackFrame(t, frame, out, -1, 1);
    EXPECT_EQ(out[0].actionUnitCount, 0);
    ASSERT_TRUE(out[0].actionUnits && out[0].actionUnitUsed);
    // All 40 entries of the caller's arrays match the per-face record, although its count still
    // reads 0.
    for (int k = 0; k < r.actionUnitCount; ++k) {
        EXPECT_EQ(out[0].actionUnits[k], r.actionUnits[k]) << k;
        EXPECT_EQ(out[0].actionUnitUsed[k], r.actionUnitUsed[k]) << k;
    }
}

TEST_F(TrackerSetUp, AModelThatCannotLoadIsReportedAndTrackingGoesOn)
{
    setup.usePoseModel();
    setup.cfg["pose_fitting_model"] = "missing.wfm";
    cfgPath = setup.write();
    tracker = scriptedTracker(cfgPath, scripts);
    // Captures stderr around the first frame, where set-up runs.
    testing::internal::CaptureStderr();
    int* status = trackFrame(*tracker, frame, nullptr, -1, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Pose fitting model initialisation failed (loading data).\nWorking directory: "),
              std::string::npos)
        << err;
    EXPECT_EQ(tracker->poseModel, nullptr);
    EXPECT_FALSE(tracker->poseLoaded);
    EXPECT_TRUE(tracker->ready);
    // Tracking continues with no pose model: status 3 until the scripted core reports a face, then
    // 1.
    EXPECT_EQ(status[0], 3);
    scripts.faces[0].found = true;
    status = next();
    EXPECT_EQ(status[0], 1);
}

// ---------------------------------------------------------------------------
// Failures that end the process

TEST(TrackerSetUpDeathTest, IncompleteDetectorDataEndTheProcessWithStatusOne)
{
    struct Case {
        DetectorFile file;
        const char* useOnn;
        bool damaged;
    };
    // The verifier file is damaged rather than missing, and the mean image case runs the neural
    // path. refine_ears is on in every case so the ear aligner is required.
    const Case cases[] = {
        {DetectorFile::Cascade, "0", false},    {DetectorFile::FrontalAligner, "0", false},
        {DetectorFile::Verifier, "0", true},    {DetectorFile::InitShapes, "0", false},
        {DetectorFile::MeanImage, "1", false},  {DetectorFile::FrontalEarAligner, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fixtures::detectorFileName(c.file));
        DataSetup setup;
        if (c.damaged)
            setup.data.damaged(c.file);
        else
            setup.data.missing(c.file);
        setup.cfg["use_onn"] = c.useOnn;
        setup.cfg["refine_ears"] = "1";
        const std::string cfg = setup.write();
        // The expected message must name this path. The regular expression escapes the parentheses
        // and the dot.
        const std::string dataDir = setup.dir.path() + "bdts";
        const cv::Mat f = frameWithSquares(64, 48, 3, {}, 0);
        EXPECT_EXIT(
            {
                OrlithTracker t(cfg.c_str());
                trackFrame(t, f, nullptr, -1, 1);
            },
            testing::ExitedWithCode(1),
            "BDTS detector initialisation failed \\(loading data\\)\\.\nPath provided: " + dataDir +
                "\nWorking directory: ");
    }
}

TEST(TrackerSetUpDeathTest, AMissingNetworkEndsTheProcessWithStatusOne)
{
    DataSetup setup;
    setup.data.missing(DetectorFile::PupilNetwork);
    // process_eyes 2 requires the pupil network, whose file was removed.
    setup.cfg["process_eyes"] = "2";
    const std::string cfg = setup.write();
    const cv::Mat f = frameWithSquares(64, 48, 3, {}, 0);
    EXPECT_EXIT(
        {
            OrlithTracker t(cfg.c_str());
            trackFrame(t, f, nullptr, -1, 1);
        },
        testing::ExitedWithCode(1), "ORLITH\\|SDK: Missing model on the path .*NN/pr");
}

}  // namespace
