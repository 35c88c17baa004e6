// Network bodies the runtime refuses before OpenCV's importer reads them: the
// importer crashes on a tensor shorter than its shape or a node input that
// nothing produces, so every such body must fail to open instead.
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
    modelpack::GraphBuilder b(1, 8, 8);
    const std::string conv = b.conv(b.input(), 2, 3, std::vector<float>(18, 0.1f), {0.0f, 0.5f}, 1, 1);
    const std::string features = b.flatten(b.maxPool(b.relu(conv), 2, 2));
    b.addOutput(b.reshape(b.matMulAdd(features, 4, std::vector<float>(32 * 4, 0.01f), {1, 2, 3, 4}), {1, 2, 2}));
    b.addOutput(b.softmax(b.gemm(features, 3, std::vector<float>(3 * 32, 0.02f), {0, 1, 2})));
    return b;
}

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

void setFloats(onnx::TensorProto* t, const std::vector<int64_t>& dims, size_t values)
{
    t->clear_dims();
    for (int64_t d : dims)
        t->add_dims(d);
    t->set_raw_data(std::string(values * 4, '\0'));
}

std::vector<uint8_t> container(const modelpack::GraphBuilder& b, const onnx::ModelProto& m)
{
    std::string body;
    EXPECT_TRUE(m.SerializeToString(&body));
    std::vector<uint8_t> out;
    EXPECT_TRUE(grevlin::writeGraph(b.info(), body.data(), body.size(), &out));
    return out;
}

}  // namespace

TEST(TavxOnnxBody, MalformedBodiesDoNotOpen)
{
    struct Case {
        const char* what;
        std::function<void(onnx::ModelProto&)> edit;
    };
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
             auto* k = attributeOf(nodeOf(m, "MaxPool"), "kernel_shape");
             k->set_ints(0, 0);
             k->set_ints(1, 0);
         }},
        {"pooling window larger than its input",
         [](onnx::ModelProto& m) {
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
             auto* a = nodeOf(m, "Relu")->add_attribute();
             a->set_name("body");
             a->set_type(onnx::AttributeProto::GRAPH);
             a->mutable_g()->set_name("inner");
         }},
        {"input of another shape",
         [](onnx::ModelProto& m) {
             m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(2)->set_dim_value(9);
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
    for (const Case& c : cases) {
        onnx::ModelProto m = base;
        c.edit(m);
        Session s(container(b, m));
        EXPECT_EQ(s.openRc, TAVXCV_E_GRAPH) << c.what;
        EXPECT_EQ(s.handle.instance, nullptr) << c.what;
    }
}

TEST(TavxOnnxBody, GarbageAfterAValidHeaderDoesNotOpen)
{
    // Bytes that are no protobuf message at all, and a truncated model.
    const modelpack::GraphBuilder b = network();
    const std::string body = b.onnx();
    const std::vector<std::string> bodies = {std::string(64, '\xff'), body.substr(0, body.size() / 2)};
    for (const std::string& bad : bodies) {
        std::vector<uint8_t> graph;
        ASSERT_TRUE(grevlin::writeGraph(b.info(), bad.data(), bad.size(), &graph));
        Session s(graph);
        EXPECT_EQ(s.openRc, TAVXCV_E_GRAPH);
    }
}
