#include "trainers/WorldSamples.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "FaceWorld/Renderer.h"

namespace trainers {

namespace {
constexpr double kDegrees = 180.0 / 3.14159265358979323846;
}

cv::Mat greyImage(const cv::Mat& rendered)
{
    if (rendered.channels() != 3)
        return rendered;
    cv::Mat grey;
    cv::cvtColor(rendered, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

faceworld::WorldOptions WorldSamples::defaultOptions()
{
    faceworld::WorldOptions o;
    o.secondFaceChance = 0.0;
    return o;
}

WorldSamples::WorldSamples(uint64_t seed, size_t count, const faceworld::WorldOptions& options)
    : m_seed(seed), m_count(count), m_options(options)
{
    m_options.secondFaceChance = 0.0;
}

Sample WorldSamples::sample(size_t index) const
{
    const faceworld::Scene scene = faceworld::randomScene(m_seed, index, m_options);
    const faceworld::RenderResult r = faceworld::render(scene);
    Sample s;
    s.image = greyImage(r.image);
    s.pixelCentre = 0.0f;
    if (r.labels.empty())
        return s;
    // A lone face, or the farther of a face and the head that covers it.
    const size_t face = scene.faces.size() == 2 ? 1 : 0;
    if (r.labels.size() <= face)
        return s;
    const faceworld::FaceLabel& label = r.labels[face];
    // The world labels the head's rotation as the tracker reports it; the
    // tracker's detection works with the yaw as seen from the camera and of
    // the other sign (positive turns the face's right side away), which the
    // per-face tracker derives from the reported pose in the same way.
    const double seen = label.rotation[1] - std::atan2(label.translation[0], label.translation[2]);
    s.yaw = float(-seen * kDegrees);
    s.pitch = float(label.rotation[0] * kDegrees);
    s.roll = float(label.rotation[2] * kDegrees);
    s.irisRadius[0] = float(label.irisRadius[0]);
    s.irisRadius[1] = float(label.irisRadius[1]);
    int inner = 0, covered = 0;
    const bool glasses = scene.faces[face].look.glasses;
    for (const faceworld::PointLabel& p : label.points) {
        s.points.push_back({p.group, p.index, float(p.x), float(p.y), p.visibility == faceworld::VISIBLE,
                            p.visibility == faceworld::COVERED});
        // Covered points also lie behind hair and glasses; only an occluder
        // or a covering head counts, and eyes behind glasses do not.
        const bool inside = p.group == 2 || p.group == 3 || p.group == 4 || p.group == 8 || p.group == 9;
        if (!inside || (glasses && p.group == 3))
            continue;
        ++inner;
        covered += p.visibility == faceworld::COVERED ? 1 : 0;
    }
    const bool coveredByAnything = !scene.occluders.empty() || scene.faces.size() == 2;
    s.occlusion = coveredByAnything && inner > 0 ? float(covered) / float(inner) : 0.0f;
    return s;
}

}  // namespace trainers
