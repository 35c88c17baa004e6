/*
 * Evaluates a small fully connected network whose input is a list of active feature indices. The
 * first layer adds up the weight rows of those indices; in a network of more than one layer, each
 * later layer is dense, and every hidden output passes through tanh before the next layer. load
 * reads the layers from a binary file named after the stage, optionally with a codebook-quantized
 * first layer that can be kept as 8-bit weights with one scale per output. Weights are stored
 * input-major, weights[j * outputs + k], so each input's row is contiguous, which the sparse sum
 * and its prefetching rely on.
 */
#include "Predictor.h"

#include <cassert>
#include <cmath>
#include <new>

#include <opencv2/core/hal/intrin.hpp>

#include "BinaryRead.h"
#include "MathUtils.h"
#include "Scratch.h"

namespace OrlithSDK {

namespace {

template <typename T>
inline void prefetchRow(const T* weights, int f, int inputs, size_t rowBytes)
{
    // Indices outside the layer are skipped here, as they are in the sum itself.
    if (f < 0 || f >= inputs)
        return;
    const char* p = reinterpret_cast<const char*>(weights) + size_t(f) * rowBytes;
    // Issues one prefetch per 64-byte step across the row.
    for (size_t b = 0; b < rowBytes; b += 64) {
        __builtin_prefetch(p + b);
        // Keeps the compiler from dropping a loop that holds only prefetches.
        __asm__ __volatile__("");
    }
}

// sum[k] += row[k], k < n. The 16-bit sums never leave their range (the
// caller adds at most 256 rows), so saturating and wrapping adds agree.
inline void addRow(short* sum, const signed char* row, int n)
{
    // Each step widens sixteen signed bytes into two eight-lane short vectors, and the scalar loop
    // does the rest: n = 40 gives two vector steps and 8 scalar ones.
    int k = 0;
#if CV_SIMD128
    for (; k + 16 <= n; k += 16) {
        cv::v_int16x8 lo, hi;
        cv::v_expand(cv::v_load(row + k), lo, hi);
        cv::v_store(sum + k, cv::v_load(sum + k) + lo);
        cv::v_store(sum + k + 8, cv::v_load(sum + k + 8) + hi);
    }
#endif
    for (; k < n; ++k)
        sum[k] = short(sum[k] + row[k]);
}

inline void addRow(float* sum, const float* row, int n)
{
    // Four floats per vector step; the scalar loop does the rest.
    int k = 0;
#if CV_SIMD128
    for (; k + 4 <= n; k += 4)
        cv::v_store(sum + k, cv::v_load(sum + k) + cv::v_load(row + k));
#endif
    for (; k < n; ++k)
        sum[k] += row[k];
}

}  // namespace

Predictor::Predictor(int stage_, int layerCount_, bool useInt8_)
    : layerCount(layerCount_), stage(stage_), useInt8(useInt8_)
{
}

Predictor::~Predictor()
{
    clear();
}

// Frees the layer's arrays, then resets it to a default-constructed layer.
void Predictor::clearLayer(NetworkLayer& layer) const
{
    delete[] layer.bias;
    delete[] layer.weights;
    delete[] layer.int8Weights;
    delete[] layer.rowScales;
    layer = NetworkLayer();
}

void Predictor::clear()
{
    for (NetworkLayer& l : m_layers)
        clearLayer(l);
    m_layers.clear();
}

int Predictor::inputCount() const
{
    // 0 while nothing is loaded.
    return m_layers.empty() ? 0 : m_layers.front().inputs;
}

int Predictor::outputCount() const
{
    return m_layers.empty() ? 0 : m_layers.back().outputs;
}

std::string Predictor::getNetworkFilePath(const std::string& directory) const
{
    // Stage 2 gives directory/W2; stage 0 or below gives directory/W.
    std::string path = directory + "/" + "W";
    if (stage > 0)
        path += std::to_string(stage);
    return path;
}

bool Predictor::load(const std::string& directory)
{
    FILE* f = std::fopen(getNetworkFilePath(directory).c_str(), "rb");
    if (!f)
        return false;
    // With bits 0, every layer is read as plain floats.
    bool ok = load(f, 0);
    std::fclose(f);
    return ok;
}

bool Predictor::load(FILE* f, int bits)
{
    // Clearing first means any failure leaves the predictor empty.
    clear();
    if (!f || layerCount < 1 || bits < 0 || bits > 31)
        return false;
    // A single-layer network has no bias in the file, so its bias stays zero.
    const bool hasBias = layerCount > 1;
    for (int l = 0; l < layerCount; ++l) {
        m_layers.push_back(NetworkLayer());
        NetworkLayer& layer = m_layers.back();
        // Only the first layer can be quantized, and each later layer must take the previous
        // layer's outputs as its inputs.
        bool ok = (l == 0 && bits > 0) ? loadQuantLayer(f, layer, bits, hasBias) : loadLayer(f, layer, hasBias);
        if (ok && l > 0 && layer.inputs != m_layers[l - 1].outputs)
            ok = false;
        if (!ok) {
            clear();
            return false;
        }
    }
    return true;
}

namespace {

bool readLayerHeader(FILE* f, int& inputs, int& outputs)
{
    using namespace BinaryRead;
    // Both sizes must be at least 1.
    return readI32(f, inputs) && readI32(f, outputs) && inputs >= 1 && outputs >= 1;
}

}  // namespace

bool Predictor::loadLayer(FILE* f, NetworkLayer& layer, bool hasBias) const
{
    using namespace BinaryRead;
    clearLayer(layer);
    int inputs = 0;
    int outputs = 0;
    if (!readLayerHeader(f, inputs, outputs))
        return false;
    const long long A = outputs;
    const long long B = inputs;
    const long long left = bytesLeft(f);
    // Before allocating, checks that the file holds 4 * (bias + weights) bytes; the division test
    // keeps A * B * 4 from overflowing. With 10 outputs, 100 inputs and a bias, 4040 bytes are
    // needed.
    if (left < 0 || B > left / 4 / A || 4 * ((hasBias ? A : 0) + A * B) > left)
        return false;
    // The bias is zeroed, so a layer without one adds nothing.
    layer.bias = new (std::nothrow) float[size_t(A)]();
    layer.weights = new (std::nothrow) float[size_t(A * B)];
    if (!layer.bias || !layer.weights || (hasBias && !readFiniteF32s(f, layer.bias, size_t(A))) ||
        !readFiniteF32s(f, layer.weights, size_t(A * B))) {
        clearLayer(layer);
        return false;
    }
    layer.outputs = outputs;
    layer.inputs = inputs;
    return true;
}

bool Predictor::loadQuantLayer(FILE* f, NetworkLayer& layer, int bits, bool hasBias) const
{
    using namespace BinaryRead;
    clearLayer(layer);
    int inputs = 0;
    int outputs = 0;
    if (bits < 1 || bits > 31 || !readLayerHeader(f, inputs, outputs))
        return false;
    const long long A = outputs;
    const long long B = inputs;
    // Each output codes its bias first, when there is one, and then its B weights.
    const long long n = B + (hasBias ? 1 : 0);
    const long long bookSize = 1LL << bits;
    const long long codeBits = n * bits;
    const long long codeBytes = (codeBits + 7) / 8;
    // Per output: a codebook of 2^bits floats, then n codes of bits each packed into whole bytes.
    // With bits 4, 100 inputs and a bias: n = 101, 404 code bits, 51 bytes, and 64 + 51 = 115
    // bytes per output.
    const long long perOutput = 4 * bookSize + codeBytes;
    const long long left = bytesLeft(f);
    // Rejects code lengths beyond the int range and output counts the file cannot hold, tested by
    // division so the product cannot overflow.
    if (codeBits > 0x7fffffffLL || left < 0 || perOutput > left || A > left / perOutput)
        return false;

    // The unpacker reads whole 32-bit words; one spare word covers its rounding.
    const size_t packedSize = size_t((codeBytes + 3) / 4 + 1) * 4;
    // For the 51 bytes above, the buffer is (51 + 3) / 4 + 1 = 14 words, or 56 bytes.
    float* codebook = new (std::nothrow) float[size_t(bookSize)];
    unsigned char* packed = new (std::nothrow) unsigned char[packedSize]();
    float* values = new (std::nothrow) float[size_t(n)];
    layer.bias = new (std::nothrow) float[size_t(A)]();
    if (useInt8) {
        layer.int8Weights = new (std::nothrow) signed char[size_t(A * B)];
        layer.rowScales = new (std::nothrow) float[size_t(A)];
    } else {
        layer.weights = new (std::nothrow) float[size_t(A * B)];
    }
    bool ok = codebook && packed && values && layer.bias &&
              (useInt8 ? (layer.int8Weights && layer.rowScales) : layer.weights != nullptr);
    for (long long k = 0; ok && k < A; ++k) {
        ok = readFiniteF32s(f, codebook, size_t(bookSize)) && readBytes(f, packed, size_t(codeBytes));
        if (!ok)
            break;
        // values receives n floats: the bias first when there is one, then the weights of output
        // k.
        MathUtils::dequantize(values, packed, codebook, int(n), bits);
        const float* w = values;
        if (hasBias)
            layer.bias[k] = *w++;
        if (!useInt8) {
            // Stored transposed into input-major order, so each input's row lies together.
            for (long long j = 0; j < B; ++j)
                layer.weights[j * A + k] = w[j];
            continue;
        }
        // Every weight comes from the codebook, so its largest magnitude bounds the row: m = 0.5
        // gives a scale of 254 with weights up to 127 in size, while m = 200 gives the fraction
        // 0.635.
        float m = 0.0f;
        for (long long c = 0; c < bookSize; ++c)
            m = std::fmax(m, std::fabs(codebook[c]));
        // 127 / m truncated to a whole number; an all-zero codebook, or one so
        // small that 127 / m overflows, gives zero weights with a unit scale,
        // and a magnitude above 127 keeps the fractional scale rather than 0.
        const bool scaled = m > 0.0f && std::isfinite(127.0f / m);
        float scale = 1.0f;
        if (scaled) {
            scale = std::trunc(127.0f / m);
            if (scale < 1.0f)
                scale = 127.0f / m;
        }
        layer.rowScales[k] = scale;
        for (long long j = 0; j < B; ++j)
            layer.int8Weights[j * A + k] = scaled ? static_cast<signed char>(static_cast<int>(w[j] * scale)) : 0;
    }
    // The temporary buffers are freed whether or not the reads succeeded.
    delete[] codebook;
    delete[] packed;
    delete[] values;
    if (!ok) {
        clearLayer(layer);
        return false;
    }
    layer.outputs = outputs;
    layer.inputs = inputs;
    return true;
}

void Predictor::multiplySparseWithLayer(const int* indices, int count, const NetworkLayer& layer,
                                        float* out) const
{
    const int A = layer.outputs;
    // The rows of a large layer are scattered over far more memory than the
    // caches hold: fetch a few rows ahead.
    const int ahead = 8;
    if (layer.int8Weights) {
        // Per-output sums: acc in int across all chunks, part in short within one chunk.
        Scratch<int, 512> acc{size_t(A)};
        Scratch<short, 512> part{size_t(A)};
        int* a = acc.get();
        short* p = part.get();
        for (int k = 0; k < A; ++k)
            a[k] = 0;
        for (int i = 0; i < count && i < ahead; ++i)
            prefetchRow(layer.int8Weights, indices[i], layer.inputs, size_t(A));
        // 256 weights of -128 .. 127 sum to within the range of a short: add
        // rows in 16 bits, 256 at a time, then widen.
        for (int start = 0; start < count; start += 256) {
            // 600 indices give chunks of 256, 256 and 88.
            const int end = count - start > 256 ? start + 256 : count;
            for (int k = 0; k < A; ++k)
                p[k] = 0;
            for (int i = start; i < end; ++i) {
                if (i + ahead < count)
                    prefetchRow(layer.int8Weights, indices[i + ahead], layer.inputs, size_t(A));
                const int f = indices[i];
                // Out-of-range indices are skipped, and a repeated index adds its row again.
                if (f < 0 || f >= layer.inputs)
                    continue;
                addRow(p, layer.int8Weights + size_t(f) * A, A);
            }
            for (int k = 0; k < A; ++k)
                a[k] += p[k];
        }
        // Divides out each row's scale, then adds the bias.
        for (int k = 0; k < A; ++k)
            out[k] = float(a[k]) / layer.rowScales[k] + layer.bias[k];
        return;
    }
    // The float path starts from the bias and adds each active input's row.
    for (int k = 0; k < A; ++k)
        out[k] = layer.bias[k];
    const size_t rowBytes = size_t(A) * sizeof(float);
    for (int i = 0; i < count && i < ahead; ++i)
        prefetchRow(layer.weights, indices[i], layer.inputs, rowBytes);
    for (int i = 0; i < count; ++i) {
        if (i + ahead < count)
            prefetchRow(layer.weights, indices[i + ahead], layer.inputs, rowBytes);
        const int f = indices[i];
        if (f < 0 || f >= layer.inputs)
            continue;
        addRow(out, layer.weights + size_t(f) * A, A);
    }
}

// Dense product: in holds layer.inputs values, and each input scales its row into every output.
// Float weights are used when present; otherwise the 8-bit weights, divided by their row scales.
void Predictor::multiplyWithLayer(const float* in, const NetworkLayer& layer, float* out) const
{
    const int A = layer.outputs;
    for (int k = 0; k < A; ++k)
        out[k] = layer.bias[k];
    for (int j = 0; j < layer.inputs; ++j) {
        const float x = in[j];
        if (layer.weights) {
            const float* row = layer.weights + size_t(j) * A;
            for (int k = 0; k < A; ++k)
                out[k] += x * row[k];
        } else {
            const signed char* row = layer.int8Weights + size_t(j) * A;
            for (int k = 0; k < A; ++k)
                out[k] += x * (float(row[k]) / layer.rowScales[k]);
        }
    }
}

void Predictor::applyTanh(float* values, int n) const
{
    for (int i = 0; i < n; ++i)
        values[i] = std::tanh(values[i]);
}

void Predictor::applyRelu(float* values, int n) const
{
    for (int i = 0; i < n; ++i) {
        // NaN is left as it is, because NaN < 0 is false.
        if (values[i] < 0.0f)
            values[i] = 0.0f;
    }
}

void Predictor::predict(const int* indices, int count, float* out) const
{
    // Dispatches on the configured layerCount; if the loaded layers disagree with it, the helper
    // returns without writing to out.
    if (layerCount < 2)
        predictSingleLayer(indices, count, out);
    else
        predictMultiLayer(indices, count, out);
}

void Predictor::predictSingleLayer(const int* indices, int count, float* out) const
{
    assert(m_layers.size() == 1 && "m_layers.size() == 1");
    if (m_layers.size() != 1)
        return;
    multiplySparseWithLayer(indices, count, m_layers[0], out);
}

void Predictor::predictMultiLayer(const int* indices, int count, float* out) const
{
    const size_t numLayers = m_layers.size();
    assert(numLayers > 1 && "numLayers > 1");
    if (numLayers < 2)
        return;
    // Intermediate vectors h_0 .. h_{L-2}; the last layer writes to out.
    size_t total = 0;
    // All hidden vectors lie end to end in one buffer: outputs of 64, 32 and 10 give a total of
    // 96, with h_0 at 0..63, h_1 at 64..95, and the 10 results in out.
    for (size_t l = 0; l + 1 < numLayers; ++l)
        total += size_t(m_layers[l].outputs);
    Scratch<float, 1024> scratch(total);
    float* h = scratch.get();
    multiplySparseWithLayer(indices, count, m_layers[0], h);
    for (size_t l = 0; l + 1 < numLayers; ++l) {
        const NetworkLayer& cur = m_layers[l];
        // tanh runs in place on each hidden vector; the last layer's output gets no activation.
        applyTanh(h, cur.outputs);
        float* next = (l + 2 < numLayers) ? h + cur.outputs : out;
        multiplyWithLayer(h, m_layers[l + 1], next);
        h = next;
    }
}

}  // namespace OrlithSDK
