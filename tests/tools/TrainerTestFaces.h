#pragma once
// Small drawn-face sets for the trainer tests: 160 x 120 images.

#include <cstddef>
#include <cstdint>

#include "trainers/DrawnFaces.h"

namespace trainertest {

struct FaceSet {
    float minSide = 0.25f, maxSide = 0.5f;  // face box side, share of the image height
    float maxYaw = 30.0f;
    float emptyFraction = 0.0f;
};

inline trainers::DrawnFaceOptions drawnFaces(uint64_t seed, size_t count, const FaceSet& set = FaceSet())
{
    trainers::DrawnFaceOptions o;
    o.seed = seed;
    o.count = count;
    o.width = 160;
    o.height = 120;
    o.minFaceSide = set.minSide;
    o.maxFaceSide = set.maxSide;
    o.maxYaw = set.maxYaw;
    o.emptyFraction = set.emptyFraction;
    return o;
}

}  // namespace trainertest
