// The neural face finder: letterbox, priors, decoding of the network's output,
// overlap suppression, score threshold, size and region filters, and the
// network holder. Networks are constant-output networks built by the packing
// library and run through the engine.
#include "ONNFaceFinder.h"

#include "Oruna/INNModel.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using fixtures::FaceFinderOutput;
using OrlithSDK::ONNFaceFinder;
using OrlithSDK::ONNFaceFinderData;
using Detection = ONNFaceFinder::Detection;

namespace {

// A face finder on a network whose output 0 is fixed.
class Finder {
public:
    // Writes the graph where the holder looks for it, under FF/onn/ff in a fresh temporary
    // directory, and only then builds the holder and the finder on it. The finder is given a raw
    // pointer to the holder, so the members are declared dir, data, finder: destruction runs in
    // reverse, removing the finder before its holder and the files last.
    explicit Finder(const std::vector<uint8_t>& graph)
    {
        const std::string path = dir.file("FF/onn/ff");
        EXPECT_TRUE(fixtures::writeFaceFinderNetwork(path, graph));
        data.reset(new ONNFaceFinderData(path));
        finder.reset(new ONNFaceFinder(data.get()));
    }
    // Lets a test describe output 0 prior by prior and hand over the graph that FaceFinderOutput
    // builds from those values.
    explicit Finder(const FaceFinderOutput& output) : Finder(output.graph()) {}

    // With the defaults, sensitivity 0.95 gives a score threshold of 0.05, and scales 0 and 1
    // admit any side strictly between 0 and the shorter image side.
    std::vector<Detection> find(const cv::Mat& image, float sensitivity = 0.95f, float minScale = 0.0f,
                                float maxScale = 1.0f, const CvRect* region = nullptr)
    {
        IplImage header = cvIplImage(image);
        // Three stale entries, so a call that appended instead of replacing would fail the size
        // check below.
        std::vector<Detection> out(3);  // cleared by the call
        const int n = finder->findFaces(&header, out, sensitivity, minScale, maxScale, region);
        EXPECT_EQ(n, static_cast<int>(out.size()));
        return out;
    }

    fixtures::TempDir dir;
    std::unique_ptr<ONNFaceFinderData> data;
    std::unique_ptr<ONNFaceFinder> finder;
};

// Any constant grey will do, since the network's output does not depend on the pixels.
cv::Mat grey(int width, int height) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(90)); }

// Corners are truncated toward zero, and cv::Rect from two points takes x2 - x1 as the width.
std::vector<cv::Rect> boxes(const std::vector<Detection>& found)
{
    std::vector<cv::Rect> r;
    for (const Detection& d : found)
        r.emplace_back(cv::Point(int(d.x1), int(d.y1)), cv::Point(int(d.x2), int(d.y2)));
    return r;
}

// Each decoded face must be square; the sides come back in the finder's order.
std::vector<int> sides(const std::vector<Detection>& found)
{
    std::vector<int> r;
    for (const Detection& d : found) {
        EXPECT_EQ(d.x2 - d.x1, d.y2 - d.y1) << "square";
        r.push_back(int(d.x2 - d.x1));
    }
    return r;
}

}  // namespace

// The longer side is fitted to 256, the shorter one is scaled by the same factor, and the content
// is centred. For 640 x 480 the scale is 640 / 256 = 2.5, the height 480 / 2.5 = 192 and the
// offset (256 - 192) / 2 = 32. For 1000 x 10, 10 / 3.90625 = 2.56 rounds to 3, and the integer
// offset (256 - 3) / 2 is 126.
TEST(ONNFaceFinderGeometry, Letterbox)
{
    struct Case {
        int w, h;
        int contentW, contentH, offsetX, offsetY;
        float scale;
    };
    const Case cases[] = {
        {640, 480, 256, 192, 0, 32, 2.5f},
        {480, 640, 192, 256, 32, 0, 2.5f},
        {256, 256, 256, 256, 0, 0, 1.0f},
        {300, 300, 256, 256, 0, 0, 300.0f / 256.0f},
        {1000, 10, 256, 3, 0, 126, 1000.0f / 256.0f},  // lrint(2.56)
        {5000, 1, 256, 1, 0, 127, 5000.0f / 256.0f},   // never less than one row
        {257, 256, 256, 255, 0, 0, 257.0f / 256.0f},   // aspect by float division
    };
    for (const Case& c : cases) {
        const ONNFaceFinder::Letterbox g = ONNFaceFinder::computeLetterbox(c.w, c.h);
        EXPECT_EQ(g.contentWidth, c.contentW) << c.w << "x" << c.h;
        EXPECT_EQ(g.contentHeight, c.contentH) << c.w << "x" << c.h;
        EXPECT_EQ(g.offsetX, c.offsetX) << c.w << "x" << c.h;
        EXPECT_EQ(g.offsetY, c.offsetY) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(g.scale, c.scale) << c.w << "x" << c.h;
    }

    // The image fills the content rectangle; the border is 0.
    const cv::Mat white(480, 640, CV_8UC1, cv::Scalar(255));
    IplImage header = cvIplImage(white);
    cv::Mat input;
    ONNFaceFinder::Letterbox g;
    ASSERT_TRUE(ONNFaceFinder::letterbox(&header, input, g));
    ASSERT_EQ(input.size(), cv::Size(256, 256));
    // Rows 0..32 and 224..256 are the bands above and below the 192 content rows.
    EXPECT_EQ(cv::countNonZero(input.rowRange(0, 32)), 0);
    EXPECT_EQ(cv::countNonZero(input.rowRange(224, 256)), 0);
    // Comparing with 255 gives a mask of the pixels that are not white, so a count of zero means
    // the content is all 255.
    EXPECT_EQ(cv::countNonZero(input.rowRange(32, 224) != 255), 0);
}

// Four levels with strides 8, 16, 32 and 64 on the 256 input give grids of 32, 16, 8 and 4 cells
// with 3, 2, 2 and 3 anchors: 3072 + 512 + 128 + 48 = 3760. Cells run row by row with anchors
// innermost, and centres sit half a stride in, so index 3 is column 1 (cx 12) and index 96 is row
// 1.
TEST(ONNFaceFinderGeometry, PriorsLevelByLevelInRowColumnAnchorOrder)
{
    const std::vector<ONNFaceFinder::CenteredBox> priors = ONNFaceFinder::generatePriors();
    ASSERT_EQ(priors.size(), 3760u);
    struct Case {
        size_t index;
        float cx, cy, side;  // in input pixels
    };
    const Case cases[] = {
        {0, 4, 4, 10},        {1, 4, 4, 16},        {2, 4, 4, 24},     {3, 12, 4, 10},
        {96, 4, 12, 10},      {3071, 252, 252, 24}, {3072, 8, 8, 32},  {3073, 8, 8, 48},
        {3584, 16, 16, 64},   {3712, 32, 32, 128},  {3714, 32, 32, 256}, {3759, 224, 224, 256},
    };
    for (const Case& c : cases) {
        const ONNFaceFinder::CenteredBox& p = priors[c.index];
        // Priors are stored as fractions of the 256-pixel input, hence the multiplication.
        EXPECT_FLOAT_EQ(p.cx * 256.0f, c.cx) << c.index;
        EXPECT_FLOAT_EQ(p.cy * 256.0f, c.cy) << c.index;
        EXPECT_FLOAT_EQ(p.w * 256.0f, c.side) << c.index;
        EXPECT_FLOAT_EQ(p.h * 256.0f, c.side) << c.index;
    }
}

// The threshold is 1 - sensitivity, held to the range 0.02 to 1. A NaN sensitivity gives 1, the
// same as zero or a negative one.
TEST(ONNFaceFinderGeometry, SensitivityGivesTheScoreThreshold)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[][2] = {{0.75f, 0.25f}, {0.95f, 1.0f - 0.95f}, {0.5f, 0.5f}, {1.0f, 0.02f}, {3.0f, 0.02f},
                              {0.0f, 1.0f},   {-2.0f, 1.0f},         {nan, 1.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(ONNFaceFinder::scoreThreshold(c[0]), c[1]) << c[0];
}

// Output indices come from (level, row, column, anchor). Centre offsets are scaled by 0.1 times
// the prior side, and sizes by exp(0.2 x value), which is why ln2 is divided by 0.2. Landmark
// offsets use the same 0.1 scale: for the side-32 prior, 10 x 0.1 x 32 = 32 moves x from 56 to 88.
TEST(ONNFaceFinder, DecodesBoxesScoresAndLandmarks)
{
    FaceFinderOutput out;
    const float ln2 = std::log(2.0f) / 0.2f;  // doubles a side
    out.set(FaceFinderOutput::priorIndex(0, 10, 12, 1), 0.9f);
    out.set(FaceFinderOutput::priorIndex(1, 8, 3, 0), 0.8f, {5.0f, -2.5f, 0, 0}, {10.0f, -5.0f});
    out.set(FaceFinderOutput::priorIndex(2, 4, 5, 0), 0.7f, {0, 0, ln2, 0}, {0.3f, -0.3f});
    out.set(FaceFinderOutput::priorIndex(3, 3, 0, 2), 0.6f, {}, {-5.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f});
    out.set(FaceFinderOutput::priorIndex(0, 25, 25, 0), 0.01f);  // below the threshold
    Finder finder(out);
    ASSERT_TRUE(finder.data->loaded);

    // A square frame: no border, scale 1. Widest first.
    const std::vector<Detection> found = finder.find(grey(256, 256));
    // The 0.01 score is below the 0.05 threshold, which leaves four faces.
    ASSERT_EQ(found.size(), 4u);
    struct Expected {
        cv::Rect box;
        float score;
        int landmarks[10];
    };
    // In the second face the squared side is 96, the mean of 128 and 64, and the landmark 0.3 x
    // 0.1 x 64 = 1.92 gives 177.92, truncated to 177. In the first, -5.3 x 0.1 x 256 = -135.68
    // puts x at -103.68, kept as -103: landmarks are not clipped the way the box is.
    const Expected expected[] = {
        // Prior (32, 224) side 256, clipped to the input: x 0..160, y 96..256, square already.
        {{0, 96, 160, 160}, 0.6f, {-103, 224, 32, 224, 32, 224, 32, 224, 32, 275}},
        // Prior (176, 144) side 64 doubled in width: 112..240 x 112..176, squared about its centre.
        {{128, 96, 96, 96}, 0.7f, {177, 142, 176, 144, 176, 144, 176, 144, 176, 144}},
        // Prior (56, 136) side 32 moved by (16, -8).
        {{56, 112, 32, 32}, 0.8f, {88, 120, 56, 136, 56, 136, 56, 136, 56, 136}},
        // Prior (100, 84) side 16 as it is.
        {{92, 76, 16, 16}, 0.9f, {100, 84, 100, 84, 100, 84, 100, 84, 100, 84}},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(boxes(found)[i], expected[i].box) << i;
        EXPECT_FLOAT_EQ(found[i].score, expected[i].score) << i;
        EXPECT_THAT(found[i].landmarks, testing::ElementsAreArray(expected[i].landmarks)) << i;
    }
}

TEST(ONNFaceFinder, OverlapOfExactlyPointFourSuppressesTheLowerScore)
{
    // Prior A: side 24 at (4, 4), box 0..16 x 0..16 after clipping. Prior B:
    // side 24 at (20, 4) moved left by 3: 5..29 x 0..16. Inclusive areas 289
    // and 425, intersection 12 x 17 = 204: overlap 204 / 510 = 0.4 exactly.
    const int a = FaceFinderOutput::priorIndex(0, 0, 0, 2), b = FaceFinderOutput::priorIndex(0, 0, 2, 2);
    struct Case {
        const char* name;
        float shiftB;
        float scoreA, scoreB;
        std::vector<cv::Rect> kept;
    };
    // A shift of -1.25 on side 24 is -3 pixels. Kept boxes are squared after clipping: B clipped
    // to 5..29 x 0..16 becomes side 20 about (17, 8), hence {7, -2, 20, 20}, which reaches outside
    // the input. With no shift, B spans 8..32, the intersection of 9 x 17 = 153 over a union of
    // 561 is 0.27, and both faces stay, the wider first.
    const Case cases[] = {
        {"0.4, B higher", -1.25f, 0.5f, 0.9f, {{7, -2, 20, 20}}},
        {"0.4, A higher", -1.25f, 0.9f, 0.5f, {{0, 0, 16, 16}}},
        {"0.4, equal scores keep the earlier prior", -1.25f, 0.9f, 0.9f, {{0, 0, 16, 16}}},
        {"0.27 keeps both", 0.0f, 0.5f, 0.9f, {{10, -2, 20, 20}, {0, 0, 16, 16}}},
    };
    for (const Case& c : cases) {
        FaceFinderOutput out;
        out.set(a, c.scoreA);
        out.set(b, c.scoreB, {c.shiftB, 0, 0, 0});
        Finder finder(out);
        EXPECT_EQ(boxes(finder.find(grey(256, 256))), c.kept) << c.name;
    }
}

TEST(ONNFaceFinder, OnlyScoresAboveTheThresholdPass)
{
    FaceFinderOutput out;
    const float scores[] = {0.01f, 0.03f, 0.06f, 0.25f, 0.26f, 1.0f};
    // Rows 2, 6, ..., 22 in column 2 keep the six boxes apart, so suppression removes none of
    // them.
    for (int i = 0; i < 6; ++i)
        out.set(FaceFinderOutput::priorIndex(0, 2 + 4 * i, 2, 1), scores[i]);
    Finder finder(out);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float sensitivity;
        size_t found;
    };
    // Each count is the number of scores strictly above the threshold. 0.75 gives 0.25, passing
    // 0.26 and 1.0; 1.0 gives 0.02, passing all but 0.01; 0, a negative value and NaN give 1,
    // which even 1.0 does not exceed.
    const Case cases[] = {{0.75f, 2}, {0.95f, 4}, {1.0f, 5}, {1.5f, 5}, {0.0f, 0}, {-1.0f, 0}, {nan, 0}};
    for (const Case& c : cases) {
        const std::vector<Detection> found = finder.find(grey(256, 256), c.sensitivity);
        EXPECT_EQ(found.size(), c.found) << c.sensitivity;
        for (const Detection& d : found)
            EXPECT_GT(d.score, ONNFaceFinder::scoreThreshold(c.sensitivity));
    }
}

TEST(ONNFaceFinder, MapsBoxesBackThroughTheLetterbox)
{
    FaceFinderOutput out;
    // Input box 92..108 x 76..92, landmarks at the prior's centre (100, 84).
    out.set(FaceFinderOutput::priorIndex(0, 10, 12, 1), 0.9f);
    Finder finder(out);
    struct Case {
        int w, h;
        cv::Rect box;
    };
    const Case cases[] = {
        {640, 480, {230, 110, 40, 40}},  // y - 32, then x 2.5
        {480, 640, {150, 190, 40, 40}},  // x - 32, then x 2.5
        {512, 512, {184, 152, 32, 32}},  // x 2
    };
    for (const Case& c : cases) {
        const std::vector<Detection> found = finder.find(grey(c.w, c.h));
        ASSERT_EQ(found.size(), 1u) << c.w << "x" << c.h;
        EXPECT_EQ(boxes(found)[0], c.box) << c.w << "x" << c.h;
        EXPECT_EQ(found[0].landmarks[0], 100);
        EXPECT_EQ(found[0].landmarks[1], 84);
    }
}

// Both bounds are the scales times the shorter image side, 480 here, so 0.15 gives 72.
TEST(ONNFaceFinder, SizeRangeIsStrict)
{
    // On 640 x 480 (scale 2.5) the sides are 60, 80, 320 and 480 pixels.
    FaceFinderOutput out;
    out.set(FaceFinderOutput::priorIndex(0, 3, 3, 2), 0.9f);   // side 24 at (28, 28)
    out.set(FaceFinderOutput::priorIndex(1, 1, 14, 0), 0.9f);  // side 32 at (232, 24)
    out.set(FaceFinderOutput::priorIndex(3, 2, 1, 0), 0.9f);   // side 128 at (96, 160)
    out.set(FaceFinderOutput::priorIndex(3, 1, 2, 1), 0.9f);   // side 192 at (160, 96)
    Finder finder(out);
    struct Case {
        float minScale, maxScale;
        std::vector<int> sides;
    };
    const Case cases[] = {
        {0.15f, 1.0f, {320, 80}},      // 72 < side < 480
        {0.125f, 1.0f, {320, 80}},     // 60 is not above 60
        {0.1f, 1.0f, {320, 80, 60}},   // 480 is not below 480
        {-1.0f, 5.0f, {320, 80, 60}},  // 0 and 1
        {0.0f, 0.5f, {80, 60}},        // below 240
        {0.5f, 0.2f, {}},              // the range collapses to 240
        {1.5f, 1.0f, {}},              // 480 < side < 720
    };
    for (const Case& c : cases)
        EXPECT_EQ(sides(finder.find(grey(640, 480), 0.95f, c.minScale, c.maxScale)), c.sides)
            << c.minScale << " " << c.maxScale;

    // Above 1, minScale bounds the side from above: side 560 lies in 480..720.
    FaceFinderOutput big;
    big.set(FaceFinderOutput::priorIndex(3, 2, 2, 2), 0.9f);  // 32..256 both ways
    Finder bigFinder(big);
    // The clipped side 224 times 2.5 is 560. The bound 1.1 x 480 = 528 lies below it, and with
    // scales 0 and 1 the side exceeds 480.
    EXPECT_EQ(sides(bigFinder.find(grey(640, 480), 0.95f, 1.5f, 0.0f)), std::vector<int>{560});
    EXPECT_EQ(sides(bigFinder.find(grey(640, 480), 0.95f, 1.1f, 0.0f)), std::vector<int>{});
    EXPECT_EQ(sides(bigFinder.find(grey(640, 480), 0.95f, 0.0f, 1.0f)), std::vector<int>{});
}

TEST(ONNFaceFinder, RegionKeepsFacesWhoseCentreLiesStrictlyInside)
{
    FaceFinderOutput out;
    // In the input the square spans 120..152 both ways; minus the 32-row offset and times 2.5 it
    // becomes the image square, centred on (340, 260).
    out.set(FaceFinderOutput::priorIndex(1, 8, 8, 0), 0.9f);  // image square 300..380 x 220..300
    Finder finder(out);
    struct Case {
        CvRect region;
        size_t found;
    };
    // The region {339, 259, 2, 2} spans 339..341 and holds the centre. A region with 340 or 260 on
    // its edge does not, and a region with a negative size holds nothing.
    const Case cases[] = {
        {{0, 0, 640, 480}, 1}, {{339, 259, 2, 2}, 1}, {{340, 0, 100, 480}, 0},
        {{0, 0, 340, 480}, 0}, {{0, 260, 640, 100}, 0}, {{0, 0, 640, 260}, 0}, {{0, 0, -5, -5}, 0},
    };
    for (const Case& c : cases) {
        const std::vector<Detection> found = finder.find(grey(640, 480), 0.95f, 0.0f, 1.0f, &c.region);
        EXPECT_EQ(found.size(), c.found) << c.region.x << "," << c.region.y << " " << c.region.width << "x"
                                         << c.region.height;
    }
    EXPECT_EQ(boxes(finder.find(grey(640, 480))), std::vector<cv::Rect>{cv::Rect(300, 220, 80, 80)});
}

TEST(ONNFaceFinder, UnusableNetworksAndImagesFindNothing)
{
    FaceFinderOutput out;
    out.set(FaceFinderOutput::priorIndex(0, 10, 12, 1), 0.9f);

    // A network for a larger input gives no output for the 256 x 256 input.
    Finder wrongInput(fixtures::pooledConstantGraph(1, 512, out.values));
    EXPECT_TRUE(wrongInput.data->loaded);
    // The holder takes this network because its output is large enough; only the run on the 256 x
    // 256 input produces no result.
    EXPECT_TRUE(wrongInput.find(grey(256, 256)).empty());

    // An output one value shorter than the decoder reads is not loaded.
    std::vector<float> shorter(out.values.begin(), out.values.end() - 1);
    Finder tooSmall(fixtures::pooledConstantGraph(1, 256, shorter));
    // The engine reads the network, so the refusal comes from the holder's own check of output 0's
    // value count.
    EXPECT_TRUE(tooSmall.data->getModel()->IsLoaded());
    EXPECT_FALSE(tooSmall.data->loaded);
    EXPECT_TRUE(tooSmall.find(grey(256, 256)).empty());

    // Only 8-bit one-channel images are searched.
    Finder good(out);
    ASSERT_EQ(good.find(grey(256, 256)).size(), 1u);
    // The size matches the grey image that succeeded, so only the pixel type differs.
    const cv::Mat colour(256, 256, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_TRUE(good.find(colour).empty());
    const cv::Mat floats(256, 256, CV_32FC1, cv::Scalar(0.5));
    EXPECT_TRUE(good.find(floats).empty());
    std::vector<Detection> none(2);
    // A null image returns 0 and still empties the vector.
    EXPECT_EQ(good.finder->findFaces(nullptr, none, 0.9f, 0.0f, 1.0f, nullptr), 0);
    EXPECT_TRUE(none.empty());

    // Decoded values that are not finite are skipped.
    FaceFinderOutput broken = out;
    const float inf = std::numeric_limits<float>::infinity();
    broken.set(FaceFinderOutput::priorIndex(2, 4, 4, 0), 0.95f, {0, 0, inf, 0});
    broken.set(FaceFinderOutput::priorIndex(2, 6, 6, 0), 0.95f, {0, 0, 0, 0}, {inf, -inf});
    Finder brokenFinder(broken);
    const std::vector<Detection> found = brokenFinder.find(grey(256, 256));
    // The box with an infinite size offset is dropped. The one with infinite landmark offsets is
    // kept with those landmarks written as 0, and as a side-64 prior it comes before the side-16
    // face.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].landmarks[0], 0);
    EXPECT_EQ(found[0].landmarks[1], 0);
}

TEST(ONNFaceFinderDeathTest, MissingNetworkEndsTheProcess)
{
    // Nothing is written into the directory, so the path names no file; the holder prints the
    // message and exits with code 1, which EXPECT_EXIT checks in a child process.
    fixtures::TempDir dir;
    const std::string path = dir.path() + "FF/onn/ff";
    EXPECT_EXIT(ONNFaceFinderData data(path), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path " + path + "\n"));
}
