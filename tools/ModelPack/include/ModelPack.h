// Model packing: builds small ONNX networks, wraps them in the compiled-graph
// container of the CPU accelerator runtime (GrevlinGraph.h) and writes them
// as network model files ("<path>.bin"), enciphered the way the engine
// deciphers them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GrevlinGraph.h"

namespace modelpack {

using Shape = std::vector<int64_t>;

// Builds a network with one float input of shape 1 x channels x height x
// width, named "input". Each operation appends one node and returns the name
// of its output tensor; its shape is known at once (shape()). Weights are
// row-major. Bad arguments or mismatched shapes throw std::invalid_argument.
// Every graph uses ONNX opset 11, which OpenCV's importer reads. The CPU
// runtime opens only graphs made of these operations, with the attributes and
// constant inputs written here (TavxRuntime/source/OnnxCheck.cpp): a new
// operation needs its checks there too.
class GraphBuilder {
public:
    GraphBuilder(int channels, int height, int width);
    ~GraphBuilder();
    GraphBuilder(GraphBuilder&&) noexcept;
    GraphBuilder& operator=(GraphBuilder&&) noexcept;

    static constexpr int kOpset = 11;

    const std::string& input() const;
    const Shape& shape(const std::string& tensor) const;

    // 2-D convolution of a 1 x C x H x W tensor: weights outChannels x C x
    // kernel x kernel, one bias per output channel, symmetric zero padding.
    std::string conv(const std::string& x, int outChannels, int kernel, const std::vector<float>& weights,
                     const std::vector<float>& bias, int stride = 1, int pad = 0);
    // Dense layer on a 1 x K tensor: Gemm with weights N x K (B transposed) and bias N.
    std::string gemm(const std::string& x, int outFeatures, const std::vector<float>& weights,
                     const std::vector<float>& bias);
    // Dense layer on a 1 x K tensor as MatMul (weights K x N) followed by Add (bias N).
    std::string matMulAdd(const std::string& x, int outFeatures, const std::vector<float>& weights,
                          const std::vector<float>& bias);
    std::string relu(const std::string& x);
    // Pooling of a 1 x C x H x W tensor with a square window, no padding.
    std::string maxPool(const std::string& x, int kernel, int stride);
    std::string averagePool(const std::string& x, int kernel, int stride);
    // Softmax over one axis (1 or more) of a tensor with a batch of one. On
    // the last axis each row is normalised by itself; on another axis, opset
    // 11 normalises over that axis and all behind it together.
    std::string softmax(const std::string& x, int axis = 1);
    // 1 x (everything else).
    std::string flatten(const std::string& x);
    // Joins tensors of equal rank and equal sizes except along axis (1 or more).
    std::string concat(const std::vector<std::string>& xs, int axis);
    // New shape with the same element count; at most one -1, which is resolved.
    std::string reshape(const std::string& x, const Shape& shape);
    std::string identity(const std::string& x);

    // Marks a tensor as the next graph output (at most GREVLIN_MAX_OUTPUTS, each once).
    void addOutput(const std::string& x);

    // The serialised ONNX model.
    std::string onnx() const;
    // The container description: input shape, output names and element counts.
    grevlin::GraphInfo info() const;
    // Container header followed by the ONNX model.
    std::vector<uint8_t> container() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Demo and test networks.
// Output 0 is the input, 1 x C x H x W.
GraphBuilder identityNet(int channels, int height, int width);
// One output per list, holding exactly its values whatever the input (a dense
// layer with zero weights, so non-finite inputs give NaN).
GraphBuilder constantNet(int channels, int height, int width, const std::vector<std::vector<float>>& outputs);
// Conv 3x3 (4 filters, stride 2, padding 1) -> Relu -> MaxPool 2 (when the
// maps are at least 2 x 2) -> Flatten -> Gemm to outputSize values, then outputCount - 1 further outputs of the same size
// (Gemm from the same features). Weights are pseudo-random, fixed by seed.
GraphBuilder convNet(int channels, int height, int width, int outputSize, int outputCount = 1, uint32_t seed = 1);

// Network holders of the tracker, whose key a model file is enciphered for.
enum class Holder { None, Pupil, InitShape, FaceFinder, DeepAlign };

// "none", "pupil", "initshape", "facefinder", "deepalign".
bool holderFromName(const std::string& name, Holder* holder);
// The 16-byte key the holder hands the engine (its two key arrays combined).
// False for Holder::None. The caller wipes the key after use.
bool holderKey(Holder holder, unsigned char key[16]);

// Enciphers a compiled graph for a holder key as the engine deciphers it:
// zero-pads to a multiple of 16 bytes, AES-128-CBC without padding, key =
// holder key XOR the engine's mask, the engine's fixed IV.
bool encipher(const std::vector<uint8_t>& plain, const unsigned char holderKey[16], std::vector<uint8_t>* cipher);

// Writes "<path>.bin": the graph enciphered for holderKey, or as it is when
// holderKey is null. False when the file cannot be written.
bool writeModelFile(const std::string& path, const std::vector<uint8_t>& graph, const unsigned char* holderKey);
bool writeModelFile(const std::string& path, const std::vector<uint8_t>& graph, Holder holder);

}  // namespace modelpack
