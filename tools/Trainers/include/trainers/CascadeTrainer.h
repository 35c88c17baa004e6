#pragma once
// Trains the face-finder cascade: 799 boosted pixel-comparison trees of depth
// 5 in 21 stages. Each tree is a regression tree fitted to +1 (face) and -1
// (not a face) under boosting weights; each stage's threshold keeps the share
// of held-out faces that the target detection rate asks for; after every
// stage the negatives that the cascade now rejects are replaced by windows
// that still pass it, mined from the training images (hard negatives).
// Windows are read exactly as the face finder reads them: integer centre and
// side, offsets in 1/256 of the side, images reduced by nearest-neighbour
// resizing as the full-frame search reduces them.

#include <cstdint>
#include <string>
#include <vector>

#include "datafiles/FaceFinderCascadeFile.h"
#include "trainers/Sample.h"

namespace trainers {

struct CascadeOptions {
    uint64_t seed = 1;
    int threads = 4;
    // Share of the training faces that the whole cascade keeps; every stage
    // keeps the 21st root of it.
    double detectionRate = 0.9;
    bool mirror = true;            // also train on every face mirrored
    // Faces turned further (degrees) are no positives (their windows are
    // still kept out of the negatives): the trees compare pixels of an
    // upright window, and the tracker finds a face once and then follows it
    // as it turns.
    float maxYaw = 40.0f;
    float maxPitch = 25.0f;
    float maxRoll = 15.0f;
    float maxOcclusion = 0.1f;  // faces more hidden behind things are no positives either
    int windowsPerFace = 4;        // jittered positive windows per face (and per mirror)
    float jitterShift = 0.08f;     // window centre moved by up to this share of the side
    float jitterScale = 0.12f;     // window side scaled by up to 1 +- this
    int minWindow = 44;            // positive windows' sides lie in [minWindow, maxWindow]
    int maxWindow = 170;
    // Images kept for mining (faces excluded from them): many, so that the
    // smooth gradients, bright panels and clutter of the backgrounds are all
    // met as negatives, not taken for faces.
    int negativeImages = 1500;
    float negativeOverlap = 0.3f;  // a window overlapping a face more than this is no negative
    double miningBudget = 5e7;     // random windows examined per stage when mining, spread over the images
    double negativesPerPositive = 2.0;  // negatives held at each stage
    // Every stage learns from negatives mined afresh (those the cascade so
    // far accepts), not from the last stage's survivors, so that the trees
    // do not learn one set of windows by heart.
    bool freshNegatives = true;
    // Share of the faces kept out of the trees and used only to place the
    // stage thresholds, so that the detection rate holds for unseen faces.
    float validationShare = 0.25f;
    int candidates = 64;           // random comparisons tried at each node
    float shrinkage = 1.0f;        // leaf values are the weighted target means times this
    // Trees per stage; empty for the default schedule (growing from 2 to 75).
    std::vector<int> stageSizes;
    // The final scores are scaled so that the median training face ends this
    // far above the last threshold (0 keeps the trained scale).
    float medianFaceScore = 8.0f;
    bool verbose = false;
};

struct CascadeStageReport {
    int trees = 0;
    float threshold = 0.0f;
    size_t positives = 0;  // training face windows still accepted after the stage
    size_t validation = 0; // held-out face windows still accepted after the stage
    size_t negatives = 0;  // negatives the stage was trained on
    size_t negativesPassing = 0;  // of those, still accepted after it
    size_t windowsMined = 0;      // windows examined to find them
};

struct CascadeReport {
    std::vector<CascadeStageReport> stages;
    size_t positives = 0;   // training face windows
    size_t validation = 0;  // held-out face windows
    float scale = 1.0f;
    double trainingDetectionRate = 0.0;
    double validationDetectionRate = 0.0;
};

// The default stage schedule: 21 sizes summing to 799.
std::vector<int> defaultStageSizes();

// Trains on the faces of the samples (their tracker boxes) against the rest
// of their images; samples without labelled points serve as background only.
// Throws std::runtime_error when no sample has a face.
datafiles::FaceFinderCascade trainCascade(const SampleSource& samples, const CascadeOptions& options,
                                          CascadeReport* report = nullptr);

}  // namespace trainers
