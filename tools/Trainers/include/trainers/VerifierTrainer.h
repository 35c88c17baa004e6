#pragma once
// Trains the landmark verifier (LBF/lv): per verified landmark one forest of
// pixel-difference trees around the point and a linear model on their leaves
// whose logistic output is the point's quality. The target quality falls
// from 1 for a point placed where it belongs to 0 for one placed a few
// hundredths of the box away or on no face at all; the model is fitted by
// logistic regression with these soft targets. Points on the left side are
// checked by the right side's model run mirrored, so each model learns from
// both sides (the left ones from mirror images).

#include <cstdint>
#include <memory>
#include <vector>

#include "AlignmentRuntime.h"
#include "LandmarkVerifier.h"
#include "datafiles/LandmarkVerifierFile.h"
#include "trainers/InitialShapes.h"
#include "trainers/Landmarks.h"
#include "trainers/Sample.h"

namespace cv {
class Mat;
}

namespace trainers {

// One placed point to judge: the working image, the point, the size the
// verifier is given (the working frame's box side) and the target quality.
struct VerifierExample {
    std::shared_ptr<const cv::Mat> image;
    float row = 0.0f, column = 0.0f;
    float size = 0.0f;
    float quality = 0.0f;
};

struct VerifierOptions {
    uint64_t seed = 1;
    int threads = 4;
    int trees = 8;
    int depth = 4;
    float factor = 0.35f;  // the ensemble's size factor: codes reach half of it
    int candidatePoints = 150;
    int candidates = 60;
    float treeShare = 0.6f;
    float ridge = 0.01f;  // penalty per example
    int epochs = 6;
    bool verbose = false;
};

// Quality target of a point placed `error` box sides from where it belongs.
float targetQuality(float error);

// The model of one landmark, trained on its examples.
datafiles::VerifierRecordDef trainVerifierLandmark(const Landmark& landmark,
                                                   const std::vector<VerifierExample>& examples,
                                                   const VerifierOptions& options, uint64_t key);

struct VerifierExampleOptions {
    uint64_t seed = 1;
    int threads = 4;
    bool mirror = true;
    int framesPerSample = 3;    // working frames per face, each with a good or a bad box
    float badBoxShare = 0.5f;   // share of bad boxes: beside the face, on a part of it, around it
    int backgroundFrames = 1;   // frames per sample placed away from the face
};

// Runs the aligners as the tracker does (frontal below 35 degrees of yaw,
// profile above, mirrored for positive yaw) on working frames of the samples
// and collects, per verified landmark, the placed points with their target
// qualities. The profile aligner may be null (frontal everywhere).
std::vector<std::vector<VerifierExample>> makeVerifierExamples(const SampleSource& samples,
                                                               const std::vector<Landmark>& verified,
                                                               OrlithSDK::AlignmentRuntime& frontal,
                                                               OrlithSDK::AlignmentRuntime* profile,
                                                               const InitialShapes& shapes,
                                                               const VerifierExampleOptions& options);

// The quality a loaded verifier gives the example's point with the model of
// its record `record`, evaluated unmirrored.
float rateExample(const OrlithSDK::LandmarkVerifier& verifier, size_t record, const VerifierExample& example);

datafiles::VerifierDef trainVerifier(const std::vector<Landmark>& verified,
                                     const std::vector<std::vector<VerifierExample>>& examples,
                                     const VerifierOptions& options);

}  // namespace trainers
