/*
 * Builds landmark-alignment training examples: for each sample, and its mirror image when enabled,
 * several perturbed face boxes are drawn, a work frame is cut from each, and several start shapes
 * are attached to each frame. makeExamples does the shared sampling in parallel and keeps one
 * result list per sample, so the final list follows sample order whatever the thread count. Each
 * sample and variant draws from its own seeded random stream, so the output is reproducible. The
 * face and ear entry points differ only in the callback that fills the start shape.
 */
#include "trainers/AlignmentExamples.h"

#include <cmath>
#include <functional>
#include <memory>

#include "trainers/FaceFinderCheck.h"
#include "trainers/Parallel.h"
#include "trainers/Random.h"
#include "trainers/WorkFrame.h"

namespace trainers {

namespace {

using StartMaker = std::function<void(const Sample&, const WorkFrame&, Rng&, LbfExample&)>;

// Samples outside the yaw range or without a tracker box give nothing, and neither does a box
// whose work frame cannot be made. The purpose tag separates the random streams of different
// example kinds built from the same seed. All examples cut from one box share a single image.
std::vector<LbfExample> makeExamples(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                     const AlignmentExampleOptions& o, uint64_t purpose, const StartMaker& start)
{
    const size_t n = samples.size();
    const int variants = o.mirror ? 2 : 1;
    std::vector<std::vector<LbfExample>> perSample(n);
    parallelFor(n, o.threads, [&](size_t i) {
        const Sample original = samples.sample(i);
        for (int v = 0; v < variants; ++v) {
            const Sample s = v == 0 ? original : mirrored(original);
            cv::Rect box;
            if (s.yaw < o.minYaw || s.yaw > o.maxYaw || !trackerBox(s, &box))
                continue;
            // The seed depends only on the option seed, purpose, sample index and variant, so the
            // draws do not depend on thread scheduling.
            Rng rng(streamSeed(o.seed, purpose, i, uint64_t(v)));
            const float roll = trackerRoll(s);
            cv::Rect found;
            // The finder's box is used only if it overlaps the tracker box by at least one half,
            // and then only for the first box of the sample.
            const bool useFinder = o.finderBox && o.finderBox(s, &found) && boxOverlap(found, box) >= 0.5;
            for (int b = 0; b < o.boxesPerSample; ++b) {
                // The side is log-normal around the tracker width. With boxScale 0.1 and a draw of
                // 1, a 100-pixel box becomes about 110.5 pixels. The centre moves by boxShift
                // widths per unit draw, and the box stays square because the row centre also uses
                // the width.
                const double side = box.width * std::exp(o.boxScale * rng.normal());
                const double cx = box.x + box.width * 0.5 + box.width * o.boxShift * rng.normal();
                const double cy = box.y + box.width * 0.5 + box.width * o.boxShift * rng.normal();
                // Boxes are never smaller than 8 pixels on a side.
                const int w = std::max(8, int(std::lrint(side)));
                const cv::Rect around(int(std::lrint(cx - w * 0.5)), int(std::lrint(cy - w * 0.5)), w, w);
                const cv::Rect noisy = b == 0 && useFinder ? found : around;
                float angle = 0.0f;
                // With probability rollCompensated, the frame is turned by the tracked roll plus
                // noise with standard deviation 2. Results within 5 of zero snap back to no
                // rotation.
                if (rng.uniform() < o.rollCompensated) {
                    angle = roll + float(2.0 * rng.normal());
                    if (std::fabs(angle) <= 5.0f)
                        angle = 0.0f;
                }
                WorkFrame frame;
                if (!makeWorkFrame(s, noisy, angle, landmarks, &frame))
                    continue;
                auto image = std::make_shared<const cv::Mat>(frame.image);
                for (int k = 0; k < o.startsPerBox; ++k) {
                    LbfExample e;
                    e.image = image;
                    e.centreRow = frame.centreRow;
                    e.centreColumn = frame.centreColumn;
                    e.size = frame.size;
                    e.trueRows = frame.rows;
                    e.trueColumns = frame.columns;
                    // The callback fills the start rows and columns and may replace the size set
                    // above.
                    start(s, frame, rng, e);
                    perSample[i].push_back(std::move(e));
                }
            }
        }
    });
    // Concatenate the per-sample lists in sample order.
    std::vector<LbfExample> out;
    for (auto& list : perSample)
        for (LbfExample& e : list)
            out.push_back(std::move(e));
    return out;
}

// The class whose yaw lies next to c's on the side away from frontal or
// toward it, for blended start shapes.
int neighbourClass(int c, Rng& rng)
{
    // For each yaw sign, the classes ordered from frontal outward. A class absent from its ladder
    // keeps position 0.
    static const int ladderNegative[] = {0, 3, 5, 7, 9};
    static const int ladderPositive[] = {0, 4, 6, 8, 10};
    // These four classes always pair with class 0.
    if (c == 1 || c == 2 || c == 11 || c == 12)
        return 0;
    const float yaw = classYaw(c);
    if (yaw == 0.0f)
        return rng.chance(0.5) ? (rng.chance(0.5) ? 3 : 4) : (rng.chance(0.5) ? 1 : 2);
    const int* ladder = yaw < 0 ? ladderNegative : ladderPositive;
    int pos = 0;
    for (int k = 0; k < 5; ++k)
        if (ladder[k] == c)
            pos = k;
    // The outermost rung steps inward to rung 3, rung 0 steps out to rung 1, and middle rungs move
    // one step either way with equal chance.
    const int next = pos == 4 ? 3 : (pos == 0 ? 1 : pos + (rng.chance(0.5) ? 1 : -1));
    return ladder[next];
}

}  // namespace

// Builds face examples whose start shape is the stored pose-class shape, blended and placed around
// the frame. Landmarks missing from the stored shapes keep slot -1 and start at the frame centre.
std::vector<LbfExample> makeFaceExamples(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                         const InitialShapes& shapes, const AlignmentExampleOptions& o)
{
    // Where each landmark sits in the stored shapes.
    std::vector<int> slot(landmarks.size(), -1);
    for (size_t j = 0; j < landmarks.size(); ++j)
        for (size_t k = 0; k < shapes.landmarks.size(); ++k)
            if (shapes.landmarks[k] == landmarks[j])
                slot[j] = int(k);
    return makeExamples(samples, landmarks, o, 0x46414345u,
                        [&](const Sample& s, const WorkFrame& frame, Rng& rng, LbfExample& e) {
        // The classifier's start shape for the sample's class, sometimes
        // blended with a neighbouring class as an unsure classifier blends.
        std::vector<float> scores(kPoseClasses, 0.0f);
        const int c = poseClass(s.yaw, s.pitch, s.roll);
        // With probability classConfusion, a weight a drawn from [0.5, 0.9) goes to the true class
        // and 1 - a to a neighbour. For example, a = 0.7 gives 0.7 and 0.3. The += keeps the
        // weights summing to one even if the neighbour is the class itself.
        if (rng.uniform() < o.classConfusion) {
            const float a = float(rng.uniform(0.5, 0.9));
            scores[size_t(c)] = a;
            scores[size_t(neighbourClass(c, rng))] += 1.0f - a;
        } else {
            scores[size_t(c)] = 1.0f;
        }
        std::vector<float> x(shapes.landmarks.size()), y(shapes.landmarks.size());
        shapes.blend(scores.data(), x.data(), y.data());
        // Placed as one of the perturbation runs places it; the first run is
        // not perturbed.
        float size = frame.size, row = frame.centreRow, column = frame.centreColumn;
        // One draw in six keeps the exact frame placement. Otherwise the size is scaled by 0.95 to
        // 1.05 and the centre moves by up to 5% of the size in each direction.
        if (rng.uniform() >= 1.0 / 6.0) {
            const float u1 = float(rng.uniform()), u2 = float(rng.uniform()), u3 = float(rng.uniform());
            size = frame.size * (0.95f + 0.1f * u1);
            row = frame.centreRow + (0.5f - u2) * 0.1f * frame.size;
            column = frame.centreColumn + (0.5f - u3) * 0.1f * frame.size;
        }
        e.size = size;
        e.rows.assign(landmarks.size(), row);
        e.columns.assign(landmarks.size(), column);
        for (size_t j = 0; j < landmarks.size(); ++j) {
            if (slot[j] < 0)
                continue;
            // Stored shape coordinates are in units of the size, relative to the centre.
            e.rows[j] = y[size_t(slot[j])] * size + row;
            e.columns[j] = x[size_t(slot[j])] * size + column;
        }
    });
}

// Each ear example starts from the true points, shifted together by one common offset of
// startShift times the frame size. Each point then gets its own startNoise jitter. Points whose
// true row is NaN start from the frame centre instead.
std::vector<LbfExample> makeEarExamples(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                        const AlignmentExampleOptions& o)
{
    return makeExamples(samples, landmarks, o, 0x45415253u,
                        [&](const Sample&, const WorkFrame& frame, Rng& rng, LbfExample& e) {
        const double sr = o.startShift * frame.size * rng.normal(), sc = o.startShift * frame.size * rng.normal();
        e.rows.resize(frame.rows.size());
        e.columns.resize(frame.columns.size());
        for (size_t j = 0; j < frame.rows.size(); ++j) {
            const bool known = !std::isnan(frame.rows[j]);
            const double r = known ? frame.rows[j] : frame.centreRow, c = known ? frame.columns[j] : frame.centreColumn;
            e.rows[j] = float(r + sr + o.startNoise * frame.size * rng.normal());
            e.columns[j] = float(c + sc + o.startNoise * frame.size * rng.normal());
        }
    });
}

}  // namespace trainers
