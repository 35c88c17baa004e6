// Network bodies the runtime refuses before OpenCV's importer reads them: the
// importer crashes on a tensor shorter than its shape or a node input that
// nothing produces, so every such body must fail to open instead. Attribute
// forms that OpenCV reads but computes otherwise than ONNX must either fail
// to open or give the ONNX values.
#include <gtest/gtest.h>

#include <onnx/onnx_pb.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GrevlinGraph.h"
#include "ModelPack.h"
#include "TavxCV.h"
#include "fixtures/TavxSession.h"

using fixtures::Session;

namespace {

// conv (2 filters 3x3, pad 1) -> relu -> maxpool 2 -> flatten -> two heads:
// matmul + add reshaped to 1 x 2 x 2, and gemm -> softmax.
modelpack::GraphBuilder network()
{
    // One channel of 8 x 8.
    modelpack::GraphBuilder b(1, 8, 8);
    // Two 3 x 3 filters over one channel take 2 * 1 * 3 * 3 = 18 weights. The output stays 8 x 8,
    // since pooling it by 2 must give the 32 features below.
    const std::string conv = b.conv(b.input(), 2, 3, std::vector<float>(18, 0.1f), {0.0f, 0.5f}, 1, 1);
    // Pooling by 2 gives 2 x 4 x 4, which flattens to the 32 features both heads read.
    const std::string features = b.flatten(b.maxPool(b.relu(conv), 2, 2));
    // 32 features map to 4 values, reshaped to 1 x 2 x 2: output 0 holds 4 floats.
    b.addOutput(b.reshape(b.matMulAdd(features, 4, std::vector<float>(32 * 4, 0.01f), {1, 2, 3, 4}), {1, 2, 2}));
    // Gemm weights for 3 outputs of 32 features; the case for another input size swaps them for 3
    // x 31. Output 1 holds three softmax values.
    b.addOutput(b.softmax(b.gemm(features, 3, std::vector<float>(3 * 32, 0.02f), {0, 1, 2})));
    return b;
}

// Returns the first node of the given operator type, or null. The helpers below dereference the
// result, so the operator must be in the graph.
onnx::NodeProto* nodeOf(onnx::ModelProto& m, const std::string& op)
{
    for (onnx::NodeProto& n : *m.mutable_graph()->mutable_node())
        if (n.op_type() == op)
            return &n;
    return nullptr;
}

// The initializer that input `index` of the first `op` node names.
onnx::TensorProto* constantOf(onnx::ModelProto& m, const std::string& op, int index)
{
    // Input index of that node names the tensor; the result is null if no initializer has that
    // name.
    const std::string name = nodeOf(m, op)->input(index);
    for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer())
        if (t.name() == name)
            return &t;
    return nullptr;
}

onnx::AttributeProto* attributeOf(onnx::NodeProto* n, const std::string& name)
{
    for (onnx::AttributeProto& a : *n->mutable_attribute())
        if (a.name() == name)
            return &a;
    return nullptr;
}

// Sets the shape and `values` zero floats of raw data, so the data length can disagree with the
// shape: {11} with 3 floats gives 12 bytes where the shape asks for 44.
void setFloats(onnx::TensorProto* t, const std::vector<int64_t>& dims, size_t values)
{
    t->clear_dims();
    for (int64_t d : dims)
        t->add_dims(d);
    t->set_raw_data(std::string(values * 4, '\0'));
}

// Little-endian raw data, as the packing tools write it.
void setValues(onnx::TensorProto* t, const std::vector<int64_t>& dims, const std::vector<float>& values)
{
    t->clear_dims();
    for (int64_t d : dims)
        t->add_dims(d);
    std::string raw;
    for (float v : values) {
        // Each float's bit pattern is written low byte first: 1.0f, 0x3F800000, becomes 00 00 80
        // 3F.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i)
            raw += char(bits >> (8 * i));
    }
    t->set_raw_data(raw);
}

void setInt(onnx::NodeProto* n, const std::string& name, int64_t value)
{
    // Overwrites an existing attribute of that name, or appends one if there is none.
    onnx::AttributeProto* a = attributeOf(n, name);
    if (!a) {
        a = n->add_attribute();
        a->set_name(name);
    }
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

void setFloat(onnx::NodeProto* n, const std::string& name, float value)
{
    // Always appends, without looking for an attribute of the same name.
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(value);
}

void removeAttribute(onnx::NodeProto* n, const std::string& name)
{
    // Removes only the first attribute of that name, and does nothing if there is none.
    auto* list = n->mutable_attribute();
    for (int i = 0; i < list->size(); ++i)
        if (list->Get(i).name() == name) {
            list->erase(list->begin() + i);
            return;
        }
}

// The header comes from the builder, not from the edited model, so an edit can make the body
// disagree with the header's shapes and names.
std::vector<uint8_t> container(const modelpack::GraphBuilder& b, const onnx::ModelProto& m)
{
    std::string body;
    EXPECT_TRUE(m.SerializeToString(&body));
    std::vector<uint8_t> out;
    EXPECT_TRUE(grevlin::writeGraph(b.info(), body.data(), body.size(), &out));
    return out;
}

// x (K = channels of a 1 x 1 input) -> flatten -> gemm with n outputs, zero weights and bias.
modelpack::GraphBuilder dense(int k, int n)
{
    // K channels of a 1 x 1 input flatten to K features; the cases overwrite the zero weights and
    // bias.
    modelpack::GraphBuilder b(k, 1, 1);
    const std::string features = b.flatten(b.input());
    b.addOutput(b.gemm(features, n, std::vector<float>(size_t(k * n), 0.0f), std::vector<float>(size_t(n), 0.0f)));
    return b;
}

modelpack::GraphBuilder softmaxOf(int c, int h, int w, int axis)
{
    modelpack::GraphBuilder b(c, h, w);
    b.addOutput(b.softmax(b.input(), axis));
    return b;
}

modelpack::GraphBuilder flattenSoftmax(int c, int h, int w)
{
    modelpack::GraphBuilder b(c, h, w);
    b.addOutput(b.softmax(b.flatten(b.input())));
    return b;
}

// 2 x 2 average over a 1 x 1 x 2 x 2 input at stride 3: one window, the top left
// one, also when padded by 1.
modelpack::GraphBuilder cornerAverage()
{
    // Unpadded, one 2 x 2 window averages 1 2 3 4 to 2.5. Padded by 1, the 4 x 4 padded input
    // still fits only one window at stride 3, which covers three padding zeros and the 1.
    modelpack::GraphBuilder b(1, 2, 2);
    b.addOutput(b.averagePool(b.input(), 2, 3));
    return b;
}

// Changes the version of the first operator set import only.
void setOpset(onnx::ModelProto& m, int64_t version) { m.mutable_opset_import(0)->set_version(version); }

// 1 x 1 x 2 x 2 input through a 1 x 1 convolution to two channels (weights 1
// and 10, no bias), then `relus` Relu nodes and an Identity.
modelpack::GraphBuilder convThen(int relus)
{
    modelpack::GraphBuilder b(1, 2, 2);
    // A 1 x 1 kernel with weights 1 and 10 copies the input into channel 0 and ten times the input
    // into channel 1.
    std::string x = b.conv(b.input(), 2, 1, {1, 10}, {0, 0});
    for (int i = 0; i < relus; ++i)
        x = b.relu(x);
    b.addOutput(b.identity(x));
    return b;
}

// The last Identity becomes an Add of a constant (rank 1) to its input.
void identityToAdd(onnx::ModelProto& m, const std::vector<float>& values)
{
    // Keeps the last Identity found; it must exist, as it is dereferenced.
    onnx::NodeProto* n = nullptr;
    for (onnx::NodeProto& node : *m.mutable_graph()->mutable_node())
        if (node.op_type() == "Identity")
            n = &node;
    // The node keeps its input and output and gains "bias" as its second input.
    n->set_op_type("Add");
    n->add_input("bias");
    onnx::TensorProto* t = m.mutable_graph()->add_initializer();
    t->set_name("bias");
    t->set_data_type(onnx::TensorProto::FLOAT);
    // Shape {n} for n values, so the constant has rank 1.
    setValues(t, {int64_t(values.size())}, values);
}

}  // namespace

TEST(TavxOnnxBody, MalformedBodiesDoNotOpen)
{
    struct Case {
        const char* what;
        std::function<void(onnx::ModelProto&)> edit;
    };
    // Each case breaks one part of a network that otherwise opens; the block below checks that the
    // unedited network opens and runs.
    const Case cases[] = {
        // Found by fuzzing: OpenCV copied 11 floats out of 2 (heap overflow).
        {"bias shorter than its shape", [](onnx::ModelProto& m) { setFloats(constantOf(m, "Gemm", 2), {11}, 3); }},
        // Found by fuzzing: OpenCV followed a null layer (segmentation fault).
        {"weights named by nothing", [](onnx::ModelProto& m) { constantOf(m, "Conv", 1)->set_name("conv0_w"); }},
        {"node input named by nothing", [](onnx::ModelProto& m) { nodeOf(m, "Relu")->set_input(0, "nothing"); }},
        {"weights longer than their shape", [](onnx::ModelProto& m) { setFloats(constantOf(m, "Conv", 1), {2, 1, 3, 3}, 19); }},
        {"weights in typed and raw fields",
         [](onnx::ModelProto& m) { constantOf(m, "Conv", 2)->add_float_data(1.0f); }},
        {"tensor data in another file",
         [](onnx::ModelProto& m) {
             // The weights' data moves to an external location that names a file path outside the
             // container, and the open must fail instead.
             onnx::TensorProto* t = constantOf(m, "Conv", 1);
             t->clear_raw_data();
             t->set_data_location(onnx::TensorProto::EXTERNAL);
             auto* e = t->add_external_data();
             e->set_key("location");
             e->set_value("/etc/passwd");
         }},
        {"tensor of an unread type", [](onnx::ModelProto& m) { constantOf(m, "Conv", 2)->set_data_type(onnx::TensorProto::DOUBLE); }},
        {"zero pooling window",
         [](onnx::ModelProto& m) {
             // A 0 x 0 window.
             auto* k = attributeOf(nodeOf(m, "MaxPool"), "kernel_shape");
             k->set_ints(0, 0);
             k->set_ints(1, 0);
         }},
        {"pooling window larger than its input",
         [](onnx::ModelProto& m) {
             // A 9 x 9 window over the 8 x 8 convolution output.
             auto* k = attributeOf(nodeOf(m, "MaxPool"), "kernel_shape");
             k->set_ints(0, 9);
             k->set_ints(1, 9);
         }},
        {"zero convolution stride", [](onnx::ModelProto& m) { attributeOf(nodeOf(m, "Conv"), "strides")->set_ints(0, 0); }},
        {"convolution weights for another channel count",
         [](onnx::ModelProto& m) { setFloats(constantOf(m, "Conv", 1), {2, 3, 3, 3}, 54); }},
        {"dense weights for another input size",
         [](onnx::ModelProto& m) { setFloats(constantOf(m, "Gemm", 1), {3, 31}, 93); }},
        {"reshape to another element count",
         [](onnx::ModelProto& m) {
             // A Reshape target of 1 x 3 x 2 = 6 elements for 4 incoming values.
             onnx::TensorProto* t = constantOf(m, "Reshape", 1);
             t->clear_int64_data();
             t->add_int64_data(1);
             t->add_int64_data(3);
             t->add_int64_data(2);
         }},
        {"operator the runtime does not run", [](onnx::ModelProto& m) { nodeOf(m, "Relu")->set_op_type("Tile"); }},
        {"operator of another domain", [](onnx::ModelProto& m) { nodeOf(m, "Relu")->set_domain("com.example"); }},
        {"node using a value made after it",
         [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node()->SwapElements(0, 1); }},
        {"graph-valued attribute",
         [](onnx::ModelProto& m) {
             // An attribute holding a graph, even an empty one named inner, makes the body fail to
             // open.
             auto* a = nodeOf(m, "Relu")->add_attribute();
             a->set_name("body");
             a->set_type(onnx::AttributeProto::GRAPH);
             a->mutable_g()->set_name("inner");
         }},
        {"input of another shape",
         [](onnx::ModelProto& m) {
             // The height in the body becomes 9, while the header still records 8.
             m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(2)->set_dim_value(9);
         }},
        {"default operator set imported twice",
         [](onnx::ModelProto& m) {
             // A second import of the default domain, under the name "ai.onnx".
             auto* o = m.add_opset_import();
             o->set_domain("ai.onnx");
             o->set_version(13);
         }},
        {"no nodes", [](onnx::ModelProto& m) { m.mutable_graph()->clear_node(); }},
        {"model without a graph", [](onnx::ModelProto& m) { m.clear_graph(); }},
    };

    fixtures::startScheduler();
    const modelpack::GraphBuilder b = network();
    onnx::ModelProto base;
    ASSERT_TRUE(base.ParseFromString(b.onnx()));
    {
        // The unedited network opens and runs.
        Session s(container(b, base));
        ASSERT_EQ(s.openRc, TAVXCV_OK);
        ASSERT_EQ(s.initialise(), TAVXCV_OK);
        s.setInput(std::vector<float>(64, 1.0f), 1, 8, 8, 32);
        ASSERT_EQ(s.run(), TAVXCV_OK);
        EXPECT_EQ(s.output(0).size(), 4u);
        EXPECT_EQ(s.output(1).size(), 3u);
    }
    // Each case edits its own copy of the parsed base model.
    for (const Case& c : cases) {
        onnx::ModelProto m = base;
        c.edit(m);
        Session s(container(b, m));
        EXPECT_EQ(s.openRc, TAVXCV_E_GRAPH) << c.what;
        // A refused open leaves no instance behind.
        EXPECT_EQ(s.handle.instance, nullptr) << c.what;
    }
}

TEST(TavxOnnxBody, GarbageAfterAValidHeaderDoesNotOpen)
{
    // Bytes that are no protobuf message at all, and a truncated model.
    const modelpack::GraphBuilder b = network();
    const std::string body = b.onnx();
    // 64 bytes of 0xFF, and the first half of a valid model.
    const std::vector<std::string> bodies = {std::string(64, '\xff'), body.substr(0, body.size() / 2)};
    for (const std::string& bad : bodies) {
        std::vector<uint8_t> graph;
        // writeGraph takes either body, so only Open refuses them.
        ASSERT_TRUE(grevlin::writeGraph(b.info(), bad.data(), bad.size(), &graph));
        Session s(graph);
        EXPECT_EQ(s.openRc, TAVXCV_E_GRAPH);
    }
}

TEST(TavxOnnxBody, AttributeFormsOpenOnlyWhereTheyGiveTheOnnxValues)
{
    struct Case {
        const char* what;
        std::function<modelpack::GraphBuilder()> build;
        std::function<void(onnx::ModelProto&)> edit;
        std::vector<float> input;
        std::vector<float> onnx;  // what ONNX computes
        bool opens;               // must open; when false it may fail to open instead
    };
    using Attributes = std::function<void(onnx::NodeProto*)>;
    // Gemm on x = [1 0], with B = [[1 2] [3 4]] and a zero bias unless given.
    const auto gemm = [](Attributes attributes, std::vector<float> b = {1, 2, 3, 4},
                         std::vector<int64_t> dims = {2, 2}, std::vector<float> c = {}) {
        // Applies the attributes to the Gemm node, replaces B with the given values and shape, and
        // replaces the bias only when values are given.
        return [=](onnx::ModelProto& m) {
            attributes(nodeOf(m, "Gemm"));
            setValues(constantOf(m, "Gemm", 1), dims, b);
            if (!c.empty())
                setValues(constantOf(m, "Gemm", 2), {int64_t(c.size())}, c);
        };
    };
    // With transB removed, ONNX uses its default 0, taking B as stored; the builder's Gemm
    // otherwise takes B transposed, as the expected values show.
    const Attributes noTransB = [](onnx::NodeProto* n) { removeAttribute(n, "transB"); };
    const Attributes transB0 = [](onnx::NodeProto* n) { setInt(n, "transB", 0); };
    // alpha and beta, each written unless 0.
    const auto scaled = [](float alpha, float beta) {
        return [=](onnx::NodeProto* n) {
            if (alpha != 0)
                setFloat(n, "alpha", alpha);
            if (beta != 0)
                setFloat(n, "beta", beta);
        };
    };
    const auto dense22 = [] { return dense(2, 2); };
    const auto dense23 = [] { return dense(2, 3); };
    // x = [1 0] picks the first row of B as stored, or its first column when B is transposed: [1
    // 2] or [1 3].
    const std::vector<float> x = {1, 0};
    const std::vector<float> b23 = {1, 2, 3, 4, 5, 6};

    // Softmax of 1 2 3 4 taken together, by rows (1 2 | 3 4) and by columns (1 3 | 2 4).
    const std::vector<float> oneToFour = {1, 2, 3, 4};
    // The first value is e^1 / (e^1 + e^2 + e^3 + e^4) = 0.0320586.
    const std::vector<float> together = {0.0320586f, 0.0871443f, 0.2368828f, 0.6439142f};
    // Pairs 1 2 and 3 4: e^1 / (e^1 + e^2) = 0.2689414.
    const std::vector<float> byRows = {0.2689414f, 0.7310586f, 0.2689414f, 0.7310586f};
    // Pairs 1 with 3 and 2 with 4: e^1 / (e^1 + e^3) = 0.1192029.
    const std::vector<float> byColumns = {0.1192029f, 0.1192029f, 0.8807971f, 0.8807971f};
    const auto softmax = [](int c, int h, int w, int axis) { return [=] { return softmaxOf(c, h, w, axis); }; };
    // Flatten turns 1 x 2 x 1 x 2 into 1 x 4 before the softmax, so the default axis of either
    // opset takes all four values together.
    const auto flatSoftmax = [] { return flattenSoftmax(2, 1, 2); };
    const auto none = [](onnx::ModelProto&) {};
    const auto noAxis = [](onnx::ModelProto& m) { removeAttribute(nodeOf(m, "Softmax"), "axis"); };
    const auto opset13 = [](onnx::ModelProto& m) { setOpset(m, 13); };
    const auto opset13NoAxis = [](onnx::ModelProto& m) {
        setOpset(m, 13);
        removeAttribute(nodeOf(m, "Softmax"), "axis");
    };

    // Sets all four pads to pad, the count_include_pad flag and the producer name that the model
    // declares.
    const auto pool = [](int pad, int includePad, const char* producer) {
        return [=](onnx::ModelProto& m) {
            onnx::NodeProto* n = nodeOf(m, "AveragePool");
            for (int i = 0; i < 4; ++i)
                attributeOf(n, "pads")->set_ints(i, pad);
            setInt(n, "count_include_pad", includePad);
            m.set_producer_name(producer);
        };
    };

    // A bias runs along the last axis: 1 2 3 4 plus 10 20 by rows.
    const auto identityOnInput = [] {
        // Channel 0 holds 1 2 and channel 1 holds 3 4. The bias 10 20 runs along the width, giving
        // 11 22 13 24.
        modelpack::GraphBuilder b(2, 1, 2);
        b.addOutput(b.identity(b.input()));
        return b;
    };
    const auto addBias = [](onnx::ModelProto& m) { identityToAdd(m, {10, 20}); };
    // Clearing the dims leaves the input's shape with no rank, while the header still records 2 x
    // 1 x 2.
    const auto addBiasToUnsizedInput = [](onnx::ModelProto& m) {
        identityToAdd(m, {10, 20});
        m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->clear_dim();
    };
    // After the convolution: channel 0 is 1 2 3 4, channel 1 ten times that;
    // 100 200 added along the last axis.
    const auto conv = [](int relus) { return [=] { return convThen(relus); }; };
    const auto addConvBias = [](onnx::ModelProto& m) { identityToAdd(m, {100, 200}); };
    // The first Identity now writes conv_copy and a copy of it reads that, so the chain is conv,
    // Identity, Identity. identityToAdd then turns the later copy, the last Identity, into the
    // Add.
    const auto addConvBiasAfterIdentity = [](onnx::ModelProto& m) {
        onnx::NodeProto* n = m.mutable_graph()->add_node();
        *n = *nodeOf(m, "Identity");
        nodeOf(m, "Identity")->set_output(0, "conv_copy");
        n->set_name("bias_add");
        n->set_input(0, "conv_copy");
        identityToAdd(m, {100, 200});
    };
    // Channel 0 holds 1 2 3 4 and channel 1 holds 10 20 30 40, with 100 and 200 added alternately
    // along the width.
    const std::vector<float> convPlusBias = {101, 202, 103, 204, 110, 220, 130, 240};
    // A Concat on axis 1 of `inputs` references to the graph input.
    const auto concatOf = [](int inputs) {
        return [=] {
            modelpack::GraphBuilder b(2, 1, 2);
            b.addOutput(b.concat(std::vector<std::string>(size_t(inputs), b.input()), 1));
            return b;
        };
    };

    // The Gemm expectations take B transposed, the builder's form, unless transB is removed or 0.
    // With x = [1 0], the transposed B gives [1 3]: alpha 2 gives [2 6], beta 0.5 adds half of [10
    // 20] for [6 13], and both together give [7 16]. Opset 11 Softmax flattens from the axis
    // onward, so axis 1 of 1 x 2 x 1 x 2 takes all four values and axis 2 takes rows; opset 13
    // takes the axis alone, defaulting to the last.
    const Case cases[] = {
        {"Gemm without transB", dense22, gemm(noTransB), x, {1, 2}, false},
        {"Gemm with transB 0", dense22, gemm(transB0), x, {1, 2}, true},
        {"Gemm without transB, symmetric B and a bias", dense22, gemm(noTransB, {1, 2, 2, 4}, {2, 2}, {10, 20}), x,
         {11, 22}, true},
        {"Gemm without transB, B 2 x 3", dense23, gemm(noTransB, b23, {2, 3}), x, {1, 2, 3}, false},
        {"Gemm with transB 0, B 2 x 3", dense23, gemm(transB0, b23, {2, 3}), x, {1, 2, 3}, false},
        {"Gemm with transB 0, B 2 x 3, no bias", dense23,
         gemm([&](onnx::NodeProto* n) {
             transB0(n);
             // Drops the Gemm's last input, its bias.
             n->mutable_input()->RemoveLast();
         }, b23, {2, 3}),
         x, {1, 2, 3}, false},
        {"Gemm alpha 2, beta 0.5", dense22, gemm(scaled(2, 0.5f), {1, 2, 3, 4}, {2, 2}, {10, 20}), x, {7, 16}, false},
        {"Gemm alpha 2", dense22, gemm(scaled(2, 0)), x, {2, 6}, false},
        {"Gemm beta 0.5", dense22, gemm(scaled(0, 0.5f), {1, 2, 3, 4}, {2, 2}, {10, 20}), x, {6, 13}, false},
        {"Gemm alpha 1, beta 1", dense22, gemm(scaled(1, 1), {1, 2, 3, 4}, {2, 2}, {10, 20}), x, {11, 23}, true},

        {"opset 11 Softmax on axis 1 of 1 x 2 x 1 x 2", softmax(2, 1, 2, 1), none, oneToFour, together, false},
        {"opset 11 Softmax without axis on 1 x 2 x 1 x 2", softmax(2, 1, 2, 1), noAxis, oneToFour, together, false},
        {"opset 11 Softmax on axis 2 of 1 x 2 x 1 x 2", softmax(2, 1, 2, 2), none, oneToFour, byRows, false},
        {"opset 11 Softmax on the last axis", softmax(2, 1, 2, 3), none, oneToFour, byRows, true},
        {"opset 11 Softmax on axis 1 of 1 x 4 x 1 x 1", softmax(4, 1, 1, 1), none, oneToFour, together, true},
        {"opset 11 Softmax after Flatten", flatSoftmax, none, oneToFour, together, true},
        {"opset 13 Softmax on axis 1", softmax(2, 1, 2, 1), opset13, oneToFour, byColumns, true},
        {"opset 13 Softmax without axis on 1 x 2 x 1 x 2", softmax(2, 1, 2, 1), opset13NoAxis, oneToFour, byRows,
         false},
        {"opset 13 Softmax without axis on 1 x 4 x 1 x 1", softmax(4, 1, 1, 1), opset13NoAxis, oneToFour,
         {1, 1, 1, 1}, false},
        {"opset 13 Softmax without axis after Flatten", flatSoftmax, opset13NoAxis, oneToFour, together, true},

        // The top left window alone: 1 and, when padded, three padding zeros.
        {"AveragePool padded, counting the padding", cornerAverage, pool(1, 1, ""), oneToFour, {0.25f}, false},
        {"AveragePool padded, not counting the padding", cornerAverage, pool(1, 0, ""), oneToFour, {1}, true},
        // OpenCV's importer counts the padding for this producer whatever the attribute says.
        {"AveragePool padded, not counting the padding, from pytorch", cornerAverage, pool(1, 0, "pytorch"),
         oneToFour, {1}, false},
        {"AveragePool unpadded, count_include_pad 1", cornerAverage, pool(0, 1, ""), oneToFour, {2.5f}, true},

        {"Add of a bias to the input", identityOnInput, addBias, oneToFour, {11, 22, 13, 24}, true},
        // OpenCV reads the input's own (empty) shape and adds the bias by channels.
        {"Add of a bias to an input of unwritten rank", identityOnInput, addBiasToUnsizedInput, oneToFour,
         {11, 22, 13, 24}, false},
        // OpenCV folds a bias added right after a convolution into its per-channel bias.
        {"Add of a bias to a convolution", conv(0), addConvBias, oneToFour, convPlusBias, false},
        {"Add of a bias to a convolution through an Identity", conv(0), addConvBiasAfterIdentity, oneToFour,
         convPlusBias, false},
        {"Add of a bias to a convolution through a Relu", conv(1), addConvBias, oneToFour, convPlusBias, true},

        // OpenCV has the producers of a Concat write into its output; the input layer does not.
        {"Concat of the input alone", concatOf(1), none, oneToFour, oneToFour, false},
        {"Concat of the input with itself", concatOf(2), none, oneToFour, {1, 2, 3, 4, 1, 2, 3, 4}, true},
    };

    // The scheduler must be started for the runs below.
    fixtures::startScheduler();
    for (const Case& c : cases) {
        const modelpack::GraphBuilder b = c.build();
        onnx::ModelProto m;
        ASSERT_TRUE(m.ParseFromString(b.onnx())) << c.what;
        c.edit(m);
        Session s(container(b, m));
        // Failing to open is accepted only as E_GRAPH, and only for cases not required to open.
        if (s.openRc != TAVXCV_OK) {
            EXPECT_EQ(s.openRc, TAVXCV_E_GRAPH) << c.what;
            EXPECT_FALSE(c.opens) << c.what << " did not open";
            continue;
        }
        ASSERT_EQ(s.initialise(), TAVXCV_OK) << c.what;
        const grevlin::GraphInfo info = b.info();
        // The input shape comes from the builder's header, packed at a pitch of 64 bytes.
        s.setInput(c.input, int(info.channels), int(info.height), int(info.width), 64);
        const int rc = s.run();
        EXPECT_EQ(rc, TAVXCV_OK) << c.what;
        if (rc != TAVXCV_OK)
            continue;
        const std::vector<float> out = s.output(0);
        EXPECT_EQ(out.size(), c.onnx.size()) << c.what;
        // Values are compared up to the shorter length; a size mismatch is reported by the check
        // above.
        for (size_t i = 0; i < out.size() && i < c.onnx.size(); ++i)
            EXPECT_NEAR(out[i], c.onnx[i], 1e-5) << c.what << ", value " << i;
    }
}
