#pragma once
// Training inputs of the neural path, made exactly as the tracker makes them:
// the neural face finder's 256 x 256 letterboxed frame with its prior boxes
// and their encoded targets, and the deep alignment's 96 x 96 crops (the
// tracker core's work image, the initial shape fitted to the face box, the
// crop turned by the previous roll while tracking). Also the deep
// alignment's data files (normalisation images, point list, initial shape).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "FaceWorld/World.h"
#include "ONNFaceFinder.h"

namespace OrlithSDK {
class DeepAlignmentData;
}
#include "trainers/Landmarks.h"
#include "trainers/Sample.h"

namespace trainers {

// ---- face finder ----

constexpr int kFinderSide = 256;
// Values per prior in the finder's output: 4 box values, 2 class scores, 10 keypoint values.
constexpr int kFinderBoxValues = 4, kFinderClassValues = 2, kFinderKeypointValues = 10;
constexpr int kFinderPriorValues = kFinderBoxValues + kFinderClassValues + kFinderKeypointValues;

// The finder's prior layout, level by level: grid stride (input pixels) and
// anchors per cell (the finder's own generatePriors gives their sizes).
struct FinderLevel {
    int stride;
    int anchors;
    int cells() const { return kFinderSide / stride; }
};
const std::vector<FinderLevel>& finderLevels();

using FinderPrior = OrlithSDK::ONNFaceFinder::CenteredBox;

// A face in input pixels: the extent of its landmark points and five
// keypoints (pupils 3.6 and 3.5, nose tip 9.3, mouth corners 8.4 and 8.3).
struct FinderFace {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::array<float, 10> keypoints{};
    bool ignore = false;  // too small or too far out of the frame to ask for
};
struct FinderItem {
    cv::Mat input;  // kFinderSide x kFinderSide, 8-bit
    std::vector<FinderFace> faces;
};

// The square box the tracker follows for a set of points (extents averaged,
// centred on the points' extent); false without points.
bool pointsBox(const std::vector<cv::Point2f>& points, cv::Rect2f* box);
// The extent of the landmarks' points in a labelled face; false when one is missing.
bool landmarkExtent(const std::vector<PointLabel>& points, const std::vector<Landmark>& landmarks, cv::Rect2f* extent);

// The mirror image: input flipped, boxes and keypoints moved, left and right keypoints exchanged.
FinderItem mirroredItem(const FinderItem& item);

struct FinderItemOptions {
    uint64_t seed = 1;
    size_t count = 100;
    int threads = 4;
    double secondFaceChance = 0.5;
    double emptyChance = 0.05;  // scenes rendered with their faces removed
    float minSide = 10.0f;      // input pixels; smaller faces are ignored
};

// A rendered frame with the extent of every face's landmarks and its five
// keypoints, in frame pixels.
struct LabelledFace {
    cv::Rect2f extent;
    std::array<cv::Point2f, 5> keypoints;
};
struct FinderScene {
    cv::Mat grey;
    std::vector<LabelledFace> faces;
};
FinderScene renderFinderScene(const faceworld::WorldOptions& world, const FinderItemOptions& options, size_t index);
// The scene as the finder sees it, with its faces in input pixels.
FinderItem finderItem(const FinderScene& scene, float minSide);
// Scenes 0 .. count - 1 as items.
std::vector<FinderItem> makeFinderItems(const faceworld::WorldOptions& world, const FinderItemOptions& options);

// How a finder does on scenes: a face whose square box (pointsBox of its
// extent) is wider than minSide frame pixels is found when a returned box
// overlaps that square by at least 0.4; a returned box that overlaps no face's
// square (of any size) by 0.2 is a false face.
struct FinderFigures {
    size_t images = 0, faces = 0, found = 0, falseFaces = 0;
    double foundShare() const { return faces ? double(found) / double(faces) : 0.0; }
    double falsePerImage() const { return images ? double(falseFaces) / double(images) : 0.0; }
};
void scoreFinderScene(const FinderScene& scene, const std::vector<cv::Rect2f>& found, float minSide,
                      FinderFigures* figures);

// Encoded targets of one input for every prior: label 1 face, 0 background,
// -1 not asked (overlaps a face between the two thresholds, or matches an
// ignored face); box and keypoint values as the finder decodes them.
struct FinderTargets {
    std::vector<int8_t> label;
    std::vector<float> box;        // 4 per prior
    std::vector<float> keypoints;  // 10 per prior
    size_t positives = 0;
};
// A prior is a face when its overlap with a face is at least positiveOverlap,
// or when it is the face's best prior; background below negativeOverlap.
FinderTargets encodeFinderTargets(const std::vector<FinderPrior>& priors, const std::vector<FinderFace>& faces,
                                  float positiveOverlap = 0.35f, float negativeOverlap = 0.25f);

// Overlap (intersection over union) of two boxes given by corners.
float boxOverlap(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2);

// ---- deep alignment ----

constexpr int kAlignSide = 96;

// The initial shape: the landmarks' mean position in near-frontal faces,
// each face's points taken relative to its box (pointsBox), placed so that the
// shape's box has side `span` crop pixels and lies in the middle of the crop.
// n x 2, 32-bit float.
cv::Mat alignInitShape(const SampleSource& samples, const std::vector<Landmark>& landmarks, float span, int threads);

// One crop to train on: a face box in frame pixels, and the roll by which the
// tracker turns the crop when it tracks.
struct AlignView {
    size_t sample = 0;
    bool mirror = false;
    cv::Rect box;
    bool useRoll = false;      // tracking: the crop is turned by previousRoll when above 5 degrees
    float previousRoll = 0.0f;
    float goodness = 1.0f;     // 1 for a box on the face, falling to 0 for a box off it
};

struct AlignViewOptions {
    uint64_t seed = 1;
    int threads = 4;
    int viewsPerFace = 2;  // each also mirrored when mirror is set
    bool mirror = true;
    double foundShare = 0.4;     // boxes as the finder gives them
    double trackShare = 0.45;    // boxes of the previous points, crop turned by the previous roll
    float foundShift = 0.06f, foundScale = 0.08f;  // standard deviations: box sides, log side
    float trackShift = 0.03f, trackScale = 0.04f;
    float rollNoise = 2.0f;  // degrees
    // The rest: boxes far off the face, for the confidences.
};
std::vector<AlignView> makeAlignViews(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                      const AlignViewOptions& options);

// How much of a box lies on the face whose true box is truth: 1 within 0.15
// (centre shift in sides plus log side ratio), 0 from 0.4 on, linear between.
float boxGoodness(const cv::Rect2f& box, const cv::Rect2f& truth);

struct AlignCrop {
    cv::Mat work;       // the tracker core's work image (8-bit)
    cv::Rect box;       // the face box in it
    cv::Mat transform;  // work image to crop, 2 x 3 float
    cv::Mat crop;       // 96 x 96 float, before normalisation
    cv::Mat workPoints; // n x 2: the landmarks in work-image pixels
    cv::Mat points;     // n x 2: the landmarks in crop pixels
    std::vector<uint8_t> visible;
    std::vector<uint8_t> covered;  // behind something other than the head itself
    float yaw = 0.0f;   // degrees
};
// The first stage's crop of the view's sample; false when the tracker would
// not crop it or a landmark is missing.
bool makeAlignCrop(const Sample& sample, const AlignView& view, const cv::Mat& initShape,
                   const std::vector<Landmark>& landmarks, AlignCrop* out);

// Per-pixel mean and standard deviation (at least minDeviation) of crops.
void cropStatistics(const std::vector<cv::Mat>& crops, float minDeviation, cv::Mat* mean, cv::Mat* deviation);

// How the deep alignment does on samples, run as the neural tracker core runs
// it: the core's work image around a box (half of them boxes of the found
// face, half the previous points' boxes with the crop turned by the roll).
// Errors are mean point distances in face box sides; the baseline is the
// initial shape fitted to the box.
struct AlignFigures {
    size_t faces = 0, frontalFaces = 0;
    double error = 0.0, baseline = 0.0;
    double frontalIod = 0.0;  // error / pupil distance over faces turned less than 25 degrees
    double yawError = 0.0;    // degrees
};
AlignFigures measureAlignment(OrlithSDK::DeepAlignmentData* data, const SampleSource& samples,
                              const std::vector<Landmark>& landmarks, uint64_t seed, int threads);

// Writes directory + "/NN/onn/{mean_image,std_dev_image,landmarks,init_shape}.bin".
bool writeAlignFiles(const std::string& directory, const cv::Mat& mean, const cv::Mat& deviation,
                     const std::vector<Landmark>& landmarks, const cv::Mat& initShape);

}  // namespace trainers
