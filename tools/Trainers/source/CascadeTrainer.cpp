/*
 * Trains the face finder's cascade of pixel-comparison trees by boosting. Trainer::run drives
 * everything. prepare collects jittered positive windows from rescaled face crops, holding some
 * samples out for validation, plus a pool of reduced whole images. initialNegatives draws
 * background windows from that pool. Each stage then mines negatives the current cascade still
 * accepts, grows its trees with growTree on exponentially weighted targets, adds each tree to the
 * running scores, and sets the stage threshold from face scores. Windows hold raw pixel pointers,
 * so the matrices in m_crops and m_pool must outlive them.
 */
#include "trainers/CascadeTrainer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "trainers/Parallel.h"
#include "trainers/Random.h"

namespace trainers {

using datafiles::FaceFinderCascade;

namespace {

constexpr int kTrees = FaceFinderCascade::kTrees;
constexpr int kNodes = FaceFinderCascade::kNodes;
constexpr int kStages = FaceFinderCascade::kStages;
// leaf and growTree index nodes so that kNodes must equal 2 to the power kDepth: internal nodes
// run from 1 to kNodes - 1 and leaves from kNodes to 2 * kNodes - 1.
constexpr int kDepth = 5;

// One window as the face finder sees it: centre row and column and side in
// pixels of an 8-bit image.
struct Window {
    // Points at row 0 of the image; step is the row stride in bytes.
    const uint8_t* pixels;
    int step;
    int r, c, s;
};

// True when the first pixel of the code is not brighter than the second (the
// face finder's comparison), with its fixed-point offsets.
inline bool firstNotBrighter(const Window& w, const int8_t* q)
{
    // Offsets are signed bytes in units of 1/256 of the side. With r = 20, s = 40 and q[0] = 64,
    // the row is (5120 + 2560) / 256 = 30.
    const int R = 256 * w.r, C = 256 * w.c;
    const int p1 = w.pixels[((R + q[0] * w.s) / 256) * w.step + (C + q[1] * w.s) / 256];
    const int p2 = w.pixels[((R + q[2] * w.s) / 256) * w.step + (C + q[3] * w.s) / 256];
    return p1 <= p2;
}

struct TrainedTree {
    std::array<int8_t, kNodes * 4> codes{};
    std::array<float, kNodes> leaves{};

    int leaf(const Window& w) const
    {
        // Heap-indexed descent: the child is 2n + 1 when the first pixel is not brighter,
        // otherwise 2n. After kDepth levels, subtracting kNodes gives the leaf index. The code
        // slot for node 0 is never read.
        int n = 1;
        for (int d = 0; d < kDepth; ++d)
            n = 2 * n + (firstNotBrighter(w, &codes[size_t(n) * 4]) ? 1 : 0);
        return n - kNodes;
    }
};

// A training image for mining negatives, reduced as the full-frame search
// reduces it, with the face windows (centre row, column, side) to keep clear of.
struct PoolImage {
    cv::Mat image;
    std::vector<std::array<float, 3>> faces;
};

// Intersection over union of two square windows given by centre and side. For two sides of 10 with
// centres 5 rows apart, the intersection is 50 and the union 150, so the result is 1/3.
float overlap(float r1, float c1, float s1, float r2, float c2, float s2)
{
    const float dr = std::min(r1 + s1 / 2, r2 + s2 / 2) - std::max(r1 - s1 / 2, r2 - s2 / 2);
    const float dc = std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2);
    const float inter = std::max(dr, 0.0f) * std::max(dc, 0.0f);
    return inter / (s1 * s1 + s2 * s2 - inter);
}

bool fits(int r, int c, int s, int rows, int columns)
{
    // The window extends h = s / 2 pixels each way from the centre and must stay strictly inside
    // the image.
    const int h = s / 2;
    return r - h >= 0 && r + h < rows && c - h >= 0 && c + h < columns;
}

cv::Mat reduceNearest(const cv::Mat& image, double g)
{
    cv::Mat out;
    // Nearest-neighbour resize, never below 1 by 1 pixel.
    const int w = std::max(1, int(std::lrint(g * image.cols))), h = std::max(1, int(std::lrint(g * image.rows)));
    cv::resize(image, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    return out;
}

// The reduction of the full-frame search at the tracker's default smallest
// face (0.15 of the frame): the smallest face becomes 50 pixels; never enlarged.
double searchReduction(const cv::Mat& image)
{
    // For a 640 by 480 image, the smallest face is 72 pixels, so the reduction is 50 / 72, about
    // 0.694. Small images stay at 1.
    return std::min(1.0, 50.0 / (std::min(image.cols, image.rows) * 0.15));
}

class Trainer {
public:
    Trainer(const SampleSource& samples, const CascadeOptions& options) : m_samples(samples), m_o(options) {}

    FaceFinderCascade run(CascadeReport* report);

private:
    void prepare();
    void initialNegatives(size_t target);
    void mineNegatives(size_t target, int treesDone, CascadeStageReport& stage);
    bool passes(const Window& w, int treesDone, float* score) const;
    TrainedTree growTree(int treeIndex, const std::vector<const Window*>& windows, const std::vector<float>& targets,
                         const std::vector<double>& weights) const;

    const SampleSource& m_samples;
    CascadeOptions m_o;

    // Each Window's pixel pointer refers into one of these matrices. Sharing the pixel data keeps
    // it alive when the vector grows.
    std::vector<cv::Mat> m_crops;  // positive crops, kept alive for their windows
    std::vector<Window> m_pos;
    // Running cascade score of each positive, parallel to m_pos, updated after every tree. The
    // other score vectors work the same way.
    std::vector<float> m_posScore;
    std::vector<Window> m_val;  // held-out faces, for the thresholds only
    std::vector<float> m_valScore;
    std::vector<PoolImage> m_pool;
    std::vector<Window> m_neg;
    std::vector<float> m_negScore;

    std::vector<TrainedTree> m_trees;
    // Per tree, the stage threshold at stage ends and kNoStageEnd elsewhere.
    std::vector<float> m_thresholds;
    std::vector<int> m_stageEnd;  // stage end flag per tree
};

// Every poolEvery-th sample with an image joins the mining pool, with its tracker face if any,
// even when the pose filters later reject it. Samples passing the filters give jittered positive
// windows from a crop rescaled so the face has a random side between minWindow and maxWindow.
void Trainer::prepare()
{
    const size_t n = m_samples.size();
    const int variants = m_o.mirror ? 2 : 1;
    struct Prepared {
        std::vector<cv::Mat> crops;
        std::vector<std::vector<std::array<int, 3>>> windows;  // per crop: r, c, s
        PoolImage pool;
        bool inPool = false;
        bool validation = false;
    };
    std::vector<Prepared> prepared(n);
    // Spread the mining pool over the whole set.
    const size_t poolEvery = std::max<size_t>(1, n / size_t(std::max(1, m_o.negativeImages)));
    parallelFor(n, m_o.threads, [&](size_t i) {
        const Sample original = m_samples.sample(i);
        Prepared& p = prepared[i];
        cv::Rect box;
        const bool hasFace = trackerBox(original, &box);
        if (i % poolEvery == 0 && !original.image.empty()) {
            const double g = searchReduction(original.image);
            p.pool.image = reduceNearest(original.image, g);
            if (hasFace)
                p.pool.faces.push_back({float(g * (box.y + box.height * 0.5)), float(g * (box.x + box.width * 0.5)),
                                        float(g * box.width)});
            p.inPool = true;
        }
        if (!hasFace || std::fabs(original.yaw) > m_o.maxYaw || std::fabs(original.pitch) > m_o.maxPitch ||
            std::fabs(original.roll) > m_o.maxRoll || original.occlusion > m_o.maxOcclusion)
            return;
        // The draw is seeded per sample only, so a sample and its mirror are both held out or both
        // kept.
        p.validation = Rng(streamSeed(m_o.seed, 0x56414cu, i)).uniform() < m_o.validationShare;
        for (int v = 0; v < variants; ++v) {
            const Sample s = v == 0 ? original : mirrored(original);
            cv::Rect b;
            if (!trackerBox(s, &b))
                continue;
            Rng rng(streamSeed(m_o.seed, 0x504f53u, i, uint64_t(v)));
            const double t = std::exp(rng.uniform(std::log(double(m_o.minWindow)), std::log(double(m_o.maxWindow))));
            // Enlargement is capped at 2. A target of 40 for a 100-pixel box gives g = 0.4, while
            // a 10-pixel box gives g = 2 and a 20-pixel face.
            const double g = std::min(2.0, t / b.width);
            const cv::Mat scaled = reduceNearest(s.image, g);
            const double side = g * b.width;
            const double cy = g * (b.y + b.height * 0.5), cx = g * (b.x + b.width * 0.5);
            // The crop's half side covers the largest jittered half side, the largest centre
            // shift, and a 2-pixel margin.
            const double half = 0.5 * side * (1.0 + m_o.jitterScale) + side * m_o.jitterShift + 2.0;
            cv::Rect crop(int(std::floor(cx - half)), int(std::floor(cy - half)), int(std::ceil(2 * half)),
                          int(std::ceil(2 * half)));
            crop &= cv::Rect(0, 0, scaled.cols, scaled.rows);
            if (crop.width < 8 || crop.height < 8)
                continue;
            std::vector<std::array<int, 3>> ws;
            for (int j = 0; j < m_o.windowsPerFace; ++j) {
                const int ss = int(std::lrint(side * (1.0 + rng.uniform(-m_o.jitterScale, m_o.jitterScale))));
                const int r = int(std::lrint(cy + side * rng.uniform(-m_o.jitterShift, m_o.jitterShift))) - crop.y;
                const int c = int(std::lrint(cx + side * rng.uniform(-m_o.jitterShift, m_o.jitterShift))) - crop.x;
                // Jittered windows smaller than 8 pixels or outside the crop are dropped. A crop
                // with no surviving window is not kept.
                if (ss >= 8 && fits(r, c, ss, crop.height, crop.width))
                    ws.push_back({r, c, ss});
            }
            if (ws.empty())
                continue;
            p.crops.push_back(scaled(crop).clone());
            p.windows.push_back(ws);
        }
    });
    // The serial merge keeps sample order, so the training set does not depend on the thread
    // count.
    for (Prepared& p : prepared) {
        for (size_t k = 0; k < p.crops.size(); ++k) {
            m_crops.push_back(p.crops[k]);
            const cv::Mat& m = m_crops.back();
            for (const auto& w : p.windows[k])
                (p.validation ? m_val : m_pos).push_back({m.ptr<uint8_t>(0), int(m.step[0]), w[0], w[1], w[2]});
        }
        if (p.inPool)
            m_pool.push_back(std::move(p.pool));
    }
    m_posScore.assign(m_pos.size(), 0.0f);
    m_valScore.assign(m_val.size(), 0.0f);
}

// Draws up to target background windows, with at most 50 attempts per wanted window. Sides are
// log-uniform between minWindow and the image's smaller side minus one. A window is kept only if
// it fits and overlaps every face by at most negativeOverlap. Scores start at zero because no tree
// exists yet.
void Trainer::initialNegatives(size_t target)
{
    Rng rng(streamSeed(m_o.seed, 0x4e4547u, 0));
    size_t attempts = 0;
    while (m_neg.size() < target && attempts < target * 50) {
        ++attempts;
        const PoolImage& p = m_pool[size_t(rng.range(0, int(m_pool.size()) - 1))];
        const int limit = std::min(p.image.rows, p.image.cols) - 1;
        if (limit < m_o.minWindow)
            continue;
        const int s = int(std::lrint(std::exp(rng.uniform(std::log(double(m_o.minWindow)), std::log(double(limit))))));
        const int r = rng.range(s / 2, p.image.rows - 1 - s / 2), c = rng.range(s / 2, p.image.cols - 1 - s / 2);
        bool clear = fits(r, c, s, p.image.rows, p.image.cols);
        for (const auto& f : p.faces)
            clear = clear && overlap(float(r), float(c), float(s), f[0], f[1], f[2]) <= m_o.negativeOverlap;
        if (clear)
            m_neg.push_back({p.image.ptr<uint8_t>(0), int(p.image.step[0]), r, c, s});
    }
    m_negScore.assign(m_neg.size(), 0.0f);
}

bool Trainer::passes(const Window& w, int treesDone, float* score) const
{
    float sum = 0.0f;
    // Adds the leaves of the first treesDone trees and rejects as soon as a stage-end sum is not
    // above its threshold. This is the same rule run's keep applies.
    for (int t = 0; t < treesDone; ++t) {
        sum += m_trees[size_t(t)].leaves[size_t(m_trees[size_t(t)].leaf(w))];
        if (m_stageEnd[size_t(t)] && sum <= m_thresholds[size_t(t)])
            return false;
    }
    *score = sum;
    return true;
}

// Tops the negatives up to target with windows the current cascade accepts. The pool is visited in
// a shuffled order seeded by the tree count, in chunks of four images per thread. Each image draws
// perImage random windows and keeps at most cap passing ones by reservoir sampling. Results are
// appended in visiting order.
void Trainer::mineNegatives(size_t target, int treesDone, CascadeStageReport& stage)
{
    if (m_neg.size() >= target || m_pool.empty())
        return;
    const size_t needed = target - m_neg.size();
    // Visit the images in an order of this stage's own, each giving at most
    // its share, so that the negatives come from many images.
    std::vector<size_t> order(m_pool.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    Rng shuffle(streamSeed(m_o.seed, 0x4d494e45u, uint64_t(treesDone)));
    // Fisher–Yates shuffle.
    for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[size_t(shuffle.next() % i)]);
    // Each image gives at most four times its even share plus one: 10000 needed from 500 images
    // gives 81.
    const size_t cap = std::max<size_t>(4, 4 * needed / m_pool.size() + 1);
    struct Found {
        std::vector<Window> windows;
        std::vector<float> scores;
        size_t examined = 0;
    };
    const size_t chunk = size_t(std::max(1, m_o.threads)) * 4;
    // Each image examines at least 100 random windows.
    const size_t perImage = std::max<size_t>(100, size_t(m_o.miningBudget / double(order.size())));
    for (size_t begin = 0; begin < order.size() && m_neg.size() < target; begin += chunk) {
        const size_t end = std::min(order.size(), begin + chunk);
        std::vector<Found> found(end - begin);
        parallelFor(end - begin, m_o.threads, [&](size_t k) {
            const size_t index = order[begin + k];
            const PoolImage& p = m_pool[index];
            Rng rng(streamSeed(m_o.seed, 0x5343414eu, uint64_t(treesDone), index));
            Found& f = found[k];
            size_t seen = 0;  // passing windows seen, for reservoir sampling
            const int rows = p.image.rows, columns = p.image.cols;
            const int largest = std::min(rows, columns) - 1;
            if (largest < m_o.minWindow)
                return;
            // Windows drawn at random (log-uniform sides, uniform centres), as
            // many as this image's share of the stage's budget.
            for (size_t k = 0; k < perImage; ++k) {
                const int size = int(std::exp(rng.uniform(std::log(double(m_o.minWindow)), std::log(largest + 1.0))));
                const int r = rng.range(size / 2, rows - 1 - size / 2), c = rng.range(size / 2, columns - 1 - size / 2);
                if (!fits(r, c, size, rows, columns))
                    continue;
                bool clear = true;
                for (const auto& face : p.faces)
                    clear = clear &&
                            overlap(float(r), float(c), float(size), face[0], face[1], face[2]) <= m_o.negativeOverlap;
                if (!clear)
                    continue;
                ++f.examined;
                const Window w{p.image.ptr<uint8_t>(0), int(p.image.step[0]), r, c, size};
                float score;
                if (!passes(w, treesDone, &score))
                    continue;
                ++seen;
                if (f.windows.size() < cap) {
                    f.windows.push_back(w);
                    f.scores.push_back(score);
                } else {
                    // Once the reservoir is full, the seen-th passing window replaces a random
                    // slot with probability cap / seen, so every passing window is equally likely
                    // to stay.
                    const size_t slot = size_t(rng.next() % seen);
                    if (slot < cap) {
                        f.windows[slot] = w;
                        f.scores[slot] = score;
                    }
                }
            }
        });
        // Images past the one that completed the set count for nothing, so
        // that the figure does not depend on how many ran at once.
        for (const Found& f : found) {
            if (m_neg.size() >= target)
                break;
            // Only clear windows count, passing or not.
            stage.windowsMined += f.examined;
            for (size_t j = 0; j < f.windows.size() && m_neg.size() < target; ++j) {
                m_neg.push_back(f.windows[j]);
                m_negScore.push_back(f.scores[j]);
            }
        }
    }
}

// Grows a depth-kDepth tree one level at a time. Each node tries candidates random codes, seeded
// by tree and node so the result does not depend on threads, and keeps the code with the least
// weighted squared error. A node with fewer than two windows keeps the all-zero code, which
// compares the centre pixel with itself and sends every window to child 2n + 1.
TrainedTree Trainer::growTree(int treeIndex, const std::vector<const Window*>& windows,
                              const std::vector<float>& targets, const std::vector<double>& weights) const
{
    TrainedTree tree;
    const size_t n = windows.size();
    std::vector<int> node(n, 1);
    for (int depth = 0; depth < kDepth; ++depth) {
        // Nodes at depth d are numbered from 2^d to 2^(d+1) - 1.
        const int first = 1 << depth, count = 1 << depth;
        std::vector<std::vector<size_t>> members(static_cast<size_t>(count));
        for (size_t i = 0; i < n; ++i)
            members[size_t(node[i] - first)].push_back(i);
        const int candidates = std::max(1, m_o.candidates);
        std::vector<std::array<int8_t, 4>> codes(size_t(count * candidates));
        std::vector<double> error(codes.size(), std::numeric_limits<double>::infinity());
        for (int k = 0; k < count; ++k) {
            Rng rng(streamSeed(m_o.seed, 0x54524545u, uint64_t(treeIndex), uint64_t(first + k)));
            for (int j = 0; j < candidates; ++j)
                for (int8_t& b : codes[size_t(k * candidates + j)])
                    b = int8_t(rng.range(-127, 127));
        }
        parallelFor(codes.size(), m_o.threads, [&](size_t job) {
            const std::vector<size_t>& list = members[job / size_t(candidates)];
            if (list.size() < 2)
                return;
            double w0 = 0, y0 = 0, w1 = 0, y1 = 0;
            for (size_t i : list) {
                if (firstNotBrighter(*windows[i], codes[job].data())) {
                    w1 += weights[i];
                    y1 += weights[i] * targets[i];
                } else {
                    w0 += weights[i];
                    y0 += weights[i] * targets[i];
                }
            }
            // Negative of the reduction in weighted squared error when each branch predicts its
            // weighted mean target. For w0 = y0 = 0.3 and w1 = 0.2, y1 = -0.2, the error is -(0.3
            // + 0.2) = -0.5.
            error[job] = -((w0 > 0 ? y0 * y0 / w0 : 0.0) + (w1 > 0 ? y1 * y1 / w1 : 0.0));
        });
        for (int k = 0; k < count; ++k) {
            size_t best = size_t(k * candidates);
            for (int j = 1; j < candidates; ++j)
                if (error[size_t(k * candidates + j)] < error[best])
                    best = size_t(k * candidates + j);
            int8_t* dst = &tree.codes[size_t(first + k) * 4];
            if (std::isfinite(error[best]))
                std::copy(codes[best].begin(), codes[best].end(), dst);
        }
        // Send each window to the child chosen by its node's selected code.
        for (size_t i = 0; i < n; ++i)
            node[i] = 2 * node[i] + (firstNotBrighter(*windows[i], &tree.codes[size_t(node[i]) * 4]) ? 1 : 0);
    }
    std::array<double, kNodes> w{}, y{};
    for (size_t i = 0; i < n; ++i) {
        w[size_t(node[i] - kNodes)] += weights[i];
        y[size_t(node[i] - kNodes)] += weights[i] * targets[i];
    }
    for (int k = 0; k < kNodes; ++k)
        tree.leaves[size_t(k)] = w[size_t(k)] > 0 ? float(m_o.shrinkage * y[size_t(k)] / w[size_t(k)]) : 0.0f;
    return tree;
}

FaceFinderCascade Trainer::run(CascadeReport* report)
{
    // Stage sizes must be positive, number kStages, and add up to kTrees; otherwise run throws.
    std::vector<int> sizes = m_o.stageSizes.empty() ? defaultStageSizes() : m_o.stageSizes;
    int total = 0;
    for (int s : sizes) {
        if (s < 1)
            throw std::runtime_error("stage sizes must be positive");
        total += s;
    }
    if (sizes.size() != size_t(kStages) || total != kTrees)
        throw std::runtime_error("the cascade needs 21 stages of 799 trees in all");

    prepare();
    if (m_pos.empty())
        throw std::runtime_error("no sample shows a face");
    if (m_pool.empty())
        throw std::runtime_error("no image to take negatives from");
    // At least one negative is wanted, at negativesPerPositive per training face.
    const size_t negTarget = std::max<size_t>(1, size_t(m_o.negativesPerPositive * double(m_pos.size())));
    initialNegatives(negTarget);
    if (m_neg.empty())
        throw std::runtime_error("no background window outside the faces");

    CascadeReport rep;
    rep.positives = m_pos.size();
    rep.validation = m_val.size();
    const size_t validationCount = m_val.size();
    // Per-stage rate whose kStages-th power is the clamped overall rate. An overall rate of 0.99
    // over 21 stages gives about 0.99952.
    const double stageRate = std::pow(std::clamp(m_o.detectionRate, 0.5, 1.0), 1.0 / kStages);
        m_stageEnd.assign(size_t(kTrees), 0);
    m_thresholds.assign(size_t(kTrees), FaceFinderCascade::kNoStageEnd);
    int treesDone = 0;
    // Once negatives run out, later trees stay empty, with zero leaves that leave scores
    // unchanged, and later stages repeat the last threshold.
    bool exhausted = false;
    float lastThreshold = -1.0f;
    for (int stage = 0; stage < kStages; ++stage) {
        CascadeStageReport sr;
        sr.trees = sizes[size_t(stage)];
        // The first stage uses the initial negatives. Later ones refill the set, or rebuild it
        // when freshNegatives is set, with windows the cascade still accepts.
        if (!exhausted && stage > 0) {
            if (m_o.freshNegatives) {
                m_neg.clear();
                m_negScore.clear();
            }
            mineNegatives(negTarget, treesDone, sr);
        }
        exhausted = exhausted || m_neg.empty();
        sr.negatives = m_neg.size();
        const int stageEnd = treesDone + sizes[size_t(stage)] - 1;
        for (int t = treesDone; t <= stageEnd; ++t) {
            TrainedTree tree;
            if (!exhausted) {
                std::vector<const Window*> windows;
                std::vector<float> targets;
                std::vector<double> weights;
                for (const Window& w : m_pos)
                    windows.push_back(&w);
                for (const Window& w : m_neg)
                    windows.push_back(&w);
                targets.assign(m_pos.size(), 1.0f);
                targets.resize(windows.size(), -1.0f);
                // Boosting weights exp(-y score), each class summing to one half.
                weights.resize(windows.size());
                for (int cls = 0; cls < 2; ++cls) {
                    const size_t from = cls == 0 ? 0 : m_pos.size(), to = cls == 0 ? m_pos.size() : windows.size();
                    const std::vector<float>& score = cls == 0 ? m_posScore : m_negScore;
                    // Subtracting the largest exponent before exp avoids overflow, and the
                    // normalisation cancels it out.
                    double top = -std::numeric_limits<double>::infinity();
                    for (size_t i = from; i < to; ++i)
                        top = std::max(top, -double(targets[i]) * double(score[i - from]));
                    double sum = 0;
                    for (size_t i = from; i < to; ++i) {
                        weights[i] = std::exp(-double(targets[i]) * double(score[i - from]) - top);
                        sum += weights[i];
                    }
                    for (size_t i = from; i < to; ++i)
                        weights[i] = weights[i] / sum * 0.5;
                }
                tree = growTree(t, windows, targets, weights);
            }
            m_trees.push_back(tree);
            // Every new tree is added to the running scores of all three sets, so later passes and
            // thresholds need no recomputation.
            parallelBlocks(m_pos.size(), 4096, m_o.threads, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i)
                    m_posScore[i] += tree.leaves[size_t(tree.leaf(m_pos[i]))];
            });
            parallelBlocks(m_neg.size(), 4096, m_o.threads, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i)
                    m_negScore[i] += tree.leaves[size_t(tree.leaf(m_neg[i]))];
            });
            parallelBlocks(m_val.size(), 4096, m_o.threads, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i)
                    m_valScore[i] += tree.leaves[size_t(tree.leaf(m_val[i]))];
            });
        }
        treesDone = stageEnd + 1;

        // The threshold keeps the stage's share of the held-out faces still
        // accepted (of the training faces when none is held out): every face
        // scoring at least the k-th lowest score passes.
        float threshold = lastThreshold;
        if (!exhausted) {
            std::vector<float> sorted = m_val.empty() ? m_posScore : m_valScore;
            std::sort(sorted.begin(), sorted.end());
            // k = floor((1 - stageRate) * N), capped at N - 1. With N = 10000 and a rate of
            // 0.9995, k = 5. The threshold sits just below sorted[k], so the strict comparison in
            // keep still accepts that score.
            const size_t k = std::min(sorted.size() - 1, size_t(std::floor((1.0 - stageRate) * double(sorted.size()))));
            threshold = std::nextafter(sorted[k], -std::numeric_limits<float>::infinity());
        }
        m_thresholds[size_t(stageEnd)] = threshold;
        m_stageEnd[size_t(stageEnd)] = 1;
        lastThreshold = threshold;
        // Compacts a set in place to the windows scoring above the threshold, keeping each score
        // aligned with its window.
        auto keep = [&](std::vector<Window>& ws, std::vector<float>& scores) {
            size_t out = 0;
            for (size_t i = 0; i < ws.size(); ++i) {
                if (scores[i] > threshold) {
                    ws[out] = ws[i];
                    scores[out++] = scores[i];
                }
            }
            ws.resize(out);
            scores.resize(out);
        };
        keep(m_pos, m_posScore);
        keep(m_neg, m_negScore);
        keep(m_val, m_valScore);
        // Training stops with an error if every training face, or every held-out face when some
        // were held out, is rejected.
        if (m_pos.empty() || (validationCount > 0 && m_val.empty()))
            throw std::runtime_error("every face was rejected while training the cascade");
        sr.threshold = threshold;
        sr.positives = m_pos.size();
        sr.validation = m_val.size();
        sr.negativesPassing = m_neg.size();
        if (m_o.verbose)
            std::printf("cascade stage %2d: %3d trees, threshold %9.4f, faces kept %zu + %zu held out, negatives "
                        "%zu -> %zu (%zu windows mined)\n",
                        stage + 1, sr.trees, double(threshold), sr.positives, sr.validation, sr.negatives,
                        sr.negativesPassing, sr.windowsMined);
        rep.stages.push_back(sr);
    }

    // Scale by a power of two, so that every partial sum scales exactly and
    // the decisions stay those trained.
    float scale = 1.0f;
    // Picks e = round(log2(medianFaceScore / median)), where median is the median margin of the
    // faces over the final threshold. A positive e is lowered while the bound scaled by 2^e
    // exceeds 1000. A target of 8 with a median of 0.5 gives e = 4, a scale of 16.
    if (m_o.medianFaceScore > 0) {
        std::vector<float> margins;
        for (float s : m_val.empty() ? m_posScore : m_valScore)
            margins.push_back(s - m_thresholds[size_t(kTrees - 1)]);
        std::nth_element(margins.begin(), margins.begin() + long(margins.size() / 2), margins.end());
        const float median = margins[margins.size() / 2];
        if (median > 0) {
            float bound = 1.0f;  // largest partial sum, which must stay far from -1337
            for (const TrainedTree& t : m_trees) {
                float m = 0;
                for (float v : t.leaves)
                    m = std::max(m, std::abs(v));
                bound += m;
            }
            int e = int(std::lrint(std::log2(m_o.medianFaceScore / median)));
            while (e > 0 && std::ldexp(bound, e) > 1000.0f)
                --e;
            scale = std::ldexp(1.0f, e);
        }
    }
    rep.scale = scale;
    // Share of faces surviving every stage.
    rep.trainingDetectionRate = double(m_pos.size()) / double(rep.positives);
    rep.validationDetectionRate = validationCount ? double(m_val.size()) / double(validationCount) : 0.0;

    FaceFinderCascade cascade;
    // Copy codes and scaled leaves into the cascade. Only stage-end trees carry a scaled
    // threshold.
    for (int t = 0; t < kTrees; ++t) {
        const TrainedTree& tree = m_trees[size_t(t)];
        std::copy(tree.codes.begin(), tree.codes.end(), cascade.codes.begin() + long(t) * kNodes * 4);
        for (int k = 0; k < kNodes; ++k)
            cascade.leaf(t, k) = tree.leaves[size_t(k)] * scale;
        cascade.thresholds[size_t(t)] =
            m_stageEnd[size_t(t)] ? m_thresholds[size_t(t)] * scale : FaceFinderCascade::kNoStageEnd;
    }
    if (report)
        *report = rep;
    return cascade;
}

}  // namespace

// Stage k ends at tree round(kTrees * k² / kStages²) - 1, so the last stage ends at kTrees - 1.
// With 799 trees in 21 stages, the first two sizes are 2 and 5.
std::vector<int> defaultStageSizes()
{
    // Quadratic growth: the first stages are tiny and cheap, the last large.
    std::vector<int> sizes;
    int previousEnd = -1;
    for (int k = 1; k <= kStages; ++k) {
        const int end = int(std::lround(double(kTrees) * k * k / double(kStages * kStages))) - 1;
        sizes.push_back(end - previousEnd);
        previousEnd = end;
    }
    return sizes;
}

// Each call trains with a fresh Trainer, and the report is filled only when a pointer is given.
FaceFinderCascade trainCascade(const SampleSource& samples, const CascadeOptions& options, CascadeReport* report)
{
    Trainer trainer(samples, options);
    return trainer.run(report);
}

}  // namespace trainers
