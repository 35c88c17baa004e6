/*
 * Tests for a sparse-input network predictor. Each test builds a model file in memory with the
 * fixture writers, saves it to a temporary directory and loads it through a FILE* with a
 * code-width argument, where 0 means plain float weights. Outputs are then checked against sums
 * worked out by hand or recomputed in the test. Inputs are given as a list of active input
 * indices, and a repeated index adds its weight row again. Quantised layers, int8 row scaling,
 * rejection of malformed or truncated files and loading by directory name are covered as well.
 */
#include "Predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixtures/BinaryWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/TempDir.h"

using namespace OrlithSDK;
using fixtures::LayerDef;

namespace {

// Builds a float layer whose weights are input-major, so input j owns entries j*outputs to
// j*outputs+outputs-1. A missing bias becomes one zero per output, so single-layer tests can omit
// it.
LayerDef layer(int inputs, int outputs, std::vector<float> weights, std::vector<float> bias = {})
{
    LayerDef l;
    l.inputs = inputs;
    l.outputs = outputs;
    l.weights = std::move(weights);
    l.bias = bias.empty() ? std::vector<float>(size_t(outputs), 0.0f) : std::move(bias);
    return l;
}

// Weights drawn from a small set of values, so that an exact codebook fits `bits`.
LayerDef randomLayer(std::mt19937& rng, int inputs, int outputs)
{
    const float values[] = {-0.75f, -0.3f, -0.125f, 0.0f, 0.0625f, 0.2f, 0.5f, 1.25f};
    // Eight candidate values, so a 3-bit codebook already holds every weight exactly, and so do
    // the wider widths used below.
    std::uniform_int_distribution<int> pick(0, 7);
    LayerDef l;
    l.inputs = inputs;
    l.outputs = outputs;
    for (int i = 0; i < inputs * outputs; ++i)
        l.weights.push_back(values[pick(rng)]);
    for (int k = 0; k < outputs; ++k)
        l.bias.push_back(values[pick(rng)]);
    return l;
}

// Returns false if the file cannot be written; otherwise the result is whatever load reports for
// that file and code width.
bool loadPredictor(Predictor& p, const fixtures::BinaryWriter& w, int bits)
{
    fixtures::TempDir dir;
    std::string path = dir.file("p");
    if (!w.save(path))
        return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    bool ok = p.load(f, bits);
    std::fclose(f);
    return ok;
}

// The flag is true only for models with more than one layer, the form whose layers carry biases,
// matching hasBias in the quantised test.
fixtures::BinaryWriter floatLayers(const std::vector<LayerDef>& layers)
{
    fixtures::BinaryWriter w;
    for (const LayerDef& l : layers)
        fixtures::writeLayer(w, l, layers.size() > 1);
    return w;
}

// Reference activation for the hand-computed expectations below.
float tanhf_(float v) { return std::tanh(v); }

}  // namespace

TEST(Predictor, SingleLayerSumsSelectedWeightRows)
{
    // 4 inputs, 3 outputs, input-major: input j's weights are j*3 .. j*3+2.
    LayerDef l = layer(4, 3, {1, 2, 3, 10, 20, 30, 100, 200, 300, 1000, 2000, 3000});
    // The second argument equals the number of layers in the file, here one.
    Predictor p(1, 1, false);
    ASSERT_TRUE(loadPredictor(p, floatLayers({l}), 0));
    EXPECT_EQ(p.inputCount(), 4);
    EXPECT_EQ(p.outputCount(), 3);
    float out[3];
    // Input 3 appears twice, so its row counts twice: out[0] = 10 + 1000 + 1000 = 2010.
    const int idx[] = {1, 3, 3};
    p.predict(idx, 3, out);
    EXPECT_EQ(out[0], 10 + 2 * 1000);
    EXPECT_EQ(out[1], 20 + 2 * 2000);
    EXPECT_EQ(out[2], 30 + 2 * 3000);
    // With no active inputs only the bias is left, and layer() made it zero.
    p.predict(idx, 0, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
}

TEST(Predictor, TwoLayersApplyTanhBetweenLayersOnly)
{
    std::mt19937 rng(3);
    LayerDef l0 = randomLayer(rng, 6, 4);
    LayerDef l1 = randomLayer(rng, 4, 5);
    LayerDef l2 = randomLayer(rng, 5, 2);
    // Three layers, matching the three LayerDefs written below.
    Predictor p(2, 3, false);
    ASSERT_TRUE(loadPredictor(p, floatLayers({l0, l1, l2}), 0));
    const int idx[] = {0, 5, 2};
    float out[2];
    p.predict(idx, 3, out);

    // Reference forward pass. Start from each bias, add layer 0's rows for the selected inputs
    // (index f*4+k), apply tanh, run the dense layers, and apply no tanh after the last one.
    std::vector<float> h0(l0.bias), h1(l1.bias), h2(l2.bias);
    for (int f : idx)
        for (int k = 0; k < 4; ++k)
            h0[size_t(k)] += l0.weights[size_t(f * 4 + k)];
    for (float& v : h0)
        v = tanhf_(v);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k)
            h1[size_t(k)] += h0[size_t(j)] * l1.weights[size_t(j * 5 + k)];
    for (float& v : h1)
        v = tanhf_(v);
    for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 2; ++k)
            h2[size_t(k)] += h1[size_t(j)] * l2.weights[size_t(j * 2 + k)];
    EXPECT_FLOAT_EQ(out[0], h2[0]);
    EXPECT_FLOAT_EQ(out[1], h2[1]);

    // An empty feature list passes the first layer's biases on.
    p.predict(idx, 0, out);
    // Empty input: layer 0 yields just tanh(bias), which then flows through the same dense layers.
    std::vector<float> e0(l0.bias), e1(l1.bias), e2(l2.bias);
    for (float& v : e0)
        v = tanhf_(v);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k)
            e1[size_t(k)] += e0[size_t(j)] * l1.weights[size_t(j * 5 + k)];
    for (float& v : e1)
        v = tanhf_(v);
    for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 2; ++k)
            e2[size_t(k)] += e1[size_t(j)] * l2.weights[size_t(j * 2 + k)];
    EXPECT_FLOAT_EQ(out[0], e2[0]);
    EXPECT_FLOAT_EQ(out[1], e2[1]);
}

TEST(Predictor, QuantisedLayerEqualsTheFloatLayer)
{
    std::mt19937 rng(11);
    // Every width of 3 or more represents all eight weight values exactly, so quantised and float
    // results should agree bit for bit.
    for (int bits : {3, 4, 5, 8}) {
        for (int layers : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " layers " << layers);
            // A single-layer file has no bias, so l0's bias is zeroed to keep the float reference
            // identical.
            const bool hasBias = layers > 1;
            // Non-square first layer: a swapped header or a transposed body shows.
            LayerDef l0 = randomLayer(rng, 7, 3);
            if (!hasBias)
                l0.bias.assign(3, 0.0f);
            std::vector<LayerDef> all = {l0};
            if (layers > 1)
                all.push_back(randomLayer(rng, 3, 2));
            Predictor floats(1, layers, false);
            ASSERT_TRUE(loadPredictor(floats, floatLayers(all), 0));
            fixtures::BinaryWriter q;
            // Only the first layer is quantised; any later layer stays in float form.
            fixtures::writeQuantLayer(q, fixtures::quantizeExact(l0, bits, hasBias), bits);
            for (size_t i = 1; i < all.size(); ++i)
                fixtures::writeLayer(q, all[i], true);
            Predictor quant(1, layers, false);
            ASSERT_TRUE(loadPredictor(quant, q, bits));
            ASSERT_EQ(quant.inputCount(), 7);
            const int idx[] = {6, 0, 3, 3, 5};
            // Compares only the final layer's outputs: 2 with two layers, 3 with one.
            const int n = layers > 1 ? 2 : 3;
            float a[3], b[3];
            floats.predict(idx, 5, a);
            quant.predict(idx, 5, b);
            // memcmp demands bitwise equality, which is stricter than a tolerance check.
            EXPECT_EQ(0, std::memcmp(a, b, sizeof(float) * size_t(n)));
        }
    }
}

TEST(Predictor, Int8RowScales)
{
    // One output, 3 inputs, 2-bit codes: codebook {0.3, -0.1, 0, 0.05}; the
    // largest magnitude 0.3 gives the scale 423, 0.3 becomes 126 and -0.1 -42.
    fixtures::QuantLayerDef q;
    q.inputs = 3;
    q.outputs = 1;
    q.codebooks = {{0.3f, -0.1f, 0.0f, 0.05f}};
    q.codes = {{0, 1, 3}};
    fixtures::BinaryWriter w;
    fixtures::writeQuantLayer(w, q, 2);
    Predictor p(1, 1, true);
    ASSERT_TRUE(loadPredictor(p, w, 2));
    ASSERT_NE(p.m_layers[0].int8Weights, nullptr);
    EXPECT_EQ(p.m_layers[0].rowScales[0], 423.0f);
    EXPECT_EQ(p.m_layers[0].int8Weights[0], 126);
    EXPECT_EQ(p.m_layers[0].int8Weights[1], -42);
    // Code 3 selects 0.05, and 0.05 * 423 = 21.15, stored as 21.
    EXPECT_EQ(p.m_layers[0].int8Weights[2], 21);
    float out;
    const int one[] = {0};
    p.predict(one, 1, &out);
    // The integer sum is divided by the row scale to return to float: 126 / 423.
    EXPECT_EQ(out, 126.0f / 423.0f);
    const int all[] = {0, 1, 2};
    p.predict(all, 3, &out);
    // Sum of all three weights: 126 - 42 + 21 = 105, then divided by 423.
    EXPECT_EQ(out, float(126 - 42 + 21) / 423.0f);
}

TEST(Predictor, Int8SumsPastTheRangeOfSixteenBits)
{
    // Weights +-127 (codebooks of magnitude 1): a thousand selected rows sum
    // far beyond what 16 bits hold, in one order and in the other.
    fixtures::QuantLayerDef q;
    q.inputs = 2;
    q.outputs = 2;
    // Output 1's codebook is output 0's negated, with the same codes, so out[1] must always equal
    // -out[0].
    q.codebooks = {{1.0f, -1.0f}, {-1.0f, 1.0f}};
    q.codes = {{0, 1}, {0, 1}};
    fixtures::BinaryWriter w;
    fixtures::writeQuantLayer(w, q, 1);
    Predictor p(1, 1, true);
    ASSERT_TRUE(loadPredictor(p, w, 1));
    // Largest magnitude 1 maps to 127, giving scale 127.
    ASSERT_EQ(p.m_layers[0].rowScales[0], 127.0f);

    struct Case {
        int first, firstCount, second, secondCount;
        float out0;
    };
    // Traces: 1000 * 127 = 127000, which divided by 127 gives 1000. For 700 then 300 the sum
    // climbs to 88900 before settling at 50800, which gives 400. Every case except the last, whose
    // sum is 32639, passes 32767.
    const Case cases[] = {{0, 1000, 1, 0, 1000.0f}, {1, 1000, 0, 0, -1000.0f}, {0, 700, 1, 300, 400.0f},
                          {1, 300, 0, 700, 400.0f}, {0, 256, 0, 1, 257.0f}};
    for (const Case& c : cases) {
        std::vector<int> idx(size_t(c.firstCount), c.first);
        idx.insert(idx.end(), size_t(c.secondCount), c.second);
        float out[2];
        p.predict(idx.data(), int(idx.size()), out);
        EXPECT_EQ(out[0], c.out0) << c.firstCount << " + " << c.secondCount;
        EXPECT_EQ(out[1], -c.out0) << c.firstCount << " + " << c.secondCount;
    }
}

TEST(Predictor, Int8DegenerateCodebooksStayFinite)
{
    // Two layers so that the first has a bias: output 0 has an all-zero
    // codebook, output 1 one whose magnitudes exceed 127, output 2 one so
    // small (a subnormal) that 127 / m overflows.
    const float tiny = 1.0e-39f;
    fixtures::QuantLayerDef q;
    q.inputs = 2;
    q.outputs = 3;
    // Codes pick index 1 for both inputs, so outputs 1 and 2 take 254 and tiny respectively.
    q.codebooks = {{0.0f, 0.0f}, {0.5f, 254.0f}, {0.0f, tiny}};
    q.codes = {{0, 1, 1}, {0, 1, 1}, {0, 1, 1}};  // bias, input 0, input 1
    fixtures::BinaryWriter w;
    fixtures::writeQuantLayer(w, q, 1);
    // Second layer wires hidden 0 to output 0 and hidden 1 to output 1, ignoring hidden 2, so its
    // outputs stay finite only if the first layer's are.
    fixtures::writeLayer(w, layer(3, 2, {1, 0, 0, 1, 0, 0}, {0, 0}), true);
    Predictor p(1, 2, true);
    ASSERT_TRUE(loadPredictor(p, w, 1));
    const Predictor::NetworkLayer& l = p.m_layers[0];
    EXPECT_GT(l.rowScales[1], 0.0f);
    // int8Weights is input-major with three outputs per input, so index 1 is input 0, output 1,
    // and index 5 is input 1, output 2.
    EXPECT_EQ(l.int8Weights[0], 0);  // input 0, output 0
    // 254 exceeds the range and saturates to 127 with a scale below 1.
    EXPECT_EQ(l.int8Weights[1], 127);
    EXPECT_TRUE(std::isfinite(l.rowScales[2]));
    EXPECT_EQ(l.int8Weights[2], 0);  // input 0, output 2
    EXPECT_EQ(l.int8Weights[5], 0);  // input 1, output 2
    const int idx[] = {0, 1};
    float h[3];
    // Calls the layer product directly to see values before tanh. Expected h[1] is bias 0.5 plus
    // two inputs of 254, which is 508.5.
    p.multiplySparseWithLayer(idx, 2, l, h);
    EXPECT_EQ(h[0], 0.0f);  // the bias of output 0
    EXPECT_TRUE(std::isfinite(h[1]));
    EXPECT_NEAR(h[1], 0.5f + 2 * 254.0f, 0.5f);
    EXPECT_EQ(h[2], 0.0f);  // the bias of output 2
    float out[2];
    p.predict(idx, 2, out);
    EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
}

TEST(Predictor, MalformedFilesAreNotLoaded)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case pairs a file with the layer count and code width it is loaded with, and each must
    // be refused.
    struct Case {
        const char* name;
        int layers;
        int bits;
        fixtures::BinaryWriter data;
    };
    std::vector<Case> cases;
    cases.push_back({"layers do not chain", 2, 0,
                     floatLayers({layer(2, 3, std::vector<float>(6, 1)), layer(2, 1, {1, 1}, {0})})});
    cases.push_back({"zero outputs", 1, 0, fixtures::BinaryWriter().i32(2).i32(0)});
    cases.push_back({"negative inputs", 1, 0, fixtures::BinaryWriter().i32(-2).i32(1)});
    // 100000 * 100000 weights are declared, but only one float follows.
    cases.push_back({"weights beyond the file", 1, 0, fixtures::BinaryWriter().i32(100000).i32(100000).f32(1)});
    cases.push_back({"weight count beyond 64 bits", 1, 0, fixtures::BinaryWriter().i32(1 << 30).i32(1 << 30).f32(1)});
    cases.push_back({"weight not a number", 1, 0, floatLayers({layer(1, 2, {1, nan})})});
    cases.push_back({"bits 32", 1, 32, fixtures::BinaryWriter().i32(1).i32(1)});
    cases.push_back({"negative bits", 1, -1, floatLayers({layer(1, 1, {1})})});
    // A 30-bit width implies a codebook far larger than the single float present.
    cases.push_back({"codebook beyond the file", 1, 30, fixtures::BinaryWriter().i32(1).i32(1).f32(0)});
    // A valid one-layer file, but the predictor is built for zero layers.
    cases.push_back({"no layers", 0, 0, floatLayers({layer(1, 1, {1})})});
    {
        fixtures::QuantLayerDef q;
        q.inputs = 1;
        q.outputs = 1;
        q.codebooks = {{std::numeric_limits<float>::infinity(), 0.0f}};
        q.codes = {{0}};
        fixtures::BinaryWriter w;
        fixtures::writeQuantLayer(w, q, 1);
        cases.push_back({"infinite codebook value", 1, 1, w});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Predictor p(1, c.layers, true);
        EXPECT_FALSE(loadPredictor(p, c.data, c.bits));
        // A failed load must leave no partially built layers behind.
        EXPECT_TRUE(p.m_layers.empty());
    }
    // Every truncation of a quantised two-layer model fails.
    std::mt19937 rng(5);
    LayerDef l0 = randomLayer(rng, 5, 3);
    fixtures::BinaryWriter full;
    fixtures::writeQuantLayer(full, fixtures::quantizeExact(l0, 3, true), 3);
    fixtures::writeLayer(full, randomLayer(rng, 3, 2), true);
    Predictor ok(1, 2, true);
    ASSERT_TRUE(loadPredictor(ok, full, 3));
    // Every cut, including full.size(), must fail, so each one leaves the file shorter than the
    // complete model.
    for (size_t cut = 1; cut <= full.size(); ++cut) {
        fixtures::BinaryWriter t = full;
        t.truncate(cut);
        Predictor p(1, 2, true);
        EXPECT_FALSE(loadPredictor(p, t, 3)) << cut;
        EXPECT_TRUE(p.m_layers.empty());
    }
}

TEST(Predictor, DirectoryFile)
{
    // The number passed first becomes the file name's suffix after W, and 0 gives plain W.
    EXPECT_EQ(Predictor(3, 1, false).getNetworkFilePath("d"), "d/W3");
    EXPECT_EQ(Predictor(0, 1, false).getNetworkFilePath("d"), "d/W");
    fixtures::TempDir dir;
    ASSERT_TRUE(floatLayers({layer(2, 1, {0.5f, 2.0f})}).save(dir.file("W2")));
    Predictor p(2, 1, false);
    // Loads W2 from the directory. The lone weight row of input 1 is 2.0, with no bias.
    ASSERT_TRUE(p.load(dir.path()));
    float out;
    const int idx[] = {1};
    p.predict(idx, 1, &out);
    EXPECT_EQ(out, 2.0f);
    // No W4 file exists in the directory, so loading fails.
    Predictor missing(4, 1, false);
    EXPECT_FALSE(missing.load(dir.path()));
}
