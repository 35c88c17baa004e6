/*
 * Tests how LBF loads landmark records and how it maps tree leaves to feature indices. Helper
 * functions describe each landmark as a group, a point, a cascade flag, optional mean coordinates
 * and ensembles of trees. They serialise the records through a BinaryWriter into a temporary file
 * and hand it to loadPacked. Each tree's split codes are chosen so that a left-to-right brightness
 * gradient steers traversal to a known leaf, which makes the expected indices from extractFeatures
 * computable by hand. Other tests cover consistency checks, mirror partners, name parsing and the
 * directory form read by load.
 */
#include "LBF.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fixtures/BinaryWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;
using fixtures::EnsembleDef;
using fixtures::LandmarkDef;
using fixtures::PixelCode;
using fixtures::TreeDef;

namespace {

// On an image that brightens to the right, at size 100 this code compares the
// pixel 25 columns right of the centre with the one 25 columns left of it:
// the traversal goes to the second child unmirrored and to the first mirrored.
const PixelCode kRight = {0, 64, 0, -64};

// Builds a complete tree stored heap-style: node n has children 2n+1 and 2n+2, and leaf k is node
// k + 2^depth - 1. Walking up from that node, each parent reached through its second child gets
// kRight. All other nodes keep a default code, which the tests rely on to send traversal to the
// first child. Example: depth 3, leaf 5 is node 12, giving kRight at node 5 (12 = 2*5+2) and at
// node 0 (2 = 2*0+2) but not at node 2 (5 = 2*2+1), so the path is second, first, second child.
TreeDef treeForLeaf(int depth, int leaf)
{
    TreeDef t;
    t.depth = depth;
    // One slot more than the 2^depth - 1 internal nodes the walk can touch.
    t.codes.resize(size_t(1) << depth);
    int n = leaf + (1 << depth) - 1;
    while (n > 0) {
        int parent = (n - 1) / 2;
        if (n == 2 * parent + 2)
            t.codes[size_t(parent)] = kRight;
        n = parent;
    }
    return t;
}

// Pixel value is twice the column, so brightness rises steadily from 0 at the left to 198 at the
// right and never wraps in an unsigned char.
struct Gradient {
    int rows = 60, cols = 100;
    std::vector<unsigned char> px;
    Gradient() : px(size_t(60 * 100))
    {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                px[size_t(r * cols + c)] = static_cast<unsigned char>(2 * c);
    }
};

// The byte layout must match the flags later passed to loadPacked. Each landmark gets three int32
// values (group, point, cascade flag), then two floats only when means is set. Landmarks with a
// cascade then get either their first ensemble alone or the whole cascade.
fixtures::BinaryWriter records(const std::vector<LandmarkDef>& ls, bool means, bool single)
{
    fixtures::BinaryWriter w;
    for (const LandmarkDef& l : ls) {
        w.i32(l.group).i32(l.point).i32(l.hasCascade ? 1 : 0);
        if (means)
            w.f32(l.meanRow).f32(l.meanColumn);
        if (!l.hasCascade)
            continue;
        if (single)
            fixtures::writeEnsemble(w, l.ensembles.at(0));
        else
            fixtures::writeCascade(w, l.ensembles);
    }
    return w;
}

// Saves the bytes to a file in a temporary directory, reopens it for binary reading and closes it
// after loadPacked returns, whatever the outcome. Mean coordinates land in mr and mc only when
// means is set.
bool loadRecords(LBF& lbf, const fixtures::BinaryWriter& w, int count, float* mr = nullptr, float* mc = nullptr,
                 bool means = false, bool single = false)
{
    fixtures::TempDir dir;
    std::string p = dir.file("records");
    w.save(p);
    FILE* f = std::fopen(p.c_str(), "rb");
    bool ok = lbf.loadPacked(f, count, mr, mc, single, false, means);
    std::fclose(f);
    return ok;
}

LandmarkDef landmark(int g, int i, std::vector<EnsembleDef> ens)
{
    LandmarkDef l;
    l.group = g;
    l.point = i;
    // A landmark counts as having a cascade exactly when it was given at least one ensemble.
    l.hasCascade = !ens.empty();
    l.ensembles = std::move(ens);
    return l;
}

EnsembleDef ensemble(float factor, std::vector<TreeDef> trees)
{
    EnsembleDef e;
    e.factor = factor;
    e.trees = std::move(trees);
    return e;
}

}  // namespace

TEST(LBF, FeatureIndicesFollowLandmarkAndTreeBlocks)
{
    // 3.1 has no cascade; 3.2 has two depth-3 trees reaching leaves 5 and 2;
    // 3.3 one tree reaching leaf 7 and stage factors of its own.
    std::vector<LandmarkDef> ls = {
        landmark(3, 1, {}),
        landmark(3, 2, {ensemble(0.5f, {treeForLeaf(3, 5), treeForLeaf(3, 2)}),
                        ensemble(2.0f, {treeForLeaf(3, 1), treeForLeaf(3, 6)})}),
        landmark(3, 3, {ensemble(7.0f, {treeForLeaf(3, 7)}), ensemble(3.0f, {treeForLeaf(3, 0)})}),
    };
    LBF lbf;
    ASSERT_TRUE(loadRecords(lbf, records(ls, false, false), 3));
    // Two stages, because every landmark with a cascade has two ensembles.
    ASSERT_TRUE(lbf.isConsistent(2));
    // One sparse feature per tree: 3.2 has two trees and 3.3 has one.
    EXPECT_EQ(lbf.getSparseNumOfFeatures(), 3);
    // Each depth-3 tree owns a block of 8 leaf indices: 3.2 takes 0-15 and 3.3 takes 16-23, while
    // 3.1 takes none.
    EXPECT_EQ(lbf.getTotalNumOfFeatures(), 24);
    EXPECT_EQ(lbf.getFeatureLandmarksCnt(), 2);
    // The landmark without a cascade keeps a null slot, so cascades stays aligned with groups and
    // points.
    EXPECT_EQ(lbf.cascades[0], nullptr);
    EXPECT_EQ(lbf.groups, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(lbf.points, (std::vector<int>{1, 2, 3}));

    Gradient img;
    float rows[3] = {30, 30, 30};
    float cols[3] = {50, 50, 50};
    int out[3] = {-1, -1, -1};
    // The trees run at the scaled size (200 x 0.5 = 100), and only the first
    // cascade's factor scales it.
    float size = 200.0f;
    lbf.extractFeatures(out, 0, rows, cols, &size, img.px.data(), img.rows, img.cols, img.cols, false);
    EXPECT_EQ(size, 100.0f);
    // Each result is the tree's block offset plus the reached leaf: 0+5, 8+2 and 16+7.
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 8 + 2);
    EXPECT_EQ(out[2], 16 + 7);

    // Stage 1 uses the first cascade's second factor, 2.0, so 50 becomes 100; the 3.0 of 3.3 plays
    // no part.
    size = 50.0f;
    lbf.extractFeatures(out, 1, rows, cols, &size, img.px.data(), img.rows, img.cols, img.cols, false);
    EXPECT_EQ(size, 100.0f);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 8 + 6);
    EXPECT_EQ(out[2], 16 + 0);

    // Mirrored: every column offset turns round, so each code now compares a
    // darker first pixel; the block arithmetic is unchanged.
    size = 200.0f;
    lbf.extractFeatures(out, 0, rows, cols, &size, img.px.data(), img.rows, img.cols, img.cols, true);
    // Every tree now reaches leaf 0, leaving only the block offsets 0, 8 and 16.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 16);
}

// With means, each record's mean row and column go to mr and mc at the landmark's position, and
// this includes the landmark without a cascade. In single mode a record holds one ensemble rather
// than a cascade.
TEST(LBF, PackedRecordsCarryMeansAndSingleEnsembles)
{
    LandmarkDef a = landmark(8, 1, {ensemble(1.5f, {treeForLeaf(2, 3)})});
    a.meanRow = 0.25f;
    a.meanColumn = -0.5f;
    LandmarkDef b = landmark(9, 15, {});
    b.meanRow = 1.0f;
    b.meanColumn = 2.0f;
    float mr[2] = {0, 0}, mc[2] = {0, 0};
    LBF lbf;
    ASSERT_TRUE(loadRecords(lbf, records({a, b}, true, false), 2, mr, mc, true, false));
    EXPECT_EQ(mr[0], 0.25f);
    EXPECT_EQ(mc[0], -0.5f);
    EXPECT_EQ(mr[1], 1.0f);
    EXPECT_EQ(mc[1], 2.0f);

    LBF single;
    ASSERT_TRUE(loadRecords(single, records({a}, false, true), 1, nullptr, nullptr, false, true));
    ASSERT_NE(single.cascades[0], nullptr);
    EXPECT_EQ(single.cascades[0]->numEnsembles, 1);
    EXPECT_EQ(single.cascades[0]->ensembles[0].factor, 1.5f);
}

// Groups 1 and 16 are refused, as are point 0 and a point beyond its group's count. A failure
// anywhere leaves cascades, groups and points empty, even after a good first record.
TEST(LBF, BadRecordsAreNotLoaded)
{
    LandmarkDef good = landmark(3, 1, {ensemble(1.0f, {treeForLeaf(2, 1)})});
    struct Case {
        const char* name;
        std::vector<LandmarkDef> ls;
    };
    const Case cases[] = {
        {"group 16", {good, landmark(16, 1, {})}},
        {"group 1", {landmark(1, 1, {})}},
        {"index 0", {landmark(3, 0, {})}},
        {"index past the group", {landmark(12, 48, {})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LBF lbf;
        EXPECT_FALSE(loadRecords(lbf, records(c.ls, false, false), int(c.ls.size())));
        EXPECT_TRUE(lbf.cascades.empty());
        EXPECT_TRUE(lbf.groups.empty());
    }
    // Every truncation of a good record list fails and keeps nothing.
    fixtures::BinaryWriter w = records({good, landmark(4, 2, {}), good}, true, false);
    // Each cut from 1 up to the writer's size is tried, so every byte boundary inside the three
    // records is exercised.
    for (size_t cut = 1; cut <= w.size(); ++cut) {
        fixtures::BinaryWriter t = w;
        t.truncate(cut);
        float mr[3], mc[3];
        LBF lbf;
        EXPECT_FALSE(loadRecords(lbf, t, 3, mr, mc, true)) << cut;
        EXPECT_TRUE(lbf.cascades.empty());
        EXPECT_TRUE(lbf.points.empty());
    }
    LBF negative;
    // A negative record count is refused.
    EXPECT_FALSE(loadRecords(negative, w, -1));
}

// Every list loads; only isConsistent(stages) differs. Every landmark needs a cascade with at
// least stages ensembles, and a constant tree count across stages of 1 to 127. All trees of all
// landmarks must share one depth. Ensembles beyond the checked stages are not examined.
TEST(LBF, ConsistencyOfTheFeatureIndexSpace)
{
    TreeDef d2 = treeForLeaf(2, 0);
    TreeDef d3 = treeForLeaf(3, 0);
    struct Case {
        const char* name;
        std::vector<LandmarkDef> ls;
        int stages;
        bool consistent;
    };
    std::vector<TreeDef> many(127, d2);
    std::vector<TreeDef> tooMany(128, d2);
    const Case cases[] = {
        {"two stages", {landmark(3, 1, {ensemble(1, {d2, d2}), ensemble(1, {d2, d2})}), landmark(3, 2, {ensemble(1, {d2}), ensemble(1, {d2})})}, 2, true},
        {"extra ensembles beyond the stages", {landmark(3, 1, {ensemble(1, {d2}), ensemble(1, {d2, d2})})}, 1, true},
        {"127 trees", {landmark(3, 1, {ensemble(1, many)})}, 1, true},
        {"no cascade at all", {landmark(3, 1, {})}, 1, false},
        {"fewer ensembles than stages", {landmark(3, 1, {ensemble(1, {d2}), ensemble(1, {d2})}), landmark(3, 2, {ensemble(1, {d2})})}, 2, false},
        {"tree count changes with the stage", {landmark(3, 1, {ensemble(1, {d2}), ensemble(1, {d2, d2})})}, 2, false},
        {"mixed depths in a landmark", {landmark(3, 1, {ensemble(1, {d2, d3})})}, 1, false},
        {"mixed depths between landmarks", {landmark(3, 1, {ensemble(1, {d2})}), landmark(3, 2, {ensemble(1, {d3})})}, 1, false},
        {"128 trees", {landmark(3, 1, {ensemble(1, tooMany)})}, 1, false},
        {"an ensemble without trees", {landmark(3, 1, {ensemble(1, {})})}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LBF lbf;
        ASSERT_TRUE(loadRecords(lbf, records(c.ls, false, false), int(c.ls.size())));
        EXPECT_EQ(lbf.isConsistent(c.stages), c.consistent);
    }
}

// Loading accepts both lists; only hasMirrorPartners tells them apart.
TEST(LBF, MirrorPartners)
{
    LBF lbf;
    ASSERT_TRUE(loadRecords(lbf, records({landmark(3, 1, {}), landmark(13, 17, {}), landmark(2, 2, {})}, false, false), 3));
    EXPECT_TRUE(lbf.hasMirrorPartners());
    LBF unclassified;
    ASSERT_TRUE(loadRecords(unclassified, records({landmark(3, 1, {}), landmark(2, 10, {})}, false, false), 2));
    EXPECT_FALSE(unclassified.hasMirrorPartners());
}

// Names are "group.point". A group outside 1 to 15 gives -1, yet the point is still parsed. A
// point that is 0, too large for its group, or absent gives -1, yet the group is still parsed.
// Non-numeric text gives -1 for both.
TEST(LBF, LandmarkNames)
{
    struct Case {
        const char* name;
        int group;
        int point;
    };
    const Case cases[] = {
        {"12.3", 12, 3}, {"3.5", 3, 5},   {"15.17", 15, 17}, {"1.1", 1, 1},  {"16.1", -1, 1},
        {"0.4", -1, 4},  {"3.18", 3, -1}, {"3.0", 3, -1},    {"3", 3, -1},   {"", -1, -1},
        {"x.y", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LBF::getGroupIndFromName(c.name), c.group) << c.name;
        EXPECT_EQ(LBF::getPointIndFromName(c.name), c.point) << c.name;
    }
}

// landmarks.txt lists one name per line. A third field 0 means no cascade; otherwise the cascade
// comes from "lp" followed by the group and point digits plus ".bdf". Trailing characters, CRLF
// endings and blank lines are tolerated, as the four entries read from this file show.
TEST(LBF, DirectoryForm)
{
    fixtures::TempDir dir;
    dir.writeText("landmarks.txt", "3.5.0\n3.6\r\n8.1m \n2.2.1\n\n");
    std::vector<EnsembleDef> ens = {ensemble(1.0f, {treeForLeaf(1, 1)})};
    for (const char* name : {"lp36.bdf", "lp81.bdf", "lp22.bdf"}) {
        fixtures::BinaryWriter w;
        fixtures::writeCascade(w, ens);
        ASSERT_TRUE(w.save(dir.file(name)));
    }
    LBF lbf;
    ASSERT_TRUE(lbf.load(dir.path(), false, false));
    EXPECT_EQ(lbf.groups, (std::vector<int>{3, 3, 8, 2}));
    EXPECT_EQ(lbf.points, (std::vector<int>{5, 6, 1, 2}));
    ASSERT_EQ(lbf.cascades.size(), 4u);
    // 3.5.0 has no cascade file and stays null.
    EXPECT_EQ(lbf.cascades[0], nullptr);
    EXPECT_NE(lbf.cascades[1], nullptr);
    EXPECT_NE(lbf.cascades[2], nullptr);
    EXPECT_NE(lbf.cascades[3], nullptr);

    // A missing cascade file fails and releases what was read.
    dir.writeText("landmarks.txt", "3.6\n4.1\n");
    EXPECT_FALSE(lbf.load(dir.path(), false, false));
    EXPECT_TRUE(lbf.cascades.empty());
    dir.writeText("landmarks.txt", "3.6\n17.1.0\n");
    // An invalid group fails even though its line asks for no cascade.
    EXPECT_FALSE(lbf.load(dir.path(), false, false));
    fixtures::TempDir empty;
    // A directory with no landmarks.txt fails.
    EXPECT_FALSE(lbf.load(empty.path(), false, false));
}
