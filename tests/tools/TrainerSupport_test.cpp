// What every trainer stands on: deterministic random streams and threads,
// drawn faces with their labels, mirror images, the tracker's working frame,
// the head-pose classes, the stored start shapes and the sample cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include "FDP.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/InitialShapes.h"
#include "trainers/Landmarks.h"
#include "trainers/Parallel.h"
#include "trainers/Random.h"
#include "trainers/WorkFrame.h"
#include "trainers/WorldSamples.h"

namespace {

using namespace trainers;

DrawnFaceOptions smallFaces(uint64_t seed, size_t count)
{
    return trainertest::drawnFaces(seed, count);
}

TEST(Parallel, ResultsDoNotDependOnTheThreadCount)
{
    // Each slot holds the first draw of its own stream, streamSeed(7, i), so the result cannot
    // depend on which thread took which index. Counts 0 and 16 are included.
    for (int threads : {0, 1, 3, 16}) {
        std::vector<uint64_t> slots(101, 0);
        parallelFor(slots.size(), threads, [&](size_t i) { slots[i] = Rng(streamSeed(7, i)).next(); });
        for (size_t i = 0; i < slots.size(); ++i)
            EXPECT_EQ(slots[i], Rng(streamSeed(7, i)).next()) << threads;
    }
    std::vector<int> covered(1000, 0);
    // 1000 items in blocks of 64 on 4 threads, which gives 15 full blocks and a last one of 40. A
    // count of 1000 ones means no index was missed or done twice.
    parallelBlocks(covered.size(), 64, 4, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            covered[i] += 1;
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 1000);
}

TEST(Parallel, AnExceptionReachesTheCallerAfterEveryThreadStopped)
{
    std::atomic<int> running{0}, maxRunning{0};
    // Index 17 throws. running must be back to 0 once the exception reaches the caller, so no call
    // is still in progress.
    EXPECT_THROW(parallelFor(200, 4,
                             [&](size_t i) {
                                 ++running;
                                 maxRunning = std::max(maxRunning.load(), running.load());
                                 --running;
                                 if (i == 17)
                                     throw std::runtime_error("boom");
                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

TEST(Random, StreamsAreFixedBySeedAndKey)
{
    // Streams depend only on the seed and keys: a and b match draw for draw, and changing the last
    // key (3 to 4) changes c.
    Rng a(streamSeed(1, 2, 3)), b(streamSeed(1, 2, 3)), c(streamSeed(1, 2, 4));
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        differs = differs || x != c.next();
    }
    EXPECT_TRUE(differs);
    Rng r(9);
    int seenLo = 0, seenHi = 0;
    for (int i = 0; i < 2000; ++i) {
        const double u = r.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        // range is inclusive at both ends, so both −2 and 2 must turn up in 2000 draws.
        const int k = r.range(-2, 2);
        ASSERT_GE(k, -2);
        ASSERT_LE(k, 2);
        seenLo += k == -2;
        seenHi += k == 2;
    }
    EXPECT_GT(seenLo, 0);
    EXPECT_GT(seenHi, 0);
}

TEST(DrawnFaces, SameIndexSameImageAndLabels)
{
    const DrawnFaces faces(smallFaces(4, 10));
    // A sample depends only on its index: index 3 drawn twice is identical, and index 4 differs.
    const Sample a = faces.sample(3), b = faces.sample(3), other = faces.sample(4);
    ASSERT_EQ(a.image.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(a.image, other.image, cv::NORM_INF), 0.0);
    ASSERT_EQ(a.points.size(), b.points.size());
    for (size_t i = 0; i < a.points.size(); ++i)
        EXPECT_EQ(a.points[i].x, b.points[i].x);
    // Every point the models use is labelled, and the tracker's box exists.
    for (const Landmark& l : faceLandmarks())
        EXPECT_NE(a.find(l.first, l.second), nullptr) << l.first << "." << l.second;
    for (const Landmark& l : earLandmarks())
        EXPECT_NE(a.find(l.first, l.second), nullptr) << l.first << "." << l.second;
    cv::Rect box;
    // The tracker box comes from the labels and must be wider than 20 pixels.
    ASSERT_TRUE(trackerBox(a, &box));
    EXPECT_GT(box.width, 20);
}

TEST(DrawnFaces, EmptyShareDrawsBackgroundsOnly)
{
    DrawnFaceOptions o = smallFaces(5, 40);
    // With emptyFraction 1, every sample is background only, with no points and no tracker box.
    o.emptyFraction = 1.0f;
    const Sample s = DrawnFaces(o).sample(0);
    EXPECT_TRUE(s.points.empty());
    cv::Rect box;
    EXPECT_FALSE(trackerBox(s, &box));
}

// Images of every kind a source may hand out; the cache must give each back
// exactly, labels included.
class MixedImages : public SampleSource {
public:
    size_t size() const override { return 5; }
    // Indices 0–3 give the four image types at heights 31–34 and width 47. Index 4 has an empty
    // image. Seeding cv::RNG with index + 1 makes repeated calls give the same pixels, which the
    // comparison below relies on.
    Sample sample(size_t index) const override
    {
        Sample s;
        cv::RNG rng(uint64_t(index) + 1);
        const int types[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1};
        if (index < 4) {
            s.image.create(31 + int(index), 47, types[index]);
            rng.fill(s.image, cv::RNG::UNIFORM, 0, 255);
        }
        s.points.push_back({3, 5, float(index), 2.5f, index % 2 == 0});
        s.yaw = -12.0f * float(index);
        s.pixelCentre = 0.0f;
        return s;
    }
};

TEST(CachedSamples, HandsBackEverySampleExactlyWhateverTheThreads)
{
    const MixedImages source;
    // One cache is filled on 1 thread and the other on 4; both must match the source.
    const CachedSamples one(source, 1), many(source, 4);
    ASSERT_EQ(many.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        const Sample want = source.sample(i);
        for (const CachedSamples* cache : {&one, &many}) {
            const Sample got = cache->sample(i);
            ASSERT_EQ(got.image.type(), want.image.type()) << i;
            ASSERT_EQ(got.image.size(), want.image.size()) << i;
            // An empty image is checked by type and size only, since there are no pixels to
            // compare.
            if (!want.image.empty()) {
                EXPECT_EQ(cv::norm(got.image, want.image, cv::NORM_INF), 0.0) << i;
            }
            ASSERT_EQ(got.points.size(), 1u);
            EXPECT_EQ(got.points[0].x, want.points[0].x);
            EXPECT_EQ(got.points[0].visible, want.points[0].visible);
            EXPECT_EQ(got.yaw, want.yaw);
            EXPECT_EQ(got.pixelCentre, want.pixelCentre);
        }
    }
    // Each copy has pixels of its own: changing one leaves the cache as it was.
    Sample changed = many.sample(0);
    // Zeroing the returned copy must not reach the cache: the next sample(0) still equals the
    // source.
    changed.image.setTo(0);
    EXPECT_EQ(cv::norm(many.sample(0).image, source.sample(0).image, cv::NORM_INF), 0.0);
}

TEST(WorldSamples, ACoveredFaceKeepsItsPointsAndMarksTheCoveredOnes)
{
    faceworld::WorldOptions plain = WorldSamples::defaultOptions();
    plain.width = 320;
    plain.height = 240;
    plain.minFaceWidth = 60;
    plain.maxFaceWidth = 120;
    faceworld::WorldOptions covering = plain;
    covering.coveringFaceChance = 1.0;
    // Same arguments and options, except that every sample of `behind` gets a covering face, so
    // each face underneath matches `alone`.
    const WorldSamples alone(4, 4, plain), behind(4, 4, covering);
    int coveredSamples = 0, occluded = 0;
    for (size_t i = 0; i < alone.size(); ++i) {
        const Sample a = alone.sample(i), b = behind.sample(i);
        // The sample is the face behind the new head, where it was.
        ASSERT_EQ(b.points.size(), a.points.size()) << i;
        int covered = 0;
        for (size_t j = 0; j < a.points.size(); ++j) {
            EXPECT_EQ(b.points[j].x, a.points[j].x) << i << " " << j;
            EXPECT_EQ(b.points[j].y, a.points[j].y) << i << " " << j;
            // A covered point must also be marked not visible.
            if (b.points[j].covered) {
                EXPECT_FALSE(b.points[j].visible);
                ++covered;
            }
        }
        EXPECT_EQ(b.yaw, a.yaw) << i;
        coveredSamples += covered > 0 ? 1 : 0;
        occluded += b.occlusion > 0.0f ? 1 : 0;
    }
    // Across the samples, at least two must have covered points and at least one a positive
    // occlusion.
    EXPECT_GE(coveredSamples, 2);
    EXPECT_GE(occluded, 1);
}

TEST(Mirror, FlipsTheImageAndRenamesThePoints)
{
    const Sample s = DrawnFaces(smallFaces(6, 4)).sample(1);
    // Mirroring flips the image left to right, negates yaw and roll, keeps pitch and gives each
    // point its partner's name.
    const Sample m = mirrored(s);
    cv::Mat flipped;
    cv::flip(s.image, flipped, 1);
    EXPECT_EQ(cv::norm(m.image, flipped, cv::NORM_INF), 0.0);
    EXPECT_EQ(m.yaw, -s.yaw);
    EXPECT_EQ(m.roll, -s.roll);
    EXPECT_EQ(m.pitch, s.pitch);
    // 3.7 and 3.12 are partners; 9.3 lies on the centre line.
    for (auto [from, to] : {std::pair{Landmark{3, 7}, Landmark{3, 12}}, {Landmark{9, 3}, Landmark{9, 3}},
                            {Landmark{8, 10}, Landmark{8, 9}}, {Landmark{10, 1}, Landmark{10, 2}}}) {
        const PointLabel* a = s.find(from.first, from.second);
        const PointLabel* b = m.find(to.first, to.second);
        ASSERT_TRUE(a && b);
        // With the sample's pixel centre, mirrored x is cols − x.
        EXPECT_FLOAT_EQ(b->x, float(s.image.cols) - a->x);
        EXPECT_FLOAT_EQ(b->y, a->y);
    }
    const Sample back = mirrored(m);
    EXPECT_EQ(cv::norm(back.image, s.image, cv::NORM_INF), 0.0);
    EXPECT_FLOAT_EQ(back.find(3, 7)->x, s.find(3, 7)->x);

    // Labels with pixel centres on whole numbers: pixel 0 goes to pixel width - 1.
    Sample centred;
    centred.image = cv::Mat(4, 10, CV_8UC1, cv::Scalar(0));
    centred.pixelCentre = 0.0f;
    // With pixelCentre 0, mirrored x is width − 1 − x, so 3.7 at x 0 becomes 3.12 at x 9 in this
    // 10-pixel image.
    centred.points.push_back({3, 7, 0.0f, 1.0f, true});
    centred.points.push_back({5, 1, 2.0f, 1.0f, true});  // no mirror partner: dropped
    const Sample c = mirrored(centred);
    ASSERT_EQ(c.points.size(), 1u);
    EXPECT_EQ(c.points[0].index, 12);
    EXPECT_FLOAT_EQ(c.points[0].x, 9.0f);
    EXPECT_EQ(c.pixelCentre, 0.0f);
}

// Mirrored views and the symmetric start shapes look every point's partner up
// in the list: a point without one would be averaged with nothing.
TEST(Landmarks, EveryListHoldsEachPointOnceWithItsMirrorPartner)
{
    for (const std::vector<Landmark>& list : {faceLandmarks(), alignLandmarks(), earLandmarks()}) {
        std::set<Landmark> seen(list.begin(), list.end());
        EXPECT_EQ(seen.size(), list.size());
        for (const Landmark& l : list) {
            const int partner = OrlithSDK::FDP::getMirrorPointIndex(l.first, l.second);
            // A partner must be positive and present in the same group of the list. A point on the
            // centre line, such as 9.3, is its own partner.
            EXPECT_TRUE(partner > 0 && seen.count({l.first, partner})) << l.first << "." << l.second;
        }
    }
}

TEST(PoseClasses, FollowTheClassifiersTable)
{
    struct Case {
        float yaw, pitch, roll;
        int cls;
    };
    // The last rows pin the edges: yaw 15.9 is still class 0 while 16 is class 4. Pitch −20 with
    // roll 13 gives class 1, not a roll class.
    const Case cases[] = {{0, 0, 0, 0},   {-30, 0, 0, 3},  {30, 0, 0, 4},  {-45, 0, 0, 5},  {50, 5, 5, 6},
                          {-60, 0, 0, 7}, {70, 0, 0, 8},   {-85, 0, 0, 9}, {88, 0, 0, 10},  {5, -15, 0, 1},
                          {5, 15, 0, 2},  {0, 3, -20, 11}, {0, 3, 20, 12}, {10, -20, 13, 1}, {15.9f, 0, 0, 0},
                          {16, 0, 0, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(poseClass(c.yaw, c.pitch, c.roll), c.cls) << c.yaw << " " << c.pitch << " " << c.roll;
    // classYaw gives a class's representative yaw: −32 for class 3, 80 for class 10 and 0 for the
    // roll class 12.
    EXPECT_EQ(classYaw(3), -32.0f);
    EXPECT_EQ(classYaw(10), 80.0f);
    EXPECT_EQ(classYaw(12), 0.0f);
}

TEST(WorkFrame, FaceBoxIsAHundredPixelsAndPointsFollow)
{
    const Sample s = DrawnFaces(smallFaces(8, 4)).sample(2);
    cv::Rect box;
    ASSERT_TRUE(trackerBox(s, &box));
    WorkFrame frame;
    const std::vector<Landmark> lm = faceLandmarks();
    ASSERT_TRUE(makeWorkFrame(s, box, 0.0f, lm, &frame));
    // The face box is scaled to about 100 pixels in the working frame, within one pixel.
    EXPECT_NEAR(frame.size, 100.0f, 1.0f);
    // The labels, taken into the working frame, give back its face box.
    Sample inFrame;
    inFrame.image = frame.image;
    for (size_t j = 0; j < lm.size(); ++j)
        inFrame.points.push_back({lm[j].first, lm[j].second, frame.columns[j], frame.rows[j], true});
    // Within the rounding of the box in the frame (pixels of the frame are
    // about two of the working image here).
    cv::Rect again;
    ASSERT_TRUE(trackerBox(inFrame, &again));
    // Rounding grows as the frame enlarges the image. For example, a 50-pixel box gives 1.5 × 100
    // / 50 + 0.5 = 3.5 pixels.
    const double tolerance = 1.5 * frame.size / box.width + 0.5;
    EXPECT_NEAR(again.width, frame.size, tolerance);
    EXPECT_NEAR(again.x + again.width * 0.5, frame.centreColumn, tolerance);
    EXPECT_NEAR(again.y + again.width * 0.5, frame.centreRow, tolerance);
    // An empty box is refused.
    EXPECT_FALSE(makeWorkFrame(s, cv::Rect(0, 0, 0, 0), 0.0f, lm, &frame));
}

TEST(WorkFrame, RollCompensationTurnsTheFaceUpright)
{
    DrawnFaceOptions o = smallFaces(9, 30);
    o.maxRoll = 25.0f;
    o.maxYaw = 5.0f;
    const DrawnFaces faces(o);
    int checked = 0;
    for (size_t i = 0; i < faces.size() && checked < 3; ++i) {
        const Sample s = faces.sample(i);
        cv::Rect box;
        const float roll = trackerRoll(s);
        // Only samples with at least 12 degrees of roll and a tracker box are checked. Three are
        // needed from the 30.
        if (std::fabs(roll) < 12.0f || !trackerBox(s, &box))
            continue;
        WorkFrame frame;
        const std::vector<Landmark> lm = faceLandmarks();
        ASSERT_TRUE(makeWorkFrame(s, box, roll, lm, &frame));
        Sample upright;
        upright.image = frame.image;
        for (size_t j = 0; j < lm.size(); ++j)
            upright.points.push_back({lm[j].first, lm[j].second, frame.columns[j], frame.rows[j], true});
        // After roll compensation, the labels in the working frame must be level to within one
        // degree.
        EXPECT_LT(std::fabs(trackerRoll(upright)), 1.0f) << roll;
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

TEST(InitialShapes, ClassMeansWithNeighboursForEmptyClasses)
{
    DrawnFaceOptions o = smallFaces(10, 24);
    // Yaw of at most 10 with no pitch or roll puts every one of the 24 samples in class 0, per the
    // pose table.
    o.maxYaw = 10.0f;
    o.maxPitch = 0.0f;
    o.maxRoll = 0.0f;
    const DrawnFaces faces(o);
    const std::vector<Landmark> lm = faceLandmarks();
    const InitialShapes shapes = computeInitialShapes(faces, lm, false, 3);
    ASSERT_EQ(shapes.xs.size(), size_t(kPoseClasses));
    EXPECT_EQ(shapes.counts[0], 24u);
    // Class 0 is the mean of the samples' shapes in their boxes.
    std::vector<double> mean(lm.size(), 0.0);
    for (size_t i = 0; i < faces.size(); ++i) {
        const Sample s = faces.sample(i);
        cv::Rect box;
        ASSERT_TRUE(trackerBox(s, &box));
        std::vector<float> x, y;
        shapeInBox(s, box, lm, &x, &y);
        for (size_t j = 0; j < lm.size(); ++j)
            mean[j] += x[j] / 24.0;
    }
    for (size_t j = 0; j < lm.size(); ++j)
        EXPECT_NEAR(shapes.xs[0][j], mean[j], 1e-5);
    // Every class without samples borrows class 0 here; a one-hot blend is the class shape.
    for (int c = 1; c < kPoseClasses; ++c)
        EXPECT_EQ(shapes.xs[size_t(c)], shapes.xs[0]) << c;
    std::vector<float> scores(kPoseClasses, 0.0f), x(lm.size()), y(lm.size());
    scores[0] = 0.5f;
    scores[5] = 0.5f;
    // Half of class 0 and half of class 5, which equal each other here, so the blend equals class
    // 0.
    shapes.blend(scores.data(), x.data(), y.data());
    EXPECT_FLOAT_EQ(x[3], shapes.xs[0][3]);
    // A source of only empty samples gives no box to learn from, so the computation throws
    // std::runtime_error.
    EXPECT_THROW(computeInitialShapes(DrawnFaces([] {
                                          DrawnFaceOptions e = smallFaces(1, 3);
                                          e.emptyFraction = 1.0f;
                                          return e;
                                      }()),
                                      lm, false, 1),
                 std::runtime_error);
}

}  // namespace
