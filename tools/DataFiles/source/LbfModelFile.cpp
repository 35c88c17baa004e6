/*
 * Serialises landmark-regression models into one BinaryWriter: writeLbfModel writes a header, each
 * landmark with its cascade of ensembles of trees, then every stage's layers. When bits is
 * positive, each stage's first layer goes through quantize. quantize builds per-output codebooks
 * either from the distinct values or from levels fitted by k-means. writeQuantLayer then stores
 * each codebook followed by its codes, packed by packCodes.
 */
#include "datafiles/LbfModelFile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace datafiles {

std::vector<uint8_t> packCodes(const std::vector<uint32_t>& codes, int bits)
{
    // Rounds up to whole bytes: 3 codes of 3 bits take 9 bits, so (9 + 7) / 8 = 2 bytes, and the
    // unused high bits of the last byte stay zero.
    std::vector<uint8_t> out((codes.size() * size_t(bits) + 7) / 8, 0);
    size_t bit = 0;
    for (uint32_t c : codes) {
        for (int b = 0; b < bits; ++b, ++bit) {
            // Bit b of each code goes to the next stream position; with bits = 3 the second code's
            // bit 0 is stream bit 3, which is bit 3 of the first byte.
            if ((c >> b) & 1u)
                out[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    return out;
}

namespace {

// The values of output k as stored: bias first when hasBias, then inputs in order.
std::vector<float> outputValues(const LayerDef& layer, int k, bool hasBias)
{
    std::vector<float> values;
    values.reserve(size_t(layer.inputs) + 1);
    // at() throws std::out_of_range if bias or weights are shorter than outputs and inputs imply.
    if (hasBias)
        values.push_back(layer.bias.at(size_t(k)));
    for (int j = 0; j < layer.inputs; ++j)
        values.push_back(layer.weights.at(size_t(j) * size_t(layer.outputs) + size_t(k)));
    return values;
}

// `count` levels for sorted values (repeats weigh) by Lloyd's iterations; every range
// between neighbouring mid-points is one cluster, so sums come from prefix sums.
std::vector<float> fitLevels(const std::vector<float>& sorted, size_t count)
{
    const size_t n = sorted.size();
    // prefix[i] is the sum of the first i sorted values, so a cluster's mean is one difference
    // over its length.
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + double(sorted[i]);
    std::vector<double> levels(count);
    for (size_t c = 0; c < count; ++c)
        levels[c] = double(sorted[std::min(n - 1, size_t((double(c) + 0.5) * double(n) / double(count)))]);
    // At most 30 rounds; it stops early once no level changes.
    for (int iteration = 0; iteration < 30; ++iteration) {
        bool moved = false;
        size_t begin = 0;
        for (size_t c = 0; c < count; ++c) {
            size_t end = n;
            if (c + 1 < count) {
                const double mid = 0.5 * (levels[c] + levels[c + 1]);
                // upper_bound puts a value equal to the mid-point into the lower cluster.
                // Searching from begin keeps the clusters contiguous and in order.
                end = size_t(std::upper_bound(sorted.begin() + long(begin), sorted.end(), mid) - sorted.begin());
            }
            // An empty cluster keeps its old level, which avoids dividing by zero.
            if (end > begin) {
                const double mean = (prefix[end] - prefix[begin]) / double(end - begin);
                moved = moved || mean != levels[c];
                levels[c] = mean;
            }
            begin = end;
        }
        // Keeps the levels ascending for the next round's mid-points and for the nearest-level
        // search in quantizeFitted.
        std::sort(levels.begin(), levels.end());
        if (!moved)
            break;
    }
    return std::vector<float>(levels.begin(), levels.end());
}

}  // namespace

QuantLayerDef quantizeExact(const LayerDef& layer, int bits, bool hasBias)
{
    QuantLayerDef q;
    q.inputs = layer.inputs;
    q.outputs = layer.outputs;
    const size_t bookSize = size_t(1) << bits;
    for (int k = 0; k < layer.outputs; ++k) {
        const std::vector<float> values = outputValues(layer, k, hasBias);
        std::vector<float> book;
        std::vector<uint32_t> codes;
        for (float v : values) {
            // Codes are first-appearance indices: values {0.5, 0.2, 0.5} code as 0, 1, 0 with book
            // {0.5, 0.2}.
            auto it = std::find(book.begin(), book.end(), v);
            if (it == book.end()) {
                book.push_back(v);
                it = book.end() - 1;
            }
            codes.push_back(uint32_t(it - book.begin()));
        }
        // Checked only after the whole output is coded; more than 2^bits distinct values throw.
        if (book.size() > bookSize)
            throw std::runtime_error("quantizeExact: too many distinct values for the code size");
        // Zero padding makes every written codebook exactly 2^bits floats.
        book.resize(bookSize, 0.0f);
        q.codebooks.push_back(book);
        q.codes.push_back(codes);
    }
    return q;
}

QuantLayerDef quantizeFitted(const LayerDef& layer, int bits, bool hasBias)
{
    // Keeps the shift that sizes the codebook within 1 to 16 bits.
    if (bits < 1 || bits > 16)
        throw std::runtime_error("quantizeFitted: code size out of range");
    QuantLayerDef q;
    q.inputs = layer.inputs;
    q.outputs = layer.outputs;
    const size_t bookSize = size_t(1) << bits;
    for (int k = 0; k < layer.outputs; ++k) {
        const std::vector<float> values = outputValues(layer, k, hasBias);
        std::vector<float> sorted = values;
        for (float v : sorted) {
            // NaN or infinity throws before sorting and the nearest-level comparisons run.
            if (!std::isfinite(v))
                throw std::runtime_error("quantizeFitted: value is not finite");
        }
        std::sort(sorted.begin(), sorted.end());
        std::vector<float> distinct = sorted;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // When there are few enough distinct values, they become the codebook and every value is
        // coded exactly. Otherwise k-means fits bookSize levels over all sorted values, so repeats
        // pull the levels.
        std::vector<float> book = distinct.size() <= bookSize ? distinct : fitLevels(sorted, bookSize);
        std::vector<uint32_t> codes;
        codes.reserve(values.size());
        for (float v : values) {
            // Nearest level: the first level not below v, or the one before it.
            size_t i = size_t(std::lower_bound(book.begin(), book.end(), v) - book.begin());
            // Ties go to the lower level. With levels {1, 3} and v = 2, lower_bound gives 1, and 2
            // - 1 <= 3 - 2 moves it to 0. A value past the last level takes the last one.
            if (i == book.size() || (i > 0 && v - book[i - 1] <= book[i] - v))
                i = i - (i > 0 ? 1 : 0);
            codes.push_back(uint32_t(i));
        }
        // Padding comes after coding, so the zero entries never receive codes.
        book.resize(bookSize, 0.0f);
        q.codebooks.push_back(book);
        q.codes.push_back(codes);
    }
    return q;
}

QuantLayerDef quantize(const LayerDef& layer, int bits, bool hasBias, Quantization how)
{
    // Any value other than Exact takes the fitted path.
    return how == Quantization::Exact ? quantizeExact(layer, bits, hasBias) : quantizeFitted(layer, bits, hasBias);
}

void writeTree(BinaryWriter& w, const TreeDef& tree)
{
    if (tree.tag != 0)
        w.i32(tree.tag);
    // Byte order is the tag when present, then outputSize, then depth.
    w.i32(tree.outputSize).i32(tree.depth);
    // Exactly 2^depth codes of four bytes are written: depth 3 gives 32 bytes, extra codes are
    // dropped and missing ones are zeros.
    const size_t n = size_t(1) << tree.depth;
    for (size_t i = 0; i < n; ++i) {
        PixelCode c = i < tree.codes.size() ? tree.codes[i] : PixelCode();
        w.u8(uint8_t(c.b0)).u8(uint8_t(c.b1)).u8(uint8_t(c.b2)).u8(uint8_t(c.b3));
    }
    // Thresholds, when given, are likewise cut or zero-padded to 2^depth bytes.
    if (!tree.thresholds.empty()) {
        for (size_t i = 0; i < n; ++i)
            w.u8(i < tree.thresholds.size() ? tree.thresholds[i] : 0);
    }
}

void writeEnsemble(BinaryWriter& w, const EnsembleDef& ensemble)
{
    // The tree count comes from the vector, so it matches the trees written after it.
    w.i32(ensemble.reserved).i32(int32_t(ensemble.trees.size())).f32(ensemble.factor);
    for (const TreeDef& t : ensemble.trees)
        writeTree(w, t);
}

void writeCascade(BinaryWriter& w, const std::vector<EnsembleDef>& ensembles)
{
    w.i32(int32_t(ensembles.size()));
    for (const EnsembleDef& e : ensembles)
        writeEnsemble(w, e);
}

void writeLayer(BinaryWriter& w, const LayerDef& layer, bool hasBias)
{
    w.i32(layer.inputs).i32(layer.outputs);
    if (hasBias)
        w.f32s(layer.bias);
    w.f32s(layer.weights);
}

void writeQuantLayer(BinaryWriter& w, const QuantLayerDef& layer, int bits)
{
    w.i32(layer.inputs).i32(layer.outputs);
    // Each output writes its padded codebook, then its codes packed to whole bytes, so every
    // output's codes start on a byte boundary.
    for (int k = 0; k < layer.outputs; ++k) {
        w.f32s(layer.codebooks.at(size_t(k)));
        std::vector<uint8_t> packed = packCodes(layer.codes.at(size_t(k)), bits);
        w.bytes(packed.data(), packed.size());
    }
}

BinaryWriter writeLbfModel(const LbfModelDef& model)
{
    BinaryWriter w;
    // Header: bits as one byte, then landmark count, stage count and layerCount.
    w.u8(uint8_t(model.bits)).i32(int32_t(model.landmarks.size())).i32(int32_t(model.stages.size())).i32(model.layerCount);
    for (const LandmarkDef& l : model.landmarks) {
        w.i32(l.group).i32(l.point).i32(l.hasCascade ? 1 : 0).f32(l.meanRow).f32(l.meanColumn);
        if (l.hasCascade)
            writeCascade(w, l.ensembles);
    }
    // Layers carry a bias only when layerCount exceeds one; the same flag tells quantize to code
    // the bias first.
    const bool hasBias = model.layerCount > 1;
    for (const std::vector<LayerDef>& stage : model.stages) {
        for (size_t i = 0; i < stage.size(); ++i) {
            // Only the first layer of each stage is quantised; later layers stay as floats.
            if (i == 0 && model.bits > 0)
                writeQuantLayer(w, quantize(stage[i], model.bits, hasBias, model.quantization), model.bits);
            else
                writeLayer(w, stage[i], hasBias);
        }
    }
    return w;
}

}  // namespace datafiles
