#pragma once
// Two-stage deep landmark alignment of one face: a 96 x 96 crop in which the
// initial shape is brought onto the face box runs through the first-stage
// network (points, confidences, yaw); the optional second stage refines the
// points on a crop aligned to them, with a heat map of the points.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace ONN {
class INNRunner;
}

namespace OrlithSDK {

class ConnectionLayer;
class DeepAlignmentData;
class FDP;

class DeepAlignmentRuntime {
public:
    // Takes the stage runners from data (borrowed; data outlives the runtime).
    explicit DeepAlignmentRuntime(DeepAlignmentData* data);
    ~DeepAlignmentRuntime();
    DeepAlignmentRuntime(const DeepAlignmentRuntime&) = delete;
    DeepAlignmentRuntime& operator=(const DeepAlignmentRuntime&) = delete;

    // Feature points of the face in box (pixels of the 8-bit one-channel
    // frame) into points, normalised to the frame with y from the top; yaw in
    // degrees. false, points and yaw untouched, when the data are not ready,
    // the box or the initial shape has no extent, a network gives no output or
    // the result is not finite.
    bool findLandmarkPoints(IplImage* image, CvRect box, FDP* points, float& yaw);

    // The map from frame pixels to the first stage's size x size crop: the
    // initial shape (n x 2) scaled to the box and centred on it, brought onto
    // itself by a similarity, and with usePreviousRoll turned by previousRoll
    // degrees about the crop centre when that exceeds 5 in magnitude. false
    // when the shape has no extent or the transform is not finite.
    static bool firstCropTransform(const CvMat* initShape, CvRect box, bool usePreviousRoll, float previousRoll,
                                   int size, CvMat* transform);

    // Writes the n positions (frame pixels) with their confidences into points.
    void oqMatToFDP(const CvMat* positions, FDP* points, const IplImage* image, const float* confidences) const;

    ONN::INNRunner* m_stage1Runner = nullptr;
    ONN::INNRunner* m_stage2Runner = nullptr;
    DeepAlignmentData* m_data = nullptr;
    ConnectionLayer* m_connectionLayer = nullptr;
    bool m_ready = false;
    // Roll of the last result in degrees.
    float m_previousRoll = 0.0f;
    // Rotate the next crop by the previous roll (when above 5 degrees).
    bool m_usePreviousRoll = false;
};

}  // namespace OrlithSDK
