/*
 * Tests the whole-frame side of N3FaceFinder. It covers loading a cascade file into the static
 * tables, classifying single windows with runFaceFinder, the sliding-window scan findObjectsRASW,
 * overlap measures, connected components and clustering, and the searches findFacesRASW and
 * findFaces. The cascade tables, m_cascadeLoaded, m_ol, m_k and m_qc are static members shared by
 * all tests, so each test loads the cascade or sets the values it relies on first. runFaceFinder
 * returns 21 when every stage passes, minus the stage number where a window is rejected, and -1
 * for a window that does not fit the image.
 */
#include "N3FaceFinder.h"

#include "fixtures/FaceFinderCascadeWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using namespace OrlithSDK;
using fixtures::FaceFinderCascade;

namespace {

// These are the tree indices at which the fixture cascade's stages end. One tree ends each of the
// 21 stages.
const std::vector<int> kStageEnds = fixtures::syntheticStageEnds();
// Used to plant invalid leaf values and thresholds in files the loader must refuse.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The cascade tables as they stand, for before/after comparisons.
struct Tables {
    std::vector<signed char> codes;
    std::vector<float> lut, thresholds;
    static Tables current()
    {
        Tables t;
        const auto* c = &N3FaceFinder::m_tcodes[0][0][0];
        // m_tcodes holds signed chars, so its sizeof in bytes equals its element count.
        t.codes.assign(c, c + sizeof N3FaceFinder::m_tcodes);
        // The lookup table holds 799 trees of 32 leaf values each.
        t.lut.assign(&N3FaceFinder::m_lut[0][0], &N3FaceFinder::m_lut[0][0] + 799 * 32);
        t.thresholds.assign(N3FaceFinder::m_thresholds, N3FaceFinder::m_thresholds + 799);
        return t;
    }
    bool operator==(const Tables& o) const
    {
        return codes == o.codes && lut == o.lut && thresholds == o.thresholds;
    }
};

// Every tree adds 1; stages pass while the score stays above its threshold.
FaceFinderCascade passingCascade()
{
    std::vector<float> thresholds;
    for (int end : kStageEnds)
        thresholds.push_back(static_cast<float>(end) + 0.5f);  // score after the stage: end + 1
    return fixtures::constantCascade(1.0f, thresholds);
}

int classify(const cv::Mat& img, int r, int c, int s, float* score = nullptr)
{
    // This sentinel stays in place when the classifier does not write a score.
    float local = -12345.0f;
    // Passes the Mat's step as the row stride, so views with padded rows are read correctly.
    const int e = N3FaceFinder::runFaceFinder(score ? score : &local, r, c, s, img.data, img.rows, img.cols,
                                              static_cast<int>(img.step));
    return e;
}

int findFaces(const cv::Mat& img, std::vector<CvRect>& boxes, float minScale = 0.1f, float maxScale = 1.0f,
              std::vector<float>* scores = nullptr)
{
    IplImage header = cvIplImage(img);
    // Room for 16 boxes; the vectors are cut to the count returned. The threshold of -1 lets any
    // cluster through.
    boxes.assign(16, cvRect(0, 0, 0, 0));
    std::vector<float> s(16, 0.0f);
    const int n = N3FaceFinder::findFacesRASW(&header, boxes.data(), 16, minScale, maxScale, s.data(), -1.0f);
    boxes.resize(n);
    if (scores)
        *scores = std::vector<float>(s.begin(), s.begin() + n);
    return n;
}

// A classifier that records its calls and answers through a replaceable rule.
struct Call {
    int r, c, s;
};
std::vector<Call> g_calls;
std::function<int(int r, int c, int s)> g_rule;

// Every window gets the score 1. g_rule is called unconditionally, so it must be set before any
// scan.
int recordingClassifier(float* score, int r, int c, int s, unsigned char*, int, int, int)
{
    g_calls.push_back({r, c, s});
    *score = 1.0f;
    return g_rule(r, c, s);
}

// Consecutive calls with the same size are merged, which gives the sequence of window sizes in
// scan order.
std::vector<int> scannedSizes()
{
    std::vector<int> sizes;
    for (const Call& call : g_calls)
        if (sizes.empty() || sizes.back() != call.s)
            sizes.push_back(call.s);
    return sizes;
}

// The single pixel is never read, because the recording classifier ignores the image.
int scan(int rows, int columns, int minSize, int maxSize, int capacity = 2048)
{
    g_calls.clear();
    // The arrays are prefilled with -1, so entries a scan never writes can be recognised.
    std::vector<float> r(2048, -1.0f), c(2048, -1.0f), s(2048, -1.0f), sc(2048, -1.0f);
    std::vector<unsigned char> pixels(1);
    return N3FaceFinder::findObjectsRASW(r.data(), c.data(), s.data(), sc.data(), capacity, recordingClassifier,
                                         pixels.data(), rows, columns, columns, minSize, maxSize);
}

}  // namespace

TEST(N3FaceFinderCascadeFile, LoadsEveryTable)
{
    FaceFinderCascade cascade = passingCascade();
    cascade.code(0, 1)[0] = -128;
    cascade.code(0, 1)[3] = 127;
    cascade.code(798, 31)[2] = -5;
    cascade.leaf(3, 31) = 2.5f;
    fixtures::TempDir dir;
    const std::string path = dir.file("FF/ff.dat");
    ASSERT_TRUE(cascade.save(path));
    // This is the byte size of a complete file. The failure cases below cut it by known amounts.
    ASSERT_EQ(cascade.serialize().size(), 207752u);

    // A successful load must print nothing.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(N3FaceFinder::loadCascadeData(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(N3FaceFinder::m_cascadeLoaded);
    EXPECT_EQ(N3FaceFinder::m_tcodes[0][1][0], -128);
    EXPECT_EQ(N3FaceFinder::m_tcodes[0][1][3], 127);
    EXPECT_EQ(N3FaceFinder::m_tcodes[798][31][2], -5);
    EXPECT_EQ(N3FaceFinder::m_lut[3][31], 2.5f);
    EXPECT_EQ(N3FaceFinder::m_thresholds[kStageEnds[0]], kStageEnds[0] + 0.5f);
    // Tree 0 ends no stage in this cascade and keeps the value the fixture gives such trees.
    EXPECT_EQ(N3FaceFinder::m_thresholds[0], -1337.0f);
}

TEST(N3FaceFinderCascadeFile, BadFilesAreNotLoaded)
{
    struct Case {
        const char* name;
        std::function<void(FaceFinderCascade&)> change;
        size_t truncateBy;
    };
    const Case cases[] = {
        {"800 trees", [](FaceFinderCascade& c) { c.treeCount = 800; }, 0},
        {"31 nodes per tree", [](FaceFinderCascade& c) { c.nodesPerTree = 31; }, 0},
        {"8 bytes per node", [](FaceFinderCascade& c) { c.bytesPerNode = 8; }, 0},
        {"header cut short", [](FaceFinderCascade&) {}, 207752 - 8},
        {"empty", [](FaceFinderCascade&) {}, 207752},
        {"codes cut short", [](FaceFinderCascade&) {}, 207752 - 5000},
        {"leaf values cut short", [](FaceFinderCascade&) {}, 207752 - 150000},
        {"last threshold missing", [](FaceFinderCascade&) {}, 4},
        {"last byte missing", [](FaceFinderCascade&) {}, 1},
        {"20 stages", [](FaceFinderCascade& c) { c.thresholds[kStageEnds[3]] = -1337.0f; }, 0},
        {"22 stages", [](FaceFinderCascade& c) { c.thresholds[5] = 3.0f; }, 0},
        {"last tree ends no stage",
         [](FaceFinderCascade& c) {
             c.thresholds[798] = -1337.0f;
             c.thresholds[797] = 10.0f;
         },
         0},
        {"leaf value not a number", [](FaceFinderCascade& c) { c.leaf(0, 7) = kNaN; }, 0},
        {"leaf value infinite", [](FaceFinderCascade& c) { c.leaf(400, 31) = kInf; }, 0},
        {"stage threshold not a number", [](FaceFinderCascade& c) { c.thresholds[kStageEnds[3]] = kNaN; }, 0},
        {"stage threshold infinitely low", [](FaceFinderCascade& c) { c.thresholds[kStageEnds[0]] = -kInf; }, 0},
        {"last threshold not a number", [](FaceFinderCascade& c) { c.thresholds[798] = kNaN; }, 0},
    };
    // Each bad file is tried both with no cascade loaded and over a valid one. A refused file must
    // keep the flag as it was and leave the tables identical.
    for (bool loadedBefore : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (loadedBefore ? ", over a loaded cascade" : ""));
            N3FaceFinder::m_cascadeLoaded = false;
            if (loadedBefore) {
                ASSERT_TRUE(fixtures::loadIntoFaceFinder(passingCascade()));
            }
            const Tables before = Tables::current();

            // Leaves of -7 and thresholds of -50 differ from the passing cascade, so any partial
            // copy would show up in the table comparison.
            FaceFinderCascade bad = fixtures::constantCascade(-7.0f, std::vector<float>(21, -50.0f));
            c.change(bad);
            fixtures::TempDir dir;
            const std::string path = dir.file("ff.dat");
            // truncateBy removes that many bytes from the end of the saved file.
            ASSERT_TRUE(bad.save(path, c.truncateBy));

            testing::internal::CaptureStdout();
            EXPECT_FALSE(N3FaceFinder::loadCascadeData(path.c_str()));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(N3FaceFinder::m_cascadeLoaded, loadedBefore);
            EXPECT_TRUE(Tables::current() == before);
        }
    }
}

TEST(N3FaceFinderCascadeFile, MissingFileIsReported)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(passingCascade()));
    const Tables before = Tables::current();
    fixtures::TempDir dir;
    const std::string path = dir.path() + "FF/ff.dat";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(N3FaceFinder::loadCascadeData(path.c_str()));
    // The exact message is checked, including its wording.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loadCascadeData: File " + path + " does not exists!");
    // A missing file keeps the cascade that was already loaded.
    EXPECT_TRUE(N3FaceFinder::m_cascadeLoaded);
    EXPECT_TRUE(Tables::current() == before);
}

TEST(N3FaceFinderClassifier, WindowMustFitTheImage)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(passingCascade()));
    const cv::Mat img(100, 120, CV_8UC1, cv::Scalar(90));
    struct Case {
        int r, c, s, expected;
    };
    // A window of size s needs rows r - s/2 to r + s/2 and the matching columns inside the image.
    // s/2 uses integer division.
    const Case cases[] = {
        {15, 60, 30, 21},   // 15 - 15 = 0
        {14, 60, 30, -1},   // one row above the image
        {84, 60, 30, 21},   // 84 + 15 = 99, the last row
        {85, 60, 30, -1},   // 85 + 15 = 100
        {50, 15, 31, 21},   // h = 31 / 2 = 15
        {50, 14, 31, -1},
        {50, 104, 31, 21},
        {50, 105, 31, -1},
        {50, 60, 0, -1},    // no window at all
        {50, 60, -20, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.c << "," << c.s);
        float score = -12345.0f;
        EXPECT_EQ(classify(img, c.r, c.c, c.s, &score), c.expected);
        if (c.expected == -1) {
            // A window that does not fit is refused before any score is written.
            EXPECT_EQ(score, -12345.0f);  // untouched
        }
    }
}

TEST(N3FaceFinderClassifier, ExitStages)
{
    const cv::Mat img(64, 64, CV_8UC1, cv::Scalar(90));
    // Every tree adds 1, so the score after tree t is t + 1. Raising one
    // stage's threshold to the score reached there rejects the window in it.
    for (int stage : {1, 2, 11, 20, 21}) {
        SCOPED_TRACE(stage);
        FaceFinderCascade cascade = passingCascade();
        const int end = kStageEnds[stage - 1];
        // A score equal to a threshold rejects the window, so the score must stay strictly above
        // it.
        cascade.thresholds[end] = static_cast<float>(end + 1);  // score <= threshold
        ASSERT_TRUE(fixtures::loadIntoFaceFinder(cascade));
        float score = 0.0f;
        EXPECT_EQ(classify(img, 32, 32, 40, &score), -stage);
        // On rejection the score holds the sum reached at that stage, without any threshold taken
        // off.
        EXPECT_EQ(score, static_cast<float>(end + 1));  // the sum so far
    }
    {
        SCOPED_TRACE("all stages passed: the last threshold is taken off the score");
        ASSERT_TRUE(fixtures::loadIntoFaceFinder(passingCascade()));
        float score = 0.0f;
        EXPECT_EQ(classify(img, 32, 32, 40, &score), 21);
        // After all 799 trees the score is 799, less the last threshold of 798.5, leaving 0.5.
        EXPECT_FLOAT_EQ(score, 799.0f - 798.5f);
    }
}

TEST(N3FaceFinderClassifier, PixelComparisonConventions)
{
    // Every node of every tree compares the same two pixels: the first at
    // code (a, b), the second at code (d, e). All right turns reach leaf 31
    // (+1, the window passes), all left turns leaf 0 (-1, stage 1 rejects).
    struct Case {
        const char* name;
        int r, c, s;
        signed char a, b, d, e;
        std::vector<std::tuple<int, int, int>> pixels;  // row, column, value on a grey-100 image
        int expected;
    };
    const Case cases[] = {
        {"equal pixels turn right", 50, 50, 40, 0, 0, 20, 20, {}, 21},
        {"darker first pixel turns right", 50, 50, 40, 0, 0, 0, 64, {{50, 50, 60}}, 21},
        {"brighter first pixel turns left", 50, 50, 40, 0, 0, 0, 64, {{50, 50, 160}}, -1},
        // Offsets in 1/256 of the window: (12800 - 25 * 10) / 256 = 49.02 -> row 49.
        {"offset -25 of a 10 window reads row 49", 50, 50, 10, -25, 0, 0, 0, {{49, 50, 160}}, -1},
        // (12800 - 26 * 10) / 256 = 48.98 -> row 48, which is not the bright one.
        {"offset -26 of a 10 window reads row 48", 50, 50, 10, -26, 0, 0, 0, {{49, 50, 160}}, 21},
        {"column offsets", 50, 50, 10, 0, 26, 0, 0, {{50, 51, 160}}, -1},
        // (1280 - 128 * 11) / 256 = -0.5, truncated toward zero: row and column 0.
        {"negative positions truncate toward zero", 5, 5, 11, -128, -128, 0, 0, {{0, 0, 160}}, -1},
        {"the second pixel", 50, 50, 40, 0, 0, 127, 127, {{69, 69, 60}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaf values and stage thresholds are 0, so only the two leaves set below decide the
        // outcome.
        FaceFinderCascade cascade = fixtures::constantCascade(0.0f, std::vector<float>(21, 0.0f));
        for (int t = 0; t < 799; ++t) {
            for (int n = 1; n < 32; ++n) {
                int8_t* code = cascade.code(t, n);
                // Nodes 1 to 31 of every tree get the same two pixel offsets.
                code[0] = c.a, code[1] = c.b, code[2] = c.d, code[3] = c.e;
            }
            // Only the extreme leaves matter: one turn direction throughout a tree reaches one of
            // them.
            cascade.leaf(t, 31) = 1.0f;
            cascade.leaf(t, 0) = -1.0f;
        }
        ASSERT_TRUE(fixtures::loadIntoFaceFinder(cascade));
        cv::Mat img(100, 100, CV_8UC1, cv::Scalar(100));
        for (auto [row, column, value] : c.pixels)
            img.at<uchar>(row, column) = static_cast<uchar>(value);
        EXPECT_EQ(classify(img, c.r, c.c, c.s), c.expected);
    }
}

TEST(N3FaceFinderScan, SizesShrinkFasterAwayFromFaces)
{
    struct Case {
        const char* name;
        int rows, columns, minSize, maxSize;
        int response;
        std::vector<int> sizes;
    };
    // Sizes start at min(rows, columns) - 1 or maxSize and shrink by rounding. Far from faces: 64
    // * 0.8 = 51.2 gives 51, and 51 * 0.8 = 40.8 gives 41. Near a face: 81 * 0.9 = 72.9 gives 73,
    // then 65.7 gives 66, and 59.4 falls below 60.
    const Case cases[] = {
        {"nothing near: 0.8", 101, 101, 20, 1000, -1, {100, 80, 64, 51, 41, 33, 26, 21}},
        {"near a face: 0.9", 101, 101, 60, 1000, -18, {100, 90, 81, 73, 66}},
        {"stage 17 is not near", 101, 101, 60, 1000, -17, {100, 80, 64}},
        {"the largest size is capped by the image", 333, 444, 49, 333, -1, {332, 266, 213, 170, 136, 109, 87, 70, 56}},
        {"maxSize below the image", 200, 200, 30, 50, -1, {50, 40, 32}},
        {"minSize under 10 becomes 10", 30, 30, 2, 1000, -1, {29, 23, 18, 14, 11}},
        {"maxSize under minSize: one size", 200, 200, 60, 40, -1, {40}},
        {"both under 10: nothing", 200, 200, 60, 9, -1, {}},
        {"image too small: nothing", 10, 200, 5, 1000, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every window in a case gets the same answer, so the whole scan follows one shrink
        // factor.
        g_rule = [&](int, int, int) { return c.response; };
        // The answers are all negative, so nothing is stored.
        EXPECT_EQ(scan(c.rows, c.columns, c.minSize, c.maxSize), 0);
        EXPECT_EQ(scannedSizes(), c.sizes);
    }
}

TEST(N3FaceFinderScan, StepsFollowTheExitStage)
{
    struct Case {
        int response;
        int columnStep, rowStep;
    };
    // Window 100: step lrint(((1 - e / 21) * 0.10000001 + 0.05) * 100); rows 5 after
    // a window near a face (stage above 17), else 10.
    const Case cases[] = {{-1, 15, 10}, {-11, 10, 10}, {-17, 7, 10}, {-18, 6, 5}, {-20, 5, 5}, {21, 5, 5},
                          {-1337, 5, 5}, {0, 15, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        g_rule = [&](int, int, int) { return c.response; };
        scan(131, 171, 100, 100);
        ASSERT_GE(g_calls.size(), 3u);
        EXPECT_EQ(g_calls[0].r, 50);
        EXPECT_EQ(g_calls[0].c, 50);
        EXPECT_EQ(g_calls[1].c - g_calls[0].c, c.columnStep);
        size_t nextRow = 1;
        while (nextRow < g_calls.size() && g_calls[nextRow].r == 50)
            ++nextRow;
        ASSERT_LT(nextRow, g_calls.size());
        EXPECT_EQ(g_calls[nextRow].r - 50, c.rowStep);
        for (const Call& call : g_calls) {
            // Window centres stay more than half a window from the far edges. For a window of 100
            // the centres stay below rows - 50 and columns - 50.
            EXPECT_LT(call.r, 131 - 50);
            EXPECT_LT(call.c, 171 - 50);
        }
    }
}

TEST(N3FaceFinderScan, StopsWhenTheArraysAreFull)
{
    // Every window is accepted, so each call stores one detection.
    g_rule = [](int, int, int) { return 21; };
    std::vector<float> r(8, -1.0f), c(8, -1.0f), s(8, -1.0f), sc(8, -1.0f);
    std::vector<unsigned char> pixels(1);
    g_calls.clear();
    EXPECT_EQ(N3FaceFinder::findObjectsRASW(r.data(), c.data(), s.data(), sc.data(), 5, recordingClassifier,
                                            pixels.data(), 200, 200, 200, 20, 100),
              5);
    // Storing stops at the capacity: the sixth entry is never written and the classifier is not
    // called again.
    EXPECT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(r[5], -1.0f);
    // The first window size is maxSize, 100, and the stored score is the classifier's 1.
    EXPECT_EQ(s[4], 100.0f);
    EXPECT_EQ(sc[4], 1.0f);
    // A capacity of zero stores nothing.
    EXPECT_EQ(N3FaceFinder::findObjectsRASW(r.data(), c.data(), s.data(), sc.data(), 0, recordingClassifier,
                                            pixels.data(), 200, 200, 200, 20, 100),
              0);
}

namespace {

// Random codes (extremes included) and leaves, with stage thresholds that let
// windows reach every stage: exits spread over the whole cascade.
FaceFinderCascade randomCascade(uint64_t seed)
{
    FaceFinderCascade cascade;
    cv::RNG rng(seed);
    for (int8_t& code : cascade.codes) {
        // A pick of 0 or 1, each one chance in eight, forces the extreme codes -128 and 127.
        const int pick = rng.uniform(0, 8);
        code = int8_t(pick == 0 ? -128 : pick == 1 ? 127 : rng.uniform(-128, 128));
    }
    for (float& leaf : cascade.leaves)
        leaf = rng.uniform(-1.0f, 2.0f);
    for (int end : kStageEnds)
        cascade.thresholds[end] = 0.5f * float(end + 1);
    return cascade;
}

// The built-in classifier behind another address: each window alone.
int eachWindowAlone(float* score, int r, int c, int s, unsigned char* pixels, int rows, int columns, int rowStep)
{
    return N3FaceFinder::runFaceFinder(score, r, c, s, pixels, rows, columns, rowStep);
}

struct Found {
    int count = 0;
    std::vector<float> rows, columns, sizes, scores;
    // Floats are compared exactly, so both paths must produce bit-identical rows, columns, sizes
    // and scores.
    bool operator==(const Found& o) const
    {
        return count == o.count && rows == o.rows && columns == o.columns && sizes == o.sizes && scores == o.scores;
    }
};

}  // namespace

// Scans with the built-in classifier evaluate its trees from offsets worked
// out once per window size; every window must come out as when it is
// classified alone: odd and even sizes, windows at the first row and column,
// a row step wider than the image.
TEST(N3FaceFinderScan, BuiltInClassifierScansLikeEachWindowAlone)
{
    struct Case {
        const char* name;
        bool darkSquares;
        int rows, columns, padding, minSize, maxSize, ringSize;
    };
    const Case cases[] = {
        {"dark squares, odd image", true, 221, 297, 0, 15, 221, 101},
        {"dark squares, padded rows", true, 160, 200, 13, 20, 120, 100},
        {"random trees, odd image", false, 97, 131, 0, 11, 97, 61},
        {"random trees, padded rows", false, 120, 150, 7, 10, 150, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::loadIntoFaceFinder(c.darkSquares ? fixtures::darkSquareCascade(3) : randomCascade(11)));
        // Extra columns make the row step wider than the image. The scan must use the step rather
        // than the width.
        cv::Mat full(c.rows, c.columns + c.padding, CV_8UC1);
        cv::RNG rng(7);
        // Values from 150 to 255 give a light, noisy background.
        rng.fill(full, cv::RNG::UNIFORM, 150, 256);
        // The view shares the padded rows of full, so image.step exceeds image.cols when padding
        // is set.
        cv::Mat image = full(cv::Rect(0, 0, c.columns, c.rows));
        if (c.darkSquares) {
            fixtures::drawDarkSquare(image, c.columns / 3, c.rows / 2, c.rows / 3);
            fixtures::drawDarkSquare(image, 2 * c.columns / 3, c.rows / 3, c.rows / 5);
        }
        const int step = static_cast<int>(image.step);

        const auto scan = [&](N3FaceFinder::Classifier classifier) {
            Found f;
            f.rows.assign(2048, -1.0f);
            f.columns = f.sizes = f.scores = f.rows;
            f.count = N3FaceFinder::findObjectsRASW(f.rows.data(), f.columns.data(), f.sizes.data(), f.scores.data(),
                                                    2048, classifier, image.data, image.rows, image.cols, step,
                                                    c.minSize, c.maxSize);
            return f;
        };
        const Found table = scan(N3FaceFinder::runFaceFinder);
        EXPECT_TRUE(table == scan(eachWindowAlone));
        if (c.darkSquares) {
            EXPECT_GT(table.count, 0);
        }

        // The ring scan of the local re-detection, with windows of size - 1.
        for (int size : {c.ringSize, c.ringSize - 1}) {
            const auto ring = [&](N3FaceFinder::Classifier classifier) {
                Found f;
                f.rows.assign(2048, -1.0f);
                f.columns = f.sizes = f.scores = f.rows;
                f.count = N3FaceFinder::findObjects_fast(f.rows.data(), f.columns.data(), f.sizes.data(),
                                                         f.scores.data(), 2048, classifier, image.data, image.rows,
                                                         image.cols, step, size);
                return f;
            };
            EXPECT_TRUE(ring(N3FaceFinder::runFaceFinder) == ring(eachWindowAlone)) << "ring size " << size;
        }
    }
}

TEST(N3FaceFinderClusters, OverlapMeasures)
{
    // Identical, disjoint, half-shifted, and a 40 square inside a 100 square.
    EXPECT_FLOAT_EQ(N3FaceFinder::getOverlap(50, 50, 20, 50, 50, 20), 1.0f);
    // Disjoint squares give 0. Shifting a 10 square by 5 gives an intersection of 50 over a union
    // of 150.
    EXPECT_FLOAT_EQ(N3FaceFinder::getOverlap(0, 0, 10, 0, 30, 10), 0.0f);
    EXPECT_FLOAT_EQ(N3FaceFinder::getOverlap(0, 0, 10, 0, 5, 10), 50.0f / 150.0f);
    // A 40 square inside a 100 square gives 1600 over 10000, which is 0.16.
    EXPECT_FLOAT_EQ(N3FaceFinder::getOverlap(50, 50, 40, 50, 50, 100), 0.16f);
    // The intersection area over the smaller side, not over its square.
    EXPECT_FLOAT_EQ(N3FaceFinder::getIntersectionNorm(50, 50, 40, 50, 50, 100), 40.0f);
    EXPECT_FLOAT_EQ(N3FaceFinder::getIntersectionNorm(0, 0, 10, 0, 5, 10), 5.0f);
}

TEST(N3FaceFinderClusters, ChainsFormOneComponent)
{
    // Squares of side 10 shifted by 30/7: IoU 0.4 between neighbours, under 0.1 between the ends.
    const float d = 30.0f / 7.0f;
    std::vector<float> rows = {0, 0, 0, 100}, columns = {0, d, 2 * d, 100}, sizes = {10, 10, 10, 10};
    // The ends of the chain overlap too little to be linked directly.
    ASSERT_NEAR(N3FaceFinder::getOverlap(0, 0, 10, 0, d, 10), 0.4f, 1e-5);
    ASSERT_LT(N3FaceFinder::getOverlap(0, 0, 10, 0, 2 * d, 10), 0.1f);
    std::vector<int> labels(4, -1);
    // At 0.3 each neighbour pair links, so the chain forms label 1 and the distant square forms
    // label 2. Labels start at 1.
    EXPECT_EQ(N3FaceFinder::findConnectedComponents(labels.data(), rows.data(), columns.data(), sizes.data(), 4, 0.3f),
              2);
    EXPECT_EQ(labels, (std::vector<int>{1, 1, 1, 2}));
    // At 0.45 no pair links, so every detection gets its own label.
    EXPECT_EQ(N3FaceFinder::findConnectedComponents(labels.data(), rows.data(), columns.data(), sizes.data(), 4, 0.45f),
              4);
    EXPECT_EQ(labels, (std::vector<int>{1, 2, 3, 4}));
    // An empty input gives no components.
    EXPECT_EQ(N3FaceFinder::findConnectedComponents(labels.data(), rows.data(), columns.data(), sizes.data(), 0, 0.3f),
              0);
}

TEST(N3FaceFinderClusters, ClustersNeedMembersAndScore)
{
    // Component A: 3 identical detections at (10, 10) size 10, scores 1, 2, 3;
    // component B: 4 detections at (100, 100) size 20, scores 1 each.
    auto run = [](int k, float threshold, std::vector<float>& r, std::vector<float>& c, std::vector<float>& s,
                  std::vector<float>& sc) {
        r = {10, 100, 10, 100, 10, 100, 100};
        c = {10, 100, 10, 100, 10, 100, 100};
        s = {10, 20, 10, 20, 10, 20, 20};
        sc = {1, 1, 2, 1, 3, 1, 1};
        // m_ol and m_k are static, so each run sets them before clustering.
        N3FaceFinder::m_ol = 0.25f;
        N3FaceFinder::m_k = k;
        return N3FaceFinder::clusterDetections(r.data(), c.data(), s.data(), sc.data(), 7, threshold);
    };
    std::vector<float> r, c, s, sc;
    ASSERT_EQ(run(0, 0.0f, r, c, s, sc), 2);
    EXPECT_EQ(std::vector<float>(r.begin(), r.begin() + 2), (std::vector<float>{10, 100}));
    EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 2), (std::vector<float>{10, 20}));
    // Clustering writes one result per kept cluster into the first slots of the input arrays. Each
    // score is the sum of its members' scores: 1 + 2 + 3 = 6 for A and four 1s for B.
    EXPECT_EQ(std::vector<float>(sc.begin(), sc.begin() + 2), (std::vector<float>{6, 4}));  // score sums

    // m_k 3: a component of exactly 3 members is discarded.
    ASSERT_EQ(run(3, 0.0f, r, c, s, sc), 1);
    EXPECT_EQ(r[0], 100.0f);
    EXPECT_EQ(sc[0], 4.0f);
    // The score sum must reach the threshold (equality counts).
    ASSERT_EQ(run(0, 6.0f, r, c, s, sc), 1);
    EXPECT_EQ(r[0], 10.0f);
    // Neither sum reaches 6.5, so nothing is kept.
    EXPECT_EQ(run(0, 6.5f, r, c, s, sc), 0);
}

TEST(N3FaceFinderClusters, SmallClustersInsideLargerOnesAreDropped)
{
    struct Case {
        const char* name;
        float smallRow, smallColumn, smallSize;
        int kept;
    };
    // A big cluster of size 100 centred at (100, 100), m_ol 0.3.
    const Case cases[] = {
        {"40 wholly inside (IoU 0.16, norm 40)", 100, 100, 40, 1},
        {"40 straddling the edge (norm 20)", 100, 150, 40, 1},
        {"40 just outside", 100, 171, 40, 2},
        {"80 inside: IoU 0.64 above m_ol joins the big one", 100, 100, 80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        N3FaceFinder::m_ol = 0.3f;
        N3FaceFinder::m_k = 0;
        std::vector<float> r = {c.smallRow, 100}, col = {c.smallColumn, 100}, s = {c.smallSize, 100}, sc = {1, 1};
        // A small cluster wholly or partly inside a larger one is dropped even when their IoU
        // stays below m_ol.
        EXPECT_EQ(N3FaceFinder::clusterDetections(r.data(), col.data(), s.data(), sc.data(), 2, 0.0f), c.kept);
        if (c.kept == 1) {
            // The one survivor is the cluster of size 100.
            EXPECT_GT(s[0], c.smallSize);  // the big one is left
        }
    }
}

TEST(N3FaceFinderSearch, FindsDarkSquaresOfManySizes)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    struct Case {
        int cx, cy, side;
    };
    const Case cases[] = {{300, 200, 30}, {320, 240, 40}, {200, 300, 60}, {400, 220, 100}, {330, 250, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        cv::Mat img = fixtures::lightImage(640, 480);
        fixtures::drawDarkSquare(img, c.cx, c.cy, c.side);
        std::vector<CvRect> boxes;
        std::vector<float> scores;
        // Exactly one detection must come back for each square.
        ASSERT_EQ(findFaces(img, boxes, 0.1f, 1.0f, &scores), 1);
        const CvRect& b = boxes[0];
        EXPECT_EQ(b.width, b.height);
        // The box is larger than the square itself, consistent with the window twice the square's
        // size that passes in the exit-stage test below.
        EXPECT_GT(b.width, 1.2 * c.side);
        EXPECT_LT(b.width, 3.5 * c.side);
        // The allowed centre error grows with the box: 2 pixels plus 4% of its width.
        const double tolerance = 2.0 + 0.04 * b.width;
        EXPECT_NEAR(b.x + b.width / 2.0, c.cx, tolerance);
        EXPECT_NEAR(b.y + b.height / 2.0, c.cy, tolerance);
        EXPECT_GT(scores[0], 15.0f);
    }
}

TEST(N3FaceFinderSearch, FlatImageHasNoFace)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    for (unsigned char value : {0, 128, 255}) {
        cv::Mat img = fixtures::lightImage(640, 480, value);
        std::vector<CvRect> boxes;
        EXPECT_EQ(findFaces(img, boxes), 0);
        // The window is centred at row 240, column 320, with size 200. A flat image of any grey
        // level fails the first stage.
        EXPECT_EQ(classify(img, 240, 320, 200), -1);  // rejected in the first stage
    }
}

TEST(N3FaceFinderSearch, ExitStageOfTheSyntheticCascade)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    cv::Mat img = fixtures::lightImage(400, 400);
    fixtures::drawDarkSquare(img, 200, 200, 60);
    struct Case {
        const char* name;
        int r, c, s;
        int expected;
    };
    const Case cases[] = {
        {"centred, twice the square", 200, 200, 120, 21},
        {"centred, the square fills the window", 200, 200, 60, -1},
        {"far from the square", 100, 100, 120, -1},
        {"too close to the edge", 30, 200, 120, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float score = 0.0f;
        EXPECT_EQ(classify(img, c.r, c.c, c.s, &score), c.expected);
        if (c.expected == 21) {
            EXPECT_GT(score, 0.0f);
        }
    }
}

TEST(N3FaceFinderSearch, SeveralFacesAndLimits)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    cv::Mat img = fixtures::lightImage(640, 480);
    fixtures::drawDarkSquare(img, 150, 150, 50);
    fixtures::drawDarkSquare(img, 480, 330, 50);
    std::vector<CvRect> boxes;
    ASSERT_EQ(findFaces(img, boxes), 2);
    // The two boxes come from opposite sides of column 320, one per square.
    EXPECT_NE(boxes[0].x < 320, boxes[1].x < 320);

    IplImage header = cvIplImage(img);
    CvRect one[1];
    // A capacity of 1 returns one of the two faces, and a capacity of 0 returns none.
    EXPECT_EQ(N3FaceFinder::findFacesRASW(&header, one, 1, 0.1f, 1.0f, nullptr, -1.0f), 1);
    EXPECT_EQ(N3FaceFinder::findFacesRASW(&header, one, 0, 0.1f, 1.0f, nullptr, -1.0f), 0);
    // A score threshold above every cluster's sum finds nothing.
    EXPECT_EQ(N3FaceFinder::findFacesRASW(&header, one, 1, 0.1f, 1.0f, nullptr, 1e9f), 0);
    // A null image and a three-channel image both find nothing.
    EXPECT_EQ(N3FaceFinder::findFacesRASW(nullptr, one, 1, 0.1f, 1.0f, nullptr, -1.0f), 0);
    cv::Mat colour(480, 640, CV_8UC3, cv::Scalar::all(200));
    IplImage colourHeader = cvIplImage(colour);
    EXPECT_EQ(N3FaceFinder::findFacesRASW(&colourHeader, one, 1, 0.1f, 1.0f, nullptr, -1.0f), 0);
}

TEST(N3FaceFinderSearch, ScalesAreClamped)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    cv::Mat img = fixtures::lightImage(320, 240);
    fixtures::drawDarkSquare(img, 150, 120, 40);
    std::vector<CvRect> clamped, plain;
    // A minScale below 0.01 and a maxScale above 1 give the same box as 0.01 and 1.
    ASSERT_EQ(findFaces(img, clamped, 0.005f, 2.0f), 1);
    ASSERT_EQ(findFaces(img, plain, 0.01f, 1.0f), 1);
    EXPECT_EQ(clamped[0].x, plain[0].x);
    EXPECT_EQ(clamped[0].y, plain[0].y);
    EXPECT_EQ(clamped[0].width, plain[0].width);
    // minScale above the face: the reduced frame is searched at one size.
    std::vector<CvRect> none;
    EXPECT_EQ(findFaces(img, none, 0.9f, 0.95f), 0);
}

TEST(N3FaceFinderSearch, ReducesLargeFramesAndMapsBoxesBack)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    // minScale 0.15 on 640 x 480: the frame is reduced to 444 x 333 and the
    // boxes come back in frame pixels.
    cv::Mat img = fixtures::lightImage(640, 480);
    // This square is 90 wide, centred at (400, 260).
    fixtures::drawDarkSquare(img, 400, 260, 90);
    std::vector<CvRect> boxes;
    ASSERT_EQ(findFaces(img, boxes, 0.15f, 1.0f), 1);
    // The same growing tolerance as above, applied to the box mapped back to full-frame pixels.
    const double tolerance = 2.0 + 0.04 * boxes[0].width;
    EXPECT_NEAR(boxes[0].x + boxes[0].width / 2.0, 400, tolerance);
    EXPECT_NEAR(boxes[0].y + boxes[0].height / 2.0, 260, tolerance);
    EXPECT_GT(boxes[0].width, 1.2 * 90);
}

TEST(N3FaceFinderSearch, PyramidSearchFindsTheSquare)
{
    ASSERT_TRUE(fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade()));
    cv::Mat img = fixtures::lightImage(640, 480);
    fixtures::drawDarkSquare(img, 300, 220, 80);
    IplImage header = cvIplImage(img);
    // m_qc is static state that findFaces uses, so it is set before the call.
    N3FaceFinder::m_qc = 15.0f;
    CvRect out[4];
    ASSERT_EQ(N3FaceFinder::findFaces(&header, out, 4, 0.3f), 1);
    EXPECT_NEAR(out[0].x + out[0].width / 2.0, 300, 12);
    EXPECT_NEAR(out[0].y + out[0].height / 2.0, 220, 12);

    cv::Mat flat = fixtures::lightImage(640, 480);
    IplImage flatHeader = cvIplImage(flat);
    // A flat light frame gives no detection.
    EXPECT_EQ(N3FaceFinder::findFaces(&flatHeader, out, 4, 0.3f), 0);
}
