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
#include "trainers/Random.h"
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
    int trees = 24;
    int depth = 5;
    float factor = 0.35f;  // the ensemble's size factor: codes reach half of it
    int candidatePoints = 150;
    int candidates = 60;
    float treeShare = 0.6f;
    float ridge = 0.001f;  // penalty per example
    int epochs = 8;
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
    // Frames per sample in the box of the labelled shape moved as a false
    // lock moves it (randomFalseLock): the moved points themselves and the
    // aligners' results from that box.
    int falseLockFrames = 4;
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

// A face's labelled shape moved as a false lock moves it: every point taken
// about the centre of the tracker's box by `scale` and `turn` (degrees), then
// shifted by (shiftX, shiftY) box sides.
struct ShapeMove {
    float scale = 1.0f;
    float turn = 0.0f;
    float shiftX = 0.0f, shiftY = 0.0f;
};
// The sample with its points moved (the image shared); false when the sample
// gives no tracker box.
bool moveShape(const Sample& sample, const ShapeMove& move, Sample* out);
// A random move of one of the kinds a false lock shows: shifted beside the
// face, shrunk onto a part of it, grown around it, turned, slid along it,
// or onto one half of it.
ShapeMove randomFalseLock(Rng& rng);

// The quality the classical tracker gives the sample's points as they stand:
// the working frame of the box that they make, turned upright by their roll
// when the core would turn it, every point judged and the tracking quality
// taken over them. NaN when the points give no box.
float rateShape(const OrlithSDK::LandmarkVerifier& verifier, const Sample& placed);

// rateShape over the samples with their shapes moved by `move` (unmoved
// when it is the identity), in sample order; samples without a box dropped.
std::vector<float> rateMovedShapes(const OrlithSDK::LandmarkVerifier& verifier, const SampleSource& samples,
                                   const ShapeMove& move, int threads);

// The quality a loaded verifier gives the example's point with the model of
// its record `record`, evaluated unmirrored.
float rateExample(const OrlithSDK::LandmarkVerifier& verifier, size_t record, const VerifierExample& example);

datafiles::VerifierDef trainVerifier(const std::vector<Landmark>& verified,
                                     const std::vector<std::vector<VerifierExample>>& examples,
                                     const VerifierOptions& options);

}  // namespace trainers
