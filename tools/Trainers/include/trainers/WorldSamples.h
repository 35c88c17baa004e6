#pragma once
// Samples rendered by the synthetic face world: one random scene per index,
// rendered in grey, with the first face's labels (pixel centres on whole
// numbers, as the world writes them). Faces turned so far that the tracker's
// box points are hidden still carry their labels; the trainers decide.

#include <cstdint>

#include "FaceWorld/World.h"
#include "trainers/Sample.h"

namespace trainers {

// A render in grey (BGR renders converted, grey ones as they are).
cv::Mat greyImage(const cv::Mat& rendered);

class WorldSamples : public SampleSource {
public:
    // One face per scene (the world's second face is switched off, so that no
    // unlabelled face turns up among the background windows).
    WorldSamples(uint64_t seed, size_t count, const faceworld::WorldOptions& options);
    size_t size() const override { return m_count; }
    Sample sample(size_t index) const override;

    // The world's defaults with one face per scene.
    static faceworld::WorldOptions defaultOptions();

private:
    uint64_t m_seed;
    size_t m_count;
    faceworld::WorldOptions m_options;
};

}  // namespace trainers
