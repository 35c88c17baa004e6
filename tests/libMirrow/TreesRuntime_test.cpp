/*
 * Tests the tree runtime. A node's 32-bit code packs four signed bytes, the row and column offsets
 * of a first pixel and then of a second; getFeature scales each by the size with an arithmetic
 * shift, applies the sign g to column offsets, clamps both pixels into the image and returns first
 * minus second. treeOutput starts at node 0 and moves to child 2n+2 when the feature exceeds the
 * node's threshold, else to 2n+1, and returns the leaf index; ensembleOutput writes one such index
 * per tree. The loaders read trees, ensembles and cascades from files written by the fixture
 * writers, and a rejected file must leave nothing allocated.
 */
#include "TreesRuntime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fixtures/BinaryWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;

namespace {

// Packs the bytes little-endian with b0 lowest: b0 and b1 are the first pixel's row and column
// offsets, b2 and b3 the second pixel's. Each value is cut to 8 bits, so -1 becomes 0xFF.
int32_t code(int b0, int b1, int b2, int b3)
{
    return int32_t(uint32_t(uint8_t(b0)) | (uint32_t(uint8_t(b1)) << 8) | (uint32_t(uint8_t(b2)) << 16) |
                   (uint32_t(uint8_t(b3)) << 24));
}

// 16 x 16 image whose pixel (r, c) holds 16 r + c, so a difference to the
// centre tells the row and column offset.
struct IndexImage {
    std::vector<unsigned char> px;
    // With a step of 16, pixel i sits at row i / 16 and column i % 16, so (8, 8) holds 136.
    IndexImage() : px(256)
    {
        for (int i = 0; i < 256; ++i)
            px[size_t(i)] = static_cast<unsigned char>(i);
    }
};

// Reference traversal that reads every pixel through the clamped getFeature.
int referenceLeaf(const Tree& t, float row, float col, float size, const unsigned char* px, int rows, int cols,
                  int step, int g)
{
    // int() truncates toward zero, which is what the coordinate test requires of treeOutput.
    int r = int(row), c = int(col), s = int(size);
    int n = 0;
    for (int d = 0; d < t.depth; ++d) {
        int v = TreesRuntime::getFeature(t.codes[n], r, c, s, px, rows, cols, step, g);
        // Ties go to the first child. Leaves are the nodes numbered from 2^depth - 1 on, so a
        // depth-2 walk ending at node 5 gives leaf 2.
        n = v > t.thresholds[n] ? 2 * n + 2 : 2 * n + 1;
    }
    return n - ((1 << t.depth) - 1);
}

struct OffsetCase {
    int b;
    int s;
    int g;
    int expected;
};

}  // namespace

TEST(TreesRuntime, OffsetsShiftArithmeticallyWithSizeAndSign)
{
    // Column offsets are (g * b * s) >> 8, rounded toward minus infinity: -1 at size 100 gives
    // -100 >> 8 = -1, while +1 gives 0; 127 at size 15 with g = -1 gives -1905 >> 8 = -8. Size 0
    // zeroes every offset.
    const OffsetCase cases[] = {
        {-1, 100, 1, -1},  {1, 100, 1, 0},      {64, 8, 1, 2},     {-64, 8, 1, -2}, {-128, 10, 1, -5},
        {127, 10, 1, 4},   {1, 100, -1, -1},    {-3, 100, -1, 1},  {0, 100, -1, 0}, {-128, 15, -1, 7},
        {127, 15, -1, -8}, {100, 0, 1, 0},      {-100, 0, -1, 0},
    };
    IndexImage img;
    for (const OffsetCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "b=" << k.b << " s=" << k.s << " g=" << k.g);
        // Row offset: b0 is a row byte and never takes the column sign.
        if (k.g == 1) {
            // At the centre (8, 8), a row offset of k changes the first pixel by 16 k. Only g = 1
            // is checked, because there the row and column formulas agree.
            EXPECT_EQ(TreesRuntime::getFeature(code(k.b, 0, 0, 0), 8, 8, k.s, img.px.data(), 16, 16, 16, k.g),
                      16 * k.expected);
        }
        // Column offset, first and second pixel.
        EXPECT_EQ(TreesRuntime::getFeature(code(0, k.b, 0, 0), 8, 8, k.s, img.px.data(), 16, 16, 16, k.g),
                  k.expected);
        // Moving the second pixel enters the difference with the opposite sign.
        EXPECT_EQ(TreesRuntime::getFeature(code(0, 0, 0, k.b), 8, 8, k.s, img.px.data(), 16, 16, 16, k.g),
                  -k.expected);
    }
    // The second pixel's row byte likewise.
    EXPECT_EQ(TreesRuntime::getFeature(code(0, 0, -1, 0), 8, 8, 100, img.px.data(), 16, 16, 16, 1), 16);
}

TEST(TreesRuntime, ClampedReadsStayInsideTheImage)
{
    IndexImage img;
    // At the top-left corner every offset upward or leftward reads row or column 0.
    EXPECT_EQ(TreesRuntime::getFeature(code(-128, -128, 127, 127), 0, 0, 200, img.px.data(), 16, 16, 16, 1),
              0 - (16 * 15 + 15));
    // Far outside the image on both sides.
    EXPECT_EQ(TreesRuntime::getFeature(code(0, 0, 0, 0), -50, 70, 10, img.px.data(), 16, 16, 16, 1), 0);
    // At size 1000 the byte 127 becomes a row offset of 496. Clamping pulls it back to row 15, the
    // centre pixel itself, so the difference is 0.
    EXPECT_EQ(TreesRuntime::getFeature(code(127, 0, 0, 0), 15, 15, 1000, img.px.data(), 16, 16, 16, 1), 0);
    // A region of a wider buffer: the step separates rows, columns clamp at the region's width.
    std::vector<unsigned char> wide(8 * 32, 0);
    wide[size_t(2 * 32 + 7)] = 200;  // row 2, last column of an 8-wide region
    wide[size_t(2 * 32 + 8)] = 50;   // outside the region
    // At size 100 the byte 127 gives a column offset of 49, which clamps to column 7, the centre
    // itself, so the result is 0 and the 50 just past the region is never read.
    EXPECT_EQ(TreesRuntime::getFeature(code(0, 127, 0, 0), 2, 7, 100, wide.data(), 8, 8, 32, 1), 0);
    // At size 100 the byte -128 moves the second pixel to column -43, which clamps to 0 and holds
    // 0, so the result is the 200 at the centre.
    EXPECT_EQ(TreesRuntime::getFeature(code(0, 127, 0, -128), 2, 7, 100, wide.data(), 8, 8, 32, 1), 200);
}

TEST(TreesRuntime, TraversalTiesGoToTheFirstChild)
{
    Tree t;
    // Depth 1 means one internal node and leaves 0 and 1; the tie check below relies on the
    // allocated threshold being 0.
    ASSERT_TRUE(TreesRuntime::treeAllocate(&t, 1, 0));
    unsigned char px[3] = {10, 10, 20};  // one row
    // Compare pixel (0, c + b1 offset) with (0, c): size 256 makes the byte the offset.
    t.codes[0] = code(0, 1, 0, 0);
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0, 0, 256, px, 1, 3, 3, 1), 0);  // 10 vs 10: tie
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0, 1, 256, px, 1, 3, 3, 1), 1);  // 20 vs 10: brighter
    t.codes[0] = code(0, 0, 0, 1);
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0, 1, 256, px, 1, 3, 3, 1), 0);  // 10 vs 20: darker
    // A threshold must be exceeded strictly.
    t.codes[0] = code(0, 1, 0, 0);
    t.thresholds[0] = 10;
    // 10 > 10 is false, so a difference equal to the threshold still goes to the first child.
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0, 1, 256, px, 1, 3, 3, 1), 0);
    t.thresholds[0] = 9;
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0, 1, 256, px, 1, 3, 3, 1), 1);
    TreesRuntime::treeDelete(&t);
}

TEST(TreesRuntime, CoordinatesTruncateTowardZero)
{
    Tree t;
    ASSERT_TRUE(TreesRuntime::treeAllocate(&t, 1, 0));
    // Row 0 is {0, 9} and row 1 is all zeros.
    unsigned char px[4] = {0, 9, 0, 0};  // 2 x 2
    t.codes[0] = code(0, 1, 0, 0);  // right neighbour vs centre at size 256
    // Every coordinate here truncates to 0 and size 256.9 to 256, so each call compares 9 with 0
    // and reaches leaf 1. Rounding -0.5 down to -1 instead would clamp both pixels to column 0 and
    // give leaf 0.
    for (float r : {-0.5f, 0.0f, 0.7f}) {
        for (float c : {-0.5f, 0.0f, 0.7f})
            EXPECT_EQ(TreesRuntime::treeOutput(&t, r, c, 256.9f, px, 2, 2, 2, 1), 1) << r << "," << c;
    }
    // At column 1 the right neighbour clamps back to column 1, which makes a tie and gives leaf 0.
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 0.0f, 1.0f, 256.0f, px, 2, 2, 2, 1), 0);
    TreesRuntime::treeDelete(&t);
}

TEST(TreesRuntime, DepthZeroTreeReadsNoPixel)
{
    Tree t;
    ASSERT_TRUE(TreesRuntime::treeAllocate(&t, 0, 0));
    // No node is visited, so the null pixel pointer is never read and the leaf is 0.
    EXPECT_EQ(TreesRuntime::treeOutput(&t, 5, 5, 100, nullptr, 1, 1, 1, 1), 0);
    TreesRuntime::treeDelete(&t);
}

TEST(TreesRuntime, FastPathMatchesClampedReads)
{
    std::mt19937 rng(7);
    // A step of 53 against 50 columns pads every row, so reads must use the step and not the
    // width.
    const int rows = 40, cols = 50, step = 53;
    std::vector<unsigned char> px(size_t(rows) * step);
    for (auto& p : px)
        p = static_cast<unsigned char>(rng() % 4 * 60);  // many ties
    std::uniform_int_distribution<int> byte(-128, 127);
    Tree t;
    // Depth 5 has 31 internal nodes; the loop below fills 1 << 5 = 32 codes.
    ASSERT_TRUE(TreesRuntime::treeAllocate(&t, 5, 0));
    for (int trial = 0; trial < 200; ++trial) {
        for (int n = 0; n < 32; ++n)
            t.codes[n] = code(byte(rng), byte(rng), byte(rng), byte(rng));
        std::uniform_real_distribution<float> pos(-10.0f, 60.0f);
        std::uniform_real_distribution<float> size(0.0f, 45.0f);
        // Positions reach 10 pixels past each border and sizes reach 45, so many reads clamp.
        float r = pos(rng), c = pos(rng), s = size(rng);
        for (int g : {1, -1})
            ASSERT_EQ(TreesRuntime::treeOutput(&t, r, c, s, px.data(), rows, cols, step, g),
                      referenceLeaf(t, r, c, s, px.data(), rows, cols, step, g))
                << r << " " << c << " " << s << " " << g;
    }
    // Negative sizes and non-finite or huge coordinates neither crash nor read outside.
    const float odd[] = {-30.0f, 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
    // These only require a non-negative leaf and no fault; no exact leaf is asserted.
    for (float v : odd) {
        EXPECT_GE(TreesRuntime::treeOutput(&t, 20, 20, v, px.data(), rows, cols, step, 1), 0);
        EXPECT_GE(TreesRuntime::treeOutput(&t, v, v, 20, px.data(), rows, cols, step, -1), 0);
    }
    TreesRuntime::treeDelete(&t);
}

TEST(TreesRuntime, LeafValueOutputCopiesOnlyWhenPresent)
{
    Tree t;
    // Depth 1, with two output values per leaf.
    ASSERT_TRUE(TreesRuntime::treeAllocate(&t, 1, 2));
    unsigned char px[2] = {0, 5};
    t.codes[0] = code(0, 1, 0, 0);
    float out[2] = {-7.0f, -7.0f};
    // Without leaf values the output array is left untouched, but the leaf is still returned: 5 -
    // 0 > 0 gives 1.
    EXPECT_EQ(TreesRuntime::treeOutput(out, &t, 0, 0, 256, px, 1, 2, 2, 1), 1);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(out[1], -7.0f);
    t.leafValues = new float[4]{1, 2, 3, 4};
    // Leaf 1 copies the values from index 1 * 2, which are 3 and 4.
    EXPECT_EQ(TreesRuntime::treeOutput(out, &t, 0, 0, 256, px, 1, 2, 2, 1), 1);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 4.0f);
    // treeDelete frees the leaf values assigned above and resets depth and output size.
    TreesRuntime::treeDelete(&t);
    EXPECT_EQ(t.leafValues, nullptr);
    EXPECT_EQ(t.depth, 0);
    EXPECT_EQ(t.outputSize, 0);
}

TEST(TreesRuntime, EnsembleWritesOneLeafPerTree)
{
    fixtures::TempDir dir;
    fixtures::EnsembleDef e;
    e.factor = 0.5f;
    e.reserved = 9;
    // At size 256, the column offsets +1, -1 and 0 compare the right neighbour, the left neighbour
    // and the pixel itself with the pixel at column 1.
    for (int b : {1, -1, 0}) {
        fixtures::TreeDef t;
        t.depth = 1;
        t.codes = {{0, int8_t(b), 0, 0}};
        e.trees.push_back(t);
    }
    fixtures::BinaryWriter w;
    fixtures::writeEnsemble(w, e);
    ASSERT_TRUE(w.save(dir.file("e")));
    FILE* f = std::fopen(dir.file("e").c_str(), "rb");
    Ensemble en;
    ASSERT_TRUE(TreesRuntime::ensembleLoad(&en, f, false));
    std::fclose(f);
    EXPECT_EQ(en.reserved, 9);
    EXPECT_EQ(en.factor, 0.5f);
    unsigned char px[3] = {1, 2, 3};
    int out[3] = {-1, -1, -1};
    TreesRuntime::ensembleOutput(out, &en, 0, 1, 256, px, 1, 3, 3, 1);
    // 3 - 2 > 0 gives leaf 1; 1 - 2 and 2 - 2 give leaf 0.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    TreesRuntime::ensembleDelete(&en);
    EXPECT_EQ(en.numOfTrees, 0);
    EXPECT_EQ(en.reserved, 0);
}

TEST(TreesRuntime, EnsembleLeavesMatchTreeByTree)
{
    // Trees are walked several at a time when they share a depth: every
    // leaf must still be the one the tree alone reaches, at the border too.
    std::mt19937 rng(11);
    const int rows = 40, cols = 50, step = 52;
    std::vector<unsigned char> px(size_t(rows) * step);
    for (auto& p : px)
        p = static_cast<unsigned char>(rng() % 5 * 50);
    std::uniform_int_distribution<int> byte(-128, 127);
    // The sets cover runs of equal depth, mixed depths, a single tree and an empty ensemble.
    const std::vector<std::vector<int>> depthSets = {{3, 3, 3, 3, 3, 3, 3, 3, 3}, {2, 2, 2, 4, 4, 4, 4, 1}, {5}, {}};
    for (const auto& depths : depthSets) {
        Ensemble en;
        en.numOfTrees = int(depths.size());
        en.trees = new Tree[depths.size()];
        for (size_t t = 0; t < depths.size(); ++t) {
            ASSERT_TRUE(TreesRuntime::treeAllocate(&en.trees[t], depths[t], 0));
            for (int n = 0; n < (1 << depths[t]); ++n) {
                en.trees[t].codes[n] = code(byte(rng), byte(rng), byte(rng), byte(rng));
                // Thresholds of 0, 40 or 80 against differences of multiples of 50 give both ties
                // and crossings.
                en.trees[t].thresholds[n] = static_cast<unsigned char>(rng() % 3 * 40);
            }
        }
        std::uniform_real_distribution<float> pos(-10.0f, 60.0f), size(0.0f, 45.0f);
        for (int trial = 0; trial < 100; ++trial) {
            const float r = pos(rng), c = pos(rng), s = size(rng);
            for (int g : {1, -1}) {
                // The slot past the last tree must stay -7, which shows that no extra leaf is
                // written.
                std::vector<int> out(depths.size() + 1, -7);
                TreesRuntime::ensembleOutput(out.data(), &en, r, c, s, px.data(), rows, cols, step, g);
                for (size_t t = 0; t < depths.size(); ++t)
                    ASSERT_EQ(out[t], referenceLeaf(en.trees[t], r, c, s, px.data(), rows, cols, step, g))
                        << "tree " << t << " of " << depths.size() << " at " << r << " " << c << " " << s;
                EXPECT_EQ(out.back(), -7);
            }
        }
        TreesRuntime::ensembleDelete(&en);
    }
}

namespace {

// Saves the bytes to a temporary file and loads one tree from it; the file goes away with dir when
// the function returns.
bool loadTree(const fixtures::BinaryWriter& w, Tree& t, bool thresholds)
{
    fixtures::TempDir dir;
    std::string p = dir.file("t");
    if (!w.save(p))
        return false;
    FILE* f = std::fopen(p.c_str(), "rb");
    bool ok = TreesRuntime::treeLoad(&t, f, thresholds);
    std::fclose(f);
    return ok;
}

}  // namespace

TEST(TreesRuntime, TaggedAndUntaggedTreesLoadAlike)
{
    fixtures::TreeDef def;
    def.depth = 2;
    def.outputSize = 3;
    def.codes = {{1, 2, 3, 4}, {-1, -2, -3, -4}, {127, -128, 0, 5}, {9, 8, 7, 6}};
    // The same tree written under each of these tag values must load identically.
    for (int32_t tag : {0, 721077, 786613}) {
        SCOPED_TRACE(tag);
        def.tag = tag;
        fixtures::BinaryWriter w;
        fixtures::writeTree(w, def);
        Tree t;
        ASSERT_TRUE(loadTree(w, t, false));
        EXPECT_EQ(t.outputSize, 3);
        EXPECT_EQ(t.depth, 2);
        EXPECT_EQ(t.codes[0], code(1, 2, 3, 4));
        EXPECT_EQ(t.codes[1], code(-1, -2, -3, -4));
        EXPECT_EQ(t.codes[2], code(127, -128, 0, 5));
        EXPECT_EQ(t.codes[3], code(9, 8, 7, 6));
        // Without the threshold flag, thresholds are zero and no leaf values are read, even though
        // the output size is 3.
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(t.thresholds[n], 0);
        EXPECT_EQ(t.leafValues, nullptr);
        TreesRuntime::treeDelete(&t);
    }
    // Thresholds follow the codes when asked for.
    def.thresholds = {5, 6, 7, 8};
    fixtures::BinaryWriter w;
    fixtures::writeTree(w, def);
    Tree t;
    ASSERT_TRUE(loadTree(w, t, true));
    EXPECT_EQ(t.thresholds[0], 5);
    EXPECT_EQ(t.thresholds[3], 8);
    TreesRuntime::treeDelete(&t);
}

TEST(TreesRuntime, MalformedTreesAreRejected)
{
    struct Case {
        const char* name;
        fixtures::BinaryWriter data;
    };
    std::vector<Case> cases;
    // Each writer gives the output size and then the depth, behind a tag in the tagged cases;
    // depth 31 and negative values must be refused.
    cases.push_back({"depth 31", fixtures::BinaryWriter().i32(1).i32(31)});
    cases.push_back({"negative depth", fixtures::BinaryWriter().i32(1).i32(-1)});
    cases.push_back({"negative output size", fixtures::BinaryWriter().i32(-2).i32(0)});
    // Depth 3 needs more codes than the two integers that follow.
    cases.push_back({"codes missing", fixtures::BinaryWriter().i32(1).i32(3).i32(0).i32(0)});
    // Depth 30 is accepted as a value, but the file ends long before its codes.
    cases.push_back({"depth 30 in a short file", fixtures::BinaryWriter().i32(721077).i32(1).i32(30).i32(0)});
    cases.push_back({"tag only", fixtures::BinaryWriter().i32(721077)});
    cases.push_back({"empty", fixtures::BinaryWriter()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        EXPECT_FALSE(loadTree(c.data, t, false));
        // A rejected tree keeps no codes and has depth 0.
        EXPECT_EQ(t.codes, nullptr);
        EXPECT_EQ(t.depth, 0);
    }
    // Codes present but thresholds asked for and missing.
    fixtures::BinaryWriter w;
    // Output size 1, depth 1 and two codes, with no thresholds after them.
    w.i32(1).i32(1).i32(0).i32(0);
    Tree t;
    EXPECT_FALSE(loadTree(w, t, true));
    EXPECT_EQ(t.codes, nullptr);
}

TEST(TreesRuntime, CascadeLoadsEverythingOrNothing)
{
    fixtures::TempDir dir;
    std::vector<fixtures::EnsembleDef> ens(3);
    for (size_t s = 0; s < ens.size(); ++s) {
        // Factors 1, 2 and 3, with two depth-2 trees in each ensemble.
        ens[s].factor = 1.0f + float(s);
        fixtures::TreeDef t;
        t.depth = 2;
        ens[s].trees = {t, t};
    }
    fixtures::BinaryWriter w;
    fixtures::writeCascade(w, ens);
    ASSERT_TRUE(w.save(dir.file("good")));
    Cascade c;
    ASSERT_TRUE(TreesRuntime::cascadeLoad(&c, dir.file("good"), false));
    EXPECT_EQ(c.numEnsembles, 3);
    EXPECT_EQ(c.ensembles[2].factor, 3.0f);
    EXPECT_EQ(c.ensembles[1].numOfTrees, 2);
    TreesRuntime::cascadeDelete(&c);
    EXPECT_EQ(c.numEnsembles, 0);
    EXPECT_EQ(c.ensembles, nullptr);
    // A null cascade is accepted without a fault.
    TreesRuntime::cascadeDelete(nullptr);

    // Every truncation fails and leaves nothing behind.
    for (size_t cut = 1; cut <= w.size(); ++cut) {
        // Each cut from 1 up to the writer's full size gives a file that must fail and leave the
        // cascade empty.
        fixtures::BinaryWriter t = w;
        t.truncate(cut);
        ASSERT_TRUE(t.save(dir.file("cut")));
        Cascade bad;
        EXPECT_FALSE(TreesRuntime::cascadeLoad(&bad, dir.file("cut"), false)) << cut;
        EXPECT_EQ(bad.numEnsembles, 0);
        EXPECT_EQ(bad.ensembles, nullptr);
    }

    // Counts that cannot fit the file, negative counts, and a factor that is not a number.
    const fixtures::BinaryWriter bad[] = {
        fixtures::BinaryWriter().i32(-1),
        fixtures::BinaryWriter().i32(1000000),
        fixtures::BinaryWriter().i32(1).i32(0).i32(-3).f32(1.0f),
        fixtures::BinaryWriter().i32(1).i32(0).i32(100000000).f32(1.0f),
        fixtures::BinaryWriter().i32(1).i32(0).i32(0).f32(std::numeric_limits<float>::quiet_NaN()),
    };
    for (const auto& b : bad) {
        ASSERT_TRUE(b.save(dir.file("bad")));
        Cascade x;
        EXPECT_FALSE(TreesRuntime::cascadeLoad(&x, dir.file("bad"), false));
        EXPECT_EQ(x.numEnsembles, 0);
    }
    Cascade none;
    // A file that does not exist also fails.
    EXPECT_FALSE(TreesRuntime::cascadeLoad(&none, dir.file("missing"), false));
}
