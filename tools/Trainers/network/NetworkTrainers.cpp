/*
 * Trains a small convolutional network on 32 x 32 grey crops and turns it into a graph container
 * for the runtime. Each public trainer first seeds torch through prepareTorch. It then builds the
 * input tensor with inputs, gathers its own targets and runs fit with a loss lambda that picks
 * targets by batch index. It may fill a NetworkReport and finally calls exportNet, whose layer
 * sequence must mirror SmallNetImpl::forward so the trained weights land where the runtime expects
 * them. The pose classifier has 13 outputs and exports a softmax; the pupil regressor has 3
 * outputs (x, y, radius) and exports raw values.
 */
#include "trainers/NetworkTrainers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <torch/torch.h>

#include "ModelPack.h"
#include "TensorValues.h"
#include "trainers/Random.h"

namespace trainers {

namespace {

// Conv 3x3 (8) -> relu -> max pool 2 -> conv 3x3 (16) -> relu -> max pool 2
// -> dense 64 -> relu -> dense outputs.
struct SmallNetImpl : torch::nn::Module {
    // Empty holders until the constructor registers them; registration is what puts their weights
    // into parameters() for the optimiser.
    torch::nn::Conv2d c1{nullptr}, c2{nullptr};
    torch::nn::Linear f1{nullptr}, f2{nullptr};

    explicit SmallNetImpl(int outputs)
    {
        c1 = register_module("c1", torch::nn::Conv2d(torch::nn::Conv2dOptions(1, 8, 3).padding(1)));
        c2 = register_module("c2", torch::nn::Conv2d(torch::nn::Conv2dOptions(8, 16, 3).padding(1)));
        // Two poolings halve 32 to 16 and then 8, and c2 gives 16 channels, so 16 * 8 * 8 = 1024
        // inputs; this only holds for 32 x 32 input.
        f1 = register_module("f1", torch::nn::Linear(16 * 8 * 8, 64));
        f2 = register_module("f2", torch::nn::Linear(64, outputs));
    }
    torch::Tensor forward(torch::Tensor x)
    {
        // Padding 1 keeps the 3 x 3 convolution at 32 x 32, so each pooling exactly halves the
        // side.
        x = torch::max_pool2d(torch::relu(c1->forward(x)), 2);
        x = torch::max_pool2d(torch::relu(c2->forward(x)), 2);
        x = torch::relu(f1->forward(x.flatten(1)));
        return f2->forward(x);
    }
};
TORCH_MODULE(SmallNet);

// The network as a graph the runtime runs; softmax on the output when asked.
std::vector<uint8_t> exportNet(SmallNet& net, int outputs, bool softmax)
{
    // One channel of 32 x 32, the same shape inputs() builds for training.
    modelpack::GraphBuilder g(1, 32, 32);
    // The last two arguments are the stride and padding, 1 and 1, matching padding(1) on c1 so the
    // exported layer computes what was trained.
    std::string x = g.conv(g.input(), 8, 3, tensorValues(net->c1->weight), tensorValues(net->c1->bias), 1, 1);
    x = g.maxPool(g.relu(x), 2, 2);
    x = g.conv(x, 16, 3, tensorValues(net->c2->weight), tensorValues(net->c2->bias), 1, 1);
    x = g.maxPool(g.relu(x), 2, 2);
    // Relies on the graph's flatten laying out values channel-major like torch's flatten(1), or
    // f1's weight columns would meet the wrong inputs.
    x = g.relu(g.gemm(g.flatten(x), 64, tensorValues(net->f1->weight), tensorValues(net->f1->bias)));
    x = g.gemm(x, outputs, tensorValues(net->f2->weight), tensorValues(net->f2->bias));
    // Training works on raw scores (cross_entropy applies its own log-softmax), so a softmax
    // appears only in the exported graph.
    if (softmax)
        x = g.softmax(x);
    g.addOutput(x);
    return g.container();
}

// Inputs as a N x 1 x 32 x 32 tensor of bytes / 255.
template <typename Item>
torch::Tensor inputs(const std::vector<Item>& items)
{
    // Each item's input must be an 8-bit image of at least 32 x 32; rows are read through ptr
    // without a size check.
    torch::Tensor t = torch::empty({long(items.size()), 1, 32, 32}, torch::kFloat32);
    float* p = t.data_ptr<float>();
    for (const Item& item : items) {
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 32; ++c)
                *p++ = float(item.input.template ptr<uint8_t>(r)[c]) / 255.0f;
    }
    return t;
}

// Mini-batch training with Adam; the batches' order comes from the seed.
template <typename LossFn>
double fit(SmallNet& net, const torch::Tensor& x, const NetworkTrainOptions& o, LossFn loss)
{
    // A fresh optimiser per call, so no moment estimates carry over between trainings.
    torch::optim::Adam optimiser(net->parameters(), torch::optim::AdamOptions(o.learningRate));
    const long n = x.size(0);
    std::vector<long> order(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i)
        order[size_t(i)] = i;
    // The shuffle stream is derived from the caller's seed and a fixed purpose value, so it stays
    // separate from other streams made from the same seed.
    Rng rng(streamSeed(o.seed, 0x42415443u));
    double last = 0.0;
    for (int epoch = 0; epoch < o.epochs; ++epoch) {
        // In-place Fisher-Yates shuffle; each epoch reshuffles the previous epoch's order rather
        // than starting from identity.
        for (size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[size_t(rng.next() % i)]);
        double sum = 0.0;
        long seen = 0;
        // o.batch must be at least 1; the last batch may be shorter than o.batch.
        for (long b = 0; b < n; b += o.batch) {
            const long e = std::min(n, b + long(o.batch));
            // from_blob does not own the vector's memory, so clone gives the index tensor its own
            // copy.
            torch::Tensor index = torch::from_blob(order.data() + b, {e - b}, torch::kLong).clone();
            optimiser.zero_grad();
            torch::Tensor l = loss(net->forward(x.index_select(0, index)), index);
            l.backward();
            optimiser.step();
            // The mean loss is weighted by batch size so a short last batch counts per item,
            // making the epoch figure a per-item mean.
            sum += l.item<double>() * double(e - b);
            seen += e - b;
        }
        // Only the final epoch's mean is returned; with no items seen it is 0.
        last = seen ? sum / double(seen) : 0.0;
        if (o.verbose)
            std::printf("  epoch %d: loss %.5f\n", epoch + 1, last);
    }
    return last;
}

void prepareTorch(const NetworkTrainOptions& o)
{
    // One thread: the same seed gives the same weights bit for bit.
    torch::set_num_threads(1);
    // Seeding before the network is built fixes its random initial weights.
    torch::manual_seed(o.seed);
}

}  // namespace

std::vector<uint8_t> trainInitShapeNetwork(const std::vector<InitShapeItem>& items, const NetworkTrainOptions& o,
                                           NetworkReport* report)
{
    // An empty set throws before any torch state is touched.
    if (items.empty())
        throw std::runtime_error("no classifier input");
    prepareTorch(o);
    SmallNet net(13);
    const torch::Tensor x = inputs(items);
    std::vector<long> labels;
    for (const InitShapeItem& item : items)
        labels.push_back(item.poseClass);
    // Cloned so the tensor outlives the labels vector it was read from.
    const torch::Tensor y = torch::from_blob(labels.data(), {long(labels.size())}, torch::kLong).clone();
    const double loss = fit(net, x, o, [&](const torch::Tensor& out, const torch::Tensor& index) {
        return torch::nn::functional::cross_entropy(out, y.index_select(0, index));
    });
    if (report) {
        torch::NoGradGuard guard;
        report->trainingLoss = loss;
        const torch::Tensor out = net->forward(x);
        // Fraction of items whose highest-scoring class equals the label, e.g. 90 right of 100
        // gives 0.9.
        report->trainingScore = out.argmax(1).eq(y).to(torch::kFloat64).mean().item<double>();
        // Class probabilities of the first eight items, or of all of them when there are fewer,
        // since slice clamps its end.
        report->firstOutputs = tensorValues(torch::softmax(out.slice(0, 0, 8), 1));
    }
    return exportNet(net, 13, true);
}

std::vector<uint8_t> trainPupilNetwork(const std::vector<PupilItem>& items, const NetworkTrainOptions& o,
                                       NetworkReport* report)
{
    if (items.empty())
        throw std::runtime_error("no pupil input");
    prepareTorch(o);
    SmallNet net(3);
    const torch::Tensor x = inputs(items);
    std::vector<float> targets;
    for (const PupilItem& item : items) {
        targets.push_back(item.x);
        targets.push_back(item.y);
        targets.push_back(item.radius);
    }
    const torch::Tensor y = torch::from_blob(targets.data(), {long(items.size()), 3}, torch::kFloat32).clone();
    const double loss = fit(net, x, o, [&](const torch::Tensor& out, const torch::Tensor& index) {
        return torch::mse_loss(out, y.index_select(0, index));
    });
    if (report) {
        torch::NoGradGuard guard;
        // Only the x and y columns enter the score; the radius is left out.
        const torch::Tensor d = net->forward(x).slice(1, 0, 2) - y.slice(1, 0, 2);
        report->trainingLoss = loss;
        // Mean Euclidean distance between predicted and target positions, in the targets' own
        // units.
        report->trainingScore = d.pow(2).sum(1).sqrt().mean().item<double>();
        // Raw outputs of the first eight items; this network has no softmax.
        report->firstOutputs = tensorValues(net->forward(x.slice(0, 0, 8)));
    }
    return exportNet(net, 3, false);
}

}  // namespace trainers
