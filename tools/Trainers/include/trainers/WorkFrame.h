#pragma once
// The classical tracker core's working frame: the face box's surroundings
// (2.5 box sides) cropped from the frame and scaled so that the box is 100
// pixels wide, optionally turned upright by the roll the core compensates.
// Built with the tracker's own alignment record, so the regressions train on
// exactly the pixels they will see.

#include <vector>

#include "trainers/Landmarks.h"
#include "trainers/Sample.h"

namespace trainers {

struct WorkFrame {
    cv::Mat image;  // 8-bit, one channel
    // The face box in the working image: centre and side, as the landmark
    // detection takes them (centre = box corner + side / 2).
    float centreRow = 0.0f, centreColumn = 0.0f, size = 0.0f;
    // The requested landmarks in working-image pixels; NaN when unlabelled.
    std::vector<float> rows, columns;
    std::vector<uint8_t> visible;
};

// False when the box gives no working image. roll (degrees) turns the image
// and the points about the box centre as the core's roll compensation does;
// 0 leaves them as they are.
bool makeWorkFrame(const Sample& sample, const cv::Rect& box, float roll, const std::vector<Landmark>& landmarks,
                   WorkFrame* out);

}  // namespace trainers
