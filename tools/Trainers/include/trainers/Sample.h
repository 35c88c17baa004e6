#pragma once
// The labelled image every trainer learns from: an 8-bit grey image, feature
// points by group and index with visibility, and the head pose. Sources make
// samples on demand from an index, so a training set need not fit in memory.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "FDP.h"

namespace trainers {

// Point positions are pixels of the image, x right and y down; divided by the
// image's width and height they are the tracker's normalised coordinates.
struct PointLabel {
    int group = 0;
    int index = 0;
    float x = 0.0f;
    float y = 0.0f;
    bool visible = true;
    bool covered = false;  // in view of the head but behind something else (hair, a hand, another head)
};

struct Sample {
    cv::Mat image;  // 8-bit, one channel
    std::vector<PointLabel> points;
    // Degrees. The yaw is the detection's: as seen from the camera, positive
    // when the face's right side (points of type 3) turns away.
    float yaw = 0.0f;
    float pitch = 0.0f;  // degrees
    float roll = 0.0f;   // degrees
    // Iris radius in pixels of the eyes of 3.5 and 3.6; 0 when unknown.
    float irisRadius[2] = {0.0f, 0.0f};
    // Share of the face's points (lips, eyes, brows, nose) hidden behind
    // something in front of the face (a hand, an object, another head), 0
    // when none.
    float occlusion = 0.0f;
    // Where pixel i's centre lies: i + pixelCentre (0.5 when pixel i spans
    // [i, i + 1), 0 when the labels put pixel centres on whole numbers).
    float pixelCentre = 0.5f;

    // The point's label, or null.
    const PointLabel* find(int group, int index) const;
};

// A numbered set of samples. sample(i) is deterministic and may be called
// from several threads at once.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual size_t size() const = 0;
    virtual Sample sample(size_t index) const = 0;
};

// Every sample of another source, made once (spread over threads) and kept.
// 8-bit images are kept losslessly compressed (a rendered frame to a little
// under half), so that large sets fit in memory; sample(i) decodes a fresh
// copy, equal pixel for pixel to what the source made. Other images are
// handed out sharing the cache's pixels.
class CachedSamples : public SampleSource {
public:
    CachedSamples(const SampleSource& source, int threads);
    size_t size() const override { return m_samples.size(); }
    Sample sample(size_t index) const override;

private:
    std::vector<Sample> m_samples;               // images kept as they are when not compressed
    std::vector<std::vector<uint8_t>> m_packed;  // PNG of the image, or empty
};

// The left-right mirror image: the image flipped, every point renamed to its
// mirror partner and moved (x becomes width - 1 + 2 pixelCentre - x; points
// without a partner dropped), yaw and roll negated, the iris radii exchanged.
Sample mirrored(const Sample& s);

// The labels as feature points normalised to the image (y from the top); the
// points are defined and detected.
void toFdp(const Sample& s, OrlithSDK::FDP* out);

// The square face box the tracker derives from eye, nose and mouth points;
// false when one of them is missing.
bool trackerBox(const Sample& s, cv::Rect* box);

// Roll of the face in degrees as the tracker measures it (brows against nose);
// 0 when the points are missing.
float trackerRoll(const Sample& s);

}  // namespace trainers
