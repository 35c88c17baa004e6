// The landmark verifier trainer: quality targets, a model that tells a point
// on its feature from one beside it, and a verifier file (trained on the
// aligner's own results) that the verifier loads and that rates good points
// of unseen faces above bad ones; and the shipped verifier against the
// tracker's quality gates on rendered faces, with their shapes aligned and
// moved off the face as false locks move them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "AlignmentRuntime.h"
#include "LBFTrackerCore.h"
#include "LandmarkVerifier.h"
#include "fixtures/TempDir.h"
#include "trainers/AlignmentExamples.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/InitialShapes.h"
#include "trainers/LandmarkTrainer.h"
#include "trainers/Random.h"
#include "trainers/VerifierTrainer.h"
#include "trainers/WorldSamples.h"

namespace {

using namespace trainers;

TEST(VerifierTargets, FallFromOneToZeroWithTheError)
{
    struct Case {
        float error, quality;
    };
    for (const Case& c : {Case{0.0f, 1.0f}, Case{0.03f, 0.5f}, Case{0.06f, 1.0f / 17.0f}, Case{-1.0f, 0.0f},
                          Case{std::nanf(""), 0.0f}})
        EXPECT_NEAR(targetQuality(c.error), c.quality, 1e-6) << c.error;
    EXPECT_GT(targetQuality(0.015f), 0.9f);
    EXPECT_LT(targetQuality(0.2f), 0.01f);
}

// A dark dot on noise: placed on the dot a point is good, placed a dot's
// width or more away it is bad.
std::vector<VerifierExample> dots(uint64_t seed, int count)
{
    Rng rng(seed);
    std::vector<VerifierExample> out;
    for (int i = 0; i < count; ++i) {
        cv::Mat m(100, 100, CV_8UC1);
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c)
                m.at<uint8_t>(r, c) = uint8_t(rng.range(120, 200));
        const int x = rng.range(35, 65), y = rng.range(35, 65);
        cv::circle(m, cv::Point(x, y), 5, cv::Scalar(20), cv::FILLED);
        auto image = std::make_shared<const cv::Mat>(m);
        const bool good = i % 2 == 0;
        const double angle = rng.uniform(0, 6.28), distance = good ? rng.uniform(0, 1.5) : rng.uniform(8, 20);
        VerifierExample e;
        e.image = image;
        e.column = float(x + 0.5 + distance * std::cos(angle));
        e.row = float(y + 0.5 + distance * std::sin(angle));
        e.size = 100.0f;
        e.quality = targetQuality(float(distance / 100.0));
        out.push_back(e);
    }
    return out;
}

VerifierOptions quick()
{
    VerifierOptions o;
    o.seed = 2;
    o.threads = 2;
    o.trees = 4;
    o.depth = 3;
    o.factor = 0.3f;
    o.candidatePoints = 60;
    o.candidates = 30;
    return o;
}

TEST(VerifierTrainer, OneLandmarkModelTellsOnFromBeside)
{
    const auto record = trainVerifierLandmark({3, 8}, dots(1, 300), quick(), 0);
    EXPECT_EQ(record.group, 3);
    EXPECT_EQ(record.point, 8);
    EXPECT_EQ(record.regressor.outputs, 1);
    EXPECT_EQ(record.regressor.inputs, 4 * 8);
    datafiles::VerifierDef def;
    def.records.push_back(record);
    fixtures::TempDir dir;
    const std::string path = dir.file("LBF/lv");
    ASSERT_TRUE(datafiles::writeLandmarkVerifier(def).save(path));
    OrlithSDK::LandmarkVerifier verifier(path);
    ASSERT_TRUE(verifier.loaded);

    int right = 0, total = 0;
    for (const VerifierExample& e : dots(2, 100)) {
        right += (rateExample(verifier, 0, e) > 0.5f) == (e.quality > 0.5f);
        ++total;
    }
    EXPECT_GE(right, total * 8 / 10);
}

DrawnFaceOptions faces(uint64_t seed, size_t count)
{
    return trainertest::drawnFaces(seed, count, {0.4f, 0.6f, 25.0f, 0.1f});
}

TEST(VerifierTrainer, TrainedOnTheAlignersResultsItRatesUnseenFaces)
{
    const DrawnFaces training(faces(1, 50));
    const std::vector<Landmark> lm = faceLandmarks();
    const InitialShapes shapes = computeInitialShapes(training, lm, true, 3);
    AlignmentExampleOptions eo;
    eo.seed = 4;
    eo.threads = 3;
    eo.boxesPerSample = 1;
    eo.startsPerBox = 3;
    std::vector<LbfExample> runs = makeFaceExamples(training, lm, shapes, eo);
    LbfOptions lo;
    lo.threads = 3;
    lo.stages = 3;
    lo.treesPerLandmark = 4;
    lo.depth = 3;
    lo.candidatePoints = 50;
    lo.candidates = 20;
    fixtures::TempDir dir;
    const std::string aligner = dir.file("NN/fa.lbf");
    ASSERT_TRUE(datafiles::writeLbfModel(trainLandmarkRegression(lm, runs, lo)).save(aligner));
    OrlithSDK::AlignmentRuntime frontal(aligner);
    ASSERT_TRUE(frontal.loaded);

    const std::vector<Landmark> verified = verifiedLandmarks();
    VerifierExampleOptions vo;
    vo.seed = 5;
    vo.threads = 3;
    const auto examples = makeVerifierExamples(training, verified, frontal, nullptr, shapes, vo);
    ASSERT_EQ(examples.size(), verified.size());
    const datafiles::VerifierDef def = trainVerifier(verified, examples, quick());
    const std::string path = dir.file("LBF/lv");
    ASSERT_TRUE(datafiles::writeLandmarkVerifier(def).save(path));
    OrlithSDK::LandmarkVerifier verifier(path);
    ASSERT_TRUE(verifier.loaded);
    ASSERT_EQ(verifier.m_lbfs.size(), verified.size());

    vo.seed = 6;
    const auto unseen = makeVerifierExamples(DrawnFaces(faces(50, 25)), verified, frontal, nullptr, shapes, vo);
    double good = 0, bad = 0;
    size_t goods = 0, bads = 0;
    for (size_t k = 0; k < verified.size(); ++k) {
        for (const VerifierExample& e : unseen[k]) {
            const float quality = rateExample(verifier, k, e);
            if (e.quality > 0.5f) {
                good += quality;
                ++goods;
            } else {
                bad += quality;
                ++bads;
            }
        }
    }
    ASSERT_GT(goods, 0u);
    ASSERT_GT(bads, 0u);
    EXPECT_GT(good / double(goods), bad / double(bads) + 0.2);
}

// A moved shape: every point taken about the tracker box's centre by the
// scale and the turn, then shifted in box sides; the image is untouched.
TEST(ShapeMoves, TakeEveryPointAboutTheBoxCentre)
{
    const Sample face = DrawnFaces(faces(3, 1)).sample(0);
    cv::Rect box;
    ASSERT_TRUE(trackerBox(face, &box));
    const double side = box.width, cx = box.x + side * 0.5, cy = box.y + side * 0.5;
    const ShapeMove moves[] = {
        {1.0f, 0.0f, 0.2f, 0.0f},
        {0.8f, 0.0f, 0.0f, 0.0f},
        {1.25f, 0.0f, -0.1f, 0.3f},
        {1.0f, 20.0f, 0.0f, 0.0f},
    };
    for (const ShapeMove& m : moves) {
        Sample moved;
        ASSERT_TRUE(moveShape(face, m, &moved));
        EXPECT_EQ(moved.image.data, face.image.data);
        ASSERT_EQ(moved.points.size(), face.points.size());
        const double a = m.turn * 3.14159265358979323846 / 180.0;
        for (size_t i = 0; i < face.points.size(); ++i) {
            const double x = face.points[i].x - cx, y = face.points[i].y - cy;
            EXPECT_NEAR(moved.points[i].x, cx + m.scale * (std::cos(a) * x - std::sin(a) * y) + m.shiftX * side,
                        1e-3);
            EXPECT_NEAR(moved.points[i].y, cy + m.scale * (std::sin(a) * x + std::cos(a) * y) + m.shiftY * side,
                        1e-3);
        }
        // The box the tracker makes from the moved points moves with them.
        cv::Rect movedBox;
        ASSERT_TRUE(trackerBox(moved, &movedBox));
        EXPECT_NEAR(movedBox.x + movedBox.width * 0.5, cx + m.shiftX * side, 2.0);
        EXPECT_NEAR(movedBox.y + movedBox.width * 0.5, cy + m.shiftY * side, 2.0);
        if (m.turn == 0.0f) {
            EXPECT_NEAR(movedBox.width, m.scale * side, 0.05 * m.scale * side);
        }
    }
    Sample none = face;
    none.points.clear();
    Sample moved;
    EXPECT_FALSE(moveShape(none, {}, &moved));
}

double meanOf(const std::vector<float>& qualities)
{
    double sum = 0;
    for (float q : qualities)
        sum += q;
    return qualities.empty() ? 0.0 : sum / double(qualities.size());
}

// Share of the qualities that pass the classical tracker's gate in `state`.
double passing(const std::vector<float>& qualities, int state)
{
    size_t n = 0;
    for (float q : qualities)
        n += OrlithSDK::LBFTrackerCore::acceptQuality(state, q) ? 1 : 0;
    return qualities.empty() ? 0.0 : double(n) / double(qualities.size());
}

TEST(ShippedVerifier, PassesAlignedShapesAndStopsShapesOffTheFace)
{
    OrlithSDK::LandmarkVerifier verifier(std::string(KELVANE_SOURCE_DIR) + "/Samples/data/bdts/LBF/lv");
    ASSERT_TRUE(verifier.loaded);
    // Faces the training never saw: another seed than the trainers' sets.
    faceworld::WorldOptions world = WorldSamples::defaultOptions();
    world.minFaceWidth = 70;
    const CachedSamples faces(WorldSamples(20261215, 40, world), 3);

    const std::vector<float> aligned = rateMovedShapes(verifier, faces, {}, 3);
    ASSERT_GE(aligned.size(), 30u);
    EXPECT_GE(passing(aligned, 0), 0.75) << "aligned shapes passing a fresh detection's gate";
    EXPECT_GE(passing(aligned, 2), 0.95) << "aligned shapes passing the tracking gate";

    // Shapes shifted off the face fail even the gate that keeps a tracked face.
    struct Case {
        const char* name;
        ShapeMove move;
    };
    for (const Case& c : {Case{"shifted aside by a fifth of the box", {1.0f, 0.0f, 0.2f, 0.0f}},
                          Case{"shifted down by a fifth of the box", {1.0f, 0.0f, 0.0f, 0.2f}}}) {
        const std::vector<float> moved = rateMovedShapes(verifier, faces, c.move, 3);
        ASSERT_EQ(moved.size(), aligned.size()) << c.name;
        EXPECT_EQ(passing(moved, 0), 0.0) << c.name;
        EXPECT_LE(passing(moved, 2), 0.15) << c.name;
        EXPECT_LT(meanOf(moved), 0.5 * meanOf(aligned)) << c.name;
    }
    // Shapes shrunk by a fifth (their outer points a few hundredths of the
    // box off, the nose in place) fail the gate of a fresh detection and rate
    // well below aligned ones; the tracking gate, which pools the nose with
    // the rest, lets most of them through.
    const std::vector<float> shrunk = rateMovedShapes(verifier, faces, {0.8f, 0.0f, 0.0f, 0.0f}, 3);
    ASSERT_EQ(shrunk.size(), aligned.size());
    EXPECT_LE(passing(shrunk, 0), 0.05);
    EXPECT_LT(meanOf(shrunk), 0.5 * meanOf(aligned));
}

}  // namespace
