#pragma once
// Stage regressor: a small fully connected network applied to the sparse
// binary features of one regression stage. The first layer is applied by
// summing the weight rows of the set features; layers after it are dense with
// a hyperbolic tangent between layers.

#include <cstdio>
#include <string>
#include <vector>

namespace OrlithSDK {

class Predictor {
public:
    struct NetworkLayer {
        int outputs = 0;                    // A
        int inputs = 0;                     // B
        float* bias = nullptr;              // A
        float* weights = nullptr;           // A x B, weight(j, k) at j * A + k
        signed char* int8Weights = nullptr; // same indexing
        float* rowScales = nullptr;         // A
    };

    Predictor(int stage, int layerCount, bool useInt8);
    ~Predictor();
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;

    // Reads layerCount layers; the first is quantised with `bits` bits per code
    // when bits > 0. False (and nothing kept) on a short read or a malformed
    // layer: counts below 1, bits above 31, layers that do not chain, values
    // that are not finite.
    bool load(FILE* f, int bits);
    // Directory form: the float file getNetworkFilePath(directory).
    bool load(const std::string& directory);
    std::string getNetworkFilePath(const std::string& directory) const;

    void predict(const int* indices, int count, float* out) const;
    void predictSingleLayer(const int* indices, int count, float* out) const;
    void predictMultiLayer(const int* indices, int count, float* out) const;

    void multiplySparseWithLayer(const int* indices, int count, const NetworkLayer& layer, float* out) const;
    void multiplyWithLayer(const float* in, const NetworkLayer& layer, float* out) const;
    void applyTanh(float* values, int n) const;
    void applyRelu(float* values, int n) const;

    bool loadLayer(FILE* f, NetworkLayer& layer, bool hasBias) const;
    bool loadQuantLayer(FILE* f, NetworkLayer& layer, int bits, bool hasBias) const;
    void clearLayer(NetworkLayer& layer) const;
    void clear();

    // Inputs of the first layer and outputs of the last; 0 when empty.
    int inputCount() const;
    int outputCount() const;

    std::vector<NetworkLayer> m_layers;
    int layerCount;
    int stage;
    bool useInt8;
};

}  // namespace OrlithSDK
