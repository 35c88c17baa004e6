// The face-finder cascade trainer: a file the face finder loads, faces found
// on images it never saw far more often than false ones, the same bytes from
// the same seed whatever the thread count, and refusals of unusable input.
#include <gtest/gtest.h>

#include <stdexcept>

#include "N3FaceFinder.h"
#include "fixtures/TempDir.h"
#include "trainers/CascadeTrainer.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/FaceFinderCheck.h"

namespace {

using namespace trainers;

DrawnFaceOptions faces(uint64_t seed, size_t count)
{
    return trainertest::drawnFaces(seed, count, {0.35f, 0.6f, 20.0f, 0.1f});
}

CascadeOptions quick(int threads)
{
    CascadeOptions o;
    o.seed = 11;
    o.threads = threads;
    o.candidates = 16;
    o.windowsPerFace = 3;
    o.negativeImages = 40;
    o.miningBudget = 1.5e5;
    o.detectionRate = 0.7;
    return o;
}

bool sameBytes(const datafiles::FaceFinderCascade& a, const datafiles::FaceFinderCascade& b)
{
    return a.serialize().data() == b.serialize().data();
}

TEST(CascadeTrainer, TrainedFileLoadsAndFindsUnseenFaces)
{
    const DrawnFaces training(faces(1, 90));
    CascadeReport report;
    const datafiles::FaceFinderCascade cascade = trainCascade(training, quick(3), &report);
    ASSERT_EQ(report.stages.size(), 21u);
    int stageEnds = 0;
    for (float t : cascade.thresholds)
        stageEnds += t != datafiles::FaceFinderCascade::kNoStageEnd;
    EXPECT_EQ(stageEnds, 21);
    EXPECT_NE(cascade.thresholds.back(), datafiles::FaceFinderCascade::kNoStageEnd);

    fixtures::TempDir dir;
    const std::string path = dir.file("FF/ff.dat");
    ASSERT_TRUE(cascade.save(path));
    ASSERT_TRUE(OrlithSDK::N3FaceFinder::loadCascadeData(path.c_str()));

    // The trivial baselines find nothing (rejecting everything) or flood the
    // image with boxes (accepting everything); the trained cascade finds most
    // unseen faces with few false ones.
    FaceFinderSearch search;
    search.threads = 3;
    const FaceFinderFigures f = checkFaceFinder(DrawnFaces(faces(77, 60)), search);
    EXPECT_GT(f.faces, 40u);
    EXPECT_GE(f.foundRate(), 0.5) << f.found << " of " << f.faces;
    EXPECT_LE(f.falsePerImage(), 0.3);
    EXPECT_GT(f.meanOverlap, 0.6);
}

TEST(CascadeTrainer, SameSeedSameBytesWhateverTheThreads)
{
    const DrawnFaces training(faces(2, 30));
    CascadeOptions one = quick(1), four = quick(4);
    one.miningBudget = four.miningBudget = 3e4;
    CascadeReport ra, rb;
    const datafiles::FaceFinderCascade a = trainCascade(training, one, &ra);
    const datafiles::FaceFinderCascade b = trainCascade(training, four, &rb);
    EXPECT_TRUE(sameBytes(a, b));
    // The figures printed for every stage do not depend on the threads either.
    ASSERT_EQ(ra.stages.size(), rb.stages.size());
    for (size_t k = 0; k < ra.stages.size(); ++k) {
        EXPECT_EQ(ra.stages[k].negatives, rb.stages[k].negatives) << "stage " << k;
        EXPECT_EQ(ra.stages[k].negativesPassing, rb.stages[k].negativesPassing) << "stage " << k;
        EXPECT_EQ(ra.stages[k].windowsMined, rb.stages[k].windowsMined) << "stage " << k;
    }
    CascadeOptions other = four;
    other.seed = 12;
    EXPECT_FALSE(sameBytes(a, trainCascade(training, other)));
}

TEST(CascadeTrainer, RefusesUnusableInput)
{
    DrawnFaceOptions empty = faces(3, 10);
    empty.emptyFraction = 1.0f;
    EXPECT_THROW(trainCascade(DrawnFaces(empty), quick(2)), std::runtime_error);

    const DrawnFaces some(faces(4, 10));
    CascadeOptions wrong = quick(2);
    wrong.stageSizes = std::vector<int>(21, 38);  // 798 trees
    EXPECT_THROW(trainCascade(some, wrong), std::runtime_error);
    wrong.stageSizes = std::vector<int>(20, 40);
    EXPECT_THROW(trainCascade(some, wrong), std::runtime_error);
    wrong.stageSizes = defaultStageSizes();
    wrong.stageSizes[0] = 0;
    wrong.stageSizes[1] += 2;
    EXPECT_THROW(trainCascade(some, wrong), std::runtime_error);
}

TEST(CascadeTrainer, DefaultScheduleGrowsToEightHundredTrees)
{
    const std::vector<int> sizes = defaultStageSizes();
    ASSERT_EQ(sizes.size(), 21u);
    int total = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        total += sizes[k];
        if (k > 0) {
            EXPECT_GE(sizes[k], sizes[k - 1]);
        }
    }
    EXPECT_EQ(total, 799);
    EXPECT_LE(sizes.front(), 3);
}

}  // namespace
