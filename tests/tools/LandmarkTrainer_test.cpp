// The landmark regression trainer: a .lbf file the aligner loads, whose runs
// reproduce the trained shapes exactly and bring unseen faces much closer
// than their start shapes, the same bytes whatever the thread count, and
// refusals of malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "AlignmentRuntime.h"
#include "fixtures/TempDir.h"
#include "trainers/AlignmentExamples.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/InitialShapes.h"
#include "trainers/LandmarkTrainer.h"

namespace {

using namespace trainers;

// Trains a small landmark regression model on seeded drawn faces and checks it end to end. train()
// builds initial shapes and start examples from fifty drawn faces, copies the starts into ends,
// and has trainLandmarkRegression move the ends to their trained shapes while it fills a report.
// The first test saves the model, loads it in AlignmentRuntime and replays the saved starts
// through runStored, expecting the exact training ends. It then runs faces drawn from another
// seed, expecting a lower shape error. Other tests compare the bytes of models trained on one and
// four threads, train on ear landmarks, and expect runtime_error for bad options or examples.
DrawnFaceOptions faces(uint64_t seed, size_t count)
{
    return trainertest::drawnFaces(seed, count, {0.4f, 0.6f, 25.0f, 0.0f});
}

// Small settings keep training fast: three stages (the first test expects three stage errors and
// three runtime stages), four trees per landmark and depth three. The seed is fixed so that
// repeated trainings can be compared, and bits defaults to 5, with the first test also trying 0.
LbfOptions quick(int threads, int bits = 5)
{
    LbfOptions o;
    o.seed = 3;
    o.threads = threads;
    o.stages = 3;
    o.treesPerLandmark = 4;
    o.depth = 3;
    o.candidatePoints = 50;
    o.candidates = 20;
    o.bits = bits;
    return o;
}

// One box per sample with three starts each. The seed picks the starts, so the training set (5),
// the unseen set (6) and the ear set (7) differ.
AlignmentExampleOptions examples(uint64_t seed)
{
    AlignmentExampleOptions o;
    o.seed = seed;
    o.threads = 3;
    o.boxesPerSample = 1;
    o.startsPerBox = 3;
    return o;
}

// Holds one training run: starts keep the examples as generated, while ends is the copy that
// training updates, so the two can be compared after the stored model runs.
struct Trained {
    std::vector<Landmark> landmarks = faceLandmarks();
    InitialShapes shapes;
    std::vector<LbfExample> starts, ends;
    datafiles::LbfModelDef model;
    LbfReport report;
};

Trained train(int threads, int bits = 5)
{
    Trained t;
    const DrawnFaces training(faces(1, 50));
    t.shapes = computeInitialShapes(training, t.landmarks, true, threads);
    t.starts = makeFaceExamples(training, t.landmarks, t.shapes, examples(5));
    // The copy is made before training because training works on the examples it is given, and
    // starts must stay untouched for the replay check.
    t.ends = t.starts;
    t.model = trainLandmarkRegression(t.landmarks, t.ends, quick(threads, bits), &t.report);
    return t;
}

// Runs the loaded model on each example, updating its row and column arrays in place. The image is
// passed as a pointer to its first row plus its row stride in bytes, so padded Mats are read
// correctly.
void runStored(const OrlithSDK::AlignmentRuntime& rt, std::vector<LbfExample>& runs)
{
    for (LbfExample& e : runs) {
        const cv::Mat& m = *e.image;
        rt.predict(e.rows.data(), e.columns.data(), e.size, m.ptr<uint8_t>(0), m.rows, m.cols, int(m.step[0]), false);
    }
}

TEST(LandmarkTrainer, StoredModelRepeatsTrainingAndAlignsUnseenFaces)
{
    for (int bits : {5, 0}) {
        SCOPED_TRACE(bits);
        Trained t = train(3, bits);
        ASSERT_FALSE(t.starts.empty());
        ASSERT_EQ(t.report.stageError.size(), 3u);
        // By the last stage, training must at least halve the mean error of the start shapes.
        EXPECT_LT(t.report.stageError.back(), 0.5 * t.report.startError);

        fixtures::TempDir dir;
        const std::string path = dir.file("NN/fa.lbf");
        ASSERT_TRUE(datafiles::writeLbfModel(t.model).save(path));
        OrlithSDK::AlignmentRuntime rt(path);
        ASSERT_TRUE(rt.loaded);
        EXPECT_EQ(rt.landmarkCount, int(t.landmarks.size()));
        EXPECT_EQ(rt.stageCount, 3);
        EXPECT_TRUE(rt.hasMirrorPartners());

        // Run from the same starts, the stored model ends exactly where training left the shapes.
        std::vector<LbfExample> again = t.starts;
        runStored(rt, again);
        // Every seventh example is checked, and the equality is exact rather than near, so the
        // runtime must reproduce training's arithmetic bit for bit.
        for (size_t i = 0; i < again.size(); i += 7)
            for (size_t j = 0; j < t.landmarks.size(); ++j) {
                ASSERT_EQ(again[i].rows[j], t.ends[i].rows[j]) << i << " " << j;
                ASSERT_EQ(again[i].columns[j], t.ends[i].columns[j]) << i << " " << j;
            }

        // Unseen faces: the trivial baseline keeps the start shape.
        std::vector<LbfExample> unseen = makeFaceExamples(DrawnFaces(faces(99, 25)), t.landmarks, t.shapes,
                                                          examples(6));
        const double before = meanShapeError(unseen);
        runStored(rt, unseen);
        // A drop of more than a fifth is required: a mean error of 0.10, for example, must fall
        // below 0.08.
        EXPECT_LT(meanShapeError(unseen), 0.8 * before);
    }
}

TEST(LandmarkTrainer, SameSeedSameBytesWhateverTheThreads)
{
    const Trained a = train(1), b = train(4);
    // Comparing the written bytes shows that the thread count changes nothing the file records.
    EXPECT_EQ(datafiles::writeLbfModel(a.model).data(), datafiles::writeLbfModel(b.model).data());
}

TEST(LandmarkTrainer, EarRunsStartNearTheTruthAndImprove)
{
    const DrawnFaces training(faces(2, 30));
    AlignmentExampleOptions eo = examples(7);
    // A small shift and noise put the starts near the truth; the checks below keep their mean
    // error between 0.03 and 0.12.
    eo.startShift = 0.05f;
    eo.startNoise = 0.02f;
    std::vector<LbfExample> runs = makeEarExamples(training, earLandmarks(), eo);
    ASSERT_FALSE(runs.empty());
    const double start = meanShapeError(runs);
    EXPECT_GT(start, 0.03);
    EXPECT_LT(start, 0.12);
    LbfReport report;
    const datafiles::LbfModelDef model = trainLandmarkRegression(earLandmarks(), runs, quick(2), &report);
    EXPECT_LT(report.stageError.back(), start);
    EXPECT_EQ(model.landmarks.size(), 24u);
}

TEST(LandmarkTrainer, RefusesMalformedInput)
{
    Trained t = train(2);
    // Only the first four examples are kept, and each case below trains on a fresh copy because
    // training changes the examples it is given.
    std::vector<LbfExample> ok(t.starts.begin(), t.starts.begin() + 4);
    struct Case {
        const char* what;
        LbfOptions options;
    };
    std::vector<Case> cases;
    // Each case starts from valid quick options and changes one field, so the throw comes from
    // that field alone.
    auto with = [&](const char* what, auto change) {
        LbfOptions o = quick(1);
        change(o);
        cases.push_back({what, o});
    };
    with("no stage", [](LbfOptions& o) { o.stages = 0; });
    with("128 trees", [](LbfOptions& o) { o.treesPerLandmark = 128; });
    with("depth 9", [](LbfOptions& o) { o.depth = 9; });
    with("depth 0", [](LbfOptions& o) { o.depth = 0; });
    // A single factor for three stages makes the factor count disagree with the stage count.
    with("factor count", [](LbfOptions& o) { o.stageFactors = {0.5f}; });
    with("bits 17", [](LbfOptions& o) { o.bits = 17; });
    for (const Case& c : cases) {
        std::vector<LbfExample> runs = ok;
        EXPECT_THROW(trainLandmarkRegression(t.landmarks, runs, c.options), std::runtime_error) << c.what;
    }
    std::vector<LbfExample> none;
    EXPECT_THROW(trainLandmarkRegression(t.landmarks, none, quick(1)), std::runtime_error);
    std::vector<LbfExample> shortShape = ok;
    // This example has one row fewer than it has columns and landmarks.
    shortShape[1].rows.pop_back();
    EXPECT_THROW(trainLandmarkRegression(t.landmarks, shortShape, quick(1)), std::runtime_error);
    std::vector<LbfExample> noImage = ok;
    // Resetting the image pointer leaves this example without an image.
    noImage[2].image.reset();
    EXPECT_THROW(trainLandmarkRegression(t.landmarks, noImage, quick(1)), std::runtime_error);
}

}  // namespace
