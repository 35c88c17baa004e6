// The pixels of a soak plan's frames.
#include "Soak/SoakPlan.h"

#include "FaceWorld/Renderer.h"
#include "FaceWorld/World.h"
#include "fixtures/FaceFinderCascadeWriter.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <set>

namespace soak {

// Each target id gets one rendered grey picture, kept in m_faces and returned from there, so a
// target shows the same face in every frame it appears in. The picture is a square of target.side,
// rendered from m_seed and the id with a single face of fixed width and with every extra removed.
const cv::Mat& FrameMaker::face(const Target& target)
{
    auto found = m_faces.find(target.id);
    if (found != m_faces.end())
        return found->second;
    faceworld::WorldOptions o;
    o.width = o.height = target.side;
    o.supersample = 1;
    o.maxYaw = 25.0;
    o.maxPitch = 15.0;
    o.maxRoll = 15.0;
    // The face takes a fixed 0.55 of the picture's side, e.g. 110 pixels on a side of 200.
    o.minFaceWidth = o.maxFaceWidth = 0.55 * target.side;
    o.secondFaceChance = 0.0;
    o.occluderChance = 0.0;
    o.greyChance = 0.0;
    o.effects = false;
    faceworld::Scene scene = faceworld::randomScene(m_seed, uint64_t(target.id), o);
    // In the middle of its picture.
    scene.faces[0].state.translation[0] = 0.0;
    scene.faces[0].state.translation[1] = 0.0;
    const faceworld::RenderResult rendered = faceworld::render(scene);
    cv::Mat grey;
    // A three-channel render is converted to grey; anything else is stored as it comes.
    if (rendered.image.channels() == 3)
        cv::cvtColor(rendered.image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = rendered.image;
    // An empty render is replaced by a flat mid-grey square, so grey() still has a picture of the
    // right size to paste.
    if (grey.empty())
        grey = cv::Mat(target.side, target.side, CV_8UC1, cv::Scalar(128));
    return m_faces.emplace(target.id, grey).first->second;
}

// Renders each distinct face id once, the first time it is met in the plan, and calls clear()
// after each one.
void FrameMaker::warmUp(const std::vector<FrameSpec>& plan)
{
    std::set<int> seen;
    for (const FrameSpec& f : plan)
        for (const Target& t : f.targets)
            if (t.kind == TargetKind::Face && seen.insert(t.id).second) {
                face(t);
                clear();
            }
}

cv::Mat FrameMaker::grey(const FrameSpec& frame, int index)
{
    const int w = frame.width, h = frame.height;
    cv::Mat g(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        unsigned char* row = g.ptr<unsigned char>(y);
        for (int x = 0; x < w; ++x)
            row[x] = static_cast<unsigned char>(180 + 40 * (x + y) / (w + h) + index % 8);
    }
    cv::Mat texture(h, w, CV_8UC1);
    // The texture depends on the seed and the frame index, so the same frame index always gets the
    // same texture.
    cv::RNG rng(m_seed * 0x9E3779B1u + uint64_t(index));
    rng.fill(texture, cv::RNG::UNIFORM, 0, 16);
    g -= texture;

    std::set<int> inView;
    for (const Target& t : frame.targets) {
        inView.insert(t.id);
        if (t.kind == TargetKind::Square) {
            fixtures::drawDarkSquare(g, t.x, t.y, t.side);
            continue;
        }
        const cv::Mat& picture = face(t);
        const cv::Rect at(t.x - picture.cols / 2, t.y - picture.rows / 2, picture.cols, picture.rows);
        // A face partly outside the frame copies only the overlap. For at.x = -20, inside starts
        // at 0 and reads from column 20 of the picture.
        const cv::Rect inside = at & cv::Rect(0, 0, w, h);
        if (inside.area() > 0)
            picture(inside - at.tl()).copyTo(g(inside));
    }
    // Cached faces whose id is not in this frame are dropped, so the cache holds only the faces
    // currently in view.
    for (auto it = m_faces.begin(); it != m_faces.end();)
        it = inView.count(it->first) ? std::next(it) : m_faces.erase(it);
    return g;
}

std::vector<unsigned char> FrameMaker::pixels(const FrameSpec& frame, int index)
{
    const cv::Mat g = grey(frame, index);
    const int channels = formatChannels(frame.format);
    const size_t row = size_t(frame.width) * size_t(channels);
    // A widthStep of zero or less means packed rows.
    const size_t stride = frame.widthStep > 0 ? size_t(frame.widthStep) : row;
    // Exactly what the frame spans: the last row has no padding, so a read
    // beyond it leaves the buffer.
    std::vector<unsigned char> bytes(stride * size_t(frame.height - 1) + row, 0xA5);
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* src = g.ptr<unsigned char>(y);
        unsigned char* dst = bytes.data() + size_t(y) * stride;
        for (int x = 0; x < frame.width; ++x)
            for (int c = 0; c < channels; ++c)
                dst[size_t(x) * size_t(channels) + size_t(c)] = c == 3 ? 255 : src[x];
    }
    return bytes;
}

}  // namespace soak
