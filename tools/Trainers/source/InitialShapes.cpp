/*
 * Builds mean landmark shapes per pose class, in face-box units, to start landmark fitting from.
 * computeInitialShapes reads every sample, and optionally its mirror, in parallel. It normalises
 * the labelled points to the sample's tracker box, sums them per class and landmark, and fills
 * classes or landmarks without data from the nearest classes in yaw. blend then mixes the class
 * shapes with per-class scores.
 */
#include "trainers/InitialShapes.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "trainers/Parallel.h"

namespace trainers {

datafiles::InitShapesDef InitialShapes::def() const
{
    datafiles::InitShapesDef d;
    d.xs = xs;
    d.ys = ys;
    return d;
}

// Score-weighted sum of the class shapes per landmark. scores needs one entry per class, and x and
// y need one slot per landmark; the scores are used as given, without normalising.
void InitialShapes::blend(const float* scores, float* x, float* y) const
{
    for (size_t i = 0; i < landmarks.size(); ++i) {
        float sx = 0.0f, sy = 0.0f;
        for (size_t k = 0; k < xs.size(); ++k) {
            sx += scores[k] * xs[k][i];
            sy += scores[k] * ys[k][i];
        }
        x[i] = sx;
        y[i] = sy;
    }
}

// Points relative to the box centre, in box widths; landmarks without a label stay NaN. Example: a
// box at (100, 50) of width 80 has centre (140, 90), so a point at (160, 70) becomes (0.25,
// −0.25).
void shapeInBox(const Sample& sample, const cv::Rect& box, const std::vector<Landmark>& landmarks,
                std::vector<float>* x, std::vector<float>* y)
{
    const float side = float(box.width);
    const float cx = box.x + side * 0.5f, cy = box.y + side * 0.5f;
    x->assign(landmarks.size(), std::numeric_limits<float>::quiet_NaN());
    y->assign(landmarks.size(), std::numeric_limits<float>::quiet_NaN());
    for (size_t j = 0; j < landmarks.size(); ++j) {
        if (const PointLabel* p = sample.find(landmarks[j].first, landmarks[j].second)) {
            (*x)[j] = (p->x - cx) / side;
            (*y)[j] = (p->y - cy) / side;
        }
    }
}

InitialShapes computeInitialShapes(const SampleSource& samples, const std::vector<Landmark>& landmarks, bool mirror,
                                   int threads)
{
    const size_t n = samples.size(), l = landmarks.size();
    struct Shape {
        int cls = -1;
        std::vector<float> x, y;
    };
    const int variants = mirror ? 2 : 1;
    // One slot per sample and variant; a variant without a tracker box keeps class −1 and is
    // skipped when summing.
    std::vector<Shape> shapes(n * size_t(variants));
    parallelFor(n, threads, [&](size_t i) {
        const Sample original = samples.sample(i);
        for (int v = 0; v < variants; ++v) {
            const Sample s = v == 0 ? original : mirrored(original);
            cv::Rect box;
            if (!trackerBox(s, &box))
                continue;
            Shape& out = shapes[i * size_t(variants) + size_t(v)];
            out.cls = poseClass(s.yaw, s.pitch, s.roll);
            shapeInBox(s, box, landmarks, &out.x, &out.y);
        }
    });
    // Sums per class and landmark, in sample order.
    std::vector<std::vector<double>> sx(kPoseClasses, std::vector<double>(l, 0.0)), sy = sx, sn = sx;
    std::vector<double> ax(l, 0.0), ay(l, 0.0), an(l, 0.0);
    InitialShapes result;
    result.landmarks = landmarks;
    result.counts.assign(kPoseClasses, 0);
    for (const Shape& s : shapes) {
        if (s.cls < 0)
            continue;
        ++result.counts[size_t(s.cls)];
        for (size_t j = 0; j < l; ++j) {
            if (std::isnan(s.x[j]))
                continue;
            sx[size_t(s.cls)][j] += s.x[j];
            sy[size_t(s.cls)][j] += s.y[j];
            sn[size_t(s.cls)][j] += 1.0;
            ax[j] += s.x[j];
            ay[j] += s.y[j];
            an[j] += 1.0;
        }
    }
    size_t total = 0;
    for (size_t c : result.counts)
        total += c;
    // Fails when no sample or mirror produced a tracker box.
    if (total == 0)
        throw std::runtime_error("no sample has a face box");
    result.xs.assign(kPoseClasses, std::vector<float>(l, 0.0f));
    result.ys = result.xs;
    for (int c = 0; c < kPoseClasses; ++c) {
        // The class itself, else the classes nearest in yaw (same side first).
        std::vector<int> order;
        for (int k = 0; k < kPoseClasses; ++k)
            order.push_back(k);
        // Fallback order is c itself, then the other classes by yaw distance, with those on the
        // other side of zero after all same-side ones. A class at zero yaw counts as same-side for
        // every class, and ties keep class index order.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            auto key = [&](int k) {
                const float d = std::fabs(classYaw(k) - classYaw(c));
                const bool otherSide = classYaw(k) * classYaw(c) < 0.0f;
                return std::make_pair(k == c ? -1.0f : d + (otherSide ? 1000.0f : 0.0f), k);
            };
            return key(a) < key(b);
        });
        for (size_t j = 0; j < l; ++j) {
            // Starts from the mean over all classes, or 0 if no sample labels this landmark, and
            // then takes the first class in order that has data for it.
            double x = an[j] > 0 ? ax[j] / an[j] : 0.0, y = an[j] > 0 ? ay[j] / an[j] : 0.0;
            for (int k : order) {
                if (sn[size_t(k)][j] > 0) {
                    x = sx[size_t(k)][j] / sn[size_t(k)][j];
                    y = sy[size_t(k)][j] / sn[size_t(k)][j];
                    break;
                }
            }
            result.xs[size_t(c)][j] = float(x);
            result.ys[size_t(c)][j] = float(y);
        }
    }
    return result;
}

}  // namespace trainers
