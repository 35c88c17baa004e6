#pragma once
// Training runs for the landmark regressions, made the way the classical
// tracker core makes its calls: a face box with the detector's or the box
// tracker's error, the core's working frame (sometimes turned upright by the
// roll it compensates), and start shapes: for the face models the initial
// shape of the head-pose class placed in a perturbed box exactly as the
// perturbation runs place it; for the ear models the true ear points moved
// by the error of the face-model fit they start from.

#include <cstdint>
#include <vector>

#include "trainers/InitialShapes.h"
#include "trainers/LandmarkTrainer.h"
#include "trainers/Sample.h"

namespace trainers {

struct AlignmentExampleOptions {
    uint64_t seed = 1;
    int threads = 4;
    float minYaw = -50.0f;  // samples (and mirror images) with yaw in this range, degrees
    float maxYaw = 50.0f;
    bool mirror = true;     // also use every sample's mirror image
    int boxesPerSample = 2;   // face boxes (working frames) per face
    int startsPerBox = 4;     // start shapes per working frame
    float boxShift = 0.04f;   // standard deviation of the box centre's error, in box sides
    float boxScale = 0.05f;   // standard deviation of the box side's log error
    float rollCompensated = 0.5f;  // share of frames turned upright (when their roll exceeds 5 degrees)
    // Face models: share of start shapes blended with a neighbouring class's shape.
    float classConfusion = 0.3f;
    // Ear models: start error, a shift shared by all points plus one per point, in box sides.
    float startShift = 0.04f;
    float startNoise = 0.02f;
};

// Face-model runs: start shapes from the initial shapes of the sample's class.
std::vector<LbfExample> makeFaceExamples(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                         const InitialShapes& shapes, const AlignmentExampleOptions& options);

// Ear-model runs: start shapes are the true points with the start error.
std::vector<LbfExample> makeEarExamples(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                        const AlignmentExampleOptions& options);

}  // namespace trainers
