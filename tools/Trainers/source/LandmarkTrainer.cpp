/*
 * Trains a cascaded landmark regressor. In each stage a forest of pixel trees is grown per
 * landmark on the current residuals, every example's leaves are read through the runtime's own
 * traversal, and a linear layer over one-hot leaf indices is fitted by ridge regression. That
 * layer is loaded as the runtime loads it and used to move every example's current shape, so the
 * next stage trains on the shapes the runtime would produce. The examples' rows and columns are
 * therefore changed in place. The model collects the mean positions, the trees and the layer of
 * each stage.
 */
#include "trainers/LandmarkTrainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "Predictor.h"
#include "TreesRuntime.h"
#include "trainers/Parallel.h"
#include "trainers/PixelTrees.h"
#include "trainers/StagePredictor.h"

namespace trainers {

namespace {

// Trees have 1 << depth leaves, so depth 8 gives 256 leaves, the most that a uint8_t leaf number
// holds.
constexpr int kMaxDepth = 8;

// Grows the trees of one landmark at one stage on its residuals in stage units.
std::vector<std::unique_ptr<PixelTree>> growLandmarkTrees(const std::vector<LbfExample>& ex, size_t landmark,
                                                          int stage, float factor, const LbfOptions& o)
{
    const size_t n = ex.size();
    std::vector<PixelSite> sites(n);
    std::vector<float> targets(2 * n, 0.0f);
    std::vector<uint8_t> valid(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const LbfExample& e = ex[i];
        // Stage unit is the example's size times the stage factor; targets are offsets to the true
        // point in that unit.
        float z = e.size;
        z *= factor;
        sites[i] = {e.image.get(), e.rows[landmark], e.columns[landmark], z};
        // Unlabelled (NaN) landmarks and non-positive units are marked invalid and keep zero
        // targets.
        if (!std::isnan(e.trueRows[landmark]) && z > 0) {
            targets[2 * i] = (e.trueRows[landmark] - e.rows[landmark]) / z;
            targets[2 * i + 1] = (e.trueColumns[landmark] - e.columns[landmark]) / z;
            valid[i] = 1;
        }
    }
    PixelTreeOptions po;
    po.seed = o.seed;
    po.trees = o.treesPerLandmark;
    po.depth = o.depth;
    po.candidatePoints = o.candidatePoints;
    po.candidates = o.candidates;
    po.treeShare = o.treeShare;
    // The seed offset stage · 65536 + landmark gives each landmark and stage its own tree draw.
    return growPixelTrees(sites, targets, 2, valid, po, uint64_t(stage) * 65536u + landmark);
}

}  // namespace

std::vector<float> defaultStageFactors(int stages)
{
    std::vector<float> f;
    for (int s = 0; s < stages; ++s) {
        const double t = stages > 1 ? double(s) / double(stages - 1) : 0.0;
        // Geometric from 0.6 down to 0.14; for example, three stages give 0.6, about 0.29 and
        // 0.14, and a single stage gets 0.6.
        f.push_back(float(0.6 * std::pow(0.14 / 0.6, t)));
    }
    return f;
}

double meanShapeError(const std::vector<LbfExample>& examples)
{
    double sum = 0;
    size_t n = 0;
    for (const LbfExample& e : examples) {
        for (size_t j = 0; j < e.rows.size(); ++j) {
            if (std::isnan(e.trueRows[j]) || e.size <= 0)
                continue;
            // Mean over labelled landmarks of the point's distance from its truth, divided by the
            // example's size; 0 when no landmark is labelled.
            sum += std::hypot(e.rows[j] - e.trueRows[j], e.columns[j] - e.trueColumns[j]) / e.size;
            ++n;
        }
    }
    return n ? sum / double(n) : 0.0;
}

datafiles::LbfModelDef trainLandmarkRegression(const std::vector<Landmark>& landmarks,
                                               std::vector<LbfExample>& examples, const LbfOptions& o,
                                               LbfReport* report)
{
    const size_t L = landmarks.size(), n = examples.size();
    if (L == 0 || n == 0)
        throw std::runtime_error("landmark regression: no landmark or no example");
    // Fewer than 128 trees and a depth of at most kMaxDepth keep the layer's inputs and the leaf
    // numbers within the sizes used below.
    if (o.stages < 1 || o.treesPerLandmark < 1 || o.treesPerLandmark >= 128 || o.depth < 1 || o.depth > kMaxDepth ||
        o.bits < 0 || o.bits > 16)
        throw std::runtime_error("landmark regression: options out of range");
    for (const LbfExample& e : examples) {
        if (!e.image || e.image->type() != CV_8UC1 || e.image->empty() || e.rows.size() != L ||
            e.columns.size() != L || e.trueRows.size() != L || e.trueColumns.size() != L || !(e.size > 0))
            throw std::runtime_error("landmark regression: malformed example");
    }
    const std::vector<float> factors = o.stageFactors.empty() ? defaultStageFactors(o.stages) : o.stageFactors;
    if (int(factors.size()) != o.stages)
        throw std::runtime_error("landmark regression: one factor per stage needed");

    const int T = o.treesPerLandmark, D = o.depth, leaves = 1 << D;
    const size_t blocks = L * size_t(T), A = 2 * L, F = blocks * size_t(leaves);

    datafiles::LbfModelDef model;
    model.bits = o.bits;
    model.quantization = datafiles::Quantization::Fitted;
    model.layerCount = 1;
    model.landmarks.resize(L);
    for (size_t j = 0; j < L; ++j) {
        datafiles::LandmarkDef& d = model.landmarks[j];
        d.group = landmarks[j].first;
        d.point = landmarks[j].second;
        double mr = 0, mc = 0;
        size_t cnt = 0;
        for (const LbfExample& e : examples) {
            if (std::isnan(e.trueRows[j]))
                continue;
            // Mean true position relative to the example's centre, in size units; 0 for a landmark
            // that is never labelled.
            mr += (e.trueRows[j] - e.centreRow) / e.size;
            mc += (e.trueColumns[j] - e.centreColumn) / e.size;
            ++cnt;
        }
        d.meanRow = cnt ? float(mr / double(cnt)) : 0.0f;
        d.meanColumn = cnt ? float(mc / double(cnt)) : 0.0f;
    }

    LbfReport rep;
    rep.startError = meanShapeError(examples);
    if (o.verbose)
        std::printf("%s: %zu examples, %zu landmarks, start error %.4f\n", o.name, n, L, rep.startError);
    for (int stage = 0; stage < o.stages; ++stage) {
        const float factor = factors[size_t(stage)];
        // Forests, one landmark per task.
        std::vector<std::vector<std::unique_ptr<PixelTree>>> forests(L);
        parallelFor(L, o.threads, [&](size_t j) { forests[j] = growLandmarkTrees(examples, j, stage, factor, o); });

        // Leaves of every example, read by the runtime's own tree traversal.
        std::vector<uint8_t> leafOf(n * blocks);
        // Tree k belongs to landmark k / T and is read at that landmark's current position.
        std::vector<const OrlithSDK::Tree*> trees(blocks);
        for (size_t j = 0; j < L; ++j)
            for (int t = 0; t < T; ++t)
                trees[j * size_t(T) + size_t(t)] = forests[j][size_t(t)]->get();
        parallelBlocks(n, 64, o.threads, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                const LbfExample& x = examples[i];
                float z = x.size;
                z *= factor;
                const cv::Mat& m = *x.image;
                for (size_t k = 0; k < blocks; ++k)
                    leafOf[i * blocks + k] = uint8_t(OrlithSDK::TreesRuntime::treeOutput(
                        trees[k], x.rows[k / size_t(T)], x.columns[k / size_t(T)], z, m.ptr<uint8_t>(0), m.rows,
                        m.cols, int(m.step[0]), 1));
            }
        });

        // Targets: increments in stage units, row then column per landmark.
        std::vector<float> residual(n * A, 0.0f);
        // Residuals start as the full targets because every weight starts at zero; unlabelled
        // landmarks stay 0 and are marked invalid.
        std::vector<uint8_t> valid(n * L, 0);
        size_t validExamples = 0;
        for (size_t i = 0; i < n; ++i) {
            const LbfExample& x = examples[i];
            float z = x.size;
            z *= factor;
            bool any = false;
            for (size_t j = 0; j < L; ++j) {
                if (std::isnan(x.trueRows[j]))
                    continue;
                residual[i * A + 2 * j] = (x.trueRows[j] - x.rows[j]) / z;
                residual[i * A + 2 * j + 1] = (x.trueColumns[j] - x.columns[j]) / z;
                valid[i * L + j] = 1;
                any = true;
            }
            validExamples += any ? 1 : 0;
        }
        // Ridge regression by blocks: the leaves of one tree exclude each
        // other, so each block's weights have a closed form given the rest.
        const double lambda = std::max(1.0, double(o.ridge) * double(validExamples));
        // The penalty grows with the number of examples that have any label, and is at least 1.
        // Weights are laid out by block, then leaf, then output, so output a of leaf l in block k
        // is weights[(k · leaves + l) · A + a].
        std::vector<float> weights(F * A, 0.0f);
        const size_t chunk = 8;
        // Outputs are split into chunks of 8 that do not depend on each other, since each chunk
        // touches only its own output columns of weights and residuals.
        parallelBlocks(A, chunk, o.threads, [&](size_t a0, size_t a1) {
            const size_t w = a1 - a0;
            std::vector<double> sum(size_t(leaves) * w), count(size_t(leaves) * w);
            for (int epoch = 0; epoch < std::max(1, o.epochs); ++epoch) {
                for (size_t k = 0; k < blocks; ++k) {
                    float* W = &weights[k * size_t(leaves) * A];
                    std::fill(sum.begin(), sum.end(), 0.0);
                    std::fill(count.begin(), count.end(), 0.0);
                    for (size_t i = 0; i < n; ++i) {
                        const size_t leaf = leafOf[i * blocks + k];
                        float* r = &residual[i * A];
                        const float* wl = &W[leaf * A];
                        for (size_t a = a0; a < a1; ++a) {
                            if (!valid[i * L + a / 2])
                                continue;
                            // Adding back the block's current weight removes its share of the
                            // prediction, so sum gathers what the other blocks leave for this
                            // leaf.
                            r[a] += wl[a];
                            sum[leaf * w + (a - a0)] += r[a];
                            count[leaf * w + (a - a0)] += 1.0;
                        }
                    }
                    // Closed form per leaf and output: sum / (count + lambda). Example: 10
                    // examples with residual sum 5 and lambda 10 give 0.25. Leaves that no example
                    // reaches get 0.
                    for (size_t leaf = 0; leaf < size_t(leaves); ++leaf)
                        for (size_t a = a0; a < a1; ++a)
                            W[leaf * A + a] = float(sum[leaf * w + (a - a0)] / (count[leaf * w + (a - a0)] + lambda));
                    // Subtracting the new weights restores residuals as target minus the full
                    // current prediction before the next block is fitted.
                    for (size_t i = 0; i < n; ++i) {
                        const size_t leaf = leafOf[i * blocks + k];
                        float* r = &residual[i * A];
                        const float* wl = &W[leaf * A];
                        for (size_t a = a0; a < a1; ++a)
                            if (valid[i * L + a / 2])
                                r[a] -= wl[a];
                    }
                }
            }
        });

        datafiles::LayerDef layer;
        layer.inputs = int(F);
        layer.outputs = int(A);
        layer.weights = std::move(weights);
        // Quantises the layer to o.bits as the runtime would, so the shapes move by the same
        // increments a loaded model gives.
        const std::unique_ptr<OrlithSDK::Predictor> predictor = loadStagePredictor(layer, o.bits, true);

        // Advance the shapes as the runtime does.
        parallelBlocks(n, 64, o.threads, [&](size_t b, size_t e) {
            std::vector<int> indices(blocks);
            std::vector<float> increments(A);
            for (size_t i = b; i < e; ++i) {
                for (size_t k = 0; k < blocks; ++k)
                    indices[k] = int(k * size_t(leaves) + leafOf[i * blocks + k]);
                predictor->predict(indices.data(), int(blocks), increments.data());
                LbfExample& x = examples[i];
                float z = x.size;
                z *= factor;
                for (size_t j = 0; j < L; ++j) {
                    // Increments are in stage units, so they are scaled back to pixels by the same
                    // z.
                    x.rows[j] += z * increments[2 * j];
                    x.columns[j] += z * increments[2 * j + 1];
                }
            }
        });

        for (size_t j = 0; j < L; ++j) {
            datafiles::EnsembleDef ens;
            ens.factor = factor;
            for (int t = 0; t < T; ++t)
                ens.trees.push_back(forests[j][size_t(t)]->def());
            model.landmarks[j].ensembles.push_back(std::move(ens));
        }
        // One layer per stage, kept in step with one ensemble per landmark per stage.
        model.stages.push_back({std::move(layer)});
        rep.stageError.push_back(meanShapeError(examples));
        if (o.verbose)
            std::printf("%s: stage %d (factor %.3f): error %.4f\n", o.name, stage + 1, double(factor),
                        rep.stageError.back());
    }
    if (report)
        *report = rep;
    return model;
}

}  // namespace trainers
