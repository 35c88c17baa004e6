/*
 * Builds fixed lists of (group, index) landmark pairs and maps head angles to pose classes.
 * alignLandmarks starts from faceLandmarks and appends to it. verifiedLandmarks filters
 * faceLandmarks by the point type that OrlithSDK::FDP reports and keeps its order. Both therefore
 * share the face list's order for the entries they keep.
 */
#include "trainers/Landmarks.h"

#include <cmath>

#include "FDP.h"
#include "InitCNNData.h"

namespace trainers {

// Callers index by position, so the order of these loops is part of the contract: 8 + 14 + 6 + 10
// + 6 + 17 gives 61 entries.
std::vector<Landmark> faceLandmarks()
{
    std::vector<Landmark> out;
    for (int i = 2; i <= 9; ++i)
        out.emplace_back(2, i);
    for (int i = 1; i <= 14; ++i)
        out.emplace_back(3, i);
    for (int i = 1; i <= 6; ++i)
        out.emplace_back(4, i);
    for (int i = 1; i <= 10; ++i)
        out.emplace_back(8, i);
    for (int i : {1, 2, 3, 4, 5, 15})
        out.emplace_back(9, i);
    for (int i = 1; i <= 17; ++i)
        out.emplace_back(13, i);
    return out;
}

std::vector<Landmark> alignLandmarks()
{
    // The first 61 entries match faceLandmarks exactly; 1 + 8 + 8 more pairs follow, giving 78.
    std::vector<Landmark> out = faceLandmarks();
    out.emplace_back(2, 1);
    for (int i = 5; i <= 12; ++i)
        out.emplace_back(12, i);
    for (int i : {1, 2, 3, 4, 22, 23, 24, 25})
        out.emplace_back(14, i);
    return out;
}

std::vector<Landmark> earLandmarks()
{
    std::vector<Landmark> out;
    for (int i = 1; i <= 24; ++i)
        out.emplace_back(10, i);
    return out;
}

std::vector<Landmark> verifiedLandmarks()
{
    std::vector<Landmark> out;
    for (const Landmark& l : faceLandmarks()) {
        const int type = OrlithSDK::FDP::getPointType(l.first, l.second);
        if (type == 2 || type == 3)
            out.push_back(l);
    }
    return out;
}

// Yaw is tested first, and roll beats pitch only when it is at least 12 and no smaller than pitch.
// For example, yaw −40 gives class 5, while yaw 10, roll 15, pitch −12 gives class 12.
int poseClass(float yaw, float pitch, float roll)
{
    const float a = std::fabs(yaw);
    if (a >= 16.0f) {
        const bool negative = yaw < 0.0f;
        if (a < 38.0f)
            return negative ? 3 : 4;
        if (a < 55.5f)
            return negative ? 5 : 6;
        if (a < 73.5f)
            return negative ? 7 : 8;
        return negative ? 9 : 10;
    }
    if (std::fabs(roll) >= 12.0f && std::fabs(roll) >= std::fabs(pitch))
        return roll < 0.0f ? 11 : 12;
    if (pitch <= -10.0f)
        return 1;
    if (pitch >= 10.0f)
        return 2;
    return 0;
}

float classYaw(int poseClass)
{
    // Classes outside [0, kPoseClasses) fall back to yaw 0.
    return poseClass >= 0 && poseClass < kPoseClasses ? OrlithSDK::InitCNNData::YAW_TABLE[poseClass] : 0.0f;
}

}  // namespace trainers
