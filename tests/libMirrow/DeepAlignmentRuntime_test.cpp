// The two-stage deep alignment through the engine: initial-shape fit, crop,
// decoding of the stage outputs, the previous-roll rotation, the refinement
// stage and the failure paths. Networks are built by the packing library.
#include "DeepAlignmentRuntime.h"

#include "ConnectionLayer.h"
#include "DeepAlignmentData.h"
#include "FDP.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using OrlithSDK::ConnectionLayer;
using OrlithSDK::DeepAlignmentData;
using OrlithSDK::DeepAlignmentRuntime;
using OrlithSDK::FDP;

namespace {

// Brows 4.1 and 4.2, eyes 3.1 and 3.2, nostrils 9.5 and 9.4. The initial
// shape spans 40 x 50 crop pixels.
const std::vector<std::pair<int, int>> kPoints = {{4, 1}, {4, 2}, {3, 1}, {3, 2}, {9, 5}, {9, 4}};
const std::vector<std::pair<float, float>> kShape = {{68, 22}, {28, 22}, {62, 36}, {34, 36}, {52, 72}, {44, 72}};
const int kN = 6;
const float kConfidences[kN] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};

// First-stage output: the same offset (in 1/32 crop pixel) for every point,
// the confidences and the yaw fraction.
std::vector<float> stage1Values(float dx, float dy, float yawFraction)
{
    std::vector<float> v;
    for (int i = 0; i < kN; ++i) {
        v.push_back(dx);
        v.push_back(dy);
    }
    v.insert(v.end(), kConfidences, kConfidences + kN);
    v.push_back(yawFraction);
    return v;
}

std::vector<uint8_t> stage1Graph(float dx, float dy, float yawFraction)
{
    return fixtures::pooledConstantGraph(1, 96, stage1Values(dx, dy, yawFraction));
}

std::vector<uint8_t> stage2Graph(float dx, float dy)
{
    std::vector<float> v;
    for (int i = 0; i < kN; ++i) {
        v.push_back(dx);
        v.push_back(dy);
    }
    return fixtures::pooledConstantGraph(2, 96, v);
}

struct Alignment {
    fixtures::TempDir dir;
    fixtures::DeepAlignmentFiles files;
    std::unique_ptr<DeepAlignmentData> data;
    std::unique_ptr<DeepAlignmentRuntime> runtime;

    // Writes the data (after edit, when given) and builds the runtime; with a
    // second-stage graph the refinement stage is on.
    Alignment(const std::vector<uint8_t>& stage1, const std::vector<uint8_t>& stage2 = {},
              const std::function<void(fixtures::DeepAlignmentFiles&)>& edit = nullptr)
    {
        files.landmarks = kPoints;
        files.initShape = kShape;
        if (edit)
            edit(files);
        const std::string root = dir.path() + "data";
        EXPECT_TRUE(files.write(root));
        EXPECT_TRUE(fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d1qy"), stage1));
        if (!stage2.empty()) {
            EXPECT_TRUE(fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d2"), stage2));
        }
        testing::internal::CaptureStdout();
        data.reset(new DeepAlignmentData(root, !stage2.empty()));
        testing::internal::GetCapturedStdout();
        runtime.reset(new DeepAlignmentRuntime(data.get()));
    }
    ~Alignment()
    {
        runtime.reset();  // before the data's networks
    }

    bool run(const cv::Mat& frame, CvRect box, FDP& points, float& yaw)
    {
        IplImage header = cvIplImage(frame);
        return runtime->findLandmarkPoints(&header, box, &points, yaw);
    }
};

// Counts the connections and does them.
class CountingLayer : public ConnectionLayer {
public:
    using ConnectionLayer::ConnectionLayer;
    bool connect(const IplImage* frame, const CvMat* initShape, CvMat* points, CvMat* transform,
                 IplImage* out) override
    {
        ++calls;
        return ConnectionLayer::connect(frame, initShape, points, transform, out);
    }
    int calls = 0;
};

void useCountingLayer(DeepAlignmentRuntime& runtime, DeepAlignmentData& data, CountingLayer** layer)
{
    delete runtime.m_connectionLayer;
    *layer = new CountingLayer(96, 16, 2.0f, data.m_meanImage, data.m_stdDevImage);
    runtime.m_connectionLayer = *layer;
}

const cv::Mat kFrame(480, 640, CV_8UC1, cv::Scalar(100));
const CvRect kBox = {220, 140, 200, 200};

// The initial shape fitted to kBox: scale (200 / 40 + 200 / 50) / 2 = 4.5,
// centred on (320, 240): crop point (x, y) lies at 4.5 (x, y) + (104, 28.5).
cv::Point2f fitted(int i) { return {4.5f * kShape[size_t(i)].first + 104.0f, 4.5f * kShape[size_t(i)].second + 28.5f}; }

cv::Point2f pixels(const FDP& points, int i)
{
    const float* p = points.getFPPos(kPoints[size_t(i)].first, kPoints[size_t(i)].second);
    return {p[0] * 640.0f, p[1] * 480.0f};
}

void expectPoints(const FDP& points, const std::function<cv::Point2f(int)>& expected, float tolerance,
                  const std::string& what)
{
    for (int i = 0; i < kN; ++i) {
        const cv::Point2f p = pixels(points, i), e = expected(i);
        EXPECT_NEAR(p.x, e.x, tolerance) << what << ", point " << i;
        EXPECT_NEAR(p.y, e.y, tolerance) << what << ", point " << i;
    }
}

}  // namespace

TEST(DeepAlignmentRuntime, FirstStageOffsetsAroundTheFittedInitialShape)
{
    struct Case {
        float dx, dy;          // network output, 1/32 crop pixel
        float shiftX, shiftY;  // in frame pixels: x 32 x 4.5
    };
    const Case cases[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.5f, -0.25f, 72.0f, -36.0f}};
    for (const Case& c : cases) {
        Alignment a(stage1Graph(c.dx, c.dy, 0.75f));
        ASSERT_TRUE(a.runtime->m_ready);
        FDP points;
        points.setFPPos(2, 1, 0.25f, 0.5f, 7.0f);  // not in the list
        float yaw = 0.0f;
        ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
        expectPoints(points, [&](int i) { return fitted(i) + cv::Point2f(c.shiftX, c.shiftY); }, 0.01f, "fit");
        EXPECT_FLOAT_EQ(yaw, 45.0f);
        for (int i = 0; i < kN; ++i) {
            const OrlithSDK::FeaturePoint& p = points.getFP(kPoints[size_t(i)].first, kPoints[size_t(i)].second);
            EXPECT_TRUE(p.defined);
            EXPECT_EQ(p.detected, 1);
            EXPECT_EQ(p.pos[2], -1.0f);
            EXPECT_FLOAT_EQ(p.quality, kConfidences[i]);
        }
        EXPECT_EQ(points.getFPPos(2, 1)[2], 7.0f);
        EXPECT_EQ(points.getFP(2, 1).detected, 0);
        // The brows lie straight above the nostrils: no roll.
        EXPECT_NEAR(a.runtime->m_previousRoll, 0.0f, 1e-3);
    }
}

TEST(DeepAlignmentRuntime, YawFromTheLastFirstStageValue)
{
    const float cases[][2] = {{0.5f, 0.0f}, {0.25f, -45.0f}, {0.0f, -90.0f}, {1.0f, 90.0f}, {0.6f, 18.0f}};
    for (const auto& c : cases) {
        Alignment a(stage1Graph(0, 0, c[0]));
        FDP points;
        float yaw = 1234.0f;
        ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
        EXPECT_NEAR(yaw, c[1], 1e-4) << c[0];
    }
}

TEST(DeepAlignmentRuntime, PreviousRollTurnsTheCropAboutItsCentre)
{
    Alignment a(stage1Graph(0, 0, 0.5f));
    DeepAlignmentRuntime& r = *a.runtime;
    // The crop centre (48, 48) lies at frame (320, 244.5).
    const cv::Point2f centre(320.0f, 244.5f);
    auto turned = [&](float degrees) {
        const float t = degrees * 3.1415927f / 180.0f;
        return [=](int i) {
            const cv::Point2f d = fitted(i) - centre;
            return centre + cv::Point2f(std::cos(t) * d.x - std::sin(t) * d.y, std::sin(t) * d.x + std::cos(t) * d.y);
        };
    };

    // The first call never turns: the previous roll starts at 0.
    r.m_usePreviousRoll = true;
    FDP points;
    float yaw = 0.0f;
    ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
    expectPoints(points, fitted, 0.01f, "first call");

    struct Case {
        bool use;
        float roll;
        float turn;  // expected, degrees
    };
    const Case cases[] = {{true, 5.0f, 0.0f},  {true, -5.0f, 0.0f},  {false, 5.1f, 0.0f}, {false, 30.0f, 0.0f},
                          {true, 5.1f, 5.1f},  {true, -5.1f, -5.1f}, {true, 30.0f, 30.0f}};
    for (const Case& c : cases) {
        r.m_usePreviousRoll = c.use;
        r.m_previousRoll = c.roll;
        FDP result;
        ASSERT_TRUE(a.run(kFrame, kBox, result, yaw));
        const std::string name = std::to_string(c.use) + " " + std::to_string(c.roll);
        // A network that always sees an upright face: the face in the frame is
        // tilted by the turn, and its roll is measured back.
        expectPoints(result, turned(c.turn), 0.01f, name);
        EXPECT_NEAR(r.m_previousRoll, c.turn, 1e-3) << name;
    }
}

TEST(DeepAlignmentRuntime, CropSamplesTheFrameAroundTheBox)
{
    // An identity network returns the normalised crop: its first row gives the
    // offsets. With the frame at 100 and the mean image at 100 every pixel
    // taken from inside the frame is 0; pixels from outside are -100.
    Alignment a(fixtures::identityGraph(1, 96, 96), {}, [](fixtures::DeepAlignmentFiles& f) {
        f.mean.assign(f.mean.size(), 100.0f);
    });
    ASSERT_TRUE(a.runtime->m_ready);
    FDP points;
    float yaw = 0.0f;
    ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
    expectPoints(points, fitted, 0.05f, "centred box");
    EXPECT_NEAR(yaw, -90.0f, 1e-3);

    // Box in the corner: the crop's first row lies above the frame.
    ASSERT_TRUE(a.run(kFrame, {0, 0, 200, 200}, points, yaw));
    expectPoints(points,
                 [](int i) {
                     return cv::Point2f(4.5f * kShape[size_t(i)].first - 116.0f - 14400.0f,
                                        4.5f * kShape[size_t(i)].second - 111.5f - 14400.0f);
                 },
                 0.5f, "corner box");
    EXPECT_FLOAT_EQ(points.getFPQuality(4, 1), -100.0f);
}

TEST(DeepAlignmentRuntime, RefinementCorrectsInTheSecondCrop)
{
    // The second crop is aligned to the initial shape scaled by 2: one of its
    // pixels is 4.5 / 2 = 2.25 frame pixels.
    struct Case {
        float dx, dy;
    };
    for (const Case& c : {Case{0.0f, 0.0f}, Case{1.0f, -2.0f}}) {
        Alignment a(stage1Graph(0, 0, 0.5f), stage2Graph(c.dx, c.dy));
        ASSERT_TRUE(a.runtime->m_ready);
        CountingLayer* layer = nullptr;
        useCountingLayer(*a.runtime, *a.data, &layer);
        FDP points;
        float yaw = 0.0f;
        ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
        expectPoints(points, [&](int i) { return fitted(i) + cv::Point2f(2.25f * c.dx, 2.25f * c.dy); }, 0.01f,
                     "refined");
        EXPECT_EQ(layer->calls, 1);
        // The confidences are the first stage's.
        EXPECT_FLOAT_EQ(points.getFPQuality(9, 4), kConfidences[5]);
    }

    // The second stage sees the second crop in channel 0 (identity network:
    // its first row gives the corrections, 0 for pixels inside the frame).
    Alignment identity(stage1Graph(0, 0, 0.5f), fixtures::identityGraph(2, 96, 96),
                       [](fixtures::DeepAlignmentFiles& f) { f.mean.assign(f.mean.size(), 100.0f); });
    FDP points;
    float yaw = 0.0f;
    ASSERT_TRUE(identity.run(kFrame, kBox, points, yaw));
    expectPoints(points, fitted, 0.05f, "identity second stage");
}

TEST(DeepAlignmentRuntime, WithoutRefinementTheConnectionLayerIsNotUsed)
{
    Alignment a(stage1Graph(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(a.runtime->m_stage2Runner, nullptr);
    CountingLayer* layer = nullptr;
    useCountingLayer(*a.runtime, *a.data, &layer);
    FDP points;
    float yaw = 0.0f;
    ASSERT_TRUE(a.run(kFrame, kBox, points, yaw));
    EXPECT_EQ(layer->calls, 0);
    expectPoints(points, [](int i) { return fitted(i) + cv::Point2f(72.0f, 72.0f); }, 0.01f, "first stage only");
}

TEST(DeepAlignmentRuntime, FailuresLeavePointsAndYawUntouched)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<uint8_t> good = stage1Graph(0, 0, 0.5f);
    auto flatShape = [](fixtures::DeepAlignmentFiles& f) {
        for (auto& p : f.initShape)
            p.first = 48.0f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> stage1, stage2;
        std::function<void(fixtures::DeepAlignmentFiles&)> edit;
        CvRect box;
        int frameType;
        bool ready;
    };
    const Case cases[] = {
        {"data not loaded", good, {}, [](fixtures::DeepAlignmentFiles& f) { f.initShape.pop_back(); }, kBox, CV_8UC1, false},
        {"box without width", good, {}, nullptr, {220, 140, 0, 200}, CV_8UC1, true},
        {"box with negative height", good, {}, nullptr, {220, 140, 200, -5}, CV_8UC1, true},
        {"initial shape without width", good, {}, flatShape, kBox, CV_8UC1, true},
        {"first stage gives no output", fixtures::pooledConstantGraph(1, 128, stage1Values(0, 0, 0.5f)), {}, nullptr,
         kBox, CV_8UC1, true},
        {"first stage gives NaN", stage1Graph(nan, 0, 0.5f), {}, nullptr, kBox, CV_8UC1, true},
        {"first stage gives a NaN yaw", stage1Graph(0, 0, nan), {}, nullptr, kBox, CV_8UC1, true},
        {"second stage gives no output", good, fixtures::pooledConstantGraph(2, 128, std::vector<float>(12, 0.0f)),
         nullptr, kBox, CV_8UC1, true},
        {"colour frame", good, {}, nullptr, kBox, CV_8UC3, true},
        {"float frame", good, {}, nullptr, kBox, CV_32FC1, true},
    };
    for (const Case& c : cases) {
        Alignment a(c.stage1, c.stage2, c.edit);
        EXPECT_EQ(a.runtime->m_ready, c.ready) << c.name;
        FDP points;
        points.setFPPos(4, 1, 0.1f, 0.2f, 0.3f);
        float yaw = 123.0f;
        const cv::Mat frame(480, 640, c.frameType, cv::Scalar::all(100));
        EXPECT_FALSE(a.run(frame, c.box, points, yaw)) << c.name;
        EXPECT_EQ(yaw, 123.0f) << c.name;
        EXPECT_EQ(points.getFPPos(4, 1)[0], 0.1f) << c.name;
        EXPECT_FALSE(points.FPIsDefined(9, 4)) << c.name;
    }

    Alignment a(good);
    FDP points;
    float yaw = 0.0f;
    EXPECT_FALSE(a.runtime->findLandmarkPoints(nullptr, kBox, &points, yaw));
    IplImage header = cvIplImage(kFrame);
    EXPECT_FALSE(a.runtime->findLandmarkPoints(&header, kBox, nullptr, yaw));
    // Without data nothing is ready.
    DeepAlignmentRuntime empty(nullptr);
    EXPECT_FALSE(empty.m_ready);
    EXPECT_FALSE(empty.findLandmarkPoints(&header, kBox, &points, yaw));
}
