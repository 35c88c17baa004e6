// The neural path's trainers (in builds with KELVANE_BUILD_NETWORK_TRAINERS):
// on a few rendered or drawn faces, the face finder and the deep alignment
// give files the tracker's own classes load, compute in the engine what the
// trained networks compute, and beat the trivial answers on unseen faces.
#include <gtest/gtest.h>

#ifdef KELVANE_NETWORK_TRAINERS

#include <cmath>
#include <memory>

#include "DeepAlignmentData.h"
#include "ModelPack.h"
#include "ONNFaceFinder.h"
#include "Oruna/INNRunner.h"
#include "Oruna/ImageUtils.h"
#include "fixtures/TempDir.h"
#include "trainers/DrawnFaces.h"
#include "trainers/Landmarks.h"
#include "trainers/NeuralTrainers.h"

namespace {

using namespace trainers;

faceworld::WorldOptions smallWorld()
{
    faceworld::WorldOptions w;
    w.width = 320;
    w.height = 240;
    w.minFaceWidth = 60;
    w.maxFaceWidth = 180;
    return w;
}

TEST(NeuralTrainers, FinderThroughTheTrackersFinder)
{
    FinderItemOptions io;
    io.seed = 3;
    io.count = 64;
    io.threads = 4;
    const std::vector<FinderItem> items = makeFinderItems(smallWorld(), io);
    NeuralTrainOptions to;
    to.seed = 5;
    to.epochs = 16;
    to.batch = 8;
    to.learningRate = 2e-3;
    FinderReport report;
    const std::vector<uint8_t> graph = trainFinderNetwork(items, to, &report);

    fixtures::TempDir dir;
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("FF/onn/ff"), graph, modelpack::Holder::FaceFinder));
    OrlithSDK::ONNFaceFinderData data(dir.file("FF/onn/ff"));
    ASSERT_TRUE(data.loaded);
    OrlithSDK::ONNFaceFinder finder(&data);
    ASSERT_NE(finder.runner, nullptr);
    auto run = [&](const cv::Mat& input) {
        return static_cast<const float*>(finder.runner->Forward(ONN::ForwardParams<unsigned char>(
            const_cast<uint8_t*>(input.ptr<uint8_t>(0)), kFinderSide, kFinderSide, 1, ONN::ImageUtils::INTERLEAVED)));
    };

    // The engine's output is the trained network's, value for value, in the finder's layout.
    const float* out = run(items[0].input);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(report.firstOutput.size(), size_t(OrlithSDK::ONNFaceFinder::kOutputValues));
    for (size_t i = 0; i < report.firstOutput.size(); i += 7)
        ASSERT_NEAR(out[i], report.firstOutput[i], 2e-3f * (1.0f + std::fabs(report.firstOutput[i]))) << i;

    // Unseen scenes: face priors score above background priors far more often
    // than chance, and the decoded boxes overlap their faces better than the priors do.
    const std::vector<FinderPrior> priors = OrlithSDK::ONNFaceFinder::generatePriors();
    const size_t p = priors.size();
    FinderItemOptions ho = io;
    ho.seed = 77;
    ho.count = 12;
    double ranked = 0, pairs = 0, decodedOverlap = 0, priorOverlap = 0;
    size_t positives = 0;
    for (const FinderItem& item : makeFinderItems(smallWorld(), ho)) {
        const FinderTargets t = encodeFinderTargets(priors, item.faces);
        const float* o = run(item.input);
        ASSERT_NE(o, nullptr);
        std::vector<float> background;
        for (size_t k = 0; k < p; ++k)
            if (t.label[k] == 0)
                background.push_back(o[4 * p + 2 * k + 1]);
        std::sort(background.begin(), background.end());
        for (size_t k = 0; k < p; ++k) {
            if (t.label[k] != 1)
                continue;
            const float score = o[4 * p + 2 * k + 1];
            ranked += double(std::lower_bound(background.begin(), background.end(), score) - background.begin());
            pairs += double(background.size());
            // The face this prior belongs to: the one it overlaps most.
            const FinderPrior& q = priors[k];
            const float cx = q.cx + o[4 * k] * 0.1f * q.w, cy = q.cy + o[4 * k + 1] * 0.1f * q.h;
            const float w = q.w * std::exp(o[4 * k + 2] * 0.2f), h = q.h * std::exp(o[4 * k + 3] * 0.2f);
            float best = 0, bestPrior = 0;
            for (const FinderFace& f : item.faces) {
                const float d = boxOverlap((cx - w / 2) * 256, (cy - h / 2) * 256, (cx + w / 2) * 256,
                                           (cy + h / 2) * 256, f.x1, f.y1, f.x2, f.y2);
                const float s = boxOverlap((q.cx - q.w / 2) * 256, (q.cy - q.h / 2) * 256, (q.cx + q.w / 2) * 256,
                                           (q.cy + q.h / 2) * 256, f.x1, f.y1, f.x2, f.y2);
                if (s > bestPrior) {
                    bestPrior = s;
                    best = d;
                }
            }
            decodedOverlap += best;
            priorOverlap += bestPrior;
            ++positives;
        }
    }
    ASSERT_GT(positives, 20u);
    EXPECT_GT(ranked / pairs, 0.7);
    EXPECT_GT(decodedOverlap, priorOverlap);
}

TEST(NeuralTrainers, AlignmentThroughTheTrackersRuntime)
{
    DrawnFaceOptions d;
    d.seed = 11;
    d.count = 160;
    d.width = 200;
    d.height = 160;
    d.minFaceSide = 0.45f;
    d.maxFaceSide = 0.7f;
    d.maxYaw = 45.0f;
    d.maxRoll = 20.0f;
    const DrawnFaces training(d);
    AlignOptions o;
    o.landmarks = faceLandmarks();  // the drawn faces label these only
    o.threads = 4;
    o.views.threads = 4;
    // A narrower network than the shipped one: 160 faces do not train the wide one.
    o.channels = {16, 24, 32, 48, 64};
    o.hidden = 256;
    for (NeuralTrainOptions* t : {&o.stage1, &o.stage2}) {
        t->epochs = 10;
        t->batch = 32;
        t->learningRate = 2e-3;
    }
    const AlignNetworks networks = trainAlignNetworks(training, o);
    EXPECT_LT(networks.stage1Error, networks.startError);
    ASSERT_FALSE(networks.stage2.empty());

    fixtures::TempDir dir;
    ASSERT_TRUE(writeAlignNetworks(dir.path(), networks));
    d.seed = 12;
    d.count = 40;
    const DrawnFaces unseen(d);
    double meanYaw = 0;
    for (size_t i = 0; i < unseen.size(); ++i)
        meanYaw += std::fabs(unseen.sample(i).yaw) / double(unseen.size());
    for (bool refinement : {false, true}) {
        OrlithSDK::DeepAlignmentData data(dir.path(), refinement);
        ASSERT_TRUE(data.m_loaded) << refinement;
        const AlignFigures f = measureAlignment(&data, unseen, networks.landmarks, 5, 4);
        ASSERT_GT(f.faces, 30u);
        EXPECT_LT(f.error, 0.7 * f.baseline) << refinement;
        EXPECT_LT(f.yawError, 0.7 * meanYaw) << refinement;
    }
}

}  // namespace

#else

TEST(NeuralTrainers, NotBuilt)
{
    GTEST_SKIP() << "configure with -DKELVANE_BUILD_NETWORK_TRAINERS=ON";
}

#endif
