/*
 * Trains and exercises per-landmark verifiers. makeVerifierExamples places boxes on each sample
 * (jittered or faulty face boxes, background patches and false-lock shapes), runs an aligner in a
 * work frame, and records where each verified point lands, with a quality taken from its distance
 * to the truth. trainVerifier then fits, for each landmark in parallel, pixel trees on those
 * examples and a logistic regressor on their leaves, packing both into a record. rateShape and
 * rateMovedShapes score whole shapes with a loaded verifier; rateExample scores one example
 * against one record.
 */
#include "trainers/VerifierTrainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/core/core_c.h>

#include "FDP.h"
#include "trainers/Parallel.h"
#include "trainers/PixelTrees.h"
#include "trainers/Random.h"
#include "trainers/WorkFrame.h"

namespace trainers {

// Maps an error in units of size to a quality: 1 at 0, 0.5 at 0.03, 1/17 at 0.06; NaN and negative
// errors give 0.
float targetQuality(float error)
{
    if (!(error >= 0.0f))
        return 0.0f;
    const float u = error / 0.03f;
    return 1.0f / (1.0f + u * u * u * u);
}

datafiles::VerifierRecordDef trainVerifierLandmark(const Landmark& landmark,
                                                   const std::vector<VerifierExample>& examples,
                                                   const VerifierOptions& o, uint64_t key)
{
    const size_t n = examples.size();
    std::vector<PixelSite> sites(n);
    std::vector<float> targets(n);
    std::vector<uint8_t> valid(n, 1);
    for (size_t i = 0; i < n; ++i) {
        const VerifierExample& e = examples[i];
        // Trees read offsets scaled by the example size times the factor, and the same factor goes
        // into the record.
        float z = e.size;
        z *= o.factor;
        sites[i] = {e.image.get(), e.row, e.column, z};
        targets[i] = e.quality;
    }
    PixelTreeOptions po;
    po.seed = o.seed;
    po.trees = o.trees;
    po.depth = o.depth;
    po.candidatePoints = o.candidatePoints;
    po.candidates = o.candidates;
    po.treeShare = o.treeShare;
    // The key makes each landmark grow different trees.
    std::vector<std::unique_ptr<PixelTree>> trees = growPixelTrees(sites, targets, 1, valid, po, key);

    const size_t T = trees.size(), leaves = size_t(1) << o.depth;
    // Leaf indices are kept in a byte, which holds them while depth is at most 8.
    std::vector<uint8_t> leaf(n * T);
    for (size_t i = 0; i < n; ++i)
        for (size_t t = 0; t < T; ++t)
            leaf[i * T + t] = uint8_t(leafOf(*trees[t], sites[i]));

    // Logistic regression on the leaves with soft targets, one tree's leaves
    // at a time (they exclude each other), by Newton steps.
    std::vector<double> w(T * leaves, 0.0), p(n, 0.0);
    // Ridge grows with the example count and is at least 1; ridge 0.001 with 5000 examples gives
    // 5.
    const double lambda = std::max(1.0, double(o.ridge) * double(n));
    std::vector<double> g(leaves), h(leaves);
    for (int epoch = 0; epoch < std::max(1, o.epochs); ++epoch) {
        for (size_t t = 0; t < T; ++t) {
            std::fill(g.begin(), g.end(), 0.0);
            std::fill(h.begin(), h.end(), 0.0);
            for (size_t i = 0; i < n; ++i) {
                // p holds each example's current logit, the sum of the weights of its leaves so
                // far.
                const double s = 1.0 / (1.0 + std::exp(-p[i]));
                const size_t l = leaf[i * T + t];
                g[l] += s - examples[i].quality;
                h[l] += s * (1.0 - s);
            }
            for (size_t l = 0; l < leaves; ++l) {
                double& wl = w[t * leaves + l];
                // Newton step on the penalised loss, clamped to ±4. Ten examples at s = 0.5 with
                // quality 1 give g = -5 and h = 2.5; with w = 0 and lambda = 1 the step is 5 / 3.5
                // ≈ 1.43.
                const double step = std::clamp(-(g[l] + lambda * wl) / (h[l] + lambda), -4.0, 4.0);
                wl += step;
                g[l] = step;  // reused: the step taken
            }
            // Each example sits in exactly one leaf of this tree, so adding that leaf's step keeps
            // p exact without summing again.
            for (size_t i = 0; i < n; ++i)
                p[i] += g[leaf[i * T + t]];
        }
    }

    datafiles::VerifierRecordDef record;
    record.group = landmark.first;
    record.point = landmark.second;
    record.hasCascade = 1;
    record.ensemble.factor = o.factor;
    for (auto& tree : trees)
        record.ensemble.trees.push_back(tree->def());
    // Weights are laid out tree by tree, leaf by leaf, as w is indexed; there is no bias term.
    record.regressor.inputs = int(T * leaves);
    record.regressor.outputs = 1;
    for (double v : w)
        record.regressor.weights.push_back(float(v));
    return record;
}

float rateExample(const OrlithSDK::LandmarkVerifier& verifier, size_t record, const VerifierExample& example)
{
    OrlithSDK::FeaturePoint p;
    // The position is passed normalised to the image; the verifier writes its rating into
    // p.quality.
    p.pos[0] = example.column / float(example.image->cols);
    p.pos[1] = example.row / float(example.image->rows);
    p.defined = 1;
    cv::Mat m = *example.image;
    IplImage ipl = cvIplImage(m);
    verifier.estimateForLandmark(&ipl, verifier.m_lbfs.at(record), verifier.m_predictors.at(record), p, example.size,
                                 false);
    return p.quality;
}

datafiles::VerifierDef trainVerifier(const std::vector<Landmark>& verified,
                                     const std::vector<std::vector<VerifierExample>>& examples,
                                     const VerifierOptions& o)
{
    datafiles::VerifierDef def;
    def.bits = 0;
    def.records.resize(verified.size());
    parallelFor(verified.size(), o.threads, [&](size_t j) {
        // Each landmark gets its own slot and its index as key, so results don't depend on
        // scheduling; examples needs one list per landmark, or at() throws.
        def.records[j] = trainVerifierLandmark(verified[j], examples.at(j), o, j);
    });
    return def;
}

namespace {

// The start shape the detector hands an aligner: the class shape of the
// estimated yaw, read for the aligner's landmarks (from the mirror points,
// x negated, when the aligner runs mirrored).
void startShape(const InitialShapes& shapes, int cls, const OrlithSDK::AlignmentRuntime& rt, bool mirrored,
                std::vector<float>* rows, std::vector<float>* columns)
{
    // Landmarks missing from the class shape stay at 0; when one matches twice, the last match
    // wins.
    const size_t l = rt.lbf->groups.size();
    rows->assign(l, 0.0f);
    columns->assign(l, 0.0f);
    for (size_t j = 0; j < l; ++j) {
        const int g = rt.lbf->groups[j];
        const int i = mirrored ? OrlithSDK::FDP::getMirrorPointIndex(g, rt.lbf->points[j]) : rt.lbf->points[j];
        for (size_t k = 0; k < shapes.landmarks.size(); ++k) {
            if (shapes.landmarks[k] == Landmark(g, i)) {
                (*rows)[j] = shapes.ys[size_t(cls)][k];
                (*columns)[j] = mirrored ? -shapes.xs[size_t(cls)][k] : shapes.xs[size_t(cls)][k];
            }
        }
    }
}

}  // namespace

// Rotates and scales the labelled points about the tracker box centre, then shifts them by
// fractions of the box side.
bool moveShape(const Sample& sample, const ShapeMove& move, Sample* out)
{
    cv::Rect box;
    if (!trackerBox(sample, &box))
        return false;
    // The box is taken as a square of its width: with width 100 and no turn or scale change,
    // shiftX 0.2 moves every point 20 pixels right.
    const double side = box.width;
    const double cx = box.x + side * 0.5, cy = box.y + side * 0.5;
    const double a = move.turn * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a) * move.scale, s = std::sin(a) * move.scale;
    *out = sample;
    for (PointLabel& p : out->points) {
        const double x = p.x - cx, y = p.y - cy;
        p.x = float(cx + c * x - s * y + move.shiftX * side);
        p.y = float(cy + s * x + c * y + move.shiftY * side);
    }
    // Roll follows the turn in degrees; on failure out is left as it was.
    out->roll = sample.roll + move.turn;
    return true;
}

// Draws a move imitating a tracker locked off the face: beside it, shrunk onto a part, grown
// around, turned, slid vertically, or onto one half.
ShapeMove randomFalseLock(Rng& rng)
{
    ShapeMove m;
    // Shifts below are fractions of the box side along this direction.
    const double direction = rng.uniform(0, 6.283185307179586);
    switch (rng.range(0, 5)) {
    case 0: {  // beside the face
        const double d = rng.uniform(0.12, 0.6);
        m.shiftX = float(d * std::cos(direction));
        m.shiftY = float(d * std::sin(direction));
        break;
    }
    case 1: {  // shrunk onto a part of it
        m.scale = float(rng.uniform(0.45, 0.85));
        const double d = rng.uniform(0.0, 0.3);
        m.shiftX = float(d * std::cos(direction));
        m.shiftY = float(d * std::sin(direction));
        break;
    }
    case 2: {  // grown around it
        m.scale = float(rng.uniform(1.2, 1.8));
        const double d = rng.uniform(0.0, 0.2);
        m.shiftX = float(d * std::cos(direction));
        m.shiftY = float(d * std::sin(direction));
        break;
    }
    case 3:  // turned
        m.turn = float((rng.chance(0.5) ? 1.0 : -1.0) * rng.uniform(12.0, 40.0));
        m.scale = float(std::exp(0.05 * rng.normal()));
        break;
    case 4:  // slid up or down along it
        m.shiftY = float((rng.chance(0.5) ? 1.0 : -1.0) * rng.uniform(0.12, 0.45));
        m.shiftX = float(0.05 * rng.normal());
        break;
    default:  // onto one half of it
        m.scale = float(rng.uniform(0.5, 0.7));
        m.shiftX = float((rng.chance(0.5) ? 1.0 : -1.0) * rng.uniform(0.15, 0.3));
        m.shiftY = float(0.1 * rng.normal());
        break;
    }
    return m;
}

namespace {

// The roll the core turns its working frame by for these points: none up to
// five degrees.
float compensatedRoll(const Sample& placed)
{
    // A roll of 4 degrees gives 0; one of -7 stays -7.
    const float roll = trackerRoll(placed);
    return std::fabs(roll) > 5.0f ? roll : 0.0f;
}

}  // namespace

float rateShape(const OrlithSDK::LandmarkVerifier& verifier, const Sample& placed)
{
    cv::Rect box;
    const std::vector<Landmark> landmarks = faceLandmarks();
    WorkFrame frame;
    // NaN marks a shape that yields no box or no work frame.
    if (!trackerBox(placed, &box) || !makeWorkFrame(placed, box, compensatedRoll(placed), landmarks, &frame))
        return std::numeric_limits<float>::quiet_NaN();
    OrlithSDK::FDP points;
    const float w = float(frame.image.cols), h = float(frame.image.rows);
    for (size_t j = 0; j < landmarks.size(); ++j) {
        if (std::isnan(frame.rows[j]))
            continue;
        // Coordinates are normalised to the work image; points the frame could not place are
        // skipped.
        points.setFPPos(landmarks[j].first, landmarks[j].second, frame.columns[j] / w, frame.rows[j] / h, -1.0f);
        points.getFP(landmarks[j].first, landmarks[j].second).detected = 1;
    }
    cv::Mat work = frame.image;
    IplImage ipl = cvIplImage(work);
    verifier.estimate(&ipl, &points, frame.size);
    // The sample's labelled yaw goes in with the points, not one estimated here.
    return verifier.calculateTrackingQuality(&points, placed.yaw);
}

std::vector<float> rateMovedShapes(const OrlithSDK::LandmarkVerifier& verifier, const SampleSource& samples,
                                   const ShapeMove& move, int threads)
{
    std::vector<float> rated(samples.size(), std::numeric_limits<float>::quiet_NaN());
    parallelFor(samples.size(), threads, [&](size_t i) {
        Sample placed;
        if (moveShape(samples.sample(i), move, &placed))
            rated[i] = rateShape(verifier, placed);
    });
    // Failed shapes are dropped, so the result can be shorter than samples and its entries no
    // longer line up with sample indices.
    rated.erase(std::remove_if(rated.begin(), rated.end(), [](float q) { return std::isnan(q); }), rated.end());
    return rated;
}

std::vector<std::vector<VerifierExample>> makeVerifierExamples(const SampleSource& samples,
                                                               const std::vector<Landmark>& verified,
                                                               OrlithSDK::AlignmentRuntime& frontal,
                                                               OrlithSDK::AlignmentRuntime* profile,
                                                               const InitialShapes& shapes,
                                                               const VerifierExampleOptions& o)
{
    const size_t n = samples.size(), v = verified.size();
    const int variants = o.mirror ? 2 : 1;
    // Per-sample, per-landmark lists, merged in sample order at the end so the output does not
    // depend on thread timing.
    std::vector<std::vector<std::vector<VerifierExample>>> perSample(n);
    parallelFor(n, o.threads, [&](size_t index) {
        const Sample original = samples.sample(index);
        auto& mine = perSample[index];
        mine.assign(v, {});
        // Target of a point placed at (row, column) of verified landmark k,
        // which the truth frame puts where it belongs; false when unknown.
        auto add = [&](const std::shared_ptr<const cv::Mat>& image, const WorkFrame* truth, size_t k, float row,
                       float column, float size) {
            VerifierExample e;
            e.image = image;
            e.row = row;
            e.column = column;
            e.size = size;
            if (truth) {
                if (std::isnan(truth->rows[k]))
                    return;
                e.quality = targetQuality(std::hypot(row - truth->rows[k], column - truth->columns[k]) / size);
            }
            mine[k].push_back(std::move(e));
        };
        for (int variant = 0; variant < variants; ++variant) {
            const Sample s = variant == 0 ? original : mirrored(original);
            cv::Rect face;
            const bool hasFace = trackerBox(s, &face);
            // Seeded by sample and variant, so each variant draws the same values whichever thread
            // runs it.
            Rng rng(streamSeed(o.seed, 0x56455249u, index, uint64_t(variant)));
            // Frame indices run through aligned boxes first, then background boxes, then false
            // locks; without a face box only background frames are made.
            const int aligned = hasFace ? o.framesPerSample : 0, locks = hasFace ? o.falseLockFrames : 0;
            for (int f = 0; f < aligned + o.backgroundFrames + locks; ++f) {
                const bool background = f >= aligned && f < aligned + o.backgroundFrames;
                const bool falseLock = f >= aligned + o.backgroundFrames;
                cv::Rect box;
                float yaw = 0.0f, roll = 0.0f;
                Sample placed;
                if (falseLock) {
                    // The box and working frame that the moved points give,
                    // as the core makes them from the previous frame's points.
                    if (!moveShape(s, randomFalseLock(rng), &placed) || !trackerBox(placed, &box))
                        continue;
                    roll = compensatedRoll(placed);
                    // Yaw gets noise with a standard deviation of 8 degrees; here it only picks
                    // the aligner and its start shape.
                    yaw = s.yaw + float(8.0 * rng.normal());
                } else if (!background) {
                    // A good box, or one of the face finder's mistakes: a box
                    // beside the face, one on a part of it, one around it.
                    double shift = 0.04 * std::fabs(rng.normal()), scale = std::exp(0.05 * rng.normal());
                    // With chance badBoxShare the box imitates a face-finder mistake; otherwise
                    // shift and scale keep the small jitter drawn above.
                    if (rng.uniform() < o.badBoxShare) {
                        switch (rng.range(0, 2)) {
                        case 0:
                            shift = rng.uniform(0.15, 0.6);
                            break;
                        case 1:
                            scale = rng.uniform(0.35, 0.75);
                            shift = rng.uniform(0.0, 0.35);
                            break;
                        default:
                            scale = rng.uniform(1.4, 2.5);
                            shift = rng.uniform(0.0, 0.3);
                            break;
                        }
                    }
                    const double angle = rng.uniform(0, 6.283185307179586);
                    const int w = std::max(8, int(std::lrint(face.width * scale)));
                    const double cx = face.x + face.width * (0.5 + shift * std::cos(angle));
                    const double cy = face.y + face.width * (0.5 + shift * std::sin(angle));
                    // Example: face x 100, width 200, shift 0.1, angle 0 and scale 1 give cx 220,
                    // w 200 and a box starting at x 120.
                    box = cv::Rect(int(std::lrint(cx - w * 0.5)), int(std::lrint(cy - w * 0.5)), w, w);
                    yaw = s.yaw + float(8.0 * rng.normal());
                } else {
                    const int limit = std::min(s.image.cols, s.image.rows);
                    const int w = std::max(16, int(limit * rng.uniform(0.2, 0.6)));
                    box = cv::Rect(rng.range(0, std::max(0, s.image.cols - w)), rng.range(0, std::max(0, s.image.rows - w)),
                                   w, w);
                    // Background boxes covering more than a tenth of the face are skipped, not
                    // redrawn; a 100 by 100 face allows at most 1000 pixels of overlap.
                    if (hasFace && (box & face).area() > face.area() / 10)
                        continue;
                    yaw = float(rng.normal(0.0, 20.0));
                }
                WorkFrame frame;
                if (!makeWorkFrame(s, box, roll, verified, &frame))
                    continue;
                // The frame built from the sample's own labels holds the true points, so it serves
                // as truth; background frames get none, and their examples keep the default
                // quality.
                const WorkFrame* truth = background ? nullptr : &frame;
                // Every example from this frame shares one image.
                auto image = std::make_shared<const cv::Mat>(frame.image);
                if (falseLock) {
                    // The moved points as they stand.
                    WorkFrame moved;
                    // The moved points become examples too, built with the same box and roll so
                    // they share coordinates with the truth frame.
                    if (!makeWorkFrame(placed, box, roll, verified, &moved))
                        continue;
                    for (size_t k = 0; k < v; ++k)
                        if (!std::isnan(moved.rows[k]))
                            add(image, truth, k, moved.rows[k], moved.columns[k], frame.size);
                }
                // The aligner's result from the class shape of the yaw.
                const bool useProfile = profile && std::fabs(yaw) > 35.0f;
                OrlithSDK::AlignmentRuntime& rt = useProfile ? *profile : frontal;
                const bool mirroredRun = useProfile && yaw > 0.0f;
                std::vector<float> rows, columns;
                startShape(shapes, poseClass(yaw, 0.0f, 0.0f), rt, mirroredRun, &rows, &columns);
                cv::Mat work = frame.image;
                IplImage ipl = cvIplImage(work);
                // rows and columns go in as the start shape and are read back as the aligner's
                // result; a failed run adds nothing.
                if (!rt.findLandmarkPoints(&ipl, frame.centreRow, frame.centreColumn, frame.size, rows.data(),
                                           columns.data(), nullptr, nullptr, nullptr, 1, mirroredRun, 1))
                    continue;
                for (size_t k = 0; k < v; ++k) {
                    // The aligner's landmark placed at verified point k.
                    for (size_t j = 0; j < rt.lbf->groups.size(); ++j) {
                        const int g = rt.lbf->groups[j];
                        // Mirrored runs map each aligner landmark to its mirror partner, as
                        // startShape does.
                        const int i = mirroredRun ? OrlithSDK::FDP::getMirrorPointIndex(g, rt.lbf->points[j])
                                                  : rt.lbf->points[j];
                        if (Landmark(g, i) == verified[k])
                            add(image, truth, k, rows[j], columns[j], frame.size);
                    }
                }
            }
        }
    });
    std::vector<std::vector<VerifierExample>> out(v);
    for (auto& mine : perSample)
        for (size_t k = 0; k < v; ++k)
            for (VerifierExample& e : mine[k])
                out[k].push_back(std::move(e));
    return out;
}

}  // namespace trainers
