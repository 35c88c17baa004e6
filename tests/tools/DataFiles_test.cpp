// Fitted codebooks of trained layers: every value coded as its nearest level,
// exact when few values, and read back as such by the regressor loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Predictor.h"
#include "datafiles/LbfModelFile.h"
#include "fixtures/TempDir.h"
#include "trainers/Random.h"

namespace {

using datafiles::LayerDef;
using datafiles::QuantLayerDef;

// The tests read weight (input j, output k) at index j * outputs + k, so a layer of 5 inputs and 2
// outputs holds 10 weights.
LayerDef layerOf(int inputs, int outputs, const std::vector<float>& weights)
{
    LayerDef l;
    l.inputs = inputs;
    l.outputs = outputs;
    l.weights = weights;
    return l;
}

// Codes are kept per output, one per input, and each code indexes that output's codebook; this
// gives the value input j decodes to for output k.
float decoded(const QuantLayerDef& q, int k, int j) { return q.codebooks[size_t(k)][q.codes[size_t(k)][size_t(j)]]; }

TEST(FittedQuantization, FewValuesAreKeptExactly)
{
    // Output 0 takes the weights at even indices (0.5, 0.25, 0.5, 0.0, 0.25: three distinct) and
    // output 1 the odd ones (-1, 2, -1, 0, 3.5: four distinct).
    const LayerDef layer = layerOf(5, 2, {0.5f, -1.0f, 0.25f, 2.0f, 0.5f, -1.0f, 0.0f, 0.0f, 0.25f, 3.5f});
    const QuantLayerDef q = datafiles::quantizeFitted(layer, 2, false);
    ASSERT_EQ(q.codebooks.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        // With 2 bits each codebook has 2^2 = 4 levels, even for output 0, which has only three
        // distinct values.
        EXPECT_EQ(q.codebooks[size_t(k)].size(), 4u);
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(decoded(q, k, j), layer.weights[size_t(j * 2 + k)]) << k << " " << j;
    }
}

TEST(FittedQuantization, ManyValuesGoToTheirNearestLevel)
{
    trainers::Rng rng(3);
    std::vector<float> w(2000);
    for (float& v : w)
        v = float(rng.normal()) * (rng.chance(0.3) ? 0.0f : 1.0f);
    const LayerDef layer = layerOf(1000, 2, w);
    const int bits = 4;
    const QuantLayerDef q = datafiles::quantizeFitted(layer, bits, false);
    for (int k = 0; k < 2; ++k) {
        const std::vector<float>& book = q.codebooks[size_t(k)];
        // 4 bits give 2^4 = 16 levels per output.
        ASSERT_EQ(book.size(), 16u);
        float lo = 1e9f, hi = -1e9f;
        double error = 0;
        for (int j = 0; j < 1000; ++j) {
            const float v = w[size_t(j * 2 + k)];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            error += std::fabs(decoded(q, k, j) - v);
            float nearest = std::numeric_limits<float>::infinity();
            for (float level : book)
                nearest = std::min(nearest, std::fabs(level - v));
            // The code's level is as close to the value as any level in the book, so coding always
            // picks a nearest level.
            EXPECT_FLOAT_EQ(std::fabs(decoded(q, k, j) - v), nearest);
        }
        // Better on average than sixteen even steps, whose mean error is
        // about a quarter step: the levels follow where the values are.
        EXPECT_LT(error / 1000, (hi - lo) / 64);
    }
    // The same values give the same codes.
    const QuantLayerDef again = datafiles::quantizeFitted(layer, bits, false);
    // Fitting is repeatable: the same layer and bit count give identical codebooks and codes.
    EXPECT_EQ(again.codebooks, q.codebooks);
    EXPECT_EQ(again.codes, q.codes);
}

TEST(FittedQuantization, BiasIsTheFirstCodedValue)
{
    LayerDef layer = layerOf(2, 1, {4.0f, 5.0f});
    layer.bias = {-7.0f};
    // With the bias flag set, output 0 codes three values: the bias at code 0, then the two
    // weights, so code 2 is the weight 5.0.
    const QuantLayerDef q = datafiles::quantizeFitted(layer, 2, true);
    ASSERT_EQ(q.codes[0].size(), 3u);
    EXPECT_EQ(q.codebooks[0][q.codes[0][0]], -7.0f);
    EXPECT_EQ(q.codebooks[0][q.codes[0][2]], 5.0f);
}

TEST(FittedQuantization, RefusesWhatCannotBeCoded)
{
    // NaN, infinite weights and bit counts of 0 or 17 are all refused with std::runtime_error.
    EXPECT_THROW(datafiles::quantizeFitted(layerOf(1, 1, {std::nanf("")}), 2, false), std::runtime_error);
    EXPECT_THROW(datafiles::quantizeFitted(layerOf(1, 1, {INFINITY}), 2, false), std::runtime_error);
    EXPECT_THROW(datafiles::quantizeFitted(layerOf(1, 1, {1.0f}), 0, false), std::runtime_error);
    EXPECT_THROW(datafiles::quantizeFitted(layerOf(1, 1, {1.0f}), 17, false), std::runtime_error);
}

TEST(FittedQuantization, TheRegressorLoaderReadsTheLevels)
{
    trainers::Rng rng(5);
    std::vector<float> w(300);
    for (float& v : w)
        v = float(rng.uniform(-1, 1));
    const LayerDef layer = layerOf(100, 3, w);
    const int bits = 3;
    const QuantLayerDef q = datafiles::quantizeFitted(layer, bits, false);
    datafiles::BinaryWriter bytes;
    // The loader is given the same bit count the layer was written with.
    datafiles::writeQuantLayer(bytes, q, bits);
    fixtures::TempDir dir;
    const std::string path = dir.file("layer");
    ASSERT_TRUE(bytes.save(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The loaded weights use the same j * outputs + k layout as the layer, here with 3 outputs.
    OrlithSDK::Predictor p(1, 1, false);
    ASSERT_TRUE(p.load(f, bits));
    std::fclose(f);
    ASSERT_EQ(p.m_layers.size(), 1u);
    for (int j = 0; j < 100; ++j)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(p.m_layers[0].weights[j * 3 + k], decoded(q, k, j));
}

}  // namespace
