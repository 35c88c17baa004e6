#pragma once
// The 13 stored start shapes of the classical alignment (NN/is.bin): per
// head-pose class the mean of the labelled shapes, relative to the tracker's
// face box centre in units of its side.

#include <vector>

#include "datafiles/InitShapesFile.h"
#include "trainers/Landmarks.h"
#include "trainers/Sample.h"

namespace trainers {

struct InitialShapes {
    std::vector<Landmark> landmarks;
    std::vector<std::vector<float>> xs, ys;  // per class, per landmark
    std::vector<size_t> counts;              // samples per class

    datafiles::InitShapesDef def() const;
    // The classifier's start shape: sum over classes of score x shape.
    void blend(const float* scores, float* x, float* y) const;
};

// Class means over the samples (and their mirror images when mirror is set).
// A class without samples takes the nearest class's shape (by yaw, then the
// overall mean). Throws std::runtime_error when no sample has a face box.
InitialShapes computeInitialShapes(const SampleSource& samples, const std::vector<Landmark>& landmarks, bool mirror,
                                   int threads);

// A sample's shape relative to a box: ((x - centre) / side, (y - centre) / side)
// per landmark, NaN where unlabelled.
void shapeInBox(const Sample& sample, const cv::Rect& box, const std::vector<Landmark>& landmarks,
                std::vector<float>* x, std::vector<float>* y);

}  // namespace trainers
