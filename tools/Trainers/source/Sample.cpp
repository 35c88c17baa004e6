/*
 * Holds labelled samples and turns them into the forms other tools need: a cache keeping images
 * PNG-packed in memory, a horizontally mirrored copy, points normalised into an FDP, and the
 * tracker box and roll computed from those points.
 */
#include "trainers/Sample.h"

#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "AlignmentUtils.h"
#include "trainers/Parallel.h"

namespace trainers {

// Linear search; returns the first matching label, or null.
const PointLabel* Sample::find(int group, int index) const
{
    for (const PointLabel& p : points) {
        if (p.group == group && p.index == index)
            return &p;
    }
    return nullptr;
}

CachedSamples::CachedSamples(const SampleSource& source, int threads)
    : m_samples(source.size()), m_packed(source.size())
{
    // Each call writes only slot i of the presized vectors, so the workers share no other state.
    parallelFor(m_samples.size(), threads, [&](size_t i) {
        Sample s = source.sample(i);
        const int type = s.image.type();
        // Only 8-bit one- or three-channel images are packed, at fast compression; other images,
        // or failed encodes, keep the image and leave the buffer empty.
        if (!s.image.empty() && (type == CV_8UC1 || type == CV_8UC3) &&
            cv::imencode(".png", s.image, m_packed[i], {cv::IMWRITE_PNG_COMPRESSION, 1}))
            s.image.release();
        else
            m_packed[i].clear();
        m_samples[i] = std::move(s);
    });
}

Sample CachedSamples::sample(size_t index) const
{
    // at() throws on a bad index before the buffer is touched.
    Sample s = m_samples.at(index);
    const std::vector<uint8_t>& packed = m_packed[index];
    if (!packed.empty())
        s.image = cv::imdecode(packed, cv::IMREAD_UNCHANGED);
    return s;
}

Sample mirrored(const Sample& s)
{
    Sample m;
    cv::flip(s.image, m.image, 1);
    // Example: 100 columns with pixelCentre 0.5 give 100, so x 0.5 maps to 99.5.
    const float across = float(s.image.cols) - 1.0f + 2.0f * s.pixelCentre;
    for (const PointLabel& p : s.points) {
        const int partner = OrlithSDK::FDP::getMirrorPointIndex(p.group, p.index);
        // Points without a mirror partner are dropped.
        if (partner < 0)
            continue;
        PointLabel q = p;
        q.index = partner;
        q.x = across - p.x;
        m.points.push_back(q);
    }
    m.yaw = -s.yaw;
    m.pitch = s.pitch;
    m.roll = -s.roll;
    m.irisRadius[0] = s.irisRadius[1];
    m.irisRadius[1] = s.irisRadius[0];
    m.pixelCentre = s.pixelCentre;
    m.occlusion = s.occlusion;
    return m;
}

void toFdp(const Sample& s, OrlithSDK::FDP* out)
{
    out->reset();
    const float w = float(s.image.cols), h = float(s.image.rows);
    for (const PointLabel& p : s.points) {
        if (!OrlithSDK::FDP::FPIsValid(p.group, p.index))
            continue;
        out->setFPPos(p.group, p.index, p.x / w, p.y / h, 0.0f);
        out->getFP(p.group, p.index).detected = 1;
    }
}

// The box is written only on success.
bool trackerBox(const Sample& s, cv::Rect* box)
{
    OrlithSDK::FDP fdp;
    toFdp(s, &fdp);
    CvRect r;
    if (!OrlithSDK::AlignmentUtils::calculateBoundingBox(s.image.cols, s.image.rows, &fdp, &r, false, 1.0f))
        return false;
    if (r.width <= 0)
        return false;
    *box = cv::Rect(r.x, r.y, r.width, r.height);
    return true;
}

float trackerRoll(const Sample& s)
{
    // No roll unless all four of these points are labelled.
    for (auto [g, i] : {std::pair{4, 1}, {4, 2}, {9, 4}, {9, 5}}) {
        if (!s.find(g, i))
            return 0.0f;
    }
    OrlithSDK::FDP fdp;
    toFdp(s, &fdp);
    return OrlithSDK::AlignmentUtils::calculateAlignmentAngle(&fdp, s.image.cols, s.image.rows);
}

}  // namespace trainers
