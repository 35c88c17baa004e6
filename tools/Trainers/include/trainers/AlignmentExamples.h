#pragma once
// Training runs for the landmark regressions, made the way the classical
// tracker core makes its calls: the face finder's own box or a face box with
// the error of the box that tracking hands over, the core's working frame
// (sometimes turned upright by the roll it compensates), and start shapes:
// for the face models the initial shape of the head-pose class placed in a
// perturbed box exactly as the perturbation runs place it; for the ear
// models the true ear points moved by the error of the face-model fit they
// start from.

#include <cstdint>
#include <functional>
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
    // Standard deviations of the box centre's error (box sides) and of the
    // box side's log error: wide enough to cover the boxes that the previous
    // frame's points give, poor ones included, so that a run from a box off
    // the face pulls the shape back onto it instead of keeping the error.
    float boxShift = 0.07f;
    float boxScale = 0.09f;
    // The face finder's box for a sample, as the tracker's full search
    // returns it; when set, the first box of every sample on which it finds
    // the face (overlapping the labelled box by at least a half) is that box.
    std::function<bool(const Sample&, cv::Rect*)> finderBox;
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
