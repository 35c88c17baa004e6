#pragma once
// Training items for the two small networks, with inputs made exactly as the
// tracker makes them: the initial-shape classifier's 32 x 32 equalised crop
// of the doubled face box, labelled with the head-pose class, and the pupil
// network's 32 x 32 crop around an eye's corners, labelled with the pupil
// centre and iris radius as fractions of the crop.

#include <cstdint>
#include <vector>

#include "trainers/Sample.h"

namespace trainers {

// The classifier's input for a face box of the grey image; empty when the
// classifier would not run on that box.
cv::Mat initShapeInput(const cv::Mat& grey, const cv::Rect& box);

// The pupil network's input for the eye with the given corners (pixels);
// false when the refiner would not crop it. rect receives the crop region.
bool pupilInput(const cv::Mat& grey, cv::Point2f corner1, cv::Point2f corner2, cv::Mat* input, cv::Rect* rect);

struct NetworkItemOptions {
    uint64_t seed = 1;
    int threads = 4;
    bool mirror = true;     // also use every sample's mirror image
    int cropsPerFace = 3;   // inputs per face (or per eye), each with its own box or corner error
    float boxShift = 0.05f;  // classifier: standard deviation of the box centre's error, box sides
    float boxScale = 0.06f;  // classifier: standard deviation of the box side's log error
    float cornerNoise = 0.05f;  // pupils: standard deviation of each corner's error, in eye widths
};

struct InitShapeItem {
    cv::Mat input;  // 32 x 32, 8-bit
    int poseClass = 0;
};

struct PupilItem {
    cv::Mat input;  // 32 x 32, 8-bit
    float x = 0.0f, y = 0.0f, radius = 0.0f;  // fractions of the crop side
};

std::vector<InitShapeItem> makeInitShapeItems(const SampleSource& samples, const NetworkItemOptions& options);

// Eyes whose pupil is labelled visible and whose iris radius is known, in the
// yaw range in which the refiner runs for that eye.
std::vector<PupilItem> makePupilItems(const SampleSource& samples, const NetworkItemOptions& options);

}  // namespace trainers
