#pragma once
// The network trainers (built with KELVANE_BUILD_NETWORK_TRAINERS): the
// initial-shape classifier and the pupil network, small convolutional
// networks trained with libtorch's C++ frontend on 32 x 32 inputs scaled by
// 1/255 as the engine scales them, exported into the graph container and
// enciphered for their holders by the model-packing library.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "trainers/NetworkInputs.h"
#include "trainers/Pipeline.h"

namespace trainers {

struct NetworkTrainOptions {
    uint64_t seed = 1;
    int epochs = 12;
    int batch = 64;
    double learningRate = 2e-3;
    bool verbose = false;
};

struct NetworkReport {
    double trainingLoss = 0.0;   // mean loss of the last epoch
    double trainingScore = 0.0;  // classifier: share classified right; pupils: mean centre error (crop sides)
    // The trained network's outputs (as exported: with the classifier's
    // softmax) for the first eight items, output by output.
    std::vector<float> firstOutputs;
};

// The classifier's compiled graph: 13 class scores (softmax) per input.
std::vector<uint8_t> trainInitShapeNetwork(const std::vector<InitShapeItem>& items,
                                           const NetworkTrainOptions& options, NetworkReport* report = nullptr);
// The pupil network's compiled graph: pupil x, y and iris radius as fractions of the crop.
std::vector<uint8_t> trainPupilNetwork(const std::vector<PupilItem>& items, const NetworkTrainOptions& options,
                                       NetworkReport* report = nullptr);

// Pipeline parts: NN/model.bin (needs NN/is.bin) and NN/pr.bin, each loaded
// through the tracker's own holder and measured on the held-out samples.
bool trainInitShapePart(const PipelineOptions& options, const SampleSource& training, const SampleSource& heldOut,
                        std::FILE* log);
bool trainPupilPart(const PipelineOptions& options, const SampleSource& training, const SampleSource& heldOut,
                    std::FILE* log);

}  // namespace trainers
