#pragma once
// Trainers of the neural path (built with KELVANE_BUILD_NETWORK_TRAINERS):
// the neural face finder (FF/onn/ff.bin) and the two stages of the deep
// alignment (NN/onn/d1qy.bin, NN/onn/d2.bin with the files the stages read),
// trained with libtorch's C++ frontend on rendered faces and exported into the
// graph container with operations the engine runs. Network inputs go through
// half precision in training as they do in the engine.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "trainers/Landmarks.h"
#include "trainers/NeuralInputs.h"
#include "trainers/Pipeline.h"

namespace trainers {

struct NeuralTrainOptions {
    uint64_t seed = 1;
    int epochs = 12;
    int batch = 16;
    double learningRate = 1e-3;
    int threads = 3;  // libtorch threads (the results then depend on the count)
    bool verbose = false;
    // When set, the training's progress is kept in this file after every
    // epoch, and a training with the same recipe (whatever was asked of it,
    // which the caller writes here) takes it up from there.
    std::string checkpoint;
    std::string recipe;
};

struct FinderReport {
    double trainingLoss = 0.0;  // mean loss of the last epoch
    // The exported network's output for the first item: 16 values per prior,
    // laid out as the finder reads them.
    std::vector<float> firstOutput;
};

// The finder's compiled graph: one output of 3760 x 16 values (boxes, then
// class scores after softmax, then keypoints).
std::vector<uint8_t> trainFinderNetwork(const std::vector<FinderItem>& items, const NeuralTrainOptions& options,
                                        FinderReport* report = nullptr);

struct AlignOptions {
    NeuralTrainOptions stage1, stage2;
    bool refinement = true;  // also train the second stage
    std::vector<Landmark> landmarks = alignLandmarks();  // the points the networks give
    float shapeSpan = 40.0f; // side of the initial shape's box in the first crop, pixels
    AlignViewOptions views;
    // Standard deviation of the noise added to the first stage's points (first-
    // crop pixels) before the second stage's inputs are made from them, so
    // that it sees errors as large as on faces it did not learn from.
    float stage1Noise = 0.8f;
    // Confidence target of a point covered by something in front of the face
    // (a hand, another head); a point the head hides itself has 0.8. Lower,
    // a face mostly behind another loses the tracking gate.
    float coveredConfidence = 0.8f;
    // Output channels of the five convolutions and width of the first dense layer.
    std::vector<int> channels{16, 32, 64, 128, 192};
    int hidden = 512;
    int threads = 3;  // input making
};

struct AlignNetworks {
    std::vector<Landmark> landmarks;
    cv::Mat initShape, mean, deviation;
    std::vector<uint8_t> stage1, stage2;  // stage2 empty without refinement
    // Training figures: mean point error in first-crop pixels of the initial
    // shape, after the first stage and after the second.
    double startError = 0.0, stage1Error = 0.0, stage2Error = 0.0;
    size_t crops = 0;
};
AlignNetworks trainAlignNetworks(const SampleSource& training, const AlignOptions& options);

// Writes the deep alignment's files: the data files and the stage networks.
bool writeAlignNetworks(const std::string& directory, const AlignNetworks& networks);

// Pipeline parts: FF/onn/ff.bin, and NN/onn/ (d1qy.bin, d2.bin and the data
// files), each loaded through the tracker's own classes and measured on the
// held-out samples.
bool trainFinderPart(const PipelineOptions& options, std::FILE* log);
bool trainAlignPart(const PipelineOptions& options, const SampleSource& training, const SampleSource& heldOut,
                    std::FILE* log);

}  // namespace trainers
