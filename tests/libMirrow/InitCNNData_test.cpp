/*
 * Tests a class that loads a shape-classifier network and a binary file of 13 two-dimensional
 * start shapes. Its doInitStage crops around a face box, passes the crop to a runner the caller
 * supplies, and turns the 13 class scores into a yaw and a score-weighted start shape. The fixture
 * writes a network whose output never changes, and shapes that follow a simple formula, so every
 * blended coordinate and yaw can be worked out by hand. FakeRunner replaces the network to feed
 * chosen scores and to record the input it is given. The tests cover loading, yaw weighting, shape
 * blending, the exact network input, frames that give no result, rejected shape files and networks
 * with too few scores.
 */
#include "InitCNNData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "AlignmentUtils.h"
#include "Common.h"
#include "ModelPack.h"
#include "fixtures/InitShapesWriter.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;

namespace {

// Returns chosen class scores and keeps what it was given.
class FakeRunner : public ONN::INNRunner {
public:
    // The default of 13 zeros is the all-zero score case in NoResultCases.
    explicit FakeRunner(std::vector<float> s = std::vector<float>(13, 0.0f)) : scores(std::move(s)) {}
    const void* Forward(ONN::ForwardParams<float>) override { return nullptr; }
    const void* Forward(ONN::ForwardParams<unsigned char> p) override
    {
        ++calls;
        width = p.width;
        height = p.height;
        channels = p.channels;
        layout = p.layout;
        // Copies exactly width*height*channels bytes, so the recorded input has no row padding and
        // can be compared byte for byte with a packed 32x32 buffer.
        input.assign(p.data, p.data + p.width * p.height * p.channels);
        // Returning nullptr drives the null-output case, where the stage runs the network but
        // produces no result.
        return nullOutput ? nullptr : scores.data();
    }
    bool IsInitialized() const override { return true; }

    std::vector<float> scores;
    bool nullOutput = false;
    int calls = 0;
    int width = 0, height = 0, channels = 0, layout = -1;
    std::vector<unsigned char> input;
};

std::vector<float> oneHot(int c, float v = 1.0f)
{
    std::vector<float> s(13, 0.0f);
    s[size_t(c)] = v;
    return s;
}

const std::vector<int> kGroups = {3, 3, 8};
const std::vector<int> kPoints = {1, 2, 1};

// Shape k, point i: x = k + 0.25 i, y = -2 k + 0.5 i.
fixtures::InitShapesDef shapes(int count = 13, int points = 3)
{
    fixtures::InitShapesDef s;
    // For example, shape 7 point 1 is (7.25, -13.5), so any blend of shapes can be checked by
    // hand.
    for (int k = 0; k < count; ++k) {
        std::vector<float> ys, xs;
        for (int i = 0; i < points; ++i) {
            xs.push_back(float(k) + 0.25f * float(i));
            ys.push_back(-2.0f * float(k) + 0.5f * float(i));
        }
        s.ys.push_back(ys);
        s.xs.push_back(xs);
    }
    return s;
}

class InitShapeClassifier : public testing::Test {
protected:
    void SetUp() override
    {
        unsigned char key[16];
        ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::InitShape, key));
        // The network takes one 32x32 channel and always outputs networkScores, whatever image it
        // is given.
        ASSERT_TRUE(fixtures::writeNetworkFile(dir.file("NN/model"),
                                               fixtures::constantGraph(1, 32, 32, {networkScores}), key));
        ASSERT_TRUE(fixtures::writeInitShapes(shapes()).save(dir.file("NN/is.bin")));
        data = std::make_unique<InitCNNData>(dir.file("NN/model.bin"), dir.file("NN/is.bin"), kGroups, kPoints);
        frame = cvCreateImage(cvSize(160, 120), IPL_DEPTH_8U, 1);
        // The fixed seed gives the same random texture on every run, so the resize and CLAHE
        // results can be repeated exactly.
        std::mt19937 rng(12);
        for (int r = 0; r < 120; ++r)
            for (int c = 0; c < 160; ++c)
                frame->imageData[r * frame->widthStep + c] = char(rng() % 256);
    }
    void TearDown() override { cvReleaseImage(&frame); }

    fixtures::TempDir dir;
    // Class 4 at 0.75 and class 8 at 0.25 give a yaw of (32 x 0.75 + 67 x 0.25) / 1.0 = 40.75 in
    // LoadsNetworkAndShapes.
    std::vector<float> networkScores = {0.0f, 0.0f, 0.0f, 0.0f, 0.75f, 0.0f, 0.0f, 0.0f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::unique_ptr<InitCNNData> data;
    IplImage* frame = nullptr;
};

}  // namespace

TEST_F(InitShapeClassifier, LoadsNetworkAndShapes)
{
    ASSERT_TRUE(data->loaded);
    EXPECT_EQ(data->inputSize, 32);
    EXPECT_EQ(data->shapeCount, 13);
    EXPECT_EQ(data->pointCount, 3);
    // Shape 5 point 2 is x = 5 + 0.5 and y = -10 + 1.
    EXPECT_EQ(data->initShapesX[5][2], 5.5f);
    EXPECT_EQ(data->initShapesY[5][2], -9.0f);
    ASSERT_NE(data->getModel(), nullptr);
    EXPECT_TRUE(data->getModel()->IsLoaded());

    // The real network through a runner of the caller's own.
    std::unique_ptr<ONN::INNRunner> runner(data->getModel()->CreateRunner());
    FDP start;
    float yaw = 99.0f;
    data->doInitStage(frame, cvRect(40, 30, 60, 60), runner.get(), &start, yaw);
    EXPECT_FLOAT_EQ(yaw, (32.0f * 0.75f + 67.0f * 0.25f) / 1.0f);
    // Landmark 8.1 is shape point 2: shape 4 gives x 4.5 and shape 8 gives x 8.5, so the blend is
    // 3.375 + 2.125 = 5.5.
    EXPECT_FLOAT_EQ(start.getFPPos(8, 1)[0], 0.75f * 4.5f + 0.25f * 8.5f);
}

TEST_F(InitShapeClassifier, YawFromClassScores)
{
    ASSERT_TRUE(data->loaded);
    // The yaw for each class; classes 0, 1, 2, 11 and 12 count as frontal, with a yaw of 0.
    const float table[13] = {0, 0, 0, -32, 32, -44, 44, -67, 67, -80, 80, 0, 0};
    FDP start;
    for (int c = 0; c < 13; ++c) {
        // With a single score the yaw is table[c] x 0.9 / 0.9, so the table value comes back
        // whatever weight the class has.
        FakeRunner runner(oneHot(c, 0.9f));
        float yaw = 99.0f;
        data->doInitStage(frame, cvRect(40, 30, 60, 60), &runner, &start, yaw);
        EXPECT_FLOAT_EQ(yaw, table[c]) << c;
    }
    struct Case {
        std::vector<float> scores;
        float yaw;
    };
    std::vector<float> pair34(13, 0.0f), pair08(13, 0.0f), mixed(13, 0.0f);
    // The two yaws, -32 and 32, cancel out to 0.
    pair34[3] = pair34[4] = 0.5f;
    pair08[0] = pair08[8] = 0.5f;  // weights 0.1 and 0.5
    mixed[12] = 1.0f;
    mixed[9] = 0.2f;
    mixed[6] = 0.6f;  // (-80 x 0.2 + 44 x 0.6) / (0.2 + 0.2 + 0.6)
    const Case cases[] = {{pair34, 0.0f}, {pair08, 67.0f * 0.5f / 0.6f}, {mixed, (-16.0f + 26.4f) / 1.0f}};
    for (const Case& k : cases) {
        FakeRunner runner(k.scores);
        float yaw = 99.0f;
        data->doInitStage(frame, cvRect(40, 30, 60, 60), &runner, &start, yaw);
        EXPECT_NEAR(yaw, k.yaw, 1e-4f);
    }
    // Checks the arithmetic of the pair08 expectation.
    EXPECT_NEAR(67.0f * 0.5f / 0.6f, 55.83f, 0.01f);
}

TEST_F(InitShapeClassifier, StartShapeBlendsWithRawScores)
{
    ASSERT_TRUE(data->loaded);
    std::vector<float> s(13, 0.0f);
    s[2] = 0.5f;   // a frontal class: not divided by 5 here
    s[7] = 1.0f;   // scores need not sum to 1
    FakeRunner runner(s);
    FDP start;
    start.setFPPos(9, 3, 0.5f, 0.5f, 0.5f);  // cleared first
    float yaw = 0.0f;
    data->doInitStage(frame, cvRect(40, 30, 60, 60), &runner, &start, yaw);
    EXPECT_FALSE(start.FPIsDefined(9, 3));
    for (size_t i = 0; i < 3; ++i) {
        const float* p = start.getFPPos(kGroups[i], kPoints[i]);
        EXPECT_TRUE(start.FPIsDefined(kGroups[i], kPoints[i]));
        // Scores are used raw, not normalised: for point 0 the x is 0.5 x 2 + 1.0 x 7 = 8.
        EXPECT_FLOAT_EQ(p[0], 0.5f * (2.0f + 0.25f * float(i)) + 1.0f * (7.0f + 0.25f * float(i)));
        EXPECT_FLOAT_EQ(p[1], 0.5f * (-4.0f + 0.5f * float(i)) + 1.0f * (-14.0f + 0.5f * float(i)));
        // Every point written from a start shape gets z = 1000.
        EXPECT_EQ(p[2], 1000.0f);
    }
    // The frontal class adds 0.5 / 5 = 0.1 to the weight sum but nothing to the numerator, giving
    // -67 / 1.1.
    EXPECT_FLOAT_EQ(yaw, -67.0f / 1.1f);
}

TEST_F(InitShapeClassifier, NetworkInputIsTheEqualisedDoubledCrop)
{
    ASSERT_TRUE(data->loaded);
    // Odd width 41 at x 100: the crop starts at 80 with width 82 and leaves
    // the frame on the right and at the top, where it is black.
    const CvRect box = cvRect(100, 5, 41, 30);
    FakeRunner runner(oneHot(0));
    FDP start;
    float yaw = 0.0f;
    data->doInitStage(frame, box, &runner, &start, yaw);
    ASSERT_EQ(runner.calls, 1);
    EXPECT_EQ(runner.width, 32);
    EXPECT_EQ(runner.height, 32);
    EXPECT_EQ(runner.channels, 1);
    EXPECT_EQ(runner.layout, 1);

    // The box doubled about its centre: the y centre is 5 + 15 = 20, and 20 - 30 gives -10 with a
    // height of 60.
    CvRect rect = cvRect(80, -10, 82, 60);
    IplImage* crop = nullptr;
    // The padded crop is filled with 0 where it leaves the frame, which is the black edge the
    // stage must reproduce.
    ASSERT_TRUE(AlignmentUtils::getPaddedCrop(frame, &crop, rect, 0));
    IplImage* small = cvCreateImage(cvSize(32, 32), IPL_DEPTH_8U, 1);
    IplImage* eq = cvCreateImage(cvSize(32, 32), IPL_DEPTH_8U, 1);
    cv::Mat smallMat = cv::cvarrToMat(small);
    cv::resize(cv::cvarrToMat(crop), smallMat, cv::Size(32, 32), 0, 0, cv::INTER_LINEAR);
    // The expected input goes through the same steps: padded crop, linear resize to 32x32, then
    // CLAHE with these arguments.
    Common::CLAHE(eq, small, 8, 8, 4);
    // A 32-byte row is a multiple of 4, so widthStep equals the width and the 32*32 bytes are the
    // image with no padding.
    std::vector<unsigned char> expected(reinterpret_cast<unsigned char*>(eq->imageData),
                                        reinterpret_cast<unsigned char*>(eq->imageData) + 32 * 32);
    EXPECT_EQ(runner.input, expected);
    cvReleaseImage(&crop);
    cvReleaseImage(&small);
    cvReleaseImage(&eq);
}

TEST_F(InitShapeClassifier, NoResultCases)
{
    ASSERT_TRUE(data->loaded);
    struct Case {
        const char* name;
        CvRect box;
        bool nullOutput;
        std::vector<float> scores;
        bool runs;
    };
    // The first three boxes are rejected before the network runs; the null output is only found
    // after one call.
    const Case cases[] = {
        {"zero width", cvRect(10, 10, 0, 20), false, oneHot(4), false},
        {"negative height", cvRect(10, 10, 20, -5), false, oneHot(4), false},
        {"box far from the frame", cvRect(5000, 5000, 50, 50), false, oneHot(4), false},
        {"null network output", cvRect(40, 30, 60, 60), true, oneHot(4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner(c.scores);
        runner.nullOutput = c.nullOutput;
        FDP start;
        start.setFPPos(3, 1, 0.1f, 0.2f, 0.3f);
        float yaw = 99.0f;
        data->doInitStage(frame, c.box, &runner, &start, yaw);
        EXPECT_EQ(runner.calls, c.runs ? 1 : 0);
        // In every case without a result, the yaw is reset to 0 and points already held in start
        // are cleared.
        EXPECT_EQ(yaw, 0.0f);
        EXPECT_FALSE(start.FPIsDefined(3, 1));
    }
    // All scores 0: no division by a zero weight sum.
    FakeRunner zero;
    FDP start;
    float yaw = 99.0f;
    data->doInitStage(frame, cvRect(40, 30, 60, 60), &zero, &start, yaw);
    EXPECT_EQ(yaw, 0.0f);
    // With zero weights the blend is 0 rather than a division by zero.
    EXPECT_EQ(start.getFPPos(3, 2)[0], 0.0f);
}

TEST_F(InitShapeClassifier, BadShapeFilesAreNotLoaded)
{
    // Captures the loader's printed error message so it can be compared.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(data->loadInitShapes(dir.file("none.bin")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error while reading file\n");
    EXPECT_EQ(data->shapeCount, 0);

    fixtures::InitShapesDef threeD = shapes();
    // Any dimensions value other than 2 is rejected with its own message.
    threeD.dimensions = 3;
    ASSERT_TRUE(fixtures::writeInitShapes(threeD).save(dir.file("3d.bin")));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(data->loadInitShapes(dir.file("3d.bin")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 2D init shapes, got 3!\n");

    struct Case {
        const char* name;
        fixtures::BinaryWriter w;
    };
    std::vector<Case> cases;
    // The shape count must be exactly 13, one per class, and the point count must not exceed the
    // three landmarks.
    cases.push_back({"12 shapes", fixtures::writeInitShapes(shapes(12, 3))});
    cases.push_back({"14 shapes", fixtures::writeInitShapes(shapes(14, 3))});
    cases.push_back({"more points than landmarks", fixtures::writeInitShapes(shapes(13, 4))});
    cases.push_back({"negative point count", fixtures::BinaryWriter().i32(13).i32(-1).i32(2)});
    // The header claims 13 x 3 x 2 floats but the file holds only one.
    cases.push_back({"counts beyond the file", fixtures::BinaryWriter().i32(13).i32(3).i32(2).f32(0.0f)});
    const fixtures::BinaryWriter full = fixtures::writeInitShapes(shapes());
    // Truncates the file at every seventh length from one byte up, so cuts land in the header and
    // in the float data.
    for (size_t cut = 1; cut < full.size(); cut += 7) {
        fixtures::BinaryWriter t = full;
        cases.push_back({"truncated", t.truncate(cut)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.w.save(dir.file("bad.bin")));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(data->loadInitShapes(dir.file("bad.bin")));
        // The message is discarded; only the reset state is checked.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(data->shapeCount, 0);
        EXPECT_EQ(data->pointCount, 0);
        // A failed load clears the counts and arrays even though SetUp had already loaded a good
        // file.
        EXPECT_EQ(data->initShapesX, nullptr);
    }
    // Fewer points than landmarks is fine: the rest stay undefined.
    ASSERT_TRUE(fixtures::writeInitShapes(shapes(13, 2)).save(dir.file("two.bin")));
    ASSERT_TRUE(data->loadInitShapes(dir.file("two.bin")));
    FakeRunner runner(oneHot(3));
    FDP start;
    float yaw = 0.0f;
    data->doInitStage(frame, cvRect(40, 30, 60, 60), &runner, &start, yaw);
    EXPECT_TRUE(start.FPIsDefined(3, 2));
    // Landmark 8.1 comes from shape point 2, which the two-point file does not have.
    EXPECT_FALSE(start.FPIsDefined(8, 1));

    // Constructed with a shape file that does not load: not ready.
    ASSERT_TRUE(fixtures::writeInitShapes(shapes(12, 3)).save(dir.file("12.bin")));
    InitCNNData other(dir.file("NN/model.bin"), dir.file("12.bin"), kGroups, kPoints);
    // A network that loads is not enough; the shapes must load as well.
    EXPECT_FALSE(other.loaded);
}

TEST(InitShapeClassifierNetwork, TooFewClassScoresIsNotLoaded)
{
    // A network whose output cannot hold the 13 class scores would be read past its end.
    fixtures::TempDir dir;
    unsigned char key[16];
    ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::InitShape, key));
    ASSERT_TRUE(fixtures::writeInitShapes(shapes()).save(dir.file("NN/is.bin")));
    struct Case {
        size_t scores;
        bool loaded;
    };
    // Only an output with at least the 13 scores the stage reads is accepted.
    for (const Case& c : {Case{5, false}, Case{12, false}, Case{13, true}}) {
        SCOPED_TRACE(c.scores);
        ASSERT_TRUE(fixtures::writeNetworkFile(
            dir.file("NN/model"), fixtures::constantGraph(1, 32, 32, {std::vector<float>(c.scores, 0.5f)}), key));
        InitCNNData data(dir.file("NN/model.bin"), dir.file("NN/is.bin"), kGroups, kPoints);
        EXPECT_EQ(data.loaded, c.loaded);
    }
}

TEST(InitShapeClassifierDeath, MissingNetworkEndsTheProcess)
{
    fixtures::TempDir dir;
    const std::string model = dir.file("NN/model.bin");
    // The constructor itself ends the process with code 1 when the model file is missing, printing
    // a message that must match this pattern.
    EXPECT_EXIT(InitCNNData(model, dir.file("NN/is.bin"), kGroups, kPoints), testing::ExitedWithCode(1),
                "ORLITH\\|SDK: Missing model on the path .*NN/model\n");
}
