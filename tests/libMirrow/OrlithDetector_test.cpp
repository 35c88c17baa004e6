// The detector facade on complete and incomplete data directories written by
// the fixture data set: loading and the status line, the classical and
// neural detection, the yaw blend of the two landmark regressions and the
// setters.
#include "OrlithDetector.h"

#include "AlignmentRuntime.h"
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "InitCNNData.h"
#include "LandmarkVerifier.h"
#include "MathUtils.h"
#include "N3FaceFinder.h"
#include "ONNFaceFinder.h"
#include "ONNInit.h"
#include "Oruna/IInfergate.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace OrlithSDK;
using fixtures::DetectorDataSet;
using fixtures::DetectorFile;
using fixtures::FileState;

namespace {

using Landmark = DetectorDataSet::Landmark;

// An 8-bit grey image of random texture.
struct Image {
    // Owned image, created in the constructor and released in the destructor.
    IplImage* img;
    Image(int width, int height, unsigned seed = 3) : img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1))
    {
        std::mt19937 rng(seed);
        // Rows are addressed through widthStep, which skips row padding; the fixed seed gives the
        // same texture on every run.
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                img->imageData[r * img->widthStep + c] = char(rng() % 256);
    }
    ~Image() { cvReleaseImage(&img); }
};

// The detector's switches: useONN 0 is the classical path, 1 the neural one, and 2 the neural one
// with its refinement stage.
struct Switches {
    unsigned useONN = 0;
    bool pupils = false;
    bool ears = false;
};

// A written data set and a detector for it, loaded as the tracker loads it.
struct Loaded {
    // Declared first, so the directory is removed only after the detector, which is destroyed
    // before it.
    fixtures::TempDir dir;
    std::string data;
    std::unique_ptr<OrlithDetector> detector;

    explicit Loaded(const DetectorDataSet& set = DetectorDataSet(), Switches s = Switches(),
                    const std::string& name = "bdts")
    {
        data = set.write(dir.path(), name);
        // An empty path would mean no data set was written.
        EXPECT_FALSE(data.empty());
        detector.reset(new OrlithDetector(data.c_str()));
        load(s);
    }

    // The switches are set before loading because which models a load creates depends on them:
    // reloading with useONN 1 is what adds the neural models. Pupil and ear models load only when
    // asked for. An empty directory means the one that was written.
    void load(Switches s, const std::string& directory = "")
    {
        const std::string d = directory.empty() ? data : directory;
        detector->setUseONN(s.useONN);
        detector->setRefinePupils(s.pupils);
        detector->setRefineEars(s.ears);
        testing::internal::CaptureStdout();  // loaders of damaged files speak
        detector->loadFaceDetectorData(d.c_str());
        detector->loadAlignData(d.c_str());
        if (s.pupils)
            detector->loadPupilNNModel(d.c_str());
        if (s.ears)
            detector->loadEarsCascades(d.c_str());
        // The captured output is discarded.
        testing::internal::GetCapturedStdout();
    }

    // isInitialized with what it printed.
    std::pair<bool, std::string> status()
    {
        testing::internal::CaptureStdout();
        const bool ok = detector->isInitialized();
        return {ok, testing::internal::GetCapturedStdout()};
    }
};

// The status line that isInitialized prints, with each flag after its label and followed by a tab.
std::string line(int ff, int da, int fa, int fc, int ic, int lv, int pr, int era, int erc)
{
    char text[128];
    std::snprintf(text, sizeof text, "ff: %d\t da: %d\t fa: %d\t fc: %d\t ic: %d\t lv: %d\t pr: %d\t era: %d\t erc: %d\n",
                  ff, da, fa, fc, ic, lv, pr, era, erc);
    return text;
}

// The initial shape as the classifier writes it: the landmarks' positions
// relative to the box centre, z 1000.
FDP startShape(const std::vector<Landmark>& landmarks)
{
    FDP points;
    for (const Landmark& l : landmarks)
        points.setFPPos(l.group, l.index, l.x, l.y, 1000.0f);
    return points;
}

// Point type 1 is a left-side point and 3 a right-side one; the others are treated as centre-line
// points.
bool isLeft(const Landmark& l) { return FDP::getPointType(l.group, l.index) == 1; }
bool isRight(const Landmark& l) { return FDP::getPointType(l.group, l.index) == 3; }

}  // namespace

TEST(OrlithDetector, ConstructionDefaultsRestartTheGeneratorAndStartTheEngine)
{
    // Seeds the generator and takes its first value. Building a detector must reseed it with these
    // same seeds, so the next draw repeats that first value. It must also start the engine, so
    // this test expects no earlier start in its process.
    MathUtils::smwcrand(124243, 143556);
    const unsigned first = MathUtils::mwcrand();
    MathUtils::mwcrand();
    fixtures::TempDir dir;
    dir.writeText("NeuralNet.cfg", "ThreadCount 2\n");
    EXPECT_FALSE(isConfigRead);
    OrlithDetector d((dir.path() + "bdts").c_str());
    EXPECT_TRUE(isConfigRead);
    EXPECT_EQ(MathUtils::mwcrand(), first);

    // Every model pointer stays null until a load.
    EXPECT_EQ(d.initShapeData, nullptr);
    EXPECT_EQ(d.sensitivity, 0.75f);
    EXPECT_EQ(d.cascadeThreshold, 4.48f);
    EXPECT_EQ(d.qualityThreshold, 0.5125f);
    EXPECT_FALSE(d.refinePupils);
    EXPECT_FALSE(d.refineEars);
    EXPECT_EQ(d.useONN, 0u);
    EXPECT_EQ(d.frontalAligner, nullptr);
    EXPECT_EQ(d.profileAligner, nullptr);
    EXPECT_EQ(d.frontalEarAligner, nullptr);
    EXPECT_EQ(d.profileEarAligner, nullptr);
    EXPECT_EQ(d.deepAlignmentData, nullptr);
    EXPECT_EQ(d.faceFinderData, nullptr);
    EXPECT_EQ(d.pupilFrontend, nullptr);
    EXPECT_EQ(d.verifier, nullptr);
    EXPECT_EQ(d.trackerPerturbationNum, 5);
    EXPECT_EQ(d.perturbationThreadsNum, 1);
    EXPECT_EQ(d.detectorPerturbationNum, 5);
}

TEST(OrlithDetector, SettersClampTheirValues)
{
    fixtures::TempDir dir;
    OrlithDetector d((dir.path() + "bdts").c_str());
    const struct {
        int n;
        int tracker, threads, detector;
    } counts[] = {{0, 5, 0, 5}, {-3, 5, 1, 5}, {1, 1, 1, 1}, {7, 7, 7, 7}};
    // Perturbation counts below 1 give 5, and values of 1 or more are stored. The thread count
    // keeps 0 but turns a negative value into 1.
    for (const auto& c : counts) {
        d.setTrackerPerturbationNum(c.n);
        d.setTrackerPerturbationThreadsNum(c.n);
        d.setDetectorPerturbationNum(c.n);
        EXPECT_EQ(d.trackerPerturbationNum, c.tracker) << c.n;
        EXPECT_EQ(d.perturbationThreadsNum, c.threads) << c.n;
        EXPECT_EQ(d.detectorPerturbationNum, c.detector) << c.n;
    }
    const struct {
        float s;
        float sensitivity, cascade, quality;
    } sensitivities[] = {{1.5f, 1.0f, 1.0f, 0.35f},
                         {-1.0f, 0.0f, std::exp(6.0f), 1.0f},
                         {0.5f, 0.5f, std::exp(3.0f), 0.675f},
                         {NAN, 0.5f, std::exp(3.0f), 0.675f}};  // not a number: no change
    // Sensitivity is clamped to [0, 1] and sets the other two values: cascadeThreshold = exp(6 (1
    // - s)) and qualityThreshold = 1 - 0.65 s. For s = 0.5 that gives exp(3) and 0.675. The
    // default 0.75 gives exp(1.5), about 4.48, and 0.5125, which are the constructor's values. NaN
    // leaves all three unchanged.
    for (const auto& c : sensitivities) {
        d.setDetectorSensitivity(c.s);
        EXPECT_FLOAT_EQ(d.sensitivity, c.sensitivity) << c.s;
        EXPECT_FLOAT_EQ(d.cascadeThreshold, c.cascade) << c.s;
        EXPECT_FLOAT_EQ(d.qualityThreshold, c.quality) << c.s;
    }
    d.setRefinePupils(true);
    d.setRefineEars(true);
    d.setUseONN(2);
    EXPECT_TRUE(d.refinePupils && d.refineEars);
    EXPECT_EQ(d.useONN, 2u);
}

TEST(OrlithDetector, StatusForEverySwitchCombinationAndMissingFile)
{
    // useONN 0, 1 and 2, each with both refiners on.
    const Switches classical{0, true, true}, neural{1, true, true}, refined{2, true, true};
    const struct {
        const char* name;
        Switches s;
        DetectorFile file;
        FileState state;
        bool ok;
        std::string printed;
    } cases[] = {
        {"classical complete", classical, DetectorFile::EngineConfig, FileState::Written, true, ""},
        {"classical bare", {0, false, false}, DetectorFile::EngineConfig, FileState::Written, true, ""},
        {"neural complete", neural, DetectorFile::EngineConfig, FileState::Written, true, ""},
        {"refined complete", refined, DetectorFile::EngineConfig, FileState::Written, true, ""},
        {"neural bare", {1, false, false}, DetectorFile::EngineConfig, FileState::Written, true, ""},
        {"no cascade", classical, DetectorFile::Cascade, FileState::Missing, false, line(0, 0, 1, 1, 1, 1, 1, 1, 1)},
        {"bad cascade", {0, false, false}, DetectorFile::Cascade, FileState::Damaged, false,
         line(0, 0, 1, 1, 1, 1, 0, 0, 0)},
        {"no frontal", classical, DetectorFile::FrontalAligner, FileState::Missing, false,
         line(1, 0, 0, 1, 1, 1, 1, 1, 1)},
        {"bad profile", classical, DetectorFile::ProfileAligner, FileState::Damaged, false,
         line(1, 0, 1, 0, 1, 1, 1, 1, 1)},
        {"no verifier", classical, DetectorFile::Verifier, FileState::Missing, false,
         line(1, 0, 1, 1, 1, 0, 1, 1, 1)},
        // The network loaded; only the shapes are missing.
        {"no initial shapes", classical, DetectorFile::InitShapes, FileState::Missing, false,
         line(1, 0, 1, 1, 1, 1, 1, 1, 1)},
        {"no frontal ears", classical, DetectorFile::FrontalEarAligner, FileState::Missing, false,
         line(1, 0, 1, 1, 1, 1, 1, 0, 1)},
        {"bad profile ears", neural, DetectorFile::ProfileEarAligner, FileState::Damaged, false,
         line(1, 1, 0, 0, 0, 0, 1, 1, 0)},
        {"ears not asked for", {0, true, false}, DetectorFile::FrontalEarAligner, FileState::Missing, true, ""},
        {"no mean image", neural, DetectorFile::MeanImage, FileState::Missing, false, line(1, 0, 0, 0, 0, 0, 1, 1, 1)},
        {"bad landmarks", refined, DetectorFile::Landmarks, FileState::Damaged, false, line(1, 0, 0, 0, 0, 0, 1, 1, 1)},
        {"bad initial shape", neural, DetectorFile::InitShape, FileState::Damaged, false,
         line(1, 0, 0, 0, 0, 0, 1, 1, 1)},
        {"no std dev image", {1, false, false}, DetectorFile::StdDevImage, FileState::Missing, false,
         line(1, 0, 0, 0, 0, 0, 0, 0, 0)},
        // Files of the other path, or of the unused refinement stage, do not count.
        {"neural without cascade", neural, DetectorFile::Cascade, FileState::Missing, true, ""},
        {"neural without verifier", neural, DetectorFile::Verifier, FileState::Missing, true, ""},
        {"neural without second stage", neural, DetectorFile::Stage2Network, FileState::Missing, true, ""},
        {"classical without deep alignment", classical, DetectorFile::Stage1Network, FileState::Missing, true, ""},
        {"classical without face network", classical, DetectorFile::FaceFinderNetwork, FileState::Damaged, true, ""},
    };
    // Each case writes a full data set with one file missing or damaged. A ready detector prints
    // nothing; an unready one prints its status line.
    for (const auto& c : cases) {
        DetectorDataSet set;
        set.states[c.file] = c.state;
        Loaded setup(set, c.s);
        const auto status = setup.status();
        EXPECT_EQ(status.first, c.ok) << c.name;
        EXPECT_EQ(status.second, c.printed) << c.name;
    }
}

// A required network that cannot be created ends the process with code 1, printing the missing
// path on stderr, which EXPECT_EXIT matches.
TEST(OrlithDetectorDeathTest, NetworksThatCannotBeCreatedEndTheProcess)
{
    const struct {
        Switches s;
        DetectorFile file;
        FileState state;
        std::string path;  // relative to the data directory
    } cases[] = {
        {{0, true, false}, DetectorFile::PupilNetwork, FileState::Missing, "/NN/pr"},
        {{1, true, false}, DetectorFile::PupilNetwork, FileState::Damaged, "/NN/pr"},
        {{0, false, false}, DetectorFile::InitShapeNetwork, FileState::Missing, "/NN/model"},
        {{1, false, false}, DetectorFile::FaceFinderNetwork, FileState::Damaged, "/FF/onn/ff"},
        {{2, false, false}, DetectorFile::Stage2Network, FileState::Missing, "/NN/onn/d2"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        DetectorDataSet set;
        set.states[c.file] = c.state;
        const std::string data = set.write(dir.path());
        // The detector is built and loaded inside the child, so the exit happens there.
        EXPECT_EXIT(
            {
                OrlithDetector d(data.c_str());
                d.setUseONN(c.s.useONN);
                d.setRefinePupils(c.s.pupils);
                d.loadFaceDetectorData(data.c_str());
                d.loadAlignData(data.c_str());
                if (c.s.pupils)
                    d.loadPupilNNModel(data.c_str());
            },
            testing::ExitedWithCode(1), testing::Eq("ORLITH|SDK: Missing model on the path " + data + c.path + "\n"))
            << c.path;
    }
}

TEST(OrlithDetector, ReloadDescribesTheCurrentDirectory)
{
    // The first directory's cascade loads; the second has none (or a damaged
    // one): the loaded flag must not keep reporting the first.
    Loaded first;
    ASSERT_TRUE(first.status().first);
    // The loaded flag is a static of N3FaceFinder, shared across detectors, so a new detector
    // depends on loading to update it.
    ASSERT_TRUE(N3FaceFinder::m_cascadeLoaded);
    for (FileState state : {FileState::Missing, FileState::Damaged}) {
        DetectorDataSet set;
        set.states[DetectorFile::Cascade] = state;
        fixtures::TempDir other;
        const std::string data = set.write(other.path());
        first.detector.reset();  // the tracker builds a new detector for a new directory
        first.detector.reset(new OrlithDetector(data.c_str()));
        first.load(Switches(), data);
        EXPECT_EQ(first.status(), std::make_pair(false, line(0, 0, 1, 1, 1, 1, 0, 0, 0)));
        // Back to a usable file: reading it again loads it.
        first.detector->loadFaceDetectorData(first.data.c_str());
        EXPECT_TRUE(first.status().first);
    }
    // Reading the same file twice keeps it loaded.
    first.detector->loadFaceDetectorData(first.data.c_str());
    EXPECT_TRUE(first.status().first);
}

TEST(OrlithDetector, LoadsCreateOnlyWhatIsMissingAndDeletesClear)
{
    // Classical path with pupils and ears.
    Loaded s(DetectorDataSet(), {0, true, true});
    OrlithDetector& d = *s.detector;
    AlignmentRuntime* frontal = d.frontalAligner;
    InitCNNData* init = d.initShapeData;
    ONN::IInfergate* pupil = d.pupilFrontend;
    AlignmentRuntime* ears = d.frontalEarAligner;
    ASSERT_TRUE(frontal && d.profileAligner && d.verifier && init && pupil && ears && d.profileEarAligner);
    // The classifier reads the frontal model's landmark list.
    EXPECT_EQ(init->groups, frontal->lbf->groups);
    EXPECT_EQ(init->points, frontal->lbf->points);
    // A second load with the same switches keeps every pointer: only missing models are created.
    s.load({0, true, true});
    EXPECT_EQ(d.frontalAligner, frontal);
    EXPECT_EQ(d.initShapeData, init);
    EXPECT_EQ(d.pupilFrontend, pupil);
    EXPECT_EQ(d.frontalEarAligner, ears);

    // The neural path's models join the classical ones; switching back
    // leaves them as they are.
    s.load({1, false, false});
    ASSERT_TRUE(d.deepAlignmentData && d.faceFinderData);
    EXPECT_FALSE(d.deepAlignmentData->m_useRefinementStage);
    EXPECT_EQ(d.frontalAligner, frontal);

    // deleteAlignData frees the deep alignment and every classical alignment model, but leaves the
    // face finder's data.
    d.deleteAlignData();
    EXPECT_TRUE(!d.deepAlignmentData && !d.frontalAligner && !d.profileAligner && !d.initShapeData && !d.verifier);
    EXPECT_NE(d.faceFinderData, nullptr);
    d.deleteFaceDetectorData();
    d.deletePupilNNModel();
    d.deleteEarsCascades();
    EXPECT_TRUE(!d.faceFinderData && !d.pupilFrontend && !d.frontalEarAligner && !d.profileEarAligner);
    // useONN 2 creates the deep alignment with its refinement stage on.
    s.load({2, false, false});
    ASSERT_NE(d.deepAlignmentData, nullptr);
    EXPECT_TRUE(d.deepAlignmentData->m_useRefinementStage);
}

TEST(OrlithDetector, StageModifierReachesOnlyTheLandmarkModelsThatExist)
{
    DetectorDataSet set;
    set.frontal.stages = 3;
    set.frontal.dx = 0.1f;
    set.profile.stages = 3;
    set.frontalEar.stages = 3;
    Loaded s(set, {0, false, true});
    OrlithDetector& d = *s.detector;
    // The modifier reaches the frontal and profile aligners; the ear aligners keep 0.
    d.setLBFStageModifier(2);
    EXPECT_EQ(d.frontalAligner->stageModifier, 2);
    EXPECT_EQ(d.profileAligner->stageModifier, 2);
    EXPECT_EQ(d.frontalEarAligner->stageModifier, 0);
    EXPECT_EQ(d.profileEarAligner->stageModifier, 0);

    // One stage runs: one increment of 0.1 box.
    Image image(200, 200);
    const CvRect box = cvRect(50, 50, 100, 100);
    FDP points = startShape(set.landmarks);
    // The box centre x is 100, and one stage moves 8.1, which starts at 0, by 0.1 x 100 = 10
    // pixels: 110 / 200 = 0.55 of the image width.
    ASSERT_TRUE(d.detectPointsLBFSingleCascade(image.img, d.frontalAligner, &points, box, false, 1, 1));
    EXPECT_NEAR(points.getFPPos(8, 1)[0], (100.0f + 10.0f) / 200.0f, 1e-5f);

    // A model loaded later starts with its own default.
    d.deleteAlignData();
    // Models created by the reload start with modifier 0, so the setting must be applied again
    // after a reload.
    s.load({0, false, true});
    EXPECT_EQ(d.frontalAligner->stageModifier, 0);
}

TEST(OrlithDetector, SingleCascadePlacesAndMirrorsThePoints)
{
    DetectorDataSet set;
    set.frontal.dx = 0.05f;
    set.frontal.dy = 0.02f;
    Loaded s(set);
    OrlithDetector& d = *s.detector;
    Image image(200, 100);
    const CvRect box = cvRect(40, 10, 80, 80);  // centre (80, 50)
    for (bool mirrored : {false, true}) {
        FDP points = startShape(set.landmarks);
        // A quality set beforehand, which placing the points must leave alone.
        points.setFPQuality(3, 7, 0.25f);
        ASSERT_TRUE(d.detectPointsLBFSingleCascade(image.img, d.frontalAligner, &points, box, mirrored, 1, 1));
        for (const Landmark& l : set.landmarks) {
            // Mirrored, each point starts where it is and moves the other way.
            const float dx = mirrored ? -0.05f : 0.05f;
            const FeaturePoint& p = points.getFP(l.group, l.index);
            // Points come back normalised by the image size: x = (80 + 80 (l.x + dx)) / 200. A
            // point at l.x = 0.1, unmirrored, ends at (80 + 12) / 200 = 0.46.
            EXPECT_NEAR(p.pos[0], (80.0f + 80.0f * (l.x + dx)) / 200.0f, 1e-5f) << l.group << "." << l.index;
            EXPECT_NEAR(p.pos[1], (50.0f + 80.0f * (l.y + 0.02f)) / 100.0f, 1e-5f);
            // Placed points get z = -1 and are marked as defined and detected.
            EXPECT_EQ(p.pos[2], -1.0f);
            EXPECT_EQ(p.defined, 1);
            EXPECT_EQ(p.detected, 1);
        }
        EXPECT_EQ(points.getFPQuality(3, 7), 0.25f);
    }

    // A box of no width, or no model: false, points untouched.
    FDP points = startShape(set.landmarks);
    const FDP before = points;
    // Nothing changes for a zero-width box or a null model.
    EXPECT_FALSE(d.detectPointsLBFSingleCascade(image.img, d.frontalAligner, &points, cvRect(40, 10, 0, 80), false, 1, 1));
    EXPECT_FALSE(d.detectPointsLBFSingleCascade(image.img, nullptr, &points, box, false, 1, 1));
    EXPECT_EQ(points.getFPPos(8, 1)[0], before.getFPPos(8, 1)[0]);
    EXPECT_EQ(points.getFP(8, 1).detected, 0);
}

TEST(OrlithDetector, YawBlendOfTheFrontalAndProfileModels)
{
    // Frontal model: every point 0.05 box down. Profile model, trained on the
    // left-side points only: 0.1 box to the right (to the left when mirrored).
    DetectorDataSet set;
    set.frontal.dy = 0.05f;
    set.profile.dx = 0.1f;
    // The profile model knows only the left-side points.
    for (const Landmark& l : set.landmarks)
        if (isLeft(l))
            set.profileLandmarks.push_back(l);
    Loaded s(set);
    OrlithDetector& d = *s.detector;
    Image image(200, 200);
    const CvRect box = cvRect(50, 50, 100, 100);
    enum Source { START, FRONTAL, PROFILE };
    // Expected position per side, w the profile weight where it blends.
    const struct {
        float yaw;
        Source left, right;
        float w;
    } cases[] = {
        {0.0f, FRONTAL, FRONTAL, 0.0f},    {20.0f, FRONTAL, FRONTAL, 0.0f},   {-24.9f, FRONTAL, FRONTAL, 0.0f},
        {-50.0f, PROFILE, START, 1.0f},    {50.0f, START, PROFILE, 1.0f},     {-35.0f, PROFILE, FRONTAL, 0.5f},
        {35.0f, FRONTAL, PROFILE, 0.5f},   {25.0f, FRONTAL, PROFILE, 0.0f},   {45.0f, FRONTAL, PROFILE, 1.0f},
        {-40.0f, PROFILE, FRONTAL, 0.75f}, {NAN, FRONTAL, FRONTAL, 0.0f},
    };
    for (const auto& c : cases) {
        FDP points = startShape(set.landmarks);
        ASSERT_TRUE(d.detectPointsLBF(image.img, box, &points, c.yaw, 1, 1)) << c.yaw;
        // Between 25 and 45 degrees of yaw the two models blend, with profile weight w = (|yaw| -
        // 25) / 20: 35 gives 0.5, 40 gives 0.75, 25 gives 0 and 45 gives 1. Beyond 45 only the
        // profile model runs and below 25 only the frontal one; NaN counts as frontal.
        const bool blend = std::fabs(c.yaw) >= 25.0f && std::fabs(c.yaw) <= 45.0f;
        // Positive yaw mirrors the profile model, so its move to the right becomes a move to the
        // left, and it places the right-side points.
        const float profileDx = c.yaw > 0.0f ? -0.1f : 0.1f;
        for (const Landmark& l : set.landmarks) {
            // The profile model does not place centre-line points.
            const Source centre = std::fabs(c.yaw) > 45.0f ? START : FRONTAL;
            const Source src = isLeft(l) ? c.left : isRight(l) ? c.right : centre;
            float x = l.x, y = l.y;
            // In a blend, y gets (1 - w) of the frontal 0.05 move, because the profile model does
            // not move y, and x gets w of the profile's move.
            if (src == FRONTAL || (src == PROFILE && blend))
                y += 0.05f;
            if (src == PROFILE && blend) {
                x += c.w * profileDx;
                y -= c.w * 0.05f;
            } else if (src == PROFILE) {
                x += profileDx;
            }
            const FeaturePoint& p = points.getFP(l.group, l.index);
            const std::string at = std::to_string(c.yaw) + " " + FDP::getFPName(l.group, l.index);
            // Untouched points keep their start, relative to the box.
            const float scale = src == START ? 1.0f : 0.5f, offset = src == START ? 0.0f : 0.5f;
            EXPECT_NEAR(p.pos[0], offset + scale * x, 1e-5f) << at;
            EXPECT_NEAR(p.pos[1], offset + scale * y, 1e-5f) << at;
            EXPECT_EQ(p.pos[2], src == START ? 1000.0f : -1.0f) << at;
            EXPECT_EQ(p.detected, src == START ? 0 : 1) << at;
        }
        // The verifier ran; the chin was copied to 2.1.
        EXPECT_NE(points.getFPQuality(8, 1), -1.0f) << c.yaw;
        EXPECT_EQ(points.getFPPos(2, 1)[1], points.getFPPos(13, 17)[1]) << c.yaw;
    }
}

TEST(OrlithDetector, YawBlendSplitsThePerturbationRuns)
{
    DetectorDataSet set;
    set.frontal.dy = 0.05f;
    set.profile.dx = 0.1f;
    Loaded s(set);
    OrlithDetector& d = *s.detector;
    Image image(200, 200);
    const CvRect box = cvRect(50, 50, 100, 100);
    const struct {
        float yaw;
        int runs, frontalRuns, profileRuns;
    } cases[] = {{35.0f, 5, 3, 2}, {-25.0f, 5, 4, 1}, {45.0f, 5, 1, 5}, {40.0f, 4, 1, 3}, {-30.0f, 2, 1, 1}};
    for (const auto& c : cases) {
        // Each case lists how the runs split between the models: 5 runs at 35 degrees give 3
        // frontal and 2 profile. Each model runs at least once, even where its weight is 0 or 1.
        const float w = (std::fabs(c.yaw) - 25.0f) / 20.0f;
        const bool mirrored = c.yaw > 0.0f;
        // The same passes one by one from the same generator state.
        MathUtils::smwcrand(7, 11);
        FDP frontal = startShape(set.landmarks), profile = frontal;
        ASSERT_TRUE(d.detectPointsLBFSingleCascade(image.img, d.frontalAligner, &frontal, box, false, c.frontalRuns, 1));
        ASSERT_TRUE(d.detectPointsLBFSingleCascade(image.img, d.profileAligner, &profile, box, mirrored, c.profileRuns, 1));
        const unsigned next = MathUtils::mwcrand();

        MathUtils::smwcrand(7, 11);
        FDP points = startShape(set.landmarks);
        ASSERT_TRUE(d.detectPointsLBF(image.img, box, &points, c.yaw, c.runs, 2));
        EXPECT_EQ(MathUtils::mwcrand(), next) << c.yaw;
        for (const Landmark& l : set.landmarks) {
            const float* f = frontal.getFPPos(l.group, l.index);
            const float* p = profile.getFPPos(l.group, l.index);
            // The blended point is the w-weighted mix of the two single-model results.
            EXPECT_NEAR(points.getFPPos(l.group, l.index)[0], (1.0f - w) * f[0] + w * p[0], 1e-5f) << c.yaw;
            EXPECT_NEAR(points.getFPPos(l.group, l.index)[1], (1.0f - w) * f[1] + w * p[1], 1e-5f) << c.yaw;
        }
    }
}

TEST(OrlithDetector, ZeroWidthBoxFailsButStillVerifies)
{
    Loaded s;
    Image image(200, 200);
    FDP points = startShape(DetectorDataSet::face68());
    EXPECT_FALSE(s.detector->detectPointsLBF(image.img, cvRect(50, 50, 0, 0), &points, 0.0f, 1, 1));
    EXPECT_EQ(points.getFPPos(8, 1)[1], 0.25f);  // not moved
    // Even though the call failed, the verifier still ran and set a quality on 3.8.
    EXPECT_NE(points.getFPQuality(3, 8), -1.0f);
    EXPECT_EQ(points.getFPPos(2, 1)[1], 0.45f);  // the chin's start
}

// Every landmark of the list finite and inside the box, grown by margin box
// sides on every side.
void expectInside(const FDP& points, const std::vector<Landmark>& landmarks, CvRect box, int W, int H,
                  const std::string& at, float margin = 0.0f)
{
    // The margin is a fraction of the box width, added in pixels on every side. Points are
    // normalised, so they are scaled by W and H before comparing.
    const int grow = int(margin * float(box.width));
    box = cvRect(box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow);
    for (const Landmark& l : landmarks) {
        const float* p = points.getFPPos(l.group, l.index);
        // An ASSERT inside a void helper ends only this helper, not the test that calls it.
        ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1])) << at;
        EXPECT_GE(p[0] * float(W), float(box.x)) << at << " " << FDP::getFPName(l.group, l.index);
        EXPECT_LE(p[0] * float(W), float(box.x + box.width)) << at << " " << FDP::getFPName(l.group, l.index);
        EXPECT_GE(p[1] * float(H), float(box.y)) << at << " " << FDP::getFPName(l.group, l.index);
        EXPECT_LE(p[1] * float(H), float(box.y + box.height)) << at << " " << FDP::getFPName(l.group, l.index);
    }
}

TEST(OrlithDetector, ClassicalDetectionFromTheInitialShape)
{
    const struct {
        const char* name;
        bool refine, verify;
        float logit;
        bool ok;
    } cases[] = {{"plain", false, false, 3.0f, true},
                 {"refined", true, false, 3.0f, true},
                 {"verified", false, true, 3.0f, true},
                 {"refined and verified", true, true, 3.0f, true},
                 {"low quality", false, true, -3.0f, false},
                 {"low quality unverified", false, false, -3.0f, true}};
    const int W = 320, H = 240;
    const CvRect box = cvRect(100, 60, 120, 120);
    for (const auto& c : cases) {
        DetectorDataSet set;
        set.initShapeScores = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};  // class 4: 32 degrees, a blend
        // The verifier's quality is the logistic of this logit. 3 gives about 0.953, above the
        // default 0.5125 threshold; -3 gives about 0.047, below it, which fails only when
        // verifying.
        set.verifierLogit = c.logit;
        Loaded s(set);
        OrlithDetector& d = *s.detector;
        // The runner is made from the initial-shape model and owned here; the detector only uses
        // it.
        std::unique_ptr<ONN::INNRunner> runner(d.initShapeData->getModel()->CreateRunner());
        Image image(W, H);
        FDP points;
        float yaw = 0.0f;
        EXPECT_EQ(d.detectFeaturePointsLBF(image.img, box, runner.get(), &points, yaw, c.refine, c.verify, -1, -1),
                  c.ok)
            << c.name;
        EXPECT_FLOAT_EQ(yaw, 32.0f) << c.name;
        expectInside(points, set.landmarks, box, W, H, c.name);
        EXPECT_EQ(points.getFP(8, 1).detected, 1) << c.name;
        if (c.verify) {
            EXPECT_NEAR(points.getFPQuality(3, 8), 1.0f / (1.0f + std::exp(-c.logit)), 1e-5f) << c.name;
        }

        // A box of no side, or no initial shape (no runner): refused.
        FDP untouched;
        // yaw gets a marker value, so a refused call can be seen to leave it unchanged.
        yaw = 5.0f;
        EXPECT_FALSE(d.detectFeaturePointsLBF(image.img, cvRect(100, 60, 0, 0), runner.get(), &untouched, yaw,
                                              c.refine, c.verify, -1, -1));
        EXPECT_FALSE(untouched.FPIsDefined(8, 1));
        EXPECT_EQ(yaw, 5.0f);
        // Without a runner there is no initial shape, so the call is refused as well.
        EXPECT_FALSE(d.detectFeaturePointsLBF(image.img, box, nullptr, &untouched, yaw, c.refine, c.verify, -1, -1));
        EXPECT_FALSE(untouched.FPIsDefined(8, 1));
    }
}

TEST(OrlithDetector, RefiningPassWithoutABoxKeepsTheFirstResult)
{
    // Every landmark starts at the box centre and moves alike, so the first
    // result has no extent and its face box no side: the refining pass cannot
    // run, and the initial shape must not come back as the result.
    DetectorDataSet set;
    for (Landmark& l : set.landmarks)
        l.x = l.y = 0.0f;
    set.frontal.dy = 0.05f;
    Loaded s(set);
    OrlithDetector& d = *s.detector;
    std::unique_ptr<ONN::INNRunner> runner(d.initShapeData->getModel()->CreateRunner());
    const int W = 320, H = 240;
    Image image(W, H);
    const CvRect box = cvRect(100, 60, 120, 120);  // centre (160, 120)
    FDP points;
    float yaw = 0.0f;
    testing::internal::CaptureStdout();  // the box computation finds the points flipped
    const bool ok = d.detectFeaturePointsLBF(image.img, box, runner.get(), &points, yaw, true, false, 1, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    for (const Landmark& l : set.landmarks) {
        const FeaturePoint& p = points.getFP(l.group, l.index);
        const std::string at = FDP::getFPName(l.group, l.index);
        EXPECT_EQ(p.detected, 1) << at;
        EXPECT_EQ(p.pos[2], -1.0f) << at;
        EXPECT_NEAR(p.pos[0], 160.0f / W, 1e-5f) << at;
        // Every point ends at the box centre x, 160 / 320, moved down by 0.05 of the 120-pixel
        // side: (120 + 6) / 240.
        EXPECT_NEAR(p.pos[1], (120.0f + 120.0f * 0.05f) / H, 1e-5f) << at;
    }
}

TEST(OrlithDetector, ClassicalQualityComesFromTheVerifier)
{
    Loaded s;
    OrlithDetector& d = *s.detector;
    Image image(200, 200);
    FDP points = startShape(DetectorDataSet::face68());
    ASSERT_TRUE(d.detectPointsLBF(image.img, cvRect(50, 50, 100, 100), &points, 0.0f, 1, 1));
    // The default data set's verifier gives logit 3, so both estimates equal its logistic, about
    // 0.953.
    const float logistic = 1.0f / (1.0f + std::exp(-3.0f));
    EXPECT_NEAR(d.estimateAlignmentQuality(&points, 0.0f), logistic, 1e-5f);
    EXPECT_NEAR(d.estimateAlignmentQualitySimple(&points), logistic, 1e-5f);
    CvRect out = cvRect(0, 0, 0, 0);
    ASSERT_TRUE(d.calculateBoundingBox(200, 200, &points, &out, false));
    EXPECT_GT(out.width, 0);
    FDP empty;
    // No points, so no box.
    EXPECT_FALSE(d.calculateBoundingBox(200, 200, &empty, &out, false));
}

TEST(OrlithDetector, NeuralDetectionWithTheCallersRuntime)
{
    const int W = 320, H = 240;
    const CvRect box = cvRect(100, 60, 120, 120);
    const struct {
        const char* name;
        unsigned useONN;
        bool refine, verify;
        float confidence;
        bool ok;
    } cases[] = {
        {"plain", 1, false, false, 0.9f, true},
        {"refined", 1, true, false, 0.9f, true},
        {"two stages, refined, verified", 2, true, true, 0.9f, true},
        {"low confidence", 1, false, true, 0.3f, false},
        {"low confidence unverified", 1, false, false, 0.3f, true},
        // No point has a quality: the simple estimate is not a number, which fails.
        {"no quality", 1, false, true, -1.0f, false},
    };
    for (const auto& c : cases) {
        DetectorDataSet set;
        set.stage1Dx = 2.0f;
        // Stage one reports yaw 30 and gives every point the listed confidence.
        set.stage1Yaw = 30.0f;
        set.stage1Confidence = c.confidence;
        Loaded s(set, {c.useONN, false, false});
        OrlithDetector& d = *s.detector;
        ASSERT_TRUE(s.status().first) << c.name;
        // The runtime is built here on the detector's deep-alignment data and owned by the caller.
        DeepAlignmentRuntime runtime(d.deepAlignmentData);
        Image image(W, H);
        FDP points;
        float yaw = 0.0f;
        EXPECT_EQ(d.detectFeaturePointsONN(image.img, box, &runtime, &points, yaw, c.refine, c.verify), c.ok)
            << c.name;
        EXPECT_NEAR(yaw, 30.0f, 1e-3f) << c.name;
        // The deep alignment scales the initial shape to the box by the mean
        // of its two spans (this face is wider than high), and the refining
        // pass works in the square around the first result.
        expectInside(points, set.landmarks, box, W, H, c.name, 0.25f);
        // As in the classical path, 2.1 is a copy of the chin point 13.17.
        EXPECT_EQ(points.getFPPos(2, 1)[0], points.getFPPos(13, 17)[0]) << c.name;
        // The estimate equals the deep alignment's confidence. With no quality on any point it is
        // NaN, and verification fails on NaN.
        const float quality = d.estimateAlignmentQuality(&points, yaw);
        if (c.confidence < 0.0f) {
            EXPECT_TRUE(std::isnan(quality)) << c.name;
        } else {
            EXPECT_NEAR(quality, c.confidence, 1e-5f) << c.name;
        }

        FDP none;
        EXPECT_FALSE(d.detectFeaturePointsONN(image.img, cvRect(100, 60, 0, 0), &runtime, &none, yaw, c.refine,
                                              c.verify))
            << c.name;
        // A null runtime is refused.
        EXPECT_FALSE(d.detectFeaturePointsONN(image.img, box, nullptr, &none, yaw, c.refine, c.verify)) << c.name;
    }
}
