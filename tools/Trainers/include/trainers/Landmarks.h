#pragma once
// The landmark lists of the trained models and the head-pose classes of the
// initial-shape classifier.

#include <utility>
#include <vector>

namespace trainers {

// A feature point by group and index.
using Landmark = std::pair<int, int>;

// The points of the face regressions (frontal and profile): inner and outer
// lips, eyes with lids and pupils, brows, nose and contour. Every one has a
// mirror partner, as a model run mirrored needs.
std::vector<Landmark> faceLandmarks();
// The points of the deep alignment: the face regressions' points, and the
// chin (2.1), the eyelid midpoints (12.5 to 12.12) and the brow and nose
// bridge points of group 14 that the face model would otherwise fill in.
std::vector<Landmark> alignLandmarks();
// The ear points (group 10).
std::vector<Landmark> earLandmarks();
// The points the verifier has a model for: the centre line and the right
// side; the left side is checked by the right side's model run mirrored.
std::vector<Landmark> verifiedLandmarks();

// The classifier's 13 head-pose classes (class -> yaw: 0, 1, 2, 11, 12 -> 0;
// 3/4 -> -32/32; 5/6 -> -44/44; 7/8 -> -67/67; 9/10 -> -80/80): near-frontal
// faces split into level (0), raised (1) and lowered (2) heads and heads
// rolled to the negative (11) and positive (12) side; turned heads go to the
// class whose yaw lies nearest. Angles in degrees.
constexpr int kPoseClasses = 13;
int poseClass(float yaw, float pitch, float roll);
// The class's yaw (the classifier's table).
float classYaw(int poseClass);

}  // namespace trainers
