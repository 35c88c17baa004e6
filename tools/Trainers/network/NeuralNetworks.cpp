/*
 * Trains the face finder and the two alignment networks with libtorch and exports each as a
 * runtime graph, folding batch normalisation into the convolutions. Both trainers go through
 * fitBatches, which owns Adam, the warm-up and cosine rate schedule, per-epoch seeded shuffles,
 * gradient clipping and recipe-checked checkpoints; a lambda turns a batch of item indices into a
 * loss. The finder's forward yields prior rows matched against encoded targets with hard-negative
 * mining, and its export rebuilds that prior order. Alignment stage 2 starts from stage 1's
 * weights and learns corrections to noisy stage-1 points on inputs made by the connection layer.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core/core_c.h>
#include <torch/torch.h>

#include "ConnectionLayer.h"
#include "ModelPack.h"
#include "TensorValues.h"
#include "trainers/NeuralTrainers.h"
#include "trainers/Parallel.h"
#include "trainers/Random.h"

namespace trainers {

namespace {

// The engine hands the networks their input in half precision.
torch::Tensor halfPrecision(const torch::Tensor& x) { return x.to(torch::kHalf).to(torch::kFloat32); }

void prepareTorch(const NeuralTrainOptions& o)
{
    // Denormal values in small gradients slow the CPU's arithmetic many times over.
    at::globalContext().setFlushDenormal(true);
    // Uses at least one thread even when threads is zero or negative.
    torch::set_num_threads(std::max(1, o.threads));
    // Must run before a network is constructed, since the seed fixes its initial weights.
    torch::manual_seed(o.seed);
}

// A permutation of 0..n-1 drawn from rng by Fisher-Yates; n of 0 gives an empty vector.
std::vector<long> shuffled(long n, Rng& rng)
{
    std::vector<long> order(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i)
        order[size_t(i)] = i;
    for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[size_t(rng.next() % i)]);
    return order;
}

// Learning rate at a point of training (0 at the start, 1 at the end): a
// short linear warm-up, then a cosine fall to a hundredth.
double scheduledRate(const NeuralTrainOptions& o, double progress)
{
    // The warm-up spans the first 3% of progress: at progress 0 the rate is 0.1 x learningRate, at
    // 0.015 it is 0.55 x.
    const double warmUp = 0.03;
    if (progress < warmUp)
        return o.learningRate * (0.1 + 0.9 * progress / warmUp);
    // t runs from 0 just after warm-up to 1 at the end: t = 0 gives the full rate, t = 0.5 gives
    // 0.505 x, t = 1 gives 0.01 x.
    const double t = (progress - warmUp) / (1.0 - warmUp);
    // min keeps progress beyond 1 at the hundredth rather than climbing back up the cosine.
    return o.learningRate * (0.01 + 0.99 * 0.5 * (1.0 + std::cos(3.141592653589793 * std::min(1.0, t))));
}

void setRate(torch::optim::Adam& optimiser, double rate)
{
    // Every parameter group gets the same rate; the cast is needed because options() returns the
    // optimiser-agnostic base type.
    for (auto& group : optimiser.param_groups())
        static_cast<torch::optim::AdamOptions&>(group.options()).lr(rate);
}

// A convolution with its stride and padding, as trained and as exported.
struct ConvSpec {
    // Input and output channels, square kernel side, stride and padding; the same spec builds the
    // torch layer and its exported twin.
    int in, out, kernel, stride, pad;
};

torch::nn::Conv2d makeConv(const ConvSpec& c)
{
    return torch::nn::Conv2d(torch::nn::Conv2dOptions(c.in, c.out, c.kernel).stride(c.stride).padding(c.pad));
}

std::string exportConv(modelpack::GraphBuilder& g, const std::string& x, const torch::nn::Conv2d& conv,
                       const ConvSpec& c)
{
    return g.conv(x, c.out, c.kernel, tensorValues(conv->weight), tensorValues(conv->bias), c.stride, c.pad);
}

// A convolution followed by batch normalisation, exported as one convolution
// with the normalisation's running statistics folded into it.
std::string exportFoldedConv(modelpack::GraphBuilder& g, const std::string& x, const torch::nn::Conv2d& conv,
                             const torch::nn::BatchNorm2d& norm, const ConvSpec& c)
{
    // Per output channel, scale = gamma / sqrt(running_var + eps); using the running statistics
    // makes the export match evaluation mode, not per-batch statistics.
    const torch::Tensor scale = norm->weight / torch::sqrt(norm->running_var + norm->options.eps());
    // The view broadcasts each channel's scale over that filter's input channels and kernel cells.
    const torch::Tensor weights = conv->weight * scale.view({-1, 1, 1, 1});
    // (b - mean) * scale + beta completes the fold; it needs the convolution to have a bias, which
    // Conv2d has by default.
    const torch::Tensor bias = (conv->bias - norm->running_mean) * scale + norm->bias;
    return g.conv(x, c.out, c.kernel, tensorValues(weights), tensorValues(bias), c.stride, c.pad);
}

// ---- face finder ----

// Backbone: stride-2 and stride-1 convolutions with relu; the features of
// the four levels are taken after the layers marked. The first level serves
// faces below the tracker's smallest search size and gets a 1 x 1 head.
const std::vector<ConvSpec> kFinderBackbone = {{1, 8, 3, 2, 1},   {8, 16, 3, 2, 1},  {16, 16, 3, 2, 1},
                                               {16, 32, 3, 2, 1}, {32, 32, 3, 1, 1}, {32, 48, 3, 2, 1},
                                               {48, 48, 3, 2, 1}};
// Indices into kFinderBackbone whose outputs feed a head, one per entry of finderLevels(), in
// ascending order, since forward and exportFinder walk them with one cursor.
const int kFinderLevelLayer[4] = {2, 4, 5, 6};

struct FinderNetImpl : torch::nn::Module {
    // backbone, norms and kFinderBackbone share index i.
    std::vector<torch::nn::Conv2d> backbone;
    std::vector<torch::nn::BatchNorm2d> norms;  // folded into the convolutions on export
    // One head per finder level, in level order.
    std::vector<torch::nn::Conv2d> heads;

    FinderNetImpl()
    {
        for (size_t i = 0; i < kFinderBackbone.size(); ++i) {
            backbone.push_back(register_module("b" + std::to_string(i), makeConv(kFinderBackbone[i])));
            norms.push_back(register_module("n" + std::to_string(i),
                                            torch::nn::BatchNorm2d(kFinderBackbone[i].out)));
        }
        for (size_t l = 0; l < finderLevels().size(); ++l)
            heads.push_back(register_module("h" + std::to_string(l), makeConv(headSpec(l))));
    }
    static ConvSpec headSpec(size_t level)
    {
        // Level 0 uses a 1 x 1 kernel with padding 0; the others use 3 x 3 with padding 1; kernel
        // / 2 keeps the head's output the same size as its features either way.
        const int kernel = level == 0 ? 1 : 3;
        // The head reads the channels of its level's backbone layer and emits kFinderPriorValues
        // channels for each anchor.
        return {kFinderBackbone[size_t(kFinderLevelLayer[level])].out,
                finderLevels()[level].anchors * kFinderPriorValues, kernel, 1, kernel / 2};
    }
    // N x P x 16, priors in the finder's order.
    torch::Tensor forward(torch::Tensor x)
    {
        std::vector<torch::Tensor> levels;
        size_t level = 0;
        for (size_t i = 0; i < backbone.size(); ++i) {
            // Each layer applies convolution, normalisation and relu, in the order exportFinder
            // folds and replays.
            x = torch::relu(norms[i]->forward(backbone[i]->forward(x)));
            // The level < heads.size() test stops the cursor from reading past kFinderLevelLayer
            // once every head is used.
            if (level < heads.size() && int(i) == kFinderLevelLayer[level]) {
                const torch::Tensor h = heads[level]->forward(x);
                const long n = h.size(0), a = finderLevels()[level].anchors, rows = h.size(2), cols = h.size(3);
                // Channels split as anchor-major blocks of values; the permute puts row, column
                // and anchor before values, so with 2 x 2 cells and 2 anchors prior (r * 2 + c) *
                // 2 + anchor holds its values contiguously.
                levels.push_back(h.view({n, a, kFinderPriorValues, rows, cols})
                                     .permute({0, 3, 4, 1, 2})
                                     .reshape({n, rows * cols * a, kFinderPriorValues}));
                ++level;
            }
        }
        // Levels are joined along the prior axis in level order, the order generatePriors is
        // expected to follow.
        return torch::cat(levels, 1);
    }
};
TORCH_MODULE(FinderNet);

// The graph: the heads' channels are picked one by one (1 x 1 convolutions)
// and joined along a last axis, which lays the values out prior by prior.
std::vector<uint8_t> exportFinder(FinderNet& net)
{
    // The graph takes one channel of kFinderSide square, as finderInputs builds it.
    modelpack::GraphBuilder g(1, kFinderSide, kFinderSide);
    std::string x = g.input();
    std::vector<std::string> boxes, classes, keypoints;
    size_t level = 0;
    for (size_t i = 0; i < kFinderBackbone.size(); ++i) {
        x = g.relu(exportFoldedConv(g, x, net->backbone[i], net->norms[i], kFinderBackbone[i]));
        // Layers that feed no head only pass their features on.
        if (level >= net->heads.size() || int(i) != kFinderLevelLayer[level])
            continue;
        const ConvSpec layout = FinderNetImpl::headSpec(level);
        const std::string head = exportConv(g, x, net->heads[level], layout);
        const int anchors = finderLevels()[level].anchors;
        // Assumes each level's head output is cells x cells, the same rows x cols forward sees.
        const long cells = long(finderLevels()[level].cells()) * finderLevels()[level].cells();
        // A 1 x 1 convolution whose weights are one-hot on channel picks that single channel,
        // reshaped to 1 x cells x 1 with cells in row-major order.
        auto pick = [&](int channel) {
            std::vector<float> w(size_t(layout.out), 0.0f);
            w[size_t(channel)] = 1.0f;
            return g.reshape(g.conv(head, 1, 1, w, {0.0f}), {1, cells, 1});
        };
        std::vector<std::string> b, c, k;
        // Each anchor's block lists box values, then class values, then keypoint values, the same
        // split finderLoss uses on forward's output.
        for (int a = 0; a < anchors; ++a) {
            const int base = a * kFinderPriorValues;
            for (int v = 0; v < kFinderBoxValues; ++v)
                b.push_back(pick(base + v));
            for (int v = 0; v < kFinderClassValues; ++v)
                c.push_back(pick(base + kFinderBoxValues + v));
            for (int v = 0; v < kFinderKeypointValues; ++v)
                k.push_back(pick(base + kFinderBoxValues + kFinderClassValues + v));
        }
        // Concatenating on axis 2 gives, for each cell, every anchor's values in turn; flattening
        // then yields prior by prior, cell-major then anchor, matching forward.
        boxes.push_back(g.reshape(g.concat(b, 2), {1, -1}));
        // Class values keep a last axis of kFinderClassValues so the softmax below normalises each
        // prior's classes alone.
        classes.push_back(g.reshape(g.concat(c, 2), {1, -1, kFinderClassValues}));
        keypoints.push_back(g.reshape(g.concat(k, 2), {1, -1}));
        ++level;
    }
    // Softmax over each prior's class values after all levels are joined, then flattened to one
    // row.
    const std::string scores = g.reshape(g.softmax(g.concat(classes, 1), 2), {1, -1});
    // The output groups values by kind: every prior's box, then every prior's scores, then every
    // prior's keypoints, unlike forward's per-prior rows.
    g.addOutput(g.concat({g.concat(boxes, 1), scores, g.concat(keypoints, 1)}, 1));
    return g.container();
}

torch::Tensor finderInputs(const std::vector<const FinderItem*>& items)
{
    // Each item's input must be 8-bit and at least kFinderSide square; rows are copied without a
    // size check.
    torch::Tensor t = torch::empty({long(items.size()), 1, kFinderSide, kFinderSide}, torch::kUInt8);
    uint8_t* p = t.data_ptr<uint8_t>();
    for (const FinderItem* item : items) {
        for (int r = 0; r < kFinderSide; ++r)
            std::copy(item->input.ptr<uint8_t>(r), item->input.ptr<uint8_t>(r) + kFinderSide, p + r * kFinderSide);
        p += kFinderSide * kFinderSide;
    }
    // Bytes map to 0..1 and are then rounded as the engine's half-precision input would be.
    return halfPrecision(t.to(torch::kFloat32) / 255.0f);
}

torch::Tensor finderLoss(const torch::Tensor& out, const std::vector<FinderTargets>& targets)
{
    // Every target must carry p labels, p box sets and p keypoint sets; the copies below write
    // without checking lengths.
    const long n = long(targets.size()), p = out.size(1);
    torch::Tensor label = torch::empty({n, p}, torch::kInt8);
    torch::Tensor box = torch::empty({n, p, kFinderBoxValues}, torch::kFloat32);
    torch::Tensor keypoints = torch::empty({n, p, kFinderKeypointValues}, torch::kFloat32);
    for (long i = 0; i < n; ++i) {
        const FinderTargets& t = targets[size_t(i)];
        std::copy(t.label.begin(), t.label.end(), label[i].data_ptr<int8_t>());
        std::copy(t.box.begin(), t.box.end(), box[i].data_ptr<float>());
        std::copy(t.keypoints.begin(), t.keypoints.end(), keypoints[i].data_ptr<float>());
    }
    // Label 1 marks a face prior and 0 a background prior; any other value is neither and adds no
    // loss.
    const torch::Tensor positive = label.eq(1), negative = label.eq(0);
    const torch::Tensor logits = out.slice(2, kFinderBoxValues, kFinderBoxValues + kFinderClassValues);
    // Two-way cross entropy per prior, unreduced; the target is 1 for faces and 0 for everything
    // else.
    const torch::Tensor ce = torch::nn::functional::cross_entropy(
        logits.reshape({n * p, kFinderClassValues}), positive.to(torch::kLong).reshape({n * p}),
        torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone)).reshape({n, p});
    // Hard negatives: per input the three times as many negatives as faces
    // (at least 16) that the network takes most for faces.
    const torch::Tensor positives = positive.sum(1);
    // Two faces give max(6, 16) = 16 negatives kept; ten faces give 30.
    const torch::Tensor keep = torch::clamp_min(positives * 3, 16);
    // Detached, because the ranking must not carry gradient; non-negatives get -1 so they sort
    // after every negative, whose losses are at least 0.
    const torch::Tensor negLoss = ce.detach().masked_fill(negative.logical_not(), -1.0f);
    // Sorting the descending sort's indices gives each prior's rank: losses [0.2, 0.9, 0.5] sort
    // to order [1, 2, 0], whose sort gives ranks [2, 0, 1].
    const torch::Tensor rank = std::get<1>(std::get<1>(negLoss.sort(1, true)).sort(1));
    // The logical_and drops non-negatives that land below the cut when an input has fewer
    // negatives than keep.
    const torch::Tensor hard = rank.lt(keep.unsqueeze(1)).logical_and(negative);
    // Losses are divided by the batch's total face priors, at least 1 so a batch without faces
    // does not divide by zero.
    const torch::Tensor count = torch::clamp_min(positives.sum().to(torch::kFloat32), 1.0f);
    const torch::Tensor classLoss = (ce * (positive.logical_or(hard)).to(torch::kFloat32)).sum() / count;
    // Box and keypoint losses count only on face priors.
    const torch::Tensor mask = positive.unsqueeze(2).to(torch::kFloat32);
    const torch::Tensor boxLoss =
        (torch::smooth_l1_loss(out.slice(2, 0, kFinderBoxValues), box, at::Reduction::None) * mask).sum() / count;
    const torch::Tensor keypointLoss =
        (torch::smooth_l1_loss(out.slice(2, kFinderBoxValues + kFinderClassValues, kFinderPriorValues), keypoints,
                               at::Reduction::None) *
         mask)
            .sum() /
        count;
    // Keypoints weigh a quarter of the class and box terms.
    return classLoss + boxLoss + 0.25 * keypointLoss;
}

// ---- deep alignment ----

// Convolutions (3 x 3, batch normalisation, relu, max pool 2) from 96 x 96
// down to 3 x 3, then two dense layers. The normalisations are folded into
// the convolutions on export.
struct AlignNetImpl : torch::nn::Module {
    // Kept so exportGraph can replay the same convolutions.
    std::vector<ConvSpec> specs;
    std::vector<torch::nn::Conv2d> convs;
    std::vector<torch::nn::BatchNorm2d> norms;
    torch::nn::Linear f1{nullptr}, f2{nullptr};
    // Kept for the export's dense layers.
    int hidden, outputs;

    AlignNetImpl(int inputs, const std::vector<int>& channels, int hidden_, int outputs_)
        : hidden(hidden_), outputs(outputs_)
    {
        // Five poolings take 96 x 96 down to 3 x 3.
        if (channels.size() != 5 || hidden < 1)
            throw std::invalid_argument("the alignment network has five convolutions and a dense layer");
        int in = inputs;
        for (size_t i = 0; i < channels.size(); ++i) {
            // A 3 x 3 kernel with stride 1 and padding 1 keeps the side, so only the poolings
            // shrink it: 96, 48, 24, 12, 6, 3.
            specs.push_back({in, channels[i], 3, 1, 1});
            in = channels[i];
            convs.push_back(register_module("c" + std::to_string(i), makeConv(specs[i])));
            norms.push_back(register_module("n" + std::to_string(i), torch::nn::BatchNorm2d(specs[i].out)));
        }
        // The last convolution's channels times a 3 x 3 map, valid only for 96 x 96 input.
        f1 = register_module("f1", torch::nn::Linear(in * 3 * 3, hidden));
        f2 = register_module("f2", torch::nn::Linear(hidden, outputs));
    }
    torch::Tensor forward(torch::Tensor x)
    {
        for (size_t i = 0; i < convs.size(); ++i)
            x = torch::max_pool2d(torch::relu(norms[i]->forward(convs[i]->forward(x))), 2);
        return f2->forward(torch::relu(f1->forward(x.flatten(1))));
    }
    std::vector<uint8_t> exportGraph()
    {
        // Input channels come from the first spec: 1 for stage 1, 2 for stage 2.
        modelpack::GraphBuilder g(specs[0].in, kAlignSide, kAlignSide);
        std::string x = g.input();
        for (size_t i = 0; i < convs.size(); ++i)
            x = g.maxPool(g.relu(exportFoldedConv(g, x, convs[i], norms[i], specs[i])), 2, 2);
        x = g.relu(g.gemm(g.flatten(x), hidden, tensorValues(f1->weight), tensorValues(f1->bias)));
        g.addOutput(g.gemm(x, outputs, tensorValues(f2->weight), tensorValues(f2->bias)));
        return g.container();
    }
};
TORCH_MODULE(AlignNet);

// The second stage starts from the first stage's features: its image channel
// from the first stage's input weights, the heat map's from its own random
// start; the last dense layer stays its own.
void startFrom(AlignNet& second, AlignNet& first)
{
    torch::NoGradGuard guard;
    // Slice 0 of the second network's input axis is the image channel; slice 1, the heat map, is
    // left as initialised.
    second->convs[0]->weight.slice(1, 0, 1).copy_(first->convs[0]->weight);
    second->convs[0]->bias.copy_(first->convs[0]->bias);
    for (size_t i = 1; i < second->convs.size(); ++i) {
        second->convs[i]->weight.copy_(first->convs[i]->weight);
        second->convs[i]->bias.copy_(first->convs[i]->bias);
    }
    for (size_t i = 0; i < second->norms.size(); ++i) {
        second->norms[i]->weight.copy_(first->norms[i]->weight);
        second->norms[i]->bias.copy_(first->norms[i]->bias);
        // Running statistics are copied too, so the folded export starts from the first stage's
        // normalisation.
        second->norms[i]->running_mean.copy_(first->norms[i]->running_mean);
        second->norms[i]->running_var.copy_(first->norms[i]->running_var);
    }
    second->f1->weight.copy_(first->f1->weight);
    second->f1->bias.copy_(first->f1->bias);
}

// What a checkpoint must have been made with to be taken up: the caller's
// recipe and the training's own figures.
std::string checkpointRecipe(const NeuralTrainOptions& o, long count, uint64_t purpose)
{
    // Any difference in these fields between runs makes loadProgress ignore the checkpoint.
    return o.recipe + " | items " + std::to_string(count) + " batch " + std::to_string(o.batch) + " epochs " +
           std::to_string(o.epochs) + " rate " + std::to_string(o.learningRate) + " seed " + std::to_string(o.seed) +
           " purpose " + std::to_string(purpose) + " threads " + std::to_string(o.threads);
}

// The string's bytes in a 1-D byte tensor, the form an archive can store.
torch::Tensor textTensor(const std::string& text)
{
    torch::Tensor t = torch::empty({long(text.size())}, torch::kUInt8);
    std::copy(text.begin(), text.end(), t.data_ptr<uint8_t>());
    return t;
}

void saveProgress(const std::string& path, const torch::nn::Module& net, const torch::optim::Optimizer& optimiser,
                  const std::string& recipe, int epochs, double loss)
{
    // The network's parameters and buffers go at the top level of archive; the optimiser's state
    // is nested under its own key.
    torch::serialize::OutputArchive archive, state;
    net.save(archive);
    optimiser.save(state);
    archive.write("optimiser", state);
    archive.write("recipe", textTensor(recipe));
    archive.write("epochs", torch::tensor(int64_t(epochs)));
    archive.write("loss", torch::tensor(loss, torch::kFloat64));
    // Written aside and renamed, so that a stopped run leaves the last whole one.
    const std::string part = path + ".part";
    archive.save_to(part);
    // The rename replaces any earlier checkpoint at path.
    std::filesystem::rename(part, path);
}

// The epochs done by the checkpoint at path, loaded into net and optimiser;
// 0 when there is none or it was made with another recipe. A checkpoint
// that cannot be read throws: the network may be half loaded.
int loadProgress(const std::string& path, torch::nn::Module& net, torch::optim::Optimizer& optimiser,
                 const std::string& recipe, double* loss, bool verbose)
{
    std::error_code error;
    // An empty path, a missing file or a filesystem error all count as no checkpoint; the error
    // code keeps exists from throwing.
    if (path.empty() || !std::filesystem::exists(path, error))
        return 0;
    try {
        torch::serialize::InputArchive archive;
        archive.load_from(path);
        torch::Tensor made, epochs, last;
        archive.read("recipe", made);
        // The recipe is checked before anything is loaded, so a mismatch leaves net and optimiser
        // untouched.
        if (made.scalar_type() != torch::kUInt8 || made.dim() != 1 ||
            std::string(made.data_ptr<uint8_t>(), made.data_ptr<uint8_t>() + made.numel()) != recipe) {
            if (verbose)
                std::printf("  %s was made with another recipe: starting afresh\n", path.c_str());
            return 0;
        }
        archive.read("epochs", epochs);
        archive.read("loss", last);
        net.load(archive);
        torch::serialize::InputArchive state;
        archive.read("optimiser", state);
        optimiser.load(state);
        // May exceed the caller's epoch count; fitBatches clamps it.
        const int done = int(epochs.item<int64_t>());
        *loss = last.item<double>();
        if (verbose)
            std::printf("  taken up from %s after epoch %d\n", path.c_str(), done);
        return done;
    } catch (const c10::Error&) {
        throw std::runtime_error("cannot read the checkpoint " + path + " (remove it to start afresh)");
    }
}

// Mini-batch training with Adam on inputs made batch by batch; each epoch
// draws from a stream of its own, so that a run taken up from a checkpoint
// goes on as it would have.
template <typename Net, typename Batch>
double fitBatches(Net& net, long count, const NeuralTrainOptions& o, uint64_t purpose, Batch batchLoss)
{
    // The optimiser is built before loading so the saved state finds matching parameter groups.
    torch::optim::Adam optimiser(net->parameters(), torch::optim::AdamOptions(o.learningRate));
    double last = 0.0;
    const std::string recipe = checkpointRecipe(o, count, purpose);
    // When the checkpoint already covers every epoch, the loop is skipped and its stored loss is
    // returned.
    const int done = std::min(o.epochs, loadProgress(o.checkpoint, *net, optimiser, recipe, &last, o.verbose));
    // Training mode makes normalisation use batch statistics and update the running ones.
    net->train();
    // Ceiling division: 1000 items in batches of 64 give 16 batches.
    const long batches = (count + o.batch - 1) / o.batch;
    // Total steps across the run, at least 1 so progress never divides by zero.
    const double steps = std::max(1.0, double(batches) * o.epochs);
    // A resumed run starts the schedule at the first step of the first undone epoch.
    long step = long(done) * batches;
    for (int epoch = done; epoch < o.epochs; ++epoch) {
        // Seeded from the seed, purpose and epoch alone, so a resumed epoch draws the same shuffle
        // and augmentation as an uninterrupted run.
        Rng rng(streamSeed(o.seed, purpose, uint64_t(epoch)));
        const std::vector<long> order = shuffled(count, rng);
        double sum = 0.0;
        long seen = 0;
        for (long b = 0; b < count; b += o.batch) {
            const long e = std::min(count, b + long(o.batch));
            const std::vector<long> index(order.begin() + b, order.begin() + e);
            // Progress is the fraction of all steps done before this one, from 0 up to just under
            // 1.
            setRate(optimiser, scheduledRate(o, double(step++) / steps));
            optimiser.zero_grad();
            // The lambda receives the epoch's stream, so its random draws follow the shuffle in a
            // fixed sequence.
            torch::Tensor l = batchLoss(index, rng);
            l.backward();
            // Rescales the gradients whenever their combined norm exceeds 10.
            torch::nn::utils::clip_grad_norm_(net->parameters(), 10.0);
            optimiser.step();
            sum += l.item<double>() * double(e - b);
            seen += e - b;
        }
        last = seen ? sum / double(seen) : 0.0;
        // Saved after every epoch, recording epoch + 1 as done.
        if (!o.checkpoint.empty())
            saveProgress(o.checkpoint, *net, optimiser, recipe, epoch + 1, last);
        if (o.verbose)
            std::printf("  epoch %d: loss %.5f\n", epoch + 1, last);
        std::fflush(stdout);
    }
    return last;
}

torch::Tensor indexTensor(const std::vector<long>& index)
{
    // const_cast only satisfies from_blob's signature; the clone copies, so nothing is written
    // through it.
    return torch::from_blob(const_cast<long*>(index.data()), {long(index.size())}, torch::kLong).clone();
}

// One crop per view with its targets; views whose crop cannot be made are dropped.
struct Stage1Set {
    // Row k of every tensor below belongs to views[k].
    std::vector<AlignView> views;
    torch::Tensor crops;    // N x 1 x 96 x 96, 8-bit
    torch::Tensor targets;  // N x (3n + 1): offsets / 32, confidences, yaw fraction
    torch::Tensor weights;  // N: goodness of the box
    torch::Tensor points;   // N x n x 2, first-crop pixels
};

Stage1Set makeStage1Set(const SampleSource& samples, const std::vector<AlignView>& views, const cv::Mat& init,
                        const std::vector<Landmark>& landmarks, float coveredConfidence, int threads)
{
    // n is the landmark count; each view contributes n points.
    const long n = long(landmarks.size());
    std::vector<AlignCrop> crops(views.size());
    std::vector<uint8_t> ok(views.size(), 0);
    // Each worker writes only slots i of crops and ok, so no locking is needed.
    parallelFor(views.size(), threads, [&](size_t i) {
        AlignCrop c;
        if (!makeAlignCrop(samples.sample(views[i].sample), views[i], init, landmarks, &c))
            return;
        c.work.release();  // not kept: the second stage makes its crops again
        crops[i] = std::move(c);
        ok[i] = 1;
    });
    Stage1Set set;
    // Kept views stay in their original order.
    for (size_t i = 0; i < views.size(); ++i)
        if (ok[i])
            set.views.push_back(views[i]);
    const long count = long(set.views.size());
    set.crops = torch::empty({count, 1, kAlignSide, kAlignSide}, torch::kUInt8);
    set.targets = torch::empty({count, 3 * n + 1}, torch::kFloat32);
    set.weights = torch::empty({count}, torch::kFloat32);
    set.points = torch::empty({count, n, 2}, torch::kFloat32);
    long k = 0;
    for (size_t i = 0; i < views.size(); ++i) {
        if (!ok[i])
            continue;
        const AlignCrop& c = crops[i];
        cv::Mat bytes;
        c.crop.convertTo(bytes, CV_8U);
        // Copies the whole crop buffer, which convertTo makes continuous; the crop must be
        // kAlignSide square.
        std::copy(bytes.datastart, bytes.dataend, set.crops[k].data_ptr<uint8_t>());
        float* t = set.targets[k].data_ptr<float>();
        float* p = set.points[k].data_ptr<float>();
        const float g = views[i].goodness;
        for (long j = 0; j < n; ++j) {
            const float x = c.points.at<float>(int(j), 0), y = c.points.at<float>(int(j), 1);
            p[2 * j] = x;
            p[2 * j + 1] = y;
            // Offsets from the initial shape, divided by 32: a point at x 40 with the initial
            // shape at 24 gives 0.5.
            t[2 * j] = (x - init.at<float>(int(j), 0)) / 32.0f;
            t[2 * j + 1] = (y - init.at<float>(int(j), 1)) / 32.0f;
            // Visible points get 1, covered ones coveredConfidence, the rest 0.8, each scaled by
            // the view's goodness.
            const float seen = c.visible[size_t(j)] ? 1.0f : c.covered[size_t(j)] ? coveredConfidence : 0.8f;
            t[2 * n + j] = g * seen;
        }
        // Yaw from -90 to 90 degrees maps to 0..1 and is clamped: 45 gives 0.75.
        t[3 * n] = std::min(1.0f, std::max(0.0f, (c.yaw + 90.0f) / 180.0f));
        set.weights[k] = g;
        ++k;
    }
    return set;
}

// The mat must be continuous CV_32F; the clone leaves the tensor independent of the mat.
torch::Tensor matTensor(const cv::Mat& m) { return torch::from_blob(m.data, {m.rows, m.cols}, torch::kFloat32).clone(); }

// Mean point error in pixels of weighted rows (weights above one half).
double meanError(const torch::Tensor& predicted, const torch::Tensor& truth, const torch::Tensor& weights)
{
    // Only rows weighted above one half count; with none the error is 0.
    const torch::Tensor good = weights.gt(0.5f);
    if (good.sum().item<long>() == 0)
        return 0.0;
    // Euclidean distance per point, averaged over the selected rows and all their points.
    return (predicted - truth).pow(2).sum(2).sqrt().index({good}).mean().item<double>();
}

}  // namespace

std::vector<uint8_t> trainFinderNetwork(const std::vector<FinderItem>& items, const NeuralTrainOptions& o,
                                        FinderReport* report)
{
    if (items.empty())
        throw std::runtime_error("no finder input");
    prepareTorch(o);
    FinderNet net;
    // The priors must come in the order and count of forward's rows, or the encoded targets would
    // meet the wrong outputs.
    const std::vector<FinderPrior> priors = OrlithSDK::ONNFaceFinder::generatePriors();
    const double loss =
        fitBatches(net, long(items.size()), o, 0x46494E44u, [&](const std::vector<long>& index, Rng& rng) {
            std::vector<FinderItem> flipped;
            // Reserving up front keeps flipped from reallocating, so pointers taken with
            // flipped.back() stay valid for the whole batch.
            flipped.reserve(index.size());
            std::vector<const FinderItem*> batch;
            std::vector<FinderTargets> targets;
            for (long i : index) {
                const FinderItem* item = &items[size_t(i)];
                // Half the items, on average, are mirrored, chosen from the epoch's stream.
                if (rng.chance(0.5)) {
                    flipped.push_back(mirroredItem(*item));
                    item = &flipped.back();
                }
                batch.push_back(item);
                targets.push_back(encodeFinderTargets(priors, item->faces));
            }
            return finderLoss(net->forward(finderInputs(batch)), targets);
        });
    // Evaluation mode makes the report use the running statistics, as the export does.
    net->eval();
    if (report) {
        torch::NoGradGuard guard;
        report->trainingLoss = loss;
        // Only the first item; [0] drops the batch axis.
        const torch::Tensor out = net->forward(finderInputs({&items[0]}))[0];
        const torch::Tensor scores =
            torch::softmax(out.slice(1, kFinderBoxValues, kFinderBoxValues + kFinderClassValues), 1);
        // The same grouping as the exported output: boxes, then scores, then keypoints.
        report->firstOutput =
            tensorValues(torch::cat({out.slice(1, 0, kFinderBoxValues).flatten(), scores.flatten(),
                                     out.slice(1, kFinderBoxValues + kFinderClassValues).flatten()}));
    }
    return exportFinder(net);
}

AlignNetworks trainAlignNetworks(const SampleSource& training, const AlignOptions& o)
{
    AlignNetworks out;
    out.landmarks = o.landmarks;
    const long n = long(out.landmarks.size());
    // An empty initial shape throws, since every offset is measured from it.
    out.initShape = alignInitShape(training, out.landmarks, o.shapeSpan, o.threads);
    if (out.initShape.empty())
        throw std::runtime_error("no near-frontal face for the initial shape");
    const std::vector<AlignView> views = makeAlignViews(training, out.landmarks, o.views);
    Stage1Set set = makeStage1Set(training, views, out.initShape, out.landmarks, o.coveredConfidence, o.threads);
    const long count = long(set.views.size());
    if (count == 0)
        throw std::runtime_error("no alignment crop");
    out.crops = size_t(count);

    // Normalisation images from the crops on faces.
    std::vector<cv::Mat> onFaces;
    // Up to 4000 crops whose box weight is at least one half, taken in view order.
    for (long i = 0; i < count && onFaces.size() < 4000; ++i) {
        if (set.weights[i].item<float>() < 0.5f)
            continue;
        // Wraps the tensor's bytes without copying; the clone gives each kept image its own
        // buffer.
        cv::Mat m(kAlignSide, kAlignSide, CV_8UC1, set.crops[i].data_ptr<uint8_t>());
        onFaces.push_back(m.clone());
    }
    cropStatistics(onFaces, 8.0f, &out.mean, &out.deviation);
    const torch::Tensor mean = matTensor(out.mean), deviation = matTensor(out.deviation);
    // Per-pixel normalisation by the crop statistics, then half-precision rounding as at
    // inference.
    auto normalised = [&](const torch::Tensor& bytes) {
        return halfPrecision((bytes.to(torch::kFloat32) - mean) / deviation);
    };

    // Stage 1.
    prepareTorch(o.stage1);
    // Outputs: 2n offsets, n confidences and one yaw value.
    AlignNet stage1(1, o.channels, o.hidden, int(3 * n + 1));
    const torch::Tensor init = matTensor(out.initShape);
    fitBatches(stage1, count, o.stage1, 0x53544731u, [&](const std::vector<long>& index, Rng&) {
        const torch::Tensor i = indexTensor(index);
        const torch::Tensor y = set.targets.index_select(0, i), w = set.weights.index_select(0, i);
        const torch::Tensor p = stage1->forward(normalised(set.crops.index_select(0, i)));
        // Points in pixels, weighted by how well the box sits on the face.
        const torch::Tensor pointLoss =
            ((p.slice(1, 0, 2 * n) - y.slice(1, 0, 2 * n)).abs().mean(1) * w).mean() * 32.0;
        // Confidences are not weighted by goodness; the goodness is already part of their targets.
        const torch::Tensor confidenceLoss = (p.slice(1, 2 * n, 3 * n) - y.slice(1, 2 * n, 3 * n)).pow(2).mean();
        const torch::Tensor yawLoss = ((p.select(1, 3 * n) - y.select(1, 3 * n)).abs() * w).mean();
        return pointLoss + 10.0 * confidenceLoss + 10.0 * yawLoss;
    });
    stage1->eval();
    out.stage1 = stage1->exportGraph();

    // The first stage's points on every crop.
    torch::Tensor found = torch::empty({count, n, 2}, torch::kFloat32);
    {
        torch::NoGradGuard guard;
        // Batches of 256 bound the memory of evaluation on all crops.
        for (long b = 0; b < count; b += 256) {
            const long e = std::min(count, b + 256);
            const torch::Tensor p = stage1->forward(normalised(set.crops.slice(0, b, e)));
            // Back to first-crop pixels: offset times 32 plus the initial shape.
            found.slice(0, b, e).copy_(p.slice(1, 0, 2 * n).reshape({e - b, n, 2}) * 32.0 + init);
        }
    }
    // The error of the initial shape alone, as a baseline for the stages.
    out.startError = meanError(init.unsqueeze(0).expand({count, n, 2}), set.points, set.weights);
    out.stage1Error = meanError(found, set.points, set.weights);
    // Without refinement the reported second-stage error equals the first's.
    out.stage2Error = out.stage1Error;
    if (!o.refinement)
        return out;

    // Stage 2 inputs, made by the connection layer from the first stage's
    // points (with noise) on the work image.
    torch::Tensor inputs = torch::empty({count, 2, kAlignSide, kAlignSide}, torch::kHalf);
    // Rows whose input cannot be made stay zero and are left out of usable.
    torch::Tensor corrections = torch::zeros({count, 2 * n}, torch::kFloat32);
    std::vector<uint8_t> ok(size_t(count), 0);
    CvMat meanHeader = cvMat(out.mean), deviationHeader = cvMat(out.deviation);
    parallelFor(size_t(count), o.threads, [&](size_t i) {
        AlignCrop c;
        // The crop is made again because the first pass released its work image.
        if (!makeAlignCrop(training.sample(set.views[i].sample), set.views[i], out.initShape, out.landmarks, &c))
            return;
        // Seeded per item from the stage-2 seed, purpose and index, so the noise does not depend
        // on thread scheduling.
        Rng rng(streamSeed(o.stage2.seed, 0x4E4F4953u, i));
        cv::Mat points(int(n), 2, CV_32FC1);
        const float* f = found[long(i)].data_ptr<float>();
        for (int j = 0; j < int(2 * n); ++j)
            points.at<float>(j / 2, j % 2) = f[j] + float(rng.normal(0.0, o.stage1Noise));
        cv::Mat frame, merged(kAlignSide, kAlignSide, CV_32FC2);
        c.work.convertTo(frame, CV_32F);
        // Each worker builds its own layer, which reads the shared mean and deviation headers.
        OrlithSDK::ConnectionLayer layer(kAlignSide, 16, 2.0f, &meanHeader, &deviationHeader);
        IplImage frameImage = cvIplImage(frame), mergedImage = cvIplImage(merged);
        CvMat initHeader = cvMat(out.initShape), pointsHeader = cvMat(points), transformHeader = cvMat(c.transform);
        // Items the connection layer cannot handle are dropped.
        if (!layer.connect(&frameImage, &initHeader, &pointsHeader, &transformHeader, &mergedImage))
            return;
        cv::Mat truth;
        // c.transform maps the true work-image points into the second crop; the correction is
        // truth minus the noisy points.
        cv::transform(c.workPoints.reshape(2), truth, c.transform);
        truth = truth.reshape(1);
        float* t = corrections[long(i)].data_ptr<float>();
        for (int j = 0; j < int(2 * n); ++j)
            t[j] = truth.at<float>(j / 2, j % 2) - points.at<float>(j / 2, j % 2);
        // Interleaved to planar.
        std::vector<cv::Mat> planes;
        cv::split(merged, planes);
        at::Half* dst = inputs[long(i)].data_ptr<at::Half>();
        // The merged image is interleaved; the network wants channel planes, so each channel is
        // written as a separate 96 x 96 block.
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < kAlignSide * kAlignSide; ++k)
                dst[ch * kAlignSide * kAlignSide + k] = at::Half(planes[size_t(ch)].ptr<float>()[k]);
        ok[i] = 1;
    });
    std::vector<long> usable;
    for (long i = 0; i < count; ++i)
        if (ok[size_t(i)])
            usable.push_back(i);
    prepareTorch(o.stage2);
    // Two input channels (image and heat map) and 2n correction outputs.
    AlignNet stage2(2, o.channels, o.hidden, int(2 * n));
    startFrom(stage2, stage1);
    // The count is of usable items; each batch index is mapped through usable to a row of inputs.
    fitBatches(stage2, long(usable.size()), o.stage2, 0x53544732u, [&](const std::vector<long>& index, Rng&) {
        std::vector<long> rows;
        for (long k : index)
            rows.push_back(usable[size_t(k)]);
        const torch::Tensor i = indexTensor(rows);
        const torch::Tensor p = stage2->forward(inputs.index_select(0, i).to(torch::kFloat32));
        // Mean absolute correction error per row, weighted by box goodness.
        return ((p - corrections.index_select(0, i)).abs().mean(1) * set.weights.index_select(0, i)).mean();
    });
    stage2->eval();
    out.stage2 = stage2->exportGraph();
    {
        torch::NoGradGuard guard;
        const torch::Tensor i = indexTensor(usable);
        const torch::Tensor w = set.weights.index_select(0, i);
        torch::Tensor residual = torch::empty({long(usable.size()), 2 * n}, torch::kFloat32);
        // Batches of 256 again bound the memory of the final evaluation.
        for (long b = 0; b < long(usable.size()); b += 256) {
            const long e = std::min(long(usable.size()), b + 256);
            const torch::Tensor rows = i.slice(0, b, e);
            residual.slice(0, b, e)
                .copy_(stage2->forward(inputs.index_select(0, rows).to(torch::kFloat32)) -
                       corrections.index_select(0, rows));
        }
        // In second-crop pixels, twice as large as the first's.
        out.stage2Error = meanError(residual.reshape({-1, n, 2}), torch::zeros({long(usable.size()), n, 2}), w) / 2.0;
    }
    // Holds the initial shape, normalisation images, both graphs and the errors.
    return out;
}

}  // namespace trainers
