/*
 * Builds an ONNX model one node at a time. Each operation looks up its input shapes in a
 * name-to-shape map and checks them, appends its weights as initializers and a node named after
 * its output, and stores the output shape so later operations and shape() can check against it at
 * once. Names are an operation prefix plus one counter shared by every operation ("conv1",
 * "relu2", "maxpool3"), and initializers add "_w", "_b" or "_shape". addOutput fills the ONNX
 * outputs and the container description side by side. At least one output must be added before
 * onnx() or container(), which serialises the model and wraps it with grevlin::writeGraph.
 */
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "ModelPack.h"

namespace modelpack {

namespace {

// Product of the sizes; an empty shape gives 1.
int64_t elementCount(const Shape& s) {
    int64_t n = 1;
    for (int64_t d : s) n *= d;
    return n;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("GraphBuilder: " + what);
}

void setFloats(onnx::TensorProto* t, const std::vector<float>& values) {
    t->set_data_type(onnx::TensorProto::FLOAT);
    // Four bytes per float, lowest byte first, so the stored bytes are the same on any host.
    std::string raw(values.size() * sizeof(float), '\0');  // little-endian, as ONNX stores raw data
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The copy is skipped for an empty vector, where there is no element to take the address of.
    if (!values.empty()) std::memcpy(&raw[0], values.data(), raw.size());
#else
    // Non-little-endian hosts: each float's bit pattern is written byte by byte, low-order byte
    // first.
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (int b = 0; b < 4; ++b) raw[4 * i + b] = char(bits >> (8 * b));
    }
#endif
    t->set_raw_data(std::move(raw));
}

void setValueInfo(onnx::ValueInfoProto* v, const std::string& name, const Shape& shape) {
    v->set_name(name);
    auto* tensor = v->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    // Every dimension is a fixed value with no symbolic sizes, so the batch is always exactly 1.
    for (int64_t d : shape) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

void intsAttribute(onnx::NodeProto* node, const std::string& name, const std::vector<int64_t>& values) {
    auto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t v : values) a->add_ints(v);
}

void intAttribute(onnx::NodeProto* node, const std::string& name, int64_t value) {
    auto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

}  // namespace

struct GraphBuilder::Impl {
    onnx::ModelProto model;
    // Holds the input and every node output, but not initializers, so weights cannot be passed to
    // an operation as a tensor.
    std::map<std::string, Shape> shapes;
    // Output names in the order added; the position is the output index, matching info.outputs.
    std::vector<std::string> outputs;
    std::string inputName = "input";
    // Pre-incremented by fresh(), so the first name gets 1.
    int counter = 0;
    grevlin::GraphInfo info;

    onnx::GraphProto* graph() { return model.mutable_graph(); }

    const Shape& shapeOf(const std::string& x) const {
        auto it = shapes.find(x);
        require(it != shapes.end(), "unknown tensor '" + x + "'");
        return it->second;
    }

    std::string fresh(const std::string& op) { return op + std::to_string(++counter); }

    std::string constant(const std::string& name, const Shape& dims, const std::vector<float>& values) {
        onnx::TensorProto* t = graph()->add_initializer();
        t->set_name(name);
        for (int64_t d : dims) t->add_dims(d);
        setFloats(t, values);
        return name;
    }

    // The node takes the name of its output tensor; because the counter keeps names unique, the
    // shape entry for out is always new.
    onnx::NodeProto* node(const std::string& op, const std::vector<std::string>& inputs, const std::string& out,
                          const Shape& outShape) {
        onnx::NodeProto* n = graph()->add_node();
        n->set_op_type(op);
        n->set_name(out);
        for (const std::string& i : inputs) n->add_input(i);
        n->add_output(out);
        shapes[out] = outShape;
        return n;
    }

    std::string pool(const std::string& op, const std::string& x, int kernel, int stride) {
        const Shape& s = shapeOf(x);
        require(s.size() == 4, op + " needs a 4-D tensor");
        require(kernel >= 1 && stride >= 1 && kernel <= s[2] && kernel <= s[3], op + " window does not fit");
        // Floor division drops a partial last window: height 16, kernel 2, stride 2 gives
        // (16-2)/2+1 = 8; height 5 gives (5-2)/2+1 = 2.
        const Shape out = {s[0], s[1], (s[2] - kernel) / stride + 1, (s[3] - kernel) / stride + 1};
        const std::string name = fresh(op == "MaxPool" ? "maxpool" : "avgpool");
        onnx::NodeProto* n = node(op, {x}, name, out);
        intsAttribute(n, "kernel_shape", {kernel, kernel});
        intsAttribute(n, "strides", {stride, stride});
        // Written explicitly as zero so the graph does not depend on a default.
        intsAttribute(n, "pads", {0, 0, 0, 0});
        return name;
    }

    // Both forms take the same number of values, K x outFeatures, but read them differently: Gemm
    // stores them outFeatures x K and sets transB=1, while MatMul stores them K x outFeatures. The
    // caller lays out the weights for the form chosen.
    std::string dense(const std::string& x, int outFeatures, const std::vector<float>& weights,
                      const std::vector<float>& bias, bool asGemm) {
        const Shape& s = shapeOf(x);
        require(s.size() == 2 && s[0] == 1, "a dense layer needs a 1 x K tensor (flatten first)");
        const int64_t k = s[1];
        require(outFeatures >= 1, "a dense layer needs at least one output");
        // Example: K = 256 features and 10 outputs need 2560 weights.
        require(int64_t(weights.size()) == k * outFeatures, "dense weights must hold outFeatures x K values");
        require(int64_t(bias.size()) == outFeatures, "dense bias must hold outFeatures values");
        const Shape out = {1, outFeatures};
        if (asGemm) {
            const std::string name = fresh("gemm");
            const std::string w = constant(name + "_w", {outFeatures, k}, weights);
            const std::string b = constant(name + "_b", {outFeatures}, bias);
            onnx::NodeProto* n = node("Gemm", {x, w, b}, name, out);
            intAttribute(n, "transB", 1);
            return name;
        }
        // This path uses two counter values ("matmul5", "add6") and returns the Add's name, which
        // is the layer's output.
        const std::string mm = fresh("matmul");
        const std::string w = constant(mm + "_w", {k, outFeatures}, weights);
        node("MatMul", {x, w}, mm, out);
        const std::string add = fresh("add");
        const std::string b = constant(add + "_b", {outFeatures}, bias);
        node("Add", {mm, b}, add, out);
        return add;
    }
};

GraphBuilder::GraphBuilder(int channels, int height, int width) : m(new Impl) {
    // Negative sizes are clamped to 0 before the unsigned conversion; the check below then rejects
    // them and the constructor throws.
    m->info.channels = uint32_t(std::max(channels, 0));
    m->info.height = uint32_t(std::max(height, 0));
    m->info.width = uint32_t(std::max(width, 0));
    require(channels >= 1 && height >= 1 && width >= 1 && uint64_t(channels) <= grevlin::kMaxInputChannels &&
                uint64_t(height) <= grevlin::kMaxInputSide && uint64_t(width) <= grevlin::kMaxInputSide &&
                uint64_t(channels) * uint64_t(height) * uint64_t(width) <= grevlin::kMaxInputElements,
            "input shape out of range");
    m->model.set_ir_version(onnx::IR_VERSION_2019_9_19);
    m->model.set_producer_name("kelvane-modelpack");
    auto* opset = m->model.add_opset_import();
    // The empty domain is the default ONNX operator set.
    opset->set_domain("");
    opset->set_version(kOpset);
    m->graph()->set_name("kelvane");
    const Shape s = {1, channels, height, width};
    setValueInfo(m->graph()->add_input(), m->inputName, s);
    m->shapes[m->inputName] = s;
}

GraphBuilder::~GraphBuilder() = default;
GraphBuilder::GraphBuilder(GraphBuilder&&) noexcept = default;
GraphBuilder& GraphBuilder::operator=(GraphBuilder&&) noexcept = default;

const std::string& GraphBuilder::input() const { return m->inputName; }

const Shape& GraphBuilder::shape(const std::string& tensor) const { return m->shapeOf(tensor); }

std::string GraphBuilder::conv(const std::string& x, int outChannels, int kernel, const std::vector<float>& weights,
                               const std::vector<float>& bias, int stride, int pad) {
    const Shape& s = m->shapeOf(x);
    require(s.size() == 4, "Conv needs a 4-D tensor");
    // pad must be smaller than the kernel, so every output position covers at least one real input
    // value.
    require(outChannels >= 1 && kernel >= 1 && stride >= 1 && pad >= 0 && pad < kernel, "Conv arguments out of range");
    require(kernel <= s[2] + 2 * pad && kernel <= s[3] + 2 * pad, "Conv kernel larger than the padded input");
    require(int64_t(weights.size()) == int64_t(outChannels) * s[1] * kernel * kernel,
            "Conv weights must hold outChannels x C x kernel x kernel values");
    require(int64_t(bias.size()) == outChannels, "Conv bias must hold one value per output channel");
    // Example: 32 x 32 input, kernel 3, pad 1, stride 2 gives (32+2-3)/2+1 = 16 per side.
    const Shape out = {s[0], outChannels, (s[2] + 2 * pad - kernel) / stride + 1, (s[3] + 2 * pad - kernel) / stride + 1};
    const std::string name = m->fresh("conv");
    const std::string w = m->constant(name + "_w", {outChannels, s[1], kernel, kernel}, weights);
    const std::string b = m->constant(name + "_b", {outChannels}, bias);
    onnx::NodeProto* n = m->node("Conv", {x, w, b}, name, out);
    intsAttribute(n, "kernel_shape", {kernel, kernel});
    intsAttribute(n, "strides", {stride, stride});
    intsAttribute(n, "pads", {pad, pad, pad, pad});
    intsAttribute(n, "dilations", {1, 1});
    intAttribute(n, "group", 1);
    return name;
}

std::string GraphBuilder::gemm(const std::string& x, int outFeatures, const std::vector<float>& weights,
                               const std::vector<float>& bias) {
    return m->dense(x, outFeatures, weights, bias, true);
}

std::string GraphBuilder::matMulAdd(const std::string& x, int outFeatures, const std::vector<float>& weights,
                                    const std::vector<float>& bias) {
    return m->dense(x, outFeatures, weights, bias, false);
}

std::string GraphBuilder::relu(const std::string& x) {
    const Shape s = m->shapeOf(x);
    const std::string name = m->fresh("relu");
    m->node("Relu", {x}, name, s);
    return name;
}

std::string GraphBuilder::maxPool(const std::string& x, int kernel, int stride) {
    return m->pool("MaxPool", x, kernel, stride);
}

std::string GraphBuilder::averagePool(const std::string& x, int kernel, int stride) {
    return m->pool("AveragePool", x, kernel, stride);
}

std::string GraphBuilder::softmax(const std::string& x, int axis) {
    const Shape s = m->shapeOf(x);
    require(s.size() >= 2 && s[0] == 1, "Softmax needs a batch of one");
    // Valid axes run from 1 to rank-1; the axis is always written, never left to the default.
    require(axis >= 1 && size_t(axis) < s.size(), "Softmax axis out of range");
    const std::string name = m->fresh("softmax");
    intAttribute(m->node("Softmax", {x}, name, s), "axis", axis);
    return name;
}

std::string GraphBuilder::flatten(const std::string& x) {
    const Shape s = m->shapeOf(x);
    require(!s.empty() && s[0] == 1, "Flatten needs a batch of one");
    const std::string name = m->fresh("flatten");
    // Example: 1 x 4 x 8 x 8 becomes 1 x 256.
    intAttribute(m->node("Flatten", {x}, name, {1, elementCount(s)}), "axis", 1);
    return name;
}

std::string GraphBuilder::concat(const std::vector<std::string>& xs, int axis) {
    require(!xs.empty(), "Concat needs at least one tensor");
    // Starts from the first tensor's shape and adds each later tensor's size along the axis:
    // 1x3x4x4 and 1x5x4x4 on axis 1 give 1x8x4x4. One tensor alone yields the same shape.
    Shape out = m->shapeOf(xs[0]);
    require(axis >= 1 && size_t(axis) < out.size(), "Concat axis out of range");
    for (size_t i = 1; i < xs.size(); ++i) {
        const Shape& s = m->shapeOf(xs[i]);
        require(s.size() == out.size(), "Concat needs tensors of equal rank");
        for (size_t d = 0; d < s.size(); ++d)
            if (int(d) != axis) require(s[d] == out[d], "Concat sizes differ off the axis");
        out[axis] += s[axis];
    }
    const std::string name = m->fresh("concat");
    intAttribute(m->node("Concat", xs, name, out), "axis", axis);
    return name;
}

std::string GraphBuilder::reshape(const std::string& x, const Shape& shape) {
    const int64_t total = elementCount(m->shapeOf(x));
    Shape out = shape;
    int64_t known = 1;
    int unknown = -1;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == -1) {
            require(unknown < 0, "Reshape takes at most one -1");
            unknown = int(i);
        } else {
            require(out[i] >= 1, "Reshape sizes must be positive");
            known *= out[i];
        }
    }
    // Checked after the loop, which does nothing for an empty shape.
    require(!out.empty(), "Reshape needs a shape");
    if (unknown >= 0) {
        // Example: 256 elements with shape {1, -1, 16}: known = 16, so -1 becomes 16.
        require(total % known == 0, "Reshape -1 does not divide");
        out[unknown] = total / known;
    }
    // Without a -1, this is the check that the sizes multiply to the input's element count.
    require(elementCount(out) == total, "Reshape changes the element count");
    const std::string name = m->fresh("reshape");
    onnx::TensorProto* t = m->graph()->add_initializer();
    t->set_name(name + "_shape");
    // The target shape goes to Reshape as a second, int64 constant input instead of an attribute.
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(int64_t(out.size()));
    for (int64_t d : out) t->add_int64_data(d);
    m->node("Reshape", {x, name + "_shape"}, name, out);
    return name;
}

std::string GraphBuilder::identity(const std::string& x) {
    const Shape s = m->shapeOf(x);
    const std::string name = m->fresh("identity");
    m->node("Identity", {x}, name, s);
    return name;
}

void GraphBuilder::addOutput(const std::string& x) {
    const Shape& s = m->shapeOf(x);
    // An output must be produced by a node, so the input is passed through identity() first.
    require(x != m->inputName, "the input cannot be an output (add an identity)");
    require(std::find(m->outputs.begin(), m->outputs.end(), x) == m->outputs.end(), "tensor already an output");
    require(m->outputs.size() < GREVLIN_MAX_OUTPUTS, "too many outputs");
    require(uint64_t(elementCount(s)) <= grevlin::kMaxOutputElements, "output too large");
    setValueInfo(m->graph()->add_output(), x, s);
    m->outputs.push_back(x);
    // The element count fits in 32 bits, since it has just been checked against
    // kMaxOutputElements.
    m->info.outputs.push_back({x, uint32_t(elementCount(s))});
}

std::string GraphBuilder::onnx() const {
    require(!m->outputs.empty(), "the graph has no output");
    std::string bytes;
    require(m->model.SerializeToString(&bytes), "serialisation failed");
    return bytes;
}

grevlin::GraphInfo GraphBuilder::info() const { return m->info; }

std::vector<uint8_t> GraphBuilder::container() const {
    // Serialising first means a graph with no output fails here, before any container is built.
    const std::string body = onnx();
    std::vector<uint8_t> out;
    // A failure of writeGraph comes out as std::invalid_argument, like every other builder error.
    require(grevlin::writeGraph(m->info, body.data(), body.size(), &out), "container description out of range");
    return out;
}

// ---- demo networks ----

GraphBuilder identityNet(int channels, int height, int width) {
    GraphBuilder b(channels, height, width);
    // identity() is needed because addOutput refuses the input tensor itself.
    b.addOutput(b.identity(b.input()));
    return b;
}

GraphBuilder constantNet(int channels, int height, int width, const std::vector<std::vector<float>>& outputs) {
    GraphBuilder b(channels, height, width);
    const std::string features = b.flatten(b.input());
    const int64_t k = b.shape(features)[1];
    for (const std::vector<float>& values : outputs) {
        // With all weights zero each Gemm yields exactly its bias, i.e. the listed values. An
        // empty list is refused by the dense check, and an empty outputs list leaves no output, so
        // onnx() throws later.
        const std::vector<float> zeros(size_t(k) * values.size(), 0.0f);
        b.addOutput(b.gemm(features, int(values.size()), zeros, values));
    }
    return b;
}

GraphBuilder convNet(int channels, int height, int width, int outputSize, int outputCount, uint32_t seed) {
    require(outputCount >= 1, "convNet needs at least one output");
    // Seed 0 is mapped to 1 because xorshift keeps a zero state at zero forever.
    uint32_t state = seed ? seed : 1;
    auto next = [&state]() {  // xorshift32, in [-0.5, 0.5)
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The top 24 bits divided by 2^24 lie in [0, 1); subtracting 0.5 shifts them to [-0.5,
        // 0.5).
        return float(state >> 8) / float(1u << 24) - 0.5f;
    };
    auto values = [&next](size_t n, float scale) {
        std::vector<float> v(n);
        for (float& x : v) x = next() * scale;
        return v;
    };
    constexpr int kFilters = 4;
    GraphBuilder b(channels, height, width);
    // Example: 1 channel needs 4 x 1 x 9 = 36 conv weights. A 32 x 32 input gives 16 x 16 maps,
    // pooled to 8 x 8, so 4 x 64 = 256 features.
    const std::string c = b.conv(b.input(), kFilters, 3, values(size_t(kFilters) * channels * 9, 0.5f),
                                 values(kFilters, 0.1f), 2, 1);
    const std::string r = b.relu(c);
    const Shape& rs = b.shape(r);
    // Small inputs skip pooling: a 1 x 1 input gives (1+2-3)/2+1 = 1 per side, while a 3 x 3 input
    // gives 2 x 2 maps, pooled to 1 x 1.
    const std::string p = (rs[2] >= 2 && rs[3] >= 2) ? b.maxPool(r, 2, 2) : r;
    const std::string f = b.flatten(p);
    const int64_t k = b.shape(f)[1];
    for (int i = 0; i < outputCount; ++i)
        b.addOutput(b.gemm(f, outputSize, values(size_t(k) * outputSize, 1.0f / float(k)), values(outputSize, 0.1f)));
    return b;
}

}  // namespace modelpack
