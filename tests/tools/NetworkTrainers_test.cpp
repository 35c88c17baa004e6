// The network trainers (in builds with KELVANE_BUILD_NETWORK_TRAINERS): the
// exported graphs compute what the trained networks compute, and through the
// tracker's own holders they classify head poses and place pupils better
// than the trivial answers.
#include <gtest/gtest.h>

#ifdef KELVANE_NETWORK_TRAINERS

#include <cmath>
#include <memory>

#include "FDP.h"
#include "InitCNNData.h"
#include "ModelPack.h"
#include "Oruna/IInfergate.h"
#include "Oruna/ImageUtils.h"
#include "Oruna/OrunaSelector.h"
#include "PupilRefiner.h"
#include "datafiles/InitShapesFile.h"
#include "fixtures/TempDir.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/InitialShapes.h"
#include "trainers/Landmarks.h"
#include "trainers/NetworkTrainers.h"

namespace {

using namespace trainers;

DrawnFaceOptions faces(uint64_t seed, size_t count)
{
    // Every face in these tests is drawn with this fixed option set.
    return trainertest::drawnFaces(seed, count, {0.4f, 0.7f, 85.0f, 0.0f});
}

NetworkTrainOptions quick()
{
    // A fixed seed and 8 epochs keep both trainings short and repeatable.
    NetworkTrainOptions o;
    o.seed = 4;
    o.epochs = 8;
    return o;
}

TEST(NetworkTrainers, ClassifierThroughTheTrackersHolder)
{
    const DrawnFaces training(faces(1, 300));
    NetworkItemOptions io;
    io.threads = 4;
    const std::vector<InitShapeItem> items = makeInitShapeItems(training, io);
    NetworkReport report;
    const std::vector<uint8_t> graph = trainInitShapeNetwork(items, quick(), &report);
    // Reaching this score is part of the test; a score of 0.5 or below fails it.
    EXPECT_GT(report.trainingScore, 0.5);

    fixtures::TempDir dir;
    // The graph is written under NN/model and read back as NN/model.bin by the classifier.
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("NN/model"), graph, modelpack::Holder::InitShape));
    const std::vector<Landmark> lm = faceLandmarks();
    const InitialShapes shapes = computeInitialShapes(training, lm, true, 4);
    ASSERT_TRUE(datafiles::writeInitShapes(shapes.def()).save(dir.file("NN/is.bin")));
    // Splits the landmark pairs, in order, into the parallel group and point lists the classifier
    // takes.
    std::vector<int> groups, points;
    for (const Landmark& l : lm) {
        groups.push_back(l.first);
        points.push_back(l.second);
    }
    OrlithSDK::InitCNNData classifier(dir.file("NN/model.bin"), dir.file("NN/is.bin"), groups, points);
    ASSERT_TRUE(classifier.loaded);
    // The runner is created from the classifier's own model, so the scores below are the engine's.
    std::unique_ptr<ONN::INNRunner> runner(classifier.getModel()->CreateRunner());

    // The engine's scores equal the trained network's on the same inputs, up to float
    // summation order.
    ASSERT_EQ(report.firstOutputs.size(), 8u * 13u);
    for (size_t k = 0; k < 8; ++k) {
        // A clone gives the engine a writable buffer that items does not share.
        cv::Mat input = items[k].input.clone();
        const auto* out = static_cast<const float*>(
            runner->Forward(ONN::ForwardParams<unsigned char>(input.ptr<uint8_t>(0), 32, 32, 1, ONN::ImageUtils::INTERLEAVED)));
        ASSERT_NE(out, nullptr);
        for (size_t c = 0; c < 13; ++c)
            EXPECT_NEAR(out[c], report.firstOutputs[k * 13 + c], 1e-3) << k << " " << c;
    }

    // Unseen faces: the yaw beats answering 0 every time.
    const DrawnFaces unseen(faces(50, 60));
    // error adds up the classifier's yaw misses; baseline adds up the misses of always answering
    // 0, which is |yaw| itself.
    double error = 0, baseline = 0;
    for (size_t i = 0; i < unseen.size(); ++i) {
        Sample s = unseen.sample(i);
        cv::Rect box;
        // Each unseen face must give the box the tracker would hand the classifier.
        ASSERT_TRUE(trackerBox(s, &box));
        IplImage frame = cvIplImage(s.image);
        OrlithSDK::FDP start;
        float yaw = 0.0f;
        classifier.doInitStage(&frame, cvRect(box.x, box.y, box.width, box.height), runner.get(), &start, yaw);
        error += std::fabs(yaw - s.yaw);
        baseline += std::fabs(s.yaw);
    }
    // The classifier must miss by under 70% of the baseline: if the |yaw| values sum to 600
    // degrees, the summed error must stay below 420.
    EXPECT_LT(error, 0.7 * baseline);
}

TEST(NetworkTrainers, PupilNetworkThroughTheRefiner)
{
    const DrawnFaces training(faces(2, 300));
    NetworkItemOptions io;
    io.threads = 4;
    const std::vector<PupilItem> items = makePupilItems(training, io);
    NetworkReport report;
    const std::vector<uint8_t> graph = trainPupilNetwork(items, quick(), &report);

    fixtures::TempDir dir;
    // The pupil graph is written under NN/pr and then opened directly through the selector with
    // the Pupil holder's 16-byte key.
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("NN/pr"), graph, modelpack::Holder::Pupil));
    unsigned char key[16];
    ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::Pupil, key));
    ONN::OrunaSelector selector;
    std::unique_ptr<ONN::IInfergate> frontend(selector.Create(dir.file("NN/pr").c_str(), key, 16));
    // The checks short-circuit, so GetModel is only dereferenced on a created frontend.
    ASSERT_TRUE(frontend && frontend->GetModel() && frontend->GetModel()->IsLoaded());
    OrlithSDK::PupilRefiner refiner(frontend->GetModel());
    ASSERT_TRUE(refiner.ready);

    double error = 0, baseline = 0;
    int eyes = 0;
    const DrawnFaces unseen(faces(60, 40));
    for (size_t i = 0; i < unseen.size(); ++i) {
        Sample s = unseen.sample(i);
        // Faces turned more than 35 degrees either way are left out of the measure.
        if (std::fabs(s.yaw) > 35.0f)
            continue;
        OrlithSDK::FDP points;
        // The points start at the labels; refine then moves the pupils.
        toFdp(s, &points);
        IplImage frame = cvIplImage(s.image);
        refiner.refine(&frame, &points, s.yaw);
        // Each eye as (pupil, corner, corner) label indices in group 3: 6 with 12 and 8, 5 with 11
        // and 7.
        for (auto [pupil, c1, c2] : {std::tuple{6, 12, 8}, {5, 11, 7}}) {
            const PointLabel *truth = s.find(3, pupil), *a = s.find(3, c1), *b = s.find(3, c2);
            const float* q = points.getFPPos(3, pupil);
            // getFPPos is in fractions of the image, so it is scaled by the image size to compare
            // in pixels.
            error += std::hypot(q[0] * s.image.cols - truth->x, q[1] * s.image.rows - truth->y);
            // The baseline guesses the midpoint of the two eye corners.
            baseline += std::hypot(0.5f * (a->x + b->x) - truth->x, 0.5f * (a->y + b->y) - truth->y);
            ++eyes;
        }
    }
    // Two eyes per face, so at least six faces must pass the yaw filter.
    ASSERT_GT(eyes, 10);
    EXPECT_LT(error, 0.7 * baseline);
}

}  // namespace

#else

TEST(NetworkTrainers, NotBuilt)
{
    // Without the trainers built there is nothing to test, so the test is reported as skipped.
    GTEST_SKIP() << "configure with -DKELVANE_BUILD_NETWORK_TRAINERS=ON";
}

#endif
