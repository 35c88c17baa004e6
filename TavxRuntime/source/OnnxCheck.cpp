#include "OnnxCheck.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavx {
namespace {

using Shape = std::vector<int64_t>;

// Newest operator set the bundled ONNX library knows.
constexpr int64_t kMaxOpset = 17;
// Largest kernel, stride, pad or dilation of a convolution or pooling window.
constexpr int64_t kMaxWindow = 4096;

const std::set<std::string>& knownOperators()
{
    static const std::set<std::string> ops = {"Conv",        "Gemm",    "MatMul",  "Add",    "Relu",
                                              "MaxPool",     "AveragePool", "Softmax", "Flatten", "Concat",
                                              "Reshape",     "Identity"};
    return ops;
}

// Element count of dims; -1 when a dimension is negative or the count is too large.
template <typename Dims>
int64_t elementCount(const Dims& dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        if (d < 0)
            return -1;
        if (d > 0 && n > kMaxTensorElements / d)
            return -1;
        n *= d;
    }
    return n;
}

// Held in the body itself, of a type the runtime reads, with exactly the data its dims ask for.
bool tensorUsable(const onnx::TensorProto& t)
{
    if (t.data_location() != onnx::TensorProto::DEFAULT || t.external_data_size() > 0 || t.has_segment())
        return false;
    const int64_t n = elementCount(t.dims());
    if (n < 0 || t.dims_size() > 8)
        return false;
    int64_t typed = 0;
    int64_t bytes = 0;
    switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
        typed = t.float_data_size();
        bytes = 4;
        break;
    case onnx::TensorProto::INT64:
        typed = t.int64_data_size();
        bytes = 8;
        break;
    case onnx::TensorProto::INT32:
        typed = t.int32_data_size();
        bytes = 4;
        break;
    default:
        return false;
    }
    const int64_t otherFields = t.string_data_size() + t.double_data_size() + t.uint64_data_size() +
                                (t.data_type() == onnx::TensorProto::FLOAT ? t.int64_data_size() + t.int32_data_size()
                                 : t.data_type() == onnx::TensorProto::INT64 ? t.float_data_size() + t.int32_data_size()
                                                                              : t.float_data_size() + t.int64_data_size());
    if (otherFields != 0)
        return false;
    if (t.has_raw_data())
        return typed == 0 && int64_t(t.raw_data().size()) == n * bytes;
    return typed == n;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name)
{
    for (const onnx::AttributeProto& a : node.attribute())
        if (a.name() == name)
            return &a;
    return nullptr;
}

// The attribute's integers, or fallback when it is absent; false when it has another type.
bool ints(const onnx::NodeProto& node, const std::string& name, std::vector<int64_t>& out,
          const std::vector<int64_t>& fallback = {})
{
    const onnx::AttributeProto* a = attribute(node, name);
    if (!a) {
        out = fallback;
        return true;
    }
    if (a->type() != onnx::AttributeProto::INTS)
        return false;
    out.assign(a->ints().begin(), a->ints().end());
    return true;
}

bool intValue(const onnx::NodeProto& node, const std::string& name, int64_t& out, int64_t fallback)
{
    const onnx::AttributeProto* a = attribute(node, name);
    if (!a) {
        out = fallback;
        return true;
    }
    if (a->type() != onnx::AttributeProto::INT)
        return false;
    out = a->i();
    return true;
}

bool allIn(const std::vector<int64_t>& v, size_t count, int64_t low, int64_t high)
{
    if (v.size() != count)
        return false;
    for (int64_t x : v)
        if (x < low || x > high)
            return false;
    return true;
}

// Only the attributes named, each of a plain (not graph or tensor) type.
bool onlyAttributes(const onnx::NodeProto& node, const std::set<std::string>& allowed)
{
    for (const onnx::AttributeProto& a : node.attribute()) {
        if (!allowed.count(a.name()))
            return false;
        switch (a.type()) {
        case onnx::AttributeProto::INT:
        case onnx::AttributeProto::INTS:
        case onnx::AttributeProto::FLOAT:
        case onnx::AttributeProto::STRING:
            break;
        default:
            return false;
        }
    }
    return true;
}

bool notSetPadding(const onnx::NodeProto& node)
{
    const onnx::AttributeProto* a = attribute(node, "auto_pad");
    return !a || (a->type() == onnx::AttributeProto::STRING && a->s() == "NOTSET");
}

// Absent or exactly 1: OpenCV's importer leaves Gemm's alpha and beta unread.
bool unitOrAbsent(const onnx::NodeProto& node, const std::string& name)
{
    const onnx::AttributeProto* a = attribute(node, name);
    return !a || (a->type() == onnx::AttributeProto::FLOAT && a->f() == 1.0f);
}

// The bit patterns of a float tensor that tensorUsable took.
std::vector<uint32_t> floatBits(const onnx::TensorProto& t)
{
    std::vector<uint32_t> bits;
    if (t.has_raw_data()) {
        const std::string& raw = t.raw_data();
        for (size_t i = 0; i + 4 <= raw.size(); i += 4)
            bits.push_back(uint32_t(uint8_t(raw[i])) | uint32_t(uint8_t(raw[i + 1])) << 8 |
                           uint32_t(uint8_t(raw[i + 2])) << 16 | uint32_t(uint8_t(raw[i + 3])) << 24);
        return bits;
    }
    for (float f : t.float_data()) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        bits.push_back(b);
    }
    return bits;
}

bool symmetric(const onnx::TensorProto& t)
{
    if (t.dims_size() != 2 || t.dims(0) != t.dims(1))
        return false;
    const size_t n = size_t(t.dims(0));
    const std::vector<uint32_t> bits = floatBits(t);
    if (bits.size() != n * n)
        return false;
    for (size_t r = 0; r < n; ++r)
        for (size_t c = r + 1; c < n; ++c)
            if (bits[r * n + c] != bits[c * n + r])
                return false;
    return true;
}

// OpenCV's importer takes Gemm's B as N x K unless transB is written as 0, and
// with transB 0 runs only a square B; ONNX takes B as K x N when transB is
// absent. So an absent transB is taken only for a symmetric B, which both
// readings multiply alike.
bool gemmWeightsReadAsWritten(const onnx::NodeProto& node, const onnx::TensorProto& b)
{
    const onnx::AttributeProto* a = attribute(node, "transB");
    if (!a)
        return symmetric(b);
    return a->type() == onnx::AttributeProto::INT && (a->i() == 1 || (a->i() == 0 && b.dims(0) == b.dims(1)));
}

// Normalised axis of a tensor of the given rank, -1 when out of range.
int64_t axisOf(const onnx::NodeProto& node, int64_t rank, int64_t fallback)
{
    int64_t axis = 0;
    if (!intValue(node, "axis", axis, fallback) || axis < -rank || axis >= rank)
        return -1;
    return axis < 0 ? axis + rank : axis;
}

struct Graph {
    std::map<std::string, const onnx::TensorProto*> constants;
    std::map<std::string, Shape> shapes;
    std::map<std::string, const onnx::NodeProto*> producers;
    std::string input;
    int64_t opset = 0;
    // OpenCV's importer leaves count_include_pad unread: it averages padded
    // windows over the padding too for a model whose producer is "pytorch",
    // over the input values alone for any other.
    bool averagesOverPadding = false;

    const Shape* shapeOf(const std::string& name) const
    {
        auto it = shapes.find(name);
        return it == shapes.end() ? nullptr : &it->second;
    }
    const onnx::TensorProto* constant(const std::string& name) const
    {
        auto it = constants.find(name);
        return it == constants.end() ? nullptr : it->second;
    }
    // The operator that computes the value, looking through Identity nodes
    // (OpenCV passes them by); empty for the network input.
    std::string source(std::string name) const
    {
        for (auto it = producers.find(name); it != producers.end(); it = producers.find(name)) {
            if (it->second->op_type() != "Identity")
                return it->second->op_type();
            name = it->second->input(0);
        }
        return std::string();
    }
};

// A pooling or convolution window over a 1 x C x H x W input that fits the padded input.
bool windowFits(const Shape& in, const std::vector<int64_t>& kernel, const std::vector<int64_t>& strides,
                const std::vector<int64_t>& pads, const std::vector<int64_t>& dilations)
{
    if (!allIn(kernel, 2, 1, kMaxWindow) || !allIn(strides, 2, 1, kMaxWindow) || !allIn(pads, 4, 0, kMaxWindow) ||
        !allIn(dilations, 2, 1, kMaxWindow))
        return false;
    for (int i = 0; i < 2; ++i) {
        const int64_t span = dilations[size_t(i)] * (kernel[size_t(i)] - 1) + 1;
        if (pads[size_t(i)] >= span || pads[size_t(i) + 2] >= span)
            return false;
        if (span > in[size_t(i) + 2] + pads[size_t(i)] + pads[size_t(i) + 2])
            return false;
    }
    return true;
}

const onnx::TensorProto* floatConstant(const onnx::NodeProto& node, int index, const Graph& g, int rank)
{
    if (node.input_size() <= index)
        return nullptr;
    const onnx::TensorProto* t = g.constant(node.input(index));
    if (!t || t->data_type() != onnx::TensorProto::FLOAT || t->dims_size() != rank)
        return nullptr;
    for (int64_t d : t->dims())
        if (d < 1)
            return nullptr;
    return t;
}

// What each operator needs of its attributes and constant inputs. Checked
// before ONNX's own shape inference runs, which divides by strides and
// indexes weight shapes without looking.
bool nodeAttributesUsable(const onnx::NodeProto& node, const Graph& g)
{
    const std::string& op = node.op_type();
    const int n = node.input_size();
    for (const std::string& name : node.input())
        if (name.empty())
            return false;
    // Weights, biases and target shapes come from the body; everything else is
    // computed from the network input.
    const std::set<int> constantInputs = op == "Conv" || op == "Gemm"       ? std::set<int>{1, 2}
                                         : op == "MatMul" || op == "Reshape" ? std::set<int>{1}
                                         : op == "Add"                       ? std::set<int>{1}
                                                                             : std::set<int>{};
    for (int i = 0; i < n; ++i)
        if (g.constant(node.input(i)) && !constantInputs.count(i))
            return false;

    if (op == "Conv") {
        std::vector<int64_t> kernel, strides, pads, dilations;
        int64_t group = 1;
        const onnx::TensorProto* w = floatConstant(node, 1, g, 4);
        return (n == 2 || (n == 3 && floatConstant(node, 2, g, 1))) && w &&
               onlyAttributes(node, {"kernel_shape", "strides", "pads", "dilations", "group", "auto_pad"}) &&
               notSetPadding(node) && intValue(node, "group", group, 1) && group >= 1 && group <= kMaxWindow &&
               ints(node, "kernel_shape", kernel, {w->dims(2), w->dims(3)}) && kernel.size() == 2 &&
               kernel[0] == w->dims(2) && kernel[1] == w->dims(3) && allIn(kernel, 2, 1, kMaxWindow) &&
               ints(node, "strides", strides, {1, 1}) && allIn(strides, 2, 1, kMaxWindow) &&
               ints(node, "pads", pads, {0, 0, 0, 0}) && allIn(pads, 4, 0, kMaxWindow) &&
               ints(node, "dilations", dilations, {1, 1}) && allIn(dilations, 2, 1, kMaxWindow);
    }
    if (op == "MaxPool" || op == "AveragePool") {
        // A padded average only where both OpenCV and ONNX leave the padding out.
        std::vector<int64_t> kernel, strides, pads, dilations;
        int64_t ceilMode = 0, storageOrder = 0, includePad = 0;
        return n == 1 &&
               onlyAttributes(node, {"kernel_shape", "strides", "pads", "auto_pad", "ceil_mode", "count_include_pad",
                                     "storage_order", "dilations"}) &&
               notSetPadding(node) && ints(node, "kernel_shape", kernel) && allIn(kernel, 2, 1, kMaxWindow) &&
               ints(node, "strides", strides, {1, 1}) && allIn(strides, 2, 1, kMaxWindow) &&
               ints(node, "pads", pads, {0, 0, 0, 0}) && allIn(pads, 4, 0, kMaxWindow) &&
               ints(node, "dilations", dilations, {1, 1}) && allIn(dilations, 2, 1, 1) &&
               intValue(node, "ceil_mode", ceilMode, 0) && ceilMode == 0 &&
               intValue(node, "storage_order", storageOrder, 0) && storageOrder == 0 &&
               intValue(node, "count_include_pad", includePad, 0) && (includePad == 0 || includePad == 1) &&
               (op == "MaxPool" || pads == std::vector<int64_t>{0, 0, 0, 0} ||
                (includePad == 0 && !g.averagesOverPadding));
    }
    if (op == "Gemm") {
        int64_t transA = 0;
        const onnx::TensorProto* b = floatConstant(node, 1, g, 2);
        return (n == 2 || (n == 3 && floatConstant(node, 2, g, 1))) && b &&
               onlyAttributes(node, {"alpha", "beta", "transA", "transB"}) && unitOrAbsent(node, "alpha") &&
               unitOrAbsent(node, "beta") && intValue(node, "transA", transA, 0) && transA == 0 &&
               gemmWeightsReadAsWritten(node, *b);
    }
    if (op == "MatMul")
        return n == 2 && floatConstant(node, 1, g, 2) && node.attribute_size() == 0;
    if (op == "Add")
        return n == 2 && node.attribute_size() == 0;
    if (op == "Relu" || op == "Identity")
        return n == 1 && node.attribute_size() == 0;
    if (op == "Softmax" || op == "Flatten" || op == "Concat") {
        int64_t axis = 0;
        return (op == "Concat" ? n >= 1 : n == 1) && onlyAttributes(node, {"axis"}) && intValue(node, "axis", axis, 1) &&
               axis >= -8 && axis <= 8;
    }
    if (op == "Reshape") {
        const onnx::TensorProto* target = n == 2 ? g.constant(node.input(1)) : nullptr;
        int64_t allowZero = 0;
        return target && target->data_type() == onnx::TensorProto::INT64 && target->dims_size() == 1 &&
               target->dims(0) >= 1 && target->dims(0) <= 8 && onlyAttributes(node, {"allowzero"}) &&
               intValue(node, "allowzero", allowZero, 0) && allowZero == 0;
    }
    return false;
}

// What each operator needs of its input shapes, once every shape is known.
bool nodeShapesUsable(const onnx::NodeProto& node, const Graph& g)
{
    const std::string& op = node.op_type();
    std::vector<const Shape*> in;
    for (const std::string& name : node.input()) {
        const Shape* s = g.shapeOf(name);
        if (!s)
            return false;
        in.push_back(s);
    }
    const Shape* out = g.shapeOf(node.output(0));
    if (!out)
        return false;

    if (op == "Conv") {
        const Shape& x = *in[0];
        const Shape& w = *in[1];
        std::vector<int64_t> kernel, strides, pads, dilations;
        int64_t group = 1;
        intValue(node, "group", group, 1);
        ints(node, "kernel_shape", kernel, {w[2], w[3]});
        ints(node, "strides", strides, {1, 1});
        ints(node, "pads", pads, {0, 0, 0, 0});
        ints(node, "dilations", dilations, {1, 1});
        return x.size() == 4 && w[0] % group == 0 && x[1] == w[1] * group &&
               (in.size() < 3 || (*in[2])[0] == w[0]) && windowFits(x, kernel, strides, pads, dilations);
    }
    if (op == "MaxPool" || op == "AveragePool") {
        std::vector<int64_t> kernel, strides, pads, dilations;
        ints(node, "kernel_shape", kernel);
        ints(node, "strides", strides, {1, 1});
        ints(node, "pads", pads, {0, 0, 0, 0});
        ints(node, "dilations", dilations, {1, 1});
        return in[0]->size() == 4 && windowFits(*in[0], kernel, strides, pads, dilations);
    }
    if (op == "Gemm") {
        int64_t transB = 0;
        intValue(node, "transB", transB, 0);
        const int64_t k = transB ? (*in[1])[1] : (*in[1])[0];
        const int64_t outputs = transB ? (*in[1])[0] : (*in[1])[1];
        return in[0]->size() == 2 && (*in[0])[1] == k && (in.size() < 3 || (*in[2])[0] == outputs);
    }
    if (op == "MatMul")
        return in[0]->size() == 2 && (*in[0])[1] == (*in[1])[0];
    if (op == "Add") {
        // Same shapes, or a constant that broadcasts along the last axis.
        if (*in[0] == *in[1])
            return !g.constant(node.input(1));
        // OpenCV folds a constant added right after a convolution into the
        // convolution's per-channel bias; here it runs along the last axis.
        return g.constant(node.input(1)) && in[1]->size() == 1 && !in[0]->empty() && in[0]->back() == (*in[1])[0] &&
               ((*in[1])[0] == 1 || g.source(node.input(0)) != "Conv");
    }
    if (op == "Relu" || op == "Identity")
        return true;
    if (op == "Softmax") {
        // OpenCV normalises over the one axis named, axis 1 when none is. ONNX
        // normalises over that axis and all after it before opset 13, from 13
        // over that axis alone, the last when none is named. Taken where both
        // cover the same axes, leaving out axes of size 1.
        const Shape& x = *in[0];
        const int64_t rank = int64_t(x.size());
        const int64_t onnxAxis = axisOf(node, rank, g.opset < 13 ? 1 : -1);
        const int64_t onnxEnd = g.opset < 13 ? rank : onnxAxis + 1;
        const int64_t cvAxis = axisOf(node, rank, 1);
        if (rank < 2 || onnxAxis < 1 || cvAxis < 1)
            return false;
        for (int64_t d = 0; d < rank; ++d)
            if ((d >= onnxAxis && d < onnxEnd) != (d == cvAxis) && x[size_t(d)] != 1)
                return false;
        return true;
    }
    if (op == "Flatten")
        return in[0]->size() >= 2 && axisOf(node, int64_t(in[0]->size()), 1) >= 1;
    if (op == "Concat") {
        // OpenCV has a Concat's producers write into its output, which the
        // network input layer does not: the network input alone comes out unset.
        const int64_t axis = axisOf(node, int64_t(in[0]->size()), -1000);
        if (axis < 1 || (in.size() == 1 && node.input(0) == g.input))
            return false;
        for (const Shape* s : in) {
            if (s->size() != in[0]->size())
                return false;
            for (size_t d = 0; d < s->size(); ++d)
                if (int64_t(d) != axis && (*s)[d] != (*in[0])[d])
                    return false;
        }
        return true;
    }
    if (op == "Reshape")
        return elementCount(*out) == elementCount(*in[0]);
    return false;
}

// The dims of a fully known tensor type, false otherwise.
bool staticShape(const onnx::TypeProto& type, Shape& out)
{
    if (!type.has_tensor_type() || !type.tensor_type().has_shape())
        return false;
    out.clear();
    for (const auto& d : type.tensor_type().shape().dim()) {
        if (!d.has_dim_value() || d.dim_value() < 1)
            return false;
        out.push_back(d.dim_value());
    }
    return elementCount(out) > 0;
}

bool modelUsable(onnx::ModelProto& model, const grevlin::GraphInfo& info)
{
    if (!model.has_graph() || model.functions_size() > 0)
        return false;
    // One operator set, the default one: what operators mean depends on its version.
    int64_t opset = 0;
    for (const auto& o : model.opset_import()) {
        if ((!o.domain().empty() && o.domain() != "ai.onnx") || o.version() < 1 || o.version() > kMaxOpset ||
            opset != 0)
            return false;
        opset = o.version();
    }
    onnx::GraphProto& graph = *model.mutable_graph();
    if (opset == 0 || graph.sparse_initializer_size() > 0 || graph.node_size() == 0 || graph.output_size() == 0)
        return false;

    Graph g;
    g.opset = opset;
    g.averagesOverPadding = model.producer_name() == "pytorch";
    for (const onnx::TensorProto& t : graph.initializer()) {
        if (t.name().empty() || !tensorUsable(t) || !g.constants.emplace(t.name(), &t).second)
            return false;
    }
    // One network input: float, 1 x C x H x W of the container (four dimensions, with
    // sizes where the model gives them).
    onnx::ValueInfoProto* input = nullptr;
    for (onnx::ValueInfoProto& v : *graph.mutable_input()) {
        if (g.constants.count(v.name()))
            continue;
        if (input || !v.type().has_tensor_type() || v.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT)
            return false;
        input = &v;
    }
    if (!input || input->name().empty())
        return false;
    g.input = input->name();
    const int64_t expected[4] = {1, int64_t(info.channels), int64_t(info.height), int64_t(info.width)};
    // OpenCV takes the rank from the body (an empty shape is a scalar to it) and
    // places constants added to a value by that rank.
    onnx::TensorShapeProto* shape = input->mutable_type()->mutable_tensor_type()->mutable_shape();
    if (shape->dim_size() != 4)
        return false;
    for (int i = 0; i < shape->dim_size(); ++i)
        if (shape->dim(i).has_dim_value() && shape->dim(i).dim_value() != expected[i])
            return false;
    shape->clear_dim();
    for (int64_t d : expected)
        shape->add_dim()->set_dim_value(d);

    std::set<std::string> produced;
    for (const onnx::NodeProto& node : graph.node()) {
        if (!node.domain().empty() || !knownOperators().count(node.op_type()) || node.output_size() != 1 ||
            node.output(0).empty() || g.constants.count(node.output(0)) || node.output(0) == input->name() ||
            !produced.insert(node.output(0)).second || !nodeAttributesUsable(node, g))
            return false;
        g.producers[node.output(0)] = &node;
    }

    try {
        onnx::checker::check_model(model);
        onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(),
                                           onnx::ShapeInferenceOptions(true, 1, false));
    } catch (...) {
        return false;
    }

    // Every value's shape, known and bounded.
    for (const onnx::TensorProto& t : graph.initializer())
        g.shapes[t.name()] = Shape(t.dims().begin(), t.dims().end());
    Shape s;
    if (!staticShape(input->type(), s))
        return false;
    g.shapes[input->name()] = s;
    for (const auto* list : {&graph.value_info(), &graph.output()})
        for (const onnx::ValueInfoProto& v : *list) {
            if (!produced.count(v.name()))
                continue;
            if (!staticShape(v.type(), s))
                return false;
            g.shapes[v.name()] = s;
        }
    for (const onnx::NodeProto& node : graph.node())
        if (!nodeShapesUsable(node, g))
            return false;
    for (const onnx::ValueInfoProto& v : graph.output())
        if (!produced.count(v.name()))
            return false;
    return true;
}

}  // namespace

bool onnxBodyUsable(const void* body, size_t size, const grevlin::GraphInfo& info)
{
    if (!body || size == 0 || size > size_t(INT_MAX))
        return false;
    try {
        onnx::ModelProto model;
        if (!model.ParseFromArray(body, int(size)))
            return false;
        return modelUsable(model, info);
    } catch (...) {
        return false;
    }
}

}  // namespace tavx
