// Training inputs of the neural path: encoded finder targets decode, through
// the tracker's own finder, to the faces they were made from; the alignment
// crops are exactly what the deep alignment hands its first network; the data
// files load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "ModelPack.h"
#include "ONNFaceFinder.h"
#include "Oruna/INNRunner.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"
#include "trainers/DrawnFaces.h"
#include "trainers/NeuralInputs.h"

namespace {

using namespace trainers;

// A finder network whose one output holds the given values whatever the input.
std::vector<uint8_t> fixedFinderOutput(const std::vector<float>& output)
{
    // One channel, kFinderSide square, the finder's input size.
    modelpack::GraphBuilder g(1, kFinderSide, kFinderSide);
    // Pooling the whole input and flattening leaves a single value for the gemm to take.
    const std::string one = g.flatten(g.averagePool(g.input(), kFinderSide, kFinderSide));
    // The gemm weights are all zero, so the input drops out and the last argument alone sets the
    // outputs.
    g.addOutput(g.gemm(one, int(output.size()), std::vector<float>(output.size(), 0.0f), output));
    // The serialised graph bytes, ready for writeModelFile.
    return g.container();
}

// A face box with five keypoints spread diagonally across it: face(100, 60, 180, 200) puts
// keypoint 0 at (136, 120) and keypoint 4 at (244, 200).
LabelledFace face(float x, float y, float w, float h)
{
    LabelledFace f;
    f.extent = cv::Rect2f(x, y, w, h);
    for (size_t k = 0; k < 5; ++k)
        f.keypoints[k] = cv::Point2f(x + w * (0.2f + 0.15f * float(k)), y + h * (0.3f + 0.1f * float(k)));
    return f;
}

TEST(NeuralInputs, FinderTargetsDecodeToTheirFaces)
{
    // Two faces of a 640 x 480 frame, one near the border, and one too small to ask for.
    FinderScene scene;
    scene.grey = cv::Mat(480, 640, CV_8UC1, cv::Scalar(90));
    scene.faces = {face(100, 60, 180, 200), face(520, 300, 110, 100), face(300, 400, 12, 14)};
    // Faces below the size this call allows stay in the item but are flagged ignore.
    const FinderItem item = finderItem(scene, 10.0f);
    ASSERT_EQ(item.faces.size(), 3u);
    EXPECT_FALSE(item.faces[0].ignore);
    EXPECT_FALSE(item.faces[1].ignore);
    EXPECT_TRUE(item.faces[2].ignore);

    // The tracker's own priors, so targets and decoding share one prior order.
    const std::vector<FinderPrior> priors = OrlithSDK::ONNFaceFinder::generatePriors();
    const FinderTargets t = encodeFinderTargets(priors, item.faces);
    ASSERT_GT(t.positives, 2u);
    const size_t p = priors.size();
    // Output layout: 4 box values per prior, then 2 scores per prior from 4p, then 10 keypoint
    // values per prior from 6p; for prior 3 that is 12..15, 4p+6..4p+7 and 6p+30..6p+39.
    std::vector<float> output(p * kFinderPriorValues, 0.0f);
    for (size_t k = 0; k < p; ++k) {
        if (t.label[k] != 1)
            continue;
        std::copy(&t.box[4 * k], &t.box[4 * k] + 4, &output[4 * k]);
        // Only positive priors get 0.9 in their second score, above the 0.75 threshold passed
        // below; all other scores stay 0.
        output[4 * p + 2 * k + 1] = 0.9f;
        std::copy(&t.keypoints[10 * k], &t.keypoints[10 * k] + 10, &output[6 * p + 10 * k]);
    }
    fixtures::TempDir dir;
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("ff"), fixedFinderOutput(output), modelpack::Holder::FaceFinder));
    OrlithSDK::ONNFaceFinderData data(dir.file("ff"));
    ASSERT_TRUE(data.loaded);
    OrlithSDK::ONNFaceFinder finder(&data);
    IplImage frame = cvIplImage(scene.grey);
    std::vector<OrlithSDK::ONNFaceFinder::Detection> found;
    // Two detections: the ignored face has no positive priors, and each face's positive priors
    // collapse to one detection.
    ASSERT_EQ(finder.findFaces(&frame, found, 0.75f, 0.0f, 1.0f, nullptr), 2);

    // Widest first: the square the tracker follows, to within a pixel or two,
    // and the keypoints in input pixels.
    for (size_t i = 0; i < 2; ++i) {
        cv::Rect2f square;
        // The square the tracker follows, built from the face's two corners.
        ASSERT_TRUE(pointsBox({scene.faces[i].extent.tl(), scene.faces[i].extent.br()}, &square));
        EXPECT_NEAR(found[i].x1, square.x, 2.0f) << i;
        EXPECT_NEAR(found[i].y1, square.y, 2.0f) << i;
        EXPECT_NEAR(found[i].x2 - found[i].x1, square.width, 2.0f) << i;
        for (int m = 0; m < 10; ++m)
            EXPECT_NEAR(float(found[i].landmarks[m]), item.faces[i].keypoints[size_t(m)], 1.01f) << i << " " << m;
    }
}

TEST(NeuralInputs, FinderTargetLabels)
{
    const std::vector<FinderPrior> priors = OrlithSDK::ONNFaceFinder::generatePriors();
    FinderFace f;
    // A 48 × 48 face at (100, 100) in the 256-pixel input.
    f.x1 = 100;
    f.y1 = 100;
    f.x2 = 148;
    f.y2 = 148;
    const FinderTargets t = encodeFinderTargets(priors, {f});
    size_t positives = 0, unasked = 0;
    for (size_t k = 0; k < priors.size(); ++k) {
        const FinderPrior& p = priors[k];
        // Priors are fractions of the input, so times 256 gives pixels to compare with the face.
        const float o = boxOverlap((p.cx - p.w / 2) * 256, (p.cy - p.h / 2) * 256, (p.cx + p.w / 2) * 256,
                                   (p.cy + p.h / 2) * 256, f.x1, f.y1, f.x2, f.y2);
        // Overlap 0.35 or more is a face, 0.25 to 0.35 is left out (-1), and anything below is
        // background; 0.3 gives -1.
        const int expected = o >= 0.35f ? 1 : o >= 0.25f ? -1 : 0;
        if (t.label[k] == 1)
            ++positives;
        if (t.label[k] == -1)
            ++unasked;
        if (expected != 1) {  // the face's best prior is a face whatever its overlap
            EXPECT_EQ(t.label[k], expected) << k;
        }
    }
    // The positives count matches the labels set to 1.
    EXPECT_EQ(positives, t.positives);
    EXPECT_GT(unasked, 0u);

    // An ignored face makes its priors neither faces nor background.
    f.ignore = true;
    const FinderTargets ignored = encodeFinderTargets(priors, {f});
    EXPECT_EQ(ignored.positives, 0u);
    // An ignored face still leaves its overlapping priors out, as -1.
    EXPECT_GT(std::count(ignored.label.begin(), ignored.label.end(), int8_t(-1)), 0);

    // Mirroring moves the face and exchanges its left and right keypoints.
    FinderItem item;
    item.input = cv::Mat::zeros(256, 256, CV_8UC1);
    // One marked pixel at row 3, column 10; mirrored across 256 columns it lands on 255 - 10 =
    // 245.
    item.input.at<uint8_t>(3, 10) = 200;
    for (int m = 0; m < 10; ++m)
        f.keypoints[size_t(m)] = float(m * 10);
    item.faces = {f};
    const FinderItem m = mirroredItem(item);
    EXPECT_EQ(m.input.at<uint8_t>(3, 245), 200);
    // The edges exchange: the new x1 is 255 minus the old x2, which is 107.
    EXPECT_FLOAT_EQ(m.faces[0].x1, 255.0f - 148.0f);
    EXPECT_FLOAT_EQ(m.faces[0].x2, 255.0f - 100.0f);
    EXPECT_FLOAT_EQ(m.faces[0].keypoints[0], 255.0f - 20.0f);  // from the other eye
    // The y of the exchanged pair is kept as it was.
    EXPECT_FLOAT_EQ(m.faces[0].keypoints[1], 30.0f);
    EXPECT_FLOAT_EQ(m.faces[0].keypoints[4], 255.0f - 40.0f);  // the nose stays
    // Pairs 3 and 4 also exchange: keypoint 6 takes pair 4's x of 80.
    EXPECT_FLOAT_EQ(m.faces[0].keypoints[6], 255.0f - 80.0f);
}

// Keeps the first-stage input and answers zero offsets.
class RecordingRunner : public ONN::INNRunner {
public:
    // Three zeros per landmark plus one, whatever the input.
    explicit RecordingRunner(int n) : output(size_t(3 * n + 1), 0.0f) {}
    const void* Forward(ONN::ForwardParams<float> p) override
    {
        input.assign(p.data, p.data + p.width * p.height * p.channels);
        return output.data();
    }
    // The first stage is fed floats, so this overload is never expected to run.
    const void* Forward(ONN::ForwardParams<unsigned char>) override { return nullptr; }
    bool IsInitialized() const override { return true; }
    std::vector<float> input;
    std::vector<float> output;
};

TEST(NeuralInputs, AlignmentCropsAreWhatTheFirstStageSees)
{
    DrawnFaceOptions o;
    o.count = 12;
    o.maxRoll = 25.0f;
    const DrawnFaces faces(o);
    const std::vector<Landmark> landmarks = faceLandmarks();
    // The x spread of the built init shape must fall between 30 and 50, around the 40 asked for.
    const cv::Mat init = alignInitShape(faces, landmarks, 40.0f, 2);
    ASSERT_EQ(init.rows, int(landmarks.size()));
    double minX, maxX;
    cv::minMaxLoc(init.col(0), &minX, &maxX);
    EXPECT_GT(maxX - minX, 30.0);
    EXPECT_LT(maxX - minX, 50.0);

    // Normalisation images that change every pixel differently.
    cv::Mat mean(kAlignSide, kAlignSide, CV_32FC1), deviation(kAlignSide, kAlignSide, CV_32FC1);
    for (int r = 0; r < kAlignSide; ++r)
        for (int c = 0; c < kAlignSide; ++c) {
            // Mean r + c and deviation 20 + c % 7 differ per pixel, so a misplaced pixel or
            // swapped image shows: pixel (2, 10) has mean 12 and deviation 23.
            mean.at<float>(r, c) = float(r + c);
            deviation.at<float>(r, c) = 20.0f + float(c % 7);
        }
    fixtures::TempDir dir;
    ASSERT_TRUE(writeAlignFiles(dir.path(), mean, deviation, landmarks, init));
    unsigned char key[16];
    ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::DeepAlign, key));
    // An identity graph, so the recorded input is the normalised crop itself.
    ASSERT_TRUE(fixtures::writeNetworkFile(dir.file("NN/onn/d1qy"), fixtures::identityGraph(1, 96, 96), key));
    OrlithSDK::DeepAlignmentData data(dir.path(), false);
    ASSERT_TRUE(data.m_loaded);
    ASSERT_EQ(data.m_numLandmarks, int(landmarks.size()));

    AlignViewOptions vo;
    vo.threads = 2;
    vo.trackShare = 0.6;
    const std::vector<AlignView> views = makeAlignViews(faces, landmarks, vo);
    // Four views per face.
    ASSERT_EQ(views.size(), 4 * faces.size());
    OrlithSDK::DeepAlignmentRuntime runtime(&data);
    RecordingRunner runner(int(landmarks.size()));
    // Swapping in the recording runner captures exactly what the first stage is handed.
    runtime.m_stage1Runner = &runner;
    size_t turned = 0;
    for (const AlignView& v : views) {
        AlignCrop c;
        ASSERT_TRUE(makeAlignCrop(faces.sample(v.sample), v, init, landmarks, &c));
        runtime.m_usePreviousRoll = v.useRoll;
        runtime.m_previousRoll = v.previousRoll;
        // Counts views that pass a previous roll beyond 5 degrees either way.
        turned += v.useRoll && std::fabs(v.previousRoll) > 5.0f ? 1 : 0;
        IplImage work = cvIplImage(c.work);
        OrlithSDK::FDP points;
        float yaw = 0.0f;
        ASSERT_TRUE(runtime.findLandmarkPoints(&work, cvRect(c.box.x, c.box.y, c.box.width, c.box.height), &points,
                                               yaw));
        ASSERT_EQ(runner.input.size(), size_t(kAlignSide * kAlignSide));
        // Checks every seventh pixel of the crop.
        for (int k = 0; k < kAlignSide * kAlignSide; k += 7) {
            const int r = k / kAlignSide, col = k % kAlignSide;
            // The normalised value the first stage must see: (crop - mean) / deviation for that
            // pixel.
            const float expected = (c.crop.at<float>(r, col) - mean.at<float>(r, col)) / deviation.at<float>(r, col);
            ASSERT_NEAR(runner.input[size_t(k)], expected, 1e-4f) << k;
        }
        // Zero offsets: the initial shape, back in the work image where the crop's transform puts it.
        cv::Mat inverse, start;
        // The inverse carries the init shape from crop coordinates back into the work image.
        cv::invertAffineTransform(c.transform, inverse);
        // cv::transform needs 2-channel points, hence the reshape to 2 and back to 1.
        cv::transform(init.reshape(2), start, inverse);
        start = start.reshape(1);
        for (int j = 0; j < init.rows; j += 5) {
            const float* q = points.getFPPos(landmarks[size_t(j)].first, landmarks[size_t(j)].second);
            // FDP positions are fractions of the work image, scaled to pixels here.
            EXPECT_NEAR(q[0] * float(c.work.cols), start.at<float>(j, 0), 1e-2f);
            EXPECT_NEAR(q[1] * float(c.work.rows), start.at<float>(j, 1), 1e-2f);
        }
        // The targets are the labels, moved by the same transform.
        cv::Mat moved;
        cv::transform(c.workPoints.reshape(2), moved, c.transform);
        // Every target must lie within 1e-3 of its label moved by the transform.
        EXPECT_LT(cv::norm(moved.reshape(1), c.points, cv::NORM_INF), 1e-3);
    }
    EXPECT_GT(turned, 0u);
    // The views must mix turned and unturned cases, not all of one kind.
    EXPECT_LT(turned, views.size());

    // A point covered by something in front of the face is marked apart from
    // one the head hides.
    const auto unmirrored = std::find_if(views.begin(), views.end(), [](const AlignView& v) { return !v.mirror; });
    ASSERT_NE(unmirrored, views.end());
    Sample s = faces.sample(unmirrored->sample);
    for (PointLabel& p : s.points) {
        // Landmark 3 is hidden and covered; landmark 4 is only hidden.
        if (Landmark(p.group, p.index) == landmarks[3]) {
            p.visible = false;
            p.covered = true;
        } else if (Landmark(p.group, p.index) == landmarks[4]) {
            p.visible = false;
        }
    }
    AlignCrop c;
    ASSERT_TRUE(makeAlignCrop(s, *unmirrored, init, landmarks, &c));
    ASSERT_EQ(c.covered.size(), landmarks.size());
    EXPECT_EQ(c.covered[3], 1);
    EXPECT_EQ(c.visible[3], 0);
    EXPECT_EQ(c.covered[4], 0);
    EXPECT_EQ(c.visible[4], 0);
}

TEST(NeuralInputs, BoxGoodnessAndStatistics)
{
    // A 100-pixel square truth, so each case's offset reads directly as a fraction of a side.
    const cv::Rect2f truth(100, 100, 100, 100);
    const struct {
        cv::Rect2f box;
        float expected;
    } cases[] = {
        {truth, 1.0f},
        {cv::Rect2f(110, 100, 100, 100), 1.0f},           // 0.1 of a side off
        {cv::Rect2f(127.5f, 100, 100, 100), 0.5f},        // 0.275 off: half way
        {cv::Rect2f(140, 100, 100, 100), 0.0f},           // 0.4 off
        {cv::Rect2f(100, 100, 100 * 1.5f, 150), 0.0f},    // log 1.5 = 0.405, shifted too
        {cv::Rect2f(300, 300, 100, 100), 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(boxGoodness(c.box, truth), c.expected, 1e-4f) << c.box;
    // An empty truth box gives 0.
    EXPECT_EQ(boxGoodness(truth, cv::Rect2f()), 0.0f);

    std::vector<cv::Mat> crops = {cv::Mat(kAlignSide, kAlignSide, CV_32FC1, cv::Scalar(10)),
                                  cv::Mat(kAlignSide, kAlignSide, CV_32FC1, cv::Scalar(30))};
    // Pixel (0, 0) is 10 in both crops, so it has no spread.
    crops[1].at<float>(0, 0) = 10.0f;
    cv::Mat mean, deviation;
    // 4 is the floor for the deviation.
    cropStatistics(crops, 4.0f, &mean, &deviation);
    EXPECT_FLOAT_EQ(mean.at<float>(5, 5), 20.0f);
    // Values 10 and 30 give mean 20 and deviation 10.
    EXPECT_FLOAT_EQ(deviation.at<float>(5, 5), 10.0f);
    EXPECT_FLOAT_EQ(mean.at<float>(0, 0), 10.0f);
    EXPECT_FLOAT_EQ(deviation.at<float>(0, 0), 4.0f);  // no spread: the floor
}

}  // namespace
