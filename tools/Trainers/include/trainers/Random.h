#pragma once
// Deterministic random numbers for the trainers: the face world's generator,
// and streams derived from (seed, purpose, index) so that work spread over
// threads never shares a generator and the same seed gives the same results
// with every thread count.

#include <cstdint>

#include "FaceWorld/Random.h"

namespace trainers {

using faceworld::Rng;

// A seed for one independent stream, from a base seed and up to three keys.
inline uint64_t streamSeed(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0)
{
    return faceworld::mixSeed(faceworld::mixSeed(seed, a, b), c);
}

}  // namespace trainers
