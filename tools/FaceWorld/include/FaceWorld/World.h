#pragma once
// Random scenes and sequences of the face world, each a pure function of its
// seed (and index), so any image can be made again on its own.

#include "FaceWorld/Random.h"
#include "FaceWorld/Scene.h"

#include <cstdint>
#include <vector>

namespace faceworld {

struct WorldOptions {
    int width = 640;
    int height = 480;
    double focal = 3.0;
    int supersample = 2;
    double maxYaw = 90.0;    // degrees
    double maxPitch = 35.0;  // degrees
    double maxRoll = 35.0;   // degrees
    double minFaceWidth = 40;   // pixels, head width at the ears
    double maxFaceWidth = 360;
    double secondFaceChance = 0.15;
    // Chance that a nearer head covers part of a lone face from one side, as
    // when the face passes behind another; drawn apart, so that scenes without
    // one stay as they are.
    double coveringFaceChance = 0.0;
    double occluderChance = 0.2;
    double greyChance = 0.25;
    // Standard deviation of each shape unit, clipped at three of them; wider
    // makes unusual faces commoner.
    double identitySpread = 0.55;
    bool effects = true;  // blur, noise, gamma, compression...
};

Appearance randomAppearance(Rng& r);
// Identity: shape units only, each of standard deviation spread.
void randomIdentity(Rng& r, FaceState& s, double spread);
// Expression, eye closure and gaze.
void randomExpression(Rng& r, FaceState& s);
Light randomLight(Rng& r);
CameraEffects randomEffects(Rng& r, const WorldOptions& o);

// Image number index of the set made from seed.
Scene randomScene(uint64_t seed, uint64_t index, const WorldOptions& o);

enum SequencePreset {
    SEQUENCE_WILD,    // anything the world offers
    SEQUENCE_DRIVER,  // one driver facing a dashboard camera: mirror checks, blinks, talk
};

struct SequenceOptions {
    int frames = 100;
    double fps = 25;
    int preset = SEQUENCE_WILD;
    bool secondFace = false;
};

// Smooth motion, expressions, blinks and gaze shifts over time.
std::vector<Scene> randomSequence(uint64_t seed, const SequenceOptions& s, const WorldOptions& o);

}  // namespace faceworld
