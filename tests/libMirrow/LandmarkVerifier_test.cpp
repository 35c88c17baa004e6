/*
 * Tests LandmarkVerifier, which loads one record per landmark, made of an LBF ensemble and a
 * one-output linear regressor whose weights may be quantised. Records come from a packed file or a
 * directory tree. estimate runs each tree on an 8-bit image, feeds the reached leaf to the
 * regressor and stores the logistic of the result as the point's quality in an FDP. It evaluates a
 * right-side point's mirror partner with the mirrored tree, then interpolates qualities for
 * unverified points and zeroes those of points outside the image. calculateTrackingQuality
 * averages qualities by face side and can skip a side based on its angle argument. Any malformed
 * input must leave the verifier unloaded and empty.
 */
#include "LandmarkVerifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixtures/BinaryWriter.h"
#include "fixtures/LandmarkVerifierWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;
using fixtures::VerifierRecordDef;
using fixtures::VerifierDef;

namespace {

// Reference for the quality estimate is expected to produce from a regressor output.
float logistic(float p)
{
    return 1.0f / (1.0f + std::exp(-p));
}

// A record whose tree compares the pixel 25 columns right of the point with
// the one 25 columns left of it (at size 100): leaf 0 scores -2, leaf 1 +2.
VerifierRecordDef edgeRecord(int group, int point)
{
    VerifierRecordDef r;
    r.group = group;
    r.point = point;
    fixtures::TreeDef t;
    t.depth = 1;
    t.codes = {{0, 64, 0, -64}, {}};
    r.ensemble.trees = {t};
    r.regressor.inputs = 2;
    r.regressor.outputs = 1;
    r.regressor.weights = {-2.0f, 2.0f};
    return r;
}

// The name lets several verifier files share one directory, as the quantisation test needs.
std::string save(const fixtures::TempDir& dir, const VerifierDef& def, const char* name = "lv")
{
    std::string p = dir.file(name);
    fixtures::writeLandmarkVerifier(def).save(p);
    return p;
}

// 100 x 60 frame, dark left of column 50, bright from it on.
struct EdgeFrame {
    IplImage* img = cvCreateImage(cvSize(100, 60), IPL_DEPTH_8U, 1);
    EdgeFrame()
    {
        for (int r = 0; r < 60; ++r)
            for (int c = 0; c < 100; ++c)
                img->imageData[r * img->widthStep + c] = char(c >= 50 ? 255 : 0);
    }
    ~EdgeFrame() { cvReleaseImage(&img); }
};

// A failed load must leave the flag false and every per-record container empty.
void expectEmpty(const LandmarkVerifier& v)
{
    EXPECT_FALSE(v.loaded);
    EXPECT_TRUE(v.m_lbfs.empty());
    EXPECT_TRUE(v.m_predictors.empty());
    EXPECT_TRUE(v.m_groupInds.empty());
    EXPECT_TRUE(v.m_pointInds.empty());
}

}  // namespace

TEST(LandmarkVerifier, LogisticQualitiesAndTheMirrorRule)
{
    fixtures::TempDir dir;
    VerifierDef def;
    // 3.2 is a right-side point (mirror 3.1), 4.1 a left-side one, 8.1 on the centre line.
    def.records = {edgeRecord(3, 2), edgeRecord(4, 1), fixtures::constantVerifierRecord(8, 1, 0.0f)};
    LandmarkVerifier v(save(dir, def));
    ASSERT_TRUE(v.loaded);
    EXPECT_EQ(v.m_groupInds, (std::vector<int>{3, 4, 8}));
    EXPECT_EQ(v.m_pointInds, (std::vector<int>{2, 1, 1}));

    EdgeFrame frame;
    FDP points;
    points.setFPPos(3, 2, 0.4f, 0.5f, 7.0f);  // column 40: the right pixel is brighter
    points.getFP(3, 2).detected = 1;
    points.setFPPos(3, 1, 0.3f, 0.5f, 0.0f);  // column 30, evaluated mirrored
    points.setFPPos(4, 1, 0.8f, 0.5f, 0.0f);  // column 80: both pixels bright, a tie
    points.setFPPos(4, 2, 0.3f, 0.5f, 0.0f);  // mirror of a left point: untouched
    points.setFPPos(8, 1, 0.5f, 0.5f, 0.0f);
    v.estimate(frame.img, &points, 100.0f);

    EXPECT_FLOAT_EQ(points.getFPQuality(3, 2), logistic(2.0f));
    EXPECT_NEAR(points.getFPQuality(3, 2), 0.881f, 0.001f);
    EXPECT_FLOAT_EQ(points.getFPQuality(3, 1), logistic(-2.0f));
    EXPECT_FLOAT_EQ(points.getFPQuality(4, 1), logistic(-2.0f));
    EXPECT_EQ(points.getFPQuality(4, 2), -1.0f);
    EXPECT_FLOAT_EQ(points.getFPQuality(8, 1), 0.5f);
    // Only the quality of a verified point changes.
    EXPECT_EQ(points.getFPPos(3, 2)[2], 7.0f);
    EXPECT_TRUE(points.FPIsDetected(3, 2));
    EXPECT_TRUE(points.FPIsDefined(3, 2));
    // Interpolated points follow, defined or not: 3.13 copies 3.1, 3.14 copies 3.2.
    EXPECT_FALSE(points.FPIsDefined(3, 13));
    EXPECT_FLOAT_EQ(points.getFPQuality(3, 13), logistic(-2.0f));
    EXPECT_FLOAT_EQ(points.getFPQuality(3, 14), logistic(2.0f));
}

TEST(LandmarkVerifier, InterpolatedQualitiesReadEarlierSteps)
{
    fixtures::TempDir dir;
    VerifierDef def;
    def.records = {fixtures::constantVerifierRecord(8, 1, 0.0f)};
    LandmarkVerifier v(save(dir, def));
    ASSERT_TRUE(v.loaded);
    FDP p;
    const struct {
        int g, i;
        float q;
    } sources[] = {{8, 1, 0.1f},  {8, 2, 0.2f},  {8, 3, 0.3f},  {8, 4, 0.4f},  {9, 3, 0.5f},
                   {9, 4, 0.6f},  {9, 5, 0.7f},  {4, 1, 0.11f}, {4, 2, 0.12f}, {4, 3, 0.13f},
                   {4, 4, 0.14f}, {4, 5, 0.15f}, {4, 6, 0.16f}, {3, 1, 0.21f}, {3, 2, 0.22f},
                   {3, 3, 0.23f}, {3, 4, 0.24f}, {3, 7, 0.27f}, {3, 8, 0.28f}, {3, 11, 0.31f},
                   {3, 12, 0.32f}};
    for (const auto& s : sources)
        p.setFPQuality(s.g, s.i, s.q);
    v.interpolateQualityValues(&p);
    const struct {
        int g, i;
        float q;
    } expected[] = {
        {8, 6, 0.6f * 0.4f + 0.4f * 0.1f},
        {8, 9, 0.2f * 0.4f + 0.8f * 0.1f},
        {8, 7, 0.5f * 0.3f + 0.5f * 0.2f},
        {2, 5, 0.4f},
        {2, 7, 0.5f * 0.4f + 0.5f * 0.1f},  // from 2.5 and 2.2, both set by earlier steps
        {2, 8, 0.5f * 0.3f + 0.5f * 0.2f},
        {9, 15, 0.3f * 0.6f + 0.4f * 0.5f + 0.3f * 0.7f},
        {14, 4, 0.5f * 0.16f + 0.5f * 0.14f},
        {14, 1, 0.5f * 0.11f + 0.5f * 0.13f},
        {3, 10, 0.24f},
        {3, 9, 0.23f},
        {12, 8, 0.5f * 0.28f + 0.5f * 0.24f},  // 3.10 after its own step
        {12, 7, 0.5f * 0.27f + 0.5f * 0.23f},
        {12, 10, 0.5f * 0.32f + 0.5f * 0.22f},
        {14, 25, 0.25f * (0.12f + 0.11f + 0.31f + 0.28f)},
        {14, 24, 0.7f * (0.25f * (0.12f + 0.11f + 0.31f + 0.28f)) + 0.3f * 0.5f},
        {14, 22, 0.3f * (0.25f * (0.12f + 0.11f + 0.31f + 0.28f)) + 0.7f * 0.5f},
    };
    for (const auto& e : expected)
        EXPECT_FLOAT_EQ(p.getFPQuality(e.g, e.i), e.q) << e.g << "." << e.i;
}

// After verification, a defined point with a quality other than -1 whose position leaves the
// closed unit square gets quality 0. Undefined points keep their quality wherever their stored
// position is, and a point exactly on the border counts as inside. 8.1 first receives logistic(3)
// and is then zeroed for x = 1.02.
TEST(LandmarkVerifier, PointsOutsideTheImageGetZero)
{
    fixtures::TempDir dir;
    VerifierDef def;
    def.records = {fixtures::constantVerifierRecord(8, 1, 3.0f)};
    LandmarkVerifier v(save(dir, def));
    ASSERT_TRUE(v.loaded);
    EdgeFrame frame;
    FDP p;
    p.setFPPos(8, 1, 1.02f, 0.5f, 0.0f);   // verified, then outside
    p.setFPPos(3, 1, -0.1f, 0.5f, 0.0f);   // quality -1 stays
    p.setFPPos(3, 3, 0.5f, 1.5f, 0.0f);
    p.setFPQuality(3, 3, 0.7f);
    p.setFPQuality(3, 5, 0.7f);           // undefined, position (0, 0): inside anyway
    p.setFPPos(4, 1, 1.0f, 0.0f, 0.0f);   // on the border: inside
    p.setFPQuality(4, 1, 0.4f);
    p.setFPQuality(9, 2, 0.9f);           // undefined stays whatever its position
    p.getFP(9, 2).pos[0] = 5.0f;
    v.estimate(frame.img, &p, 100.0f);
    EXPECT_EQ(p.getFPQuality(8, 1), 0.0f);
    EXPECT_EQ(p.getFPQuality(3, 1), -1.0f);
    EXPECT_EQ(p.getFPQuality(3, 3), 0.0f);
    EXPECT_EQ(p.getFPQuality(3, 5), 0.7f);
    EXPECT_EQ(p.getFPQuality(4, 1), 0.4f);
    EXPECT_EQ(p.getFPQuality(9, 2), 0.9f);
}

TEST(LandmarkVerifier, TrackingQuality)
{
    fixtures::TempDir dir;
    // Builds a verifier whose records all score a constant 0, so the tested values come only from
    // qualities set by hand.
    auto verifier = [&](std::vector<std::pair<int, int>> pts) {
        VerifierDef def;
        for (auto& pt : pts)
            def.records.push_back(fixtures::constantVerifierRecord(pt.first, pt.second, 0.0f));
        return std::make_unique<LandmarkVerifier>(save(dir, def));
    };
    auto set = [](FDP& p, int g, int i, float q) {
        p.setFPPos(g, i, 0.5f, 0.5f, 0.0f);
        p.setFPQuality(g, i, q);
    };
    {
        auto v = verifier({{8, 1}, {8, 2}, {2, 4}});
        FDP p;
        set(p, 8, 1, 0.9f);
        set(p, 8, 2, 0.7f);
        set(p, 2, 4, 0.1f);  // group 2 counts nowhere
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, 0.0f), 0.8f);
    }
    {
        // 3.2 (right, even) visits its mirror 3.1 (left, odd).
        auto v = verifier({{3, 2}});
        FDP p;
        set(p, 3, 2, 0.6f);
        set(p, 3, 1, 0.2f);
        // Even side 0.6 and odd side 0.2 average to 0.4.
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, 0.0f), 0.4f);
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, -25.0f), 0.6f);  // left side skipped
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, 25.0f), 0.2f);   // right side skipped
        // The skip threshold lies between 20 and 25 in magnitude.
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, -20.0f), 0.4f);
    }
    {
        // A point reached twice counts twice: even = (0.3 + 0.3 + 0.9) / 3, odd = (0.1 + 0.1 + 0.4) / 3.
        auto v = verifier({{3, 2}, {3, 1}, {3, 6}, {9, 3}});
        FDP p;
        set(p, 3, 2, 0.3f);
        set(p, 3, 1, 0.1f);
        set(p, 3, 6, 0.9f);
        set(p, 3, 5, 0.4f);
        set(p, 9, 3, 0.5f);  // centre line: visited once
        // The three side means are 0.5 for the even side, 0.2 for the odd side and 0.5 for the
        // centre line, averaged to 0.4.
        EXPECT_FLOAT_EQ(v->calculateTrackingQuality(&p, 0.0f), (0.5f + 0.5f + 0.2f) / 3.0f);
    }
    {
        auto v = verifier({{8, 1}, {3, 2}});
        FDP p;
        // An undefined point does not count, and the negative qualities on the defined points
        // bring the result to exactly 0.
        p.setFPQuality(8, 1, 0.9f);  // undefined
        set(p, 3, 2, -1.0f);
        set(p, 3, 1, -0.5f);
        EXPECT_EQ(v->calculateTrackingQuality(&p, 0.0f), 0.0f);
    }
}

// The 3-bit weights are expected to reproduce the float scores exactly, so the comparison uses
// EXPECT_EQ rather than a tolerance.
TEST(LandmarkVerifier, QuantisedRegressorsScoreLikeFloatOnes)
{
    fixtures::TempDir dir;
    VerifierDef def;
    def.records = {edgeRecord(3, 2), fixtures::constantVerifierRecord(8, 1, 1.5f)};
    LandmarkVerifier floats(save(dir, def, "f"));
    def.bits = 3;
    LandmarkVerifier quant(save(dir, def, "q"));
    ASSERT_TRUE(floats.loaded);
    ASSERT_TRUE(quant.loaded);
    EdgeFrame frame;
    FDP a;
    a.setFPPos(3, 2, 0.4f, 0.5f, 0.0f);
    a.setFPPos(3, 1, 0.7f, 0.5f, 0.0f);
    a.setFPPos(8, 1, 0.5f, 0.5f, 0.0f);
    FDP b = a;
    floats.estimate(frame.img, &a, 100.0f);
    quant.estimate(frame.img, &b, 100.0f);
    for (auto pt : {std::make_pair(3, 2), std::make_pair(3, 1), std::make_pair(8, 1)})
        EXPECT_EQ(a.getFPQuality(pt.first, pt.second), b.getFPQuality(pt.first, pt.second));
    EXPECT_FLOAT_EQ(a.getFPQuality(8, 1), logistic(1.5f));
}

TEST(LandmarkVerifier, BadFilesAreNotLoaded)
{
    fixtures::TempDir dir;
    // The load failure message goes to stdout, and the exact text includes the path that was asked
    // for.
    testing::internal::CaptureStdout();
    LandmarkVerifier missing(dir.file("none"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loadPacked, File: " + dir.file("none") + " not found!\n");
    expectEmpty(missing);

    VerifierDef good;
    good.bits = 2;
    good.records = {edgeRecord(3, 2), edgeRecord(8, 3)};
    fixtures::BinaryWriter full = fixtures::writeLandmarkVerifier(good);
    // Each cut from 1 up to the full size is tried on a quantised two-record file, and none may
    // load anything.
    for (size_t cut = 1; cut <= full.size(); ++cut) {
        fixtures::BinaryWriter t = full;
        t.truncate(cut);
        ASSERT_TRUE(t.save(dir.file("cut")));
        LandmarkVerifier v(dir.file("cut"));
        SCOPED_TRACE(cut);
        expectEmpty(v);
    }

    struct Case {
        const char* name;
        VerifierDef def;
    };
    std::vector<Case> cases;
    {
        VerifierDef s;
        cases.push_back({"no record", s});
    }
    {
        VerifierDef s;
        s.records = {edgeRecord(3, 2), edgeRecord(3, 1)};
        s.records[1].hasCascade = 0;
        cases.push_back({"record without an ensemble", s});
    }
    {
        VerifierDef s;
        s.records = {edgeRecord(3, 2)};
        // One output is required, and two outputs are refused even though the weight count stays
        // 2.
        s.records[0].regressor.outputs = 2;
        s.records[0].regressor.inputs = 1;
        cases.push_back({"regressor with two outputs", s});
    }
    {
        VerifierDef s;
        s.records = {edgeRecord(3, 2)};
        // One input is fewer than the two leaf indices the tree produces.
        s.records[0].regressor.inputs = 1;
        s.records[0].regressor.weights = {1.0f};
        cases.push_back({"regressor smaller than the index space", s});
    }
    {
        VerifierDef s;
        // Point 15 does not exist in group 3.
        s.records = {edgeRecord(3, 15)};
        cases.push_back({"point outside the scheme", s});
    }
    {
        VerifierDef s;
        s.records = {edgeRecord(3, 2)};
        // As in LBF, 128 trees in one ensemble is one too many.
        s.records[0].ensemble.trees.assign(128, fixtures::TreeDef());
        s.records[0].regressor.inputs = 128;
        s.records[0].regressor.weights.assign(128, 0.0f);
        cases.push_back({"128 trees", s});
    }
    {
        VerifierDef s;
        s.bits = 32;
        s.records = {fixtures::constantVerifierRecord(8, 1, 0.0f)};
        cases.push_back({"bits 32", s});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::BinaryWriter w;
        // This case is written with bits 0 and byte 0 of the result is then overwritten with 32,
        // which is what gives the case its name.
        if (c.def.bits == 32) {
            c.def.bits = 0;
            w = fixtures::writeLandmarkVerifier(c.def);
            std::vector<uint8_t> bytes = w.data();
            bytes[0] = 32;
            w = fixtures::BinaryWriter().bytes(bytes.data(), bytes.size());
        } else {
            w = fixtures::writeLandmarkVerifier(c.def);
        }
        ASSERT_TRUE(w.save(dir.file("bad")));
        LandmarkVerifier v(dir.file("bad"));
        expectEmpty(v);
    }
}

// The top-level landmarks.txt names the verified points. Each one has a directory "lp" + name
// holding its own landmarks.txt, an ensemble file named from the group and point digits, and the
// regressor layer in W.
TEST(LandmarkVerifier, DirectoryForm)
{
    fixtures::TempDir dir;
    VerifierRecordDef r = edgeRecord(3, 2);
    dir.writeText("landmarks.txt", "3.2\n");
    dir.writeText("lp3.2/landmarks.txt", "3.2\n");
    fixtures::BinaryWriter e;
    fixtures::writeEnsemble(e, r.ensemble);
    ASSERT_TRUE(e.save(dir.file("lp3.2/lp32.bdf")));
    fixtures::BinaryWriter w;
    fixtures::writeLayer(w, r.regressor, false);
    ASSERT_TRUE(w.save(dir.file("lp3.2/W")));
    LandmarkVerifier v(dir.path(), false, false);
    ASSERT_TRUE(v.loaded);
    EdgeFrame frame;
    FDP p;
    p.setFPPos(3, 2, 0.4f, 0.5f, 0.0f);
    v.estimate(frame.img, &p, 100.0f);
    EXPECT_FLOAT_EQ(p.getFPQuality(3, 2), logistic(2.0f));

    // 3.4 has no directory, so loading fails; its message is captured and discarded.
    dir.writeText("landmarks.txt", "3.2\n3.4\n");
    testing::internal::CaptureStdout();
    LandmarkVerifier broken(dir.path(), false, false);
    testing::internal::GetCapturedStdout();
    expectEmpty(broken);
    fixtures::TempDir empty;
    testing::internal::CaptureStdout();
    LandmarkVerifier none(empty.path(), false, false);
    // Without landmarks.txt, the message names the full path that was expected.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "load, File: " + empty.path() + "/landmarks.txt not found!\n");
}
