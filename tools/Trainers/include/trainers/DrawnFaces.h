#pragma once
// Drawn faces: a small procedural head (an ellipsoid with eyes, brows, nose,
// mouth, contour and ears placed in 3D), turned by a random pose, drawn flat
// shaded over a random cluttered background, with the exact projected feature
// points. Cheap stand-ins for full renders: enough structure for every
// trainer to learn something, for tests and quick runs.

#include <cstdint>

#include "trainers/Sample.h"

namespace trainers {

struct DrawnFaceOptions {
    uint64_t seed = 1;
    size_t count = 100;
    int width = 320;
    int height = 240;
    float minFaceSide = 0.25f;  // face box side as a fraction of the smaller image side
    float maxFaceSide = 0.5f;
    float maxYaw = 30.0f;  // degrees, uniform in [-maxYaw, maxYaw]
    float maxPitch = 12.0f;
    float maxRoll = 12.0f;
    // Fraction of samples that show no face at all (background only).
    float emptyFraction = 0.0f;
};

class DrawnFaces : public SampleSource {
public:
    explicit DrawnFaces(const DrawnFaceOptions& options) : m_options(options) {}
    size_t size() const override { return m_options.count; }
    Sample sample(size_t index) const override;

private:
    DrawnFaceOptions m_options;
};

}  // namespace trainers
