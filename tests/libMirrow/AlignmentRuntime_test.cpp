/*
 * Tests the landmark alignment runtime against tiny LBF models written to a temporary directory,
 * so each expected point can be traced by hand. The helpers build models from tree, landmark and
 * layer definitions, save them to disk, and wrap an 8-bit single-channel image. Every test
 * constructs an AlignmentRuntime from a saved path and checks its loaded flag before calling one
 * of the find functions. The cases cover single and mirrored runs, perturbation averaging across
 * thread counts, stage skipping, quantised weights, refusal of truncated or inconsistent files,
 * image regions, mean-shape starts, the directory model form and the pupil median.
 */
#include "AlignmentRuntime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "MathUtils.h"
#include "fixtures/BinaryWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;
using fixtures::EnsembleDef;
using fixtures::LandmarkDef;
using fixtures::LayerDef;
using fixtures::LbfModelDef;
using fixtures::TreeDef;

namespace {

// Owns one 8-bit single-channel IplImage filled with a single grey value and releases it on
// destruction; tests pass img straight to the runtime.
struct Image {
    IplImage* img;
    Image(int width, int height, int value = 0) : img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1))
    {
        // imageSize spans height × widthStep, so the fill also covers any row padding.
        std::memset(img->imageData, value, size_t(img->imageSize));
    }
    ~Image() { cvReleaseImage(&img); }
    // Rows are addressed through widthStep rather than width because rows may be padded; there is
    // no bounds check, so r and c must lie inside the image.
    void set(int r, int c, int v) { reinterpret_cast<unsigned char*>(img->imageData)[r * img->widthStep + c] = uint8_t(v); }
    // Columns from `from` on become bright.
    void brightFrom(int from, int v = 255)
    {
        for (int r = 0; r < img->height; ++r)
            for (int c = from; c < img->width; ++c)
                set(r, c, v);
    }
};

// Used by tests whose expected moves come from the layer weights alone.
TreeDef depth0()
{
    TreeDef t;
    t.depth = 0;
    return t;
}

// Builds landmark g.i with one ensemble per stage, each holding a copy of trees and the same
// factor; the loader refuses a landmark with fewer ensembles than stages.
LandmarkDef landmark(int g, int i, int stages, std::vector<TreeDef> trees, float factor = 1.0f)
{
    LandmarkDef l;
    l.group = g;
    l.point = i;
    for (int s = 0; s < stages; ++s) {
        EnsembleDef e;
        e.factor = factor;
        e.trees = trees;
        l.ensembles.push_back(e);
    }
    return l;
}

// Bias is all zero, so each output is just the weighted sum; every caller here passes inputs ×
// outputs weights.
LayerDef layer(int inputs, int outputs, std::vector<float> weights)
{
    LayerDef l;
    l.inputs = inputs;
    l.outputs = outputs;
    l.weights = std::move(weights);
    l.bias.assign(size_t(outputs), 0.0f);
    return l;
}

// Writes the model under name inside dir and returns the full path; tests that keep two runtimes
// alive give them distinct names.
std::string save(const fixtures::TempDir& dir, const LbfModelDef& m, const char* name = "m.lbf")
{
    std::string p = dir.file(name);
    fixtures::writeLbfModel(m).save(p);
    return p;
}

// State a refused load must leave: no half-filled counts, cascades, groups or mean shape; lbf
// itself must still exist, since it is dereferenced here.
void expectEmpty(const AlignmentRuntime& a)
{
    EXPECT_FALSE(a.loaded);
    EXPECT_EQ(a.stageCount, 0);
    EXPECT_EQ(a.landmarkCount, 0);
    EXPECT_TRUE(a.m_stagePredictors.empty());
    EXPECT_TRUE(a.lbf->cascades.empty());
    EXPECT_TRUE(a.lbf->groups.empty());
    EXPECT_EQ(a.meanRows, nullptr);
}

// One landmark, one stage, one depth-1 tree comparing the pixel 25 columns to
// the right of the point with the one 25 columns to its left (at size 100).
// Leaf 0 moves the point by (-0.05, -0.1) box sizes, leaf 1 by (0.02, 0.1).
LbfModelDef edgeModel()
{
    TreeDef t;
    t.depth = 1;
    t.codes = {{0, 64, 0, -64}, {}};
    LbfModelDef m;
    // Factor 0.5 means a caller's size of 200 is worked at 100, which the tests below rely on.
    m.landmarks = {landmark(3, 1, 1, {t}, 0.5f)};
    m.stages = {{layer(2, 2, {-0.05f, -0.1f, 0.02f, 0.1f})}};
    return m;
}

}  // namespace

TEST(AlignmentRuntime, EdgeModelMovesThePointByTheExpectedPixels)
{
    fixtures::TempDir dir;
    AlignmentRuntime a(save(dir, edgeModel()));
    ASSERT_TRUE(a.loaded);
    EXPECT_EQ(a.landmarkCount, 1);
    EXPECT_EQ(a.stageCount, 1);
    Image img(100, 60);
    img.brightFrom(50);
    // Size 200 at stage factor 0.5: the trees and the increments work at 100.
    float r = 30, c = 40;
    // At (30, 40) the right pixel, column 65, is bright and the left one, column 15, is dark, so
    // leaf 1 adds (0.02, 0.1) × 100 = (2, 10), giving (32, 50).
    ASSERT_TRUE(a.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
    EXPECT_FLOAT_EQ(r, 32.0f);
    EXPECT_FLOAT_EQ(c, 50.0f);
    r = 30, c = 80;  // both pixels bright: a tie
    ASSERT_TRUE(a.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
    // The tie takes leaf 0: (-0.05, -0.1) × 100 = (-5, -10) from (30, 80).
    EXPECT_FLOAT_EQ(r, 25.0f);
    EXPECT_FLOAT_EQ(c, 70.0f);
    // Mirrored, the code looks left first (dark) and the column step turns round.
    r = 30, c = 60;
    ASSERT_TRUE(a.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, true));
    // Leaf 0 again: row 30 - 5 = 25, and the column step -10 is turned round to +10, giving 60 +
    // 10 = 70.
    EXPECT_FLOAT_EQ(r, 25.0f);
    EXPECT_FLOAT_EQ(c, 70.0f);

    // The same through one perturbation run from a normalised start shape:
    // centre (30, 20), size 200, normalised column 0.1 -> column 40.
    float nr = 0.0f, nc = 0.1f;
    // One run with one thread draws no perturbation, so the start box maps straight to pixels: row
    // 0 × 200 + 30 = 30, column 0.1 × 200 + 20 = 40, then the same step as the first case.
    ASSERT_TRUE(a.findLandmarkPoints(img.img, 30.0f, 20.0f, 200.0f, &nr, &nc, nullptr, nullptr, nullptr, 1, false, 1));
    EXPECT_FLOAT_EQ(nr, 32.0f);
    EXPECT_FLOAT_EQ(nc, 50.0f);
}

TEST(AlignmentRuntime, MirroredStartShapeAndIncrement)
{
    fixtures::TempDir dir;
    LbfModelDef m;
    m.landmarks = {landmark(3, 2, 1, {depth0()})};
    m.stages = {{layer(1, 2, {0.0f, 0.01f})}};
    AlignmentRuntime a(save(dir, m));
    ASSERT_TRUE(a.loaded);
    Image img(400, 100);
    float r = 0.0f, c = 0.2f;
    // Mirrored, the normalised column is negated: -0.2 × 100 + 300 = 280; the increment 0.01 × 100
    // = 1 is also turned round, giving 279. The row is 0 × 100 + 50.
    ASSERT_TRUE(a.findLandmarkPoints(img.img, 50.0f, 300.0f, 100.0f, &r, &c, nullptr, nullptr, nullptr, 1, true, 1));
    EXPECT_FLOAT_EQ(r, 50.0f);
    EXPECT_FLOAT_EQ(c, 279.0f);
    r = 0.0f, c = 0.2f;
    // Unmirrored: 0.2 × 100 + 300 + 1 = 321.
    ASSERT_TRUE(a.findLandmarkPoints(img.img, 50.0f, 300.0f, 100.0f, &r, &c, nullptr, nullptr, nullptr, 1, false, 1));
    EXPECT_FLOAT_EQ(c, 321.0f);

    // A model with a landmark that has no mirror partner (2.10) runs only unmirrored.
    m.landmarks = {landmark(3, 2, 1, {depth0()}), landmark(2, 10, 1, {depth0()})};
    // Four outputs, row and column for each landmark; only landmark 0's column weight is nonzero,
    // so landmark 2.10 never moves.
    m.stages = {{layer(2, 4, {0.0f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f})}};
    AlignmentRuntime lopsided(save(dir, m, "lopsided.lbf"));
    ASSERT_TRUE(lopsided.loaded);
    EXPECT_TRUE(a.hasMirrorPartners());
    EXPECT_FALSE(lopsided.hasMirrorPartners());
    float rr[2] = {0.0f, 0.1f}, cc[2] = {0.2f, 0.3f};
    // Both mirrored entry points refuse, and the following checks show the shape arrays are left
    // as they were.
    EXPECT_FALSE(lopsided.findLandmarkPoints(img.img, 50.0f, 300.0f, 100.0f, rr, cc, nullptr, nullptr, nullptr, 1, true, 1));
    EXPECT_FALSE(lopsided.findLandmarkPoints_noPert(img.img, rr, cc, 100.0f, true));
    EXPECT_EQ(cc[0], 0.2f);
    EXPECT_EQ(rr[1], 0.1f);
    EXPECT_TRUE(lopsided.findLandmarkPoints(img.img, 50.0f, 300.0f, 100.0f, rr, cc, nullptr, nullptr, nullptr, 1, false, 1));
    // Unmirrored, the untouched normalised 0.2 maps to 0.2 × 100 + 300 + 1 = 321.
    EXPECT_FLOAT_EQ(cc[0], 321.0f);
}

TEST(AlignmentRuntime, StageModifierSkipsFinalStages)
{
    // Stage s moves the point s + 1 pixels to the right at size 256.
    fixtures::TempDir dir;
    LbfModelDef m;
    m.landmarks = {landmark(8, 1, 5, {depth0()})};
    for (int s = 0; s < 5; ++s)
        m.stages.push_back({layer(1, 2, {0.0f, float(s + 1) / 256.0f})});
    AlignmentRuntime a(save(dir, m));
    ASSERT_TRUE(a.loaded);
    Image img(50, 50);
    const struct {
        int modifier;
        float moved;
    } cases[] = {{0, 15}, {1, 10}, {2, 6}, {4, 1}, {5, 15}, {-1, 15}, {7, 15}};
    for (const auto& k : cases) {
        // Set before each run, so one case's modifier never leaks into the next.
        a.setStageModifier(k.modifier);
        float r = 10, c = 10;
        // Size 256 turns each stage's weight (s + 1) / 256 into exactly s + 1 pixels, which keeps
        // the EXPECT_EQ exact.
        ASSERT_TRUE(a.findLandmarkPoints_noPert(img.img, &r, &c, 256.0f, false));
        EXPECT_EQ(c, 10.0f + k.moved) << k.modifier;
    }
}

TEST(AlignmentRuntime, PerturbedRunsDoNotDependOnTheThreadCount)
{
    fixtures::TempDir dir;
    AlignmentRuntime a(save(dir, fixtures::randomLbfModel(20, 3, 4, 4, 99, 0.05f)));
    ASSERT_TRUE(a.loaded);
    const int L = a.landmarkCount;
    Image img(160, 120);
    std::mt19937 rng(4);
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 160; ++c)
            img.set(r, c, int(rng() % 256));
    std::vector<float> startR(static_cast<size_t>(L)), startC(static_cast<size_t>(L));
    for (int j = 0; j < L; ++j) {
        startR[size_t(j)] = a.meanRows[j];
        startC[size_t(j)] = a.meanColumns[j];
    }
    // Reseeds the shared generator so every call sees the same draws, runs findLandmarkPoints, and
    // returns rows followed by columns for one bytewise comparison.
    auto run = [&](int runs, int threads, bool mirrored) {
        MathUtils::smwcrand(124243, 143556);
        std::vector<float> r = startR, c = startC;
        EXPECT_TRUE(a.findLandmarkPoints(img.img, 60.0f, 80.0f, 70.0f, r.data(), c.data(), nullptr, nullptr, nullptr,
                                         runs, mirrored, threads));
        r.insert(r.end(), c.begin(), c.end());
        return r;
    };
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored);
        // Reference: the runs one after another, drawing as documented.
        MathUtils::smwcrand(124243, 143556);
        const int N = 5;
        std::vector<float> sumR(static_cast<size_t>(L), 0.0f), sumC(static_cast<size_t>(L), 0.0f);
        std::vector<std::vector<float>> runsR, runsC;
        std::vector<float> sizes;
        for (int k = 0; k < N; ++k) {
            float cr = 60.0f, cc = 80.0f, s = 70.0f;
            // Run 0 keeps the given box; each later run draws a perturbed centre and size, in run
            // order.
            if (k > 0)
                MathUtils::doPerturbation(0.95f, 0.1f, 0.1f, cr, cc, s);
            std::vector<float> r(static_cast<size_t>(L)), c(static_cast<size_t>(L));
            for (int j = 0; j < L; ++j) {
                r[size_t(j)] = startR[size_t(j)] * s + cr;
                // Mirroring negates each normalised column before it is scaled and shifted.
                c[size_t(j)] = ((mirrored ? -1.0f : 1.0f) * startC[size_t(j)]) * s + cc;
            }
            runsR.push_back(r);
            runsC.push_back(c);
            sizes.push_back(s);
        }
        // All perturbations are drawn before any prediction, and the average adds each run's value
        // divided by N in run order; the exact comparison below requires the runtime to do both
        // the same way.
        for (int k = 0; k < N; ++k) {
            a.predict(runsR[size_t(k)].data(), runsC[size_t(k)].data(), sizes[size_t(k)],
                      reinterpret_cast<unsigned char*>(img.img->imageData), 120, 160, img.img->widthStep, mirrored);
            for (int j = 0; j < L; ++j) {
                sumR[size_t(j)] += runsR[size_t(k)][size_t(j)] / float(N);
                sumC[size_t(j)] += runsC[size_t(k)][size_t(j)] / float(N);
            }
        }
        sumR.insert(sumR.end(), sumC.begin(), sumC.end());

        const std::vector<float> one = run(N, 1, mirrored);
        // memcmp demands identical bits, not closeness, so any change in summation order or in the
        // number of draws fails here.
        EXPECT_EQ(0, std::memcmp(one.data(), sumR.data(), one.size() * sizeof(float)));
        // Thread count 0 is included and must give the same bytes as one thread.
        for (int threads : {0, 2, 4, 8}) {
            const std::vector<float> many = run(N, threads, mirrored);
            EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float))) << threads;
        }
    }
    // A single run draws nothing; a run count below 1 counts as 1.
    const std::vector<float> single = run(1, 4, false);
    EXPECT_EQ(MathUtils::mwcrand(), 2137152497u);
    EXPECT_EQ(run(0, 1, false), single);
    EXPECT_EQ(MathUtils::mwcrand(), 2137152497u);
    // A count from the configuration file beyond what memory holds runs the
    // most runs there are.
    const int most = AlignmentRuntime::kMostPerturbationRuns;
    // A run count of INT_MAX must give exactly the result of kMostPerturbationRuns runs.
    EXPECT_EQ(run(std::numeric_limits<int>::max(), 4, false), run(most, 4, false));
}

TEST(AlignmentRuntime, QuantisedModelMatchesItsFloatTwin)
{
    // Weights are multiples of 1/64 and every output's codebook reaches 127/64,
    // so the row scale is 64 and the 8-bit weights are exact.
    LbfModelDef m = fixtures::randomLbfModel(6, 2, 3, 2, 17);
    std::mt19937 rng(8);
    for (auto& stage : m.stages) {
        LayerDef& l = stage[0];
        for (size_t i = 0; i < l.weights.size(); ++i)
            l.weights[i] = float(int(rng() % 9) - 4) / 64.0f;
        for (int k = 0; k < l.outputs; ++k)
            l.weights[size_t(k)] = 127.0f / 64.0f;
    }
    fixtures::TempDir dir;
    AlignmentRuntime floats(save(dir, m, "f.lbf"));
    // Setting bits makes the writer store quantised weights; the check below confirms that stage
    // 0's first layer carries 8-bit weights.
    m.bits = 4;
    AlignmentRuntime quant(save(dir, m, "q.lbf"));
    ASSERT_TRUE(floats.loaded);
    ASSERT_TRUE(quant.loaded);
    ASSERT_NE(quant.m_stagePredictors[0]->m_layers[0].int8Weights, nullptr);
    Image img(100, 100);
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c)
            img.set(r, c, (r * 7 + c * 13) % 256);
    std::vector<float> r1(6), c1(6), r2, c2;
    for (int j = 0; j < 6; ++j) {
        r1[size_t(j)] = 40.0f + float(j);
        c1[size_t(j)] = 50.0f - float(j);
    }
    r2 = r1, c2 = c1;
    ASSERT_TRUE(floats.findLandmarkPoints_noPert(img.img, r1.data(), c1.data(), 30.0f, false));
    ASSERT_TRUE(quant.findLandmarkPoints_noPert(img.img, r2.data(), c2.data(), 30.0f, false));
    // Exact equality, not a tolerance: with exact 8-bit weights both models must yield the same
    // floats.
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(c1, c2);
}

TEST(AlignmentRuntime, TruncatedFilesAreNotLoaded)
{
    fixtures::TempDir dir;
    LbfModelDef m = fixtures::randomLbfModel(3, 2, 2, 2, 5);
    // Two layers with 3 bits: the first widened to 4 outputs, the second mapping 4 to 6, so every
    // part of the format appears in the file.
    m.layerCount = 2;
    m.bits = 3;
    for (auto& stage : m.stages) {
        LayerDef& l = stage[0];
        l.outputs = 4;
        l.weights.assign(size_t(l.inputs) * 4, 0.25f);
        l.bias.assign(4, 0.5f);
        stage.push_back(layer(4, 6, std::vector<float>(24, -0.125f)));
    }
    fixtures::BinaryWriter full = fixtures::writeLbfModel(m);
    ASSERT_TRUE(full.save(dir.file("full.lbf")));
    AlignmentRuntime good(dir.file("full.lbf"));
    ASSERT_TRUE(good.loaded);
    // Every truncated copy of a loadable file must leave the runtime fully empty, whichever field
    // the cut lands in.
    for (size_t cut = 1; cut <= full.size(); ++cut) {
        fixtures::BinaryWriter t = full;
        t.truncate(cut);
        ASSERT_TRUE(t.save(dir.file("cut.lbf")));
        AlignmentRuntime a(dir.file("cut.lbf"));
        SCOPED_TRACE(cut);
        expectEmpty(a);
    }
}

TEST(AlignmentRuntime, InconsistentFilesAreNotLoaded)
{
    fixtures::TempDir dir;
    TreeDef d1;
    d1.depth = 1;
    TreeDef d2;
    d2.depth = 2;
    // Two landmarks, two stages, one depth-1 tree each: index space 4, outputs 4.
    auto base = [&]() {
        LbfModelDef m;
        // Index space 4 is 2 landmarks × 1 tree × 2 leaves of depth 1; 4 outputs are a row and a
        // column for each of the 2 landmarks.
        m.landmarks = {landmark(3, 1, 2, {d1}), landmark(3, 2, 2, {d1})};
        m.stages = {{layer(4, 4, std::vector<float>(16, 0.0f))}, {layer(4, 4, std::vector<float>(16, 0.0f))}};
        return m;
    };
    AlignmentRuntime ok(save(dir, base()));
    ASSERT_TRUE(ok.loaded);

    struct Case {
        const char* name;
        LbfModelDef m;
    };
    std::vector<Case> cases;
    {
        LbfModelDef m = base();
        // Every later stage must hold as many trees as stage 0.
        m.landmarks[1].ensembles[1].trees.push_back(d1);
        cases.push_back({"a stage with more trees than stage 0", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[0].ensembles.pop_back();
        cases.push_back({"fewer ensembles than stages", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[1] = landmark(3, 2, 2, {d2});
        m.stages = {{layer(12, 4, std::vector<float>(48, 0.0f))}, {layer(12, 4, std::vector<float>(48, 0.0f))}};
        cases.push_back({"mixed depths", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[0] = landmark(3, 1, 2, std::vector<TreeDef>(128, depth0()));
        m.stages = {{layer(130, 4, std::vector<float>(520, 0.0f))}, {layer(130, 4, std::vector<float>(520, 0.0f))}};
        cases.push_back({"128 trees", m});
    }
    {
        LbfModelDef m = base();
        // 3 inputs cannot take the 4 leaf indices.
        m.stages[1] = {layer(3, 4, std::vector<float>(12, 0.0f))};
        cases.push_back({"first layer smaller than the index space", m});
    }
    {
        LbfModelDef m = base();
        // 2 outputs where the 2 landmarks need 4.
        m.stages[0] = {layer(4, 2, std::vector<float>(8, 0.0f))};
        cases.push_back({"first stage regressor with the wrong output count", m});
    }
    {
        LbfModelDef m = base();
        m.layerCount = 2;
        for (auto& s : m.stages)
            s.push_back(layer(3, 4, std::vector<float>(12, 0.0f)));
        cases.push_back({"layers that do not chain", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[1].group = 16;
        cases.push_back({"group outside the scheme", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[0].point = 15;
        cases.push_back({"index outside the group", m});
    }
    {
        LbfModelDef m = base();
        for (auto& l : m.landmarks)
            l.hasCascade = false;
        cases.push_back({"no landmark with a cascade", m});
    }
    {
        LbfModelDef m = base();
        m.stages.clear();
        cases.push_back({"no stage", m});
    }
    {
        LbfModelDef m = base();
        m.landmarks[0].meanRow = std::numeric_limits<float>::infinity();
        cases.push_back({"mean that is not finite", m});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlignmentRuntime a(save(dir, c.m));
        expectEmpty(a);
    }

    // Header fields: negative counts and bits outside 1 .. 31.
    const struct {
        int bits, landmarks, stages, layers;
    } headers[] = {{32, 2, 2, 1}, {255, 2, 2, 1}, {0, -2, 2, 1}, {0, 2, -1, 1}, {0, 2, 2, -1}, {0, 2, 2, 0}, {0, 0, 2, 1}};
    fixtures::BinaryWriter body = fixtures::writeLbfModel(base());
    for (const auto& h : headers) {
        fixtures::BinaryWriter w;
        w.u8(uint8_t(h.bits)).i32(h.landmarks).i32(h.stages).i32(h.layers);
        // The 13 bytes skipped are the header just rewritten: one bits byte and three 32-bit
        // counts.
        w.bytes(body.data().data() + 13, body.size() - 13);
        ASSERT_TRUE(w.save(dir.file("h.lbf")));
        AlignmentRuntime a(dir.file("h.lbf"));
        SCOPED_TRACE(testing::Message() << h.bits << " " << h.landmarks << " " << h.stages << " " << h.layers);
        expectEmpty(a);
    }
    // A path with no file behind it leaves the runtime empty rather than failing in some other
    // way.
    AlignmentRuntime missing(dir.file("none.lbf"));
    expectEmpty(missing);
}

TEST(AlignmentRuntime, RegionOfInterest)
{
    fixtures::TempDir dir;
    AlignmentRuntime a(save(dir, edgeModel()));
    ASSERT_TRUE(a.loaded);
    // The edge sits at column 50 of a region that starts at column 20.
    Image img(140, 80);
    img.brightFrom(70);
    cvSetImageROI(img.img, cvRect(20, 10, 100, 60));
    float r = 30, c = 40;
    // Positions are relative to the region, so the traced result matches the full-image edge test.
    ASSERT_TRUE(a.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
    EXPECT_FLOAT_EQ(r, 32.0f);
    EXPECT_FLOAT_EQ(c, 50.0f);
    float nr = 0.0f, nc = 0.1f;
    // Only success is checked here: three runs on two threads must accept the region.
    ASSERT_TRUE(a.findLandmarkPoints(img.img, 30.0f, 20.0f, 200.0f, &nr, &nc, nullptr, nullptr, nullptr, 3, false, 2));

    // A region that leaves the image, an empty one, or a colour image: refused, shape untouched.
    const CvRect bad[] = {{-1, 0, 50, 50}, {100, 0, 50, 50}, {0, 40, 50, 50}, {0, 0, 0, 10}};
    for (const CvRect& b : bad) {
        // Writing the fields directly keeps the out-of-range values that cvSetImageROI would clip.
        img.img->roi->xOffset = b.x;
        img.img->roi->yOffset = b.y;
        img.img->roi->width = b.width;
        img.img->roi->height = b.height;
        r = 30, c = 40;
        EXPECT_FALSE(a.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
        EXPECT_FALSE(a.findLandmarkPoints(img.img, 30.0f, 20.0f, 200.0f, &r, &c, nullptr, nullptr, nullptr, 2, false, 2));
        EXPECT_EQ(r, 30.0f);
        EXPECT_EQ(c, 40.0f);
    }
    cvResetImageROI(img.img);
    // A null image, a 3-channel image and an unloaded runtime are each refused.
    EXPECT_FALSE(a.findLandmarkPoints_noPert(nullptr, &r, &c, 200.0f, false));
    IplImage* colour = cvCreateImage(cvSize(10, 10), IPL_DEPTH_8U, 3);
    EXPECT_FALSE(a.findLandmarkPoints_noPert(colour, &r, &c, 200.0f, false));
    cvReleaseImage(&colour);
    AlignmentRuntime none(dir.file("none.lbf"));
    EXPECT_FALSE(none.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
}

TEST(AlignmentRuntime, MeanShapeRunsAndDirectoryForm)
{
    fixtures::TempDir dir;
    LbfModelDef m = edgeModel();
    m.landmarks[0].meanRow = 0.1f;
    m.landmarks[0].meanColumn = -0.3f;
    AlignmentRuntime a(save(dir, m));
    ASSERT_TRUE(a.loaded);
    Image img(100, 60);
    img.brightFrom(50);
    // Box (0, -90) of width 200: the mean shape starts at
    // (0.1 x 200 - 90 + 100, -0.3 x 200 + 0 + 100) = (30, 40), left of the edge.
    float r, c;
    ASSERT_TRUE(a.findLandmarkPoints_clean(img.img, &r, &c, cvRect(0, -90, 200, 200), false));
    EXPECT_FLOAT_EQ(r, 32.0f);
    EXPECT_FLOAT_EQ(c, 50.0f);
    // Normalised positions are scaled to pixels first.
    r = 0.5f, c = 0.4f;
    // In a 100 × 60 image, (0.5, 0.4) scales to row 0.5 × 60 = 30 and column 0.4 × 100 = 40, the
    // same start as the mean-shape run.
    ASSERT_TRUE(a.findLandmarkPoints_prevDet(img.img, &r, &c, 200.0f));
    EXPECT_FLOAT_EQ(r, 32.0f);
    EXPECT_FLOAT_EQ(c, 50.0f);

    // Directory form of the same model.
    dir.writeText("d/misc.txt", "1 1 1\n0.1 -0.3\n");
    dir.writeText("d/landmarks.txt", "3.1\n");
    fixtures::BinaryWriter cascade;
    fixtures::writeCascade(cascade, m.landmarks[0].ensembles);
    ASSERT_TRUE(cascade.save(dir.file("d/lp31.bdf")));
    fixtures::BinaryWriter w1;
    fixtures::writeLayer(w1, m.stages[0][0], false);
    ASSERT_TRUE(w1.save(dir.file("d/W1")));
    AlignmentRuntime fromDir(dir.path() + "d", false, false);
    ASSERT_TRUE(fromDir.loaded);
    EXPECT_EQ(fromDir.meanColumns[0], -0.3f);
    r = 30, c = 40;
    ASSERT_TRUE(fromDir.findLandmarkPoints_noPert(img.img, &r, &c, 200.0f, false));
    EXPECT_FLOAT_EQ(c, 50.0f);
    // Raising the second header count to 2 without adding files leaves the runtime unloaded.
    dir.writeText("d/misc.txt", "1 2 1\n0.1 -0.3\n");
    AlignmentRuntime twoStages(dir.path() + "d", false, false);
    EXPECT_FALSE(twoStages.loaded);
}

TEST(AlignmentRuntime, PupilIsTheMedianOfFiveRuns)
{
    fixtures::TempDir dir;
    LbfModelDef m = edgeModel();
    m.landmarks[0].meanRow = 0.0f;
    m.landmarks[0].meanColumn = 0.0f;
    AlignmentRuntime a(save(dir, m));
    Image img(100, 60);
    img.brightFrom(50);
    float r = 30.0f, c = 40.0f;
    // r and c are overwritten in place with the per-coordinate medians.
    ASSERT_TRUE(a.findPupil(img.img, r, c, 200.0f));
    // d = 10: runs start at (30,40) (20,40) (40,40) (30,30) (30,50); results
    // left of or on the edge, each reaches leaf 1: rows 32 22 42 32 32 and
    // columns 50 50 50 40 60, medians 32 and 50.
    EXPECT_FLOAT_EQ(r, 32.0f);
    EXPECT_FLOAT_EQ(c, 50.0f);
}
