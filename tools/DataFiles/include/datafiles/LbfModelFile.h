#pragma once
// Packed landmark-regression models (.lbf): pixel-difference trees, ensembles,
// cascades and stage regressor layers, little-endian, back to back.

#include <cstdint>
#include <string>
#include <vector>

#include "datafiles/BinaryWriter.h"

namespace datafiles {

// Pixel-pair code: first pixel (b0 rows, b1 columns), second pixel (b2, b3),
// offsets in 1/256 of the box size.
struct PixelCode {
    int8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
};

struct TreeDef {
    int depth = 0;
    int outputSize = 0;
    int32_t tag = 0;                  // written before outputSize when non-zero
    std::vector<PixelCode> codes;     // 2^depth entries; missing ones are written as zeros
    std::vector<uint8_t> thresholds;  // written (2^depth bytes) only when non-empty
};

struct EnsembleDef {
    int reserved = 0;
    float factor = 1.0f;
    std::vector<TreeDef> trees;
};

struct LandmarkDef {
    int group = 2;
    int point = 1;
    float meanRow = 0.0f;
    float meanColumn = 0.0f;
    bool hasCascade = true;
    std::vector<EnsembleDef> ensembles;  // one per stage
};

// A layer of a stage regressor; weights are input-major: weight(j, k) at
// j * outputs + k.
struct LayerDef {
    int inputs = 0;
    int outputs = 0;
    std::vector<float> bias;     // outputs values, written when the layer has a bias
    std::vector<float> weights;  // inputs x outputs
};

// A quantised layer as stored: per output a codebook of 2^bits values and the
// codes of (bias when present, then) inputs 0 .. inputs - 1.
struct QuantLayerDef {
    int inputs = 0;
    int outputs = 0;
    std::vector<std::vector<float>> codebooks;
    std::vector<std::vector<uint32_t>> codes;
};

// How a layer becomes codes: Exact keeps every distinct value (the layer may
// hold at most 2^bits per output); Fitted places 2^bits levels per output by
// one-dimensional k-means and maps each value to its nearest level.
enum class Quantization { Exact, Fitted };

struct LbfModelDef {
    int bits = 0;  // > 0: every stage's first layer is written quantised
    Quantization quantization = Quantization::Exact;
    int layerCount = 1;
    std::vector<LandmarkDef> landmarks;
    std::vector<std::vector<LayerDef>> stages;  // stageCount regressors
};

// Codes packed lowest bit first into a continuous bit stream.
std::vector<uint8_t> packCodes(const std::vector<uint32_t>& codes, int bits);

// An exact quantisation: each output's codebook holds its distinct values
// (bias first when hasBias), padded with zeros to 2^bits entries. Throws
// std::runtime_error when an output has more distinct values than codes.
QuantLayerDef quantizeExact(const LayerDef& layer, int bits, bool hasBias);
// A fitted quantisation (deterministic): per output 2^bits levels from
// one-dimensional k-means over its values, each value coded as its nearest level.
QuantLayerDef quantizeFitted(const LayerDef& layer, int bits, bool hasBias);
QuantLayerDef quantize(const LayerDef& layer, int bits, bool hasBias, Quantization how);

void writeTree(BinaryWriter& w, const TreeDef& tree);
void writeEnsemble(BinaryWriter& w, const EnsembleDef& ensemble);
void writeCascade(BinaryWriter& w, const std::vector<EnsembleDef>& ensembles);
void writeLayer(BinaryWriter& w, const LayerDef& layer, bool hasBias);
void writeQuantLayer(BinaryWriter& w, const QuantLayerDef& layer, int bits);

BinaryWriter writeLbfModel(const LbfModelDef& model);

}  // namespace datafiles
