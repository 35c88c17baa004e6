// Model packing: every operation of the graph builder runs in the CPU
// runtime with the results worked out by hand, and model files are
// enciphered exactly as the engine deciphers them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "GrevlinGraph.h"
#include "ModelPack.h"
#include "TavxCV.h"
#include "fixtures/TavxSession.h"
#include "fixtures/TempDir.h"
#include "kelvane/NetworkKeys.h"

using modelpack::GraphBuilder;
using modelpack::Holder;

namespace {

// Tests the graph builder and the model file writer in-process. runNetwork opens a builder's
// container in a runtime session, sizes the input from the builder's info and returns output 0.
// decipher mirrors the engine's decryption so that written files can be checked byte for byte. The
// first test builds one small network per builder operation and compares the runtime's result with
// hand-worked values to within 1e-6. Later tests cover outputs on both sides of an activation, the
// demo networks, argument refusals, the mapping from holder names to keys, and how writeModelFile
// and encipher pad and encrypt; every test that runs a network starts the scheduler first.
std::vector<float> ramp(size_t n, float start = 0)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

// Runs the container's network on input (planar) and returns output 0.
std::vector<float> runNetwork(const GraphBuilder& b, const std::vector<float>& input)
{
    // The info is read from the builder, so the input dimensions given to the session are the ones
    // the graph declares.
    const grevlin::GraphInfo info = b.info();
    fixtures::Session s(b.container());
    EXPECT_EQ(s.openRc, TAVXCV_OK);
    // Returning empty after a failed open makes the caller's size check fail instead of running a
    // session that never opened.
    if (s.openRc != TAVXCV_OK) return {};
    EXPECT_EQ(s.initialise(), TAVXCV_OK);
    // The input is planar float. The stride is twice the width rounded up to a multiple of 32, so
    // a width of 7 gives 14, which rounds up to 32.
    s.setInput(input, int(info.channels), int(info.height), int(info.width), fixtures::roundUp(info.width * 2, 32));
    EXPECT_EQ(s.run(), TAVXCV_OK);
    return s.output(0);
}

// The engine's decipherment: AES-128-CBC, no padding, key = holder key XOR mask.
std::vector<uint8_t> decipher(const std::vector<uint8_t>& data, const unsigned char holderKey[16])
{
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = holderKey[i] ^ kelvane::keys::kEngineMask[i];
    std::vector<uint8_t> out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, kelvane::keys::kEngineIV), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    // With padding off, the update and final calls together must produce exactly the input length.
    EXPECT_EQ(size_t(n + last), data.size());
    return out;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ModelPack, EveryBuilderOperationRunsWithHandComputedResults)
{
    fixtures::startScheduler();
    struct Case {
        const char* what;
        int c, h, w;
        std::function<void(GraphBuilder&)> build;
        std::vector<float> input;
        std::vector<float> expected;
    };
    // Inputs are planar, channel by channel and row-major. In the all-ones 3x3 conv with padding
    // 1, a corner sees a 2x2 window and gives 4, an edge gives 6 and the centre 9. The stride-2
    // 1x1 conv with weight 2 on ramp(9) reads positions 0, 2, 6 and 8, giving 0, 4, 12 and 16. A
    // 2x2 max pool of ramp(16) keeps the bottom-right of each block (5, 7, 13, 15), and the 2x2
    // average of 0, 1, 4 and 5 is 2.5.
    const std::vector<Case> cases = {
        {"identity", 1, 2, 2, [](GraphBuilder& b) { b.addOutput(b.identity(b.input())); }, {1, -2, 3, 0.5f},
         {1, -2, 3, 0.5f}},
        {"conv 3x3, padding 1, all ones", 1, 3, 3,
         [](GraphBuilder& b) { b.addOutput(b.conv(b.input(), 1, 3, std::vector<float>(9, 1), {0}, 1, 1)); },
         std::vector<float>(9, 1), {4, 6, 4, 6, 9, 6, 4, 6, 4}},
        {"conv of two channels, 1x1 kernels, two filters", 2, 1, 2,
         [](GraphBuilder& b) { b.addOutput(b.conv(b.input(), 2, 1, {1, -1, 0.5f, 2}, {10, 0})); },
         {1, 2, 3, 5},  // channel 0 = (1, 2), channel 1 = (3, 5)
         {8, 7, 6.5f, 11}},  // 1-3+10, 2-5+10 | 0.5+6, 1+10
        {"conv stride 2", 1, 3, 3,
         [](GraphBuilder& b) { b.addOutput(b.conv(b.input(), 1, 1, {2}, {0}, 2, 0)); }, ramp(9), {0, 4, 12, 16}},
        {"gemm", 1, 2, 2,
         [](GraphBuilder& b) {
             // Gemm weights are row-major with one row per output: (1, 0, 0, -1) on (1, 2, 3, 4)
             // plus a bias of 10 gives 7, and the row of halves gives 5.
             b.addOutput(b.gemm(b.flatten(b.input()), 2, {1, 0, 0, -1, 0.5f, 0.5f, 0.5f, 0.5f}, {10, 0}));
         },
         {1, 2, 3, 4}, {7, 5}},
        {"matmul + add", 1, 2, 2,
         [](GraphBuilder& b) {
             // Here the weights are laid out input by output, the transpose of gemm's. Column 0 is
             // (1, 0, 0, -1) and column 1 is all halves, so the result is the same 7 and 5.
             b.addOutput(b.matMulAdd(b.flatten(b.input()), 2, {1, 0.5f, 0, 0.5f, 0, 0.5f, -1, 0.5f}, {10, 0}));
         },
         {1, 2, 3, 4}, {7, 5}},
        {"relu", 1, 2, 2, [](GraphBuilder& b) { b.addOutput(b.relu(b.input())); }, {-1, 2, -3, 4}, {0, 2, 0, 4}},
        {"max pool 2, stride 2", 1, 4, 4, [](GraphBuilder& b) { b.addOutput(b.maxPool(b.input(), 2, 2)); },
         ramp(16), {5, 7, 13, 15}},
        {"max pool 3, stride 1", 1, 4, 4, [](GraphBuilder& b) { b.addOutput(b.maxPool(b.input(), 3, 1)); },
         ramp(16), {10, 11, 14, 15}},
        {"average pool 2, stride 2", 1, 4, 4, [](GraphBuilder& b) { b.addOutput(b.averagePool(b.input(), 2, 2)); },
         ramp(16), {2.5f, 4.5f, 10.5f, 12.5f}},
        {"softmax", 1, 1, 3, [](GraphBuilder& b) { b.addOutput(b.softmax(b.flatten(b.input()))); }, {0, 1, 2},
         {0.09003057f, 0.24472847f, 0.66524096f}},
        {"softmax of each row on the last axis", 1, 2, 2,
         [](GraphBuilder& b) { b.addOutput(b.softmax(b.reshape(b.input(), {1, 2, 2}), 2)); }, {0, 1, 2, 2},
         {0.26894142f, 0.73105858f, 0.5f, 0.5f}},
        {"flatten keeps channel-major order", 2, 2, 2, [](GraphBuilder& b) { b.addOutput(b.flatten(b.input())); },
         ramp(8), ramp(8)},
        {"concat of channels", 2, 1, 2,
         [](GraphBuilder& b) { b.addOutput(b.concat({b.relu(b.input()), b.input()}, 1)); }, {-2, -1, 0, 1},
         {0, 0, 0, 1, -2, -1, 0, 1}},
        {"concat of features", 1, 1, 2,
         [](GraphBuilder& b) {
             // The gemm with weights (1, 1) sums the flat input to 3 + 4 = 7, and the concat on
             // axis 1 places that sum before the two input values.
             const std::string f = b.flatten(b.input());
             b.addOutput(b.concat({b.gemm(f, 1, {1, 1}, {0}), f}, 1));
         },
         {3, 4}, {7, 3, 4}},
        {"reshape with a -1", 1, 2, 3,
         [](GraphBuilder& b) {
             // The -1 is inferred from the element count: 6 / (1 x 2) = 3, and the data order
             // stays the same.
             const std::string r = b.reshape(b.input(), {1, -1, 2});
             EXPECT_EQ(b.shape(r), (modelpack::Shape{1, 3, 2}));
             b.addOutput(r);
         },
         ramp(6), ramp(6)},
        {"reshape then pool", 1, 2, 8,
         [](GraphBuilder& b) { b.addOutput(b.maxPool(b.reshape(b.input(), {1, 1, 4, 4}), 2, 2)); }, ramp(16),
         {5, 7, 13, 15}},
    };
    // Each case builds into a fresh builder sized for its own input.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphBuilder b(c.c, c.h, c.w);
        c.build(b);
        // The declared element count is checked before running, so a shape error shows up
        // separately from a wrong value.
        ASSERT_EQ(b.info().outputs.at(0).elements, c.expected.size());
        const std::vector<float> got = runNetwork(b, c.input);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << "element " << i;
    }
}

TEST(ModelPack, OutputsOnBothSidesOfAnActivationKeepTheirValues)
{
    // OpenCV may fuse a Relu into the convolution before it; asking for both
    // must still give the convolution's own values.
    fixtures::startScheduler();
    GraphBuilder b(1, 2, 2);
    // Weight 1 and bias -1 shift each input down by one, so output 0 must keep the -1 that the
    // relu output clamps to 0.
    const std::string conv = b.conv(b.input(), 1, 1, {1}, {-1});
    b.addOutput(conv);
    b.addOutput(b.relu(conv));
    fixtures::Session s(b.container());
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    s.setInput({0, 1, 2, 3}, 1, 2, 2, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{-1, 0, 1, 2}));
    EXPECT_EQ(s.output(1), (std::vector<float>{0, 0, 1, 2}));
}

TEST(ModelPack, DemoNetworksHaveTheirShapes)
{
    fixtures::startScheduler();
    // The 3 x 5 x 7 input has 105 values, which must come back unchanged.
    const GraphBuilder id = modelpack::identityNet(3, 5, 7);
    EXPECT_EQ(runNetwork(id, ramp(105)), ramp(105));

    // This network has two outputs of sizes 2 and 1; runNetwork returns only output 0, (1.5, -2).
    const GraphBuilder constant = modelpack::constantNet(1, 8, 8, {{1.5f, -2}, {4}});
    ASSERT_EQ(constant.info().outputs.size(), 2u);
    EXPECT_EQ(runNetwork(constant, ramp(64)), (std::vector<float>{1.5f, -2}));

    // 96 x 96 -> 3n + 1 values with n = 68, as the landmark networks give.
    const GraphBuilder conv = modelpack::convNet(1, 96, 96, 205, 2, 7);
    ASSERT_EQ(conv.info().outputs.size(), 2u);
    EXPECT_EQ(conv.info().outputs[1].elements, 205u);
    // Output 0 holds 205 values too. Building the same network twice must give identical values,
    // and changing only the last argument from 7 to 8 must change them.
    const std::vector<float> a = runNetwork(conv, std::vector<float>(96 * 96, 0.5f));
    const std::vector<float> b = runNetwork(modelpack::convNet(1, 96, 96, 205, 2, 7), std::vector<float>(96 * 96, 0.5f));
    ASSERT_EQ(a.size(), 205u);
    EXPECT_EQ(a, b);  // fixed by the seed
    EXPECT_NE(a, runNetwork(modelpack::convNet(1, 96, 96, 205, 2, 8), std::vector<float>(96 * 96, 0.5f)));
    // For a constant input of 0.5, every value must be finite.
    for (float v : a) EXPECT_TRUE(std::isfinite(v));
}

TEST(ModelPack, BuilderRefusesMismatchedShapesAndArguments)
{
    // Every case must throw invalid_argument, and the no-output case throws when container() is
    // called. The conv case needs 2 filters x 9 weights = 18 but gets 9, the gemm case needs 2 x 4
    // = 8 weights but gets 4, and the reshape case asks to put 4 elements into 5. The off-axis
    // concat joins a 2x2 map with its 1x1 pooled form.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"empty input", [] { GraphBuilder b(0, 4, 4); }},
        {"input beyond the container's limit", [] { GraphBuilder b(4096, 4096, 4096); }},
        {"unknown tensor", [] { GraphBuilder b(1, 4, 4); b.relu("nothing"); }},
        {"conv weight count", [] { GraphBuilder b(1, 4, 4); b.conv(b.input(), 2, 3, std::vector<float>(9), {0, 0}); }},
        {"conv bias count", [] { GraphBuilder b(1, 4, 4); b.conv(b.input(), 1, 3, std::vector<float>(9), {}); }},
        {"conv kernel larger than input", [] { GraphBuilder b(1, 2, 2); b.conv(b.input(), 1, 3, std::vector<float>(9), {0}); }},
        {"conv on a flat tensor",
         [] { GraphBuilder b(1, 4, 4); b.conv(b.flatten(b.input()), 1, 1, {1}, {0}); }},
        {"gemm before flatten", [] { GraphBuilder b(1, 2, 2); b.gemm(b.input(), 1, std::vector<float>(4), {0}); }},
        {"gemm weight count", [] { GraphBuilder b(1, 2, 2); b.gemm(b.flatten(b.input()), 2, std::vector<float>(4), {0, 0}); }},
        {"pool window beyond input", [] { GraphBuilder b(1, 2, 2); b.maxPool(b.input(), 3, 1); }},
        {"softmax on the batch axis", [] { GraphBuilder b(1, 2, 2); b.softmax(b.input(), 0); }},
        {"softmax axis beyond the tensor", [] { GraphBuilder b(1, 2, 2); b.softmax(b.input(), 4); }},
        {"concat off-axis sizes",
         [] { GraphBuilder b(1, 2, 2); b.concat({b.input(), b.maxPool(b.input(), 2, 2)}, 1); }},
        {"concat along the batch", [] { GraphBuilder b(1, 2, 2); b.concat({b.input(), b.input()}, 0); }},
        {"reshape changing the count", [] { GraphBuilder b(1, 2, 2); b.reshape(b.input(), {1, 5}); }},
        {"reshape with two -1", [] { GraphBuilder b(1, 2, 2); b.reshape(b.input(), {-1, -1}); }},
        {"input as output", [] { GraphBuilder b(1, 2, 2); b.addOutput(b.input()); }},
        {"same output twice",
         [] { GraphBuilder b(1, 2, 2); const auto r = b.relu(b.input()); b.addOutput(r); b.addOutput(r); }},
        {"too many outputs",
         [] {
             GraphBuilder b(1, 2, 2);
             // The loop adds GREVLIN_MAX_OUTPUTS + 1 outputs, each from its own relu call.
             for (int i = 0; i <= GREVLIN_MAX_OUTPUTS; ++i) b.addOutput(b.relu(b.input()));
         }},
        {"no output", [] { GraphBuilder b(1, 2, 2); b.relu(b.input()); b.container(); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.second(), std::invalid_argument) << c.first;
}

TEST(ModelPack, HolderKeysAreTheHoldersArraysCombined)
{
    struct Case {
        const char* name;
        Holder holder;
        const unsigned char* enc;
        const unsigned char* mask;
    };
    namespace k = kelvane::keys;
    const Case cases[] = {
        {"pupil", Holder::Pupil, k::kPupilEncKey, k::kPupilEncXORKey},
        {"initshape", Holder::InitShape, k::kInitShapeEncKey, k::kInitShapeEncXORKey},
        {"facefinder", Holder::FaceFinder, k::kFaceFinderEncKey, k::kFaceFinderEncXORKey},
        {"deepalign", Holder::DeepAlign, k::kDeepAlignEncKey, k::kDeepAlignEncXORKey},
    };
    // For each named holder, the key must equal its Enc key array XORed byte by byte with its XOR
    // array.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder h = Holder::None;
        ASSERT_TRUE(modelpack::holderFromName(c.name, &h));
        EXPECT_EQ(h, c.holder);
        unsigned char key[16];
        ASSERT_TRUE(modelpack::holderKey(h, key));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], c.enc[i] ^ c.mask[i]);
    }
    // h starts at Pupil, so the check below shows that "none" really sets it to None.
    Holder h = Holder::Pupil;
    EXPECT_TRUE(modelpack::holderFromName("none", &h));
    EXPECT_EQ(h, Holder::None);
    unsigned char key[16];
    // None has no key, so holderKey reports false.
    EXPECT_FALSE(modelpack::holderKey(Holder::None, key));
    // Names are matched exactly: the empty name, a capital letter, a trailing space and an unknown
    // word all fail.
    for (const char* bad : {"", "Pupil", "pupil ", "key"}) EXPECT_FALSE(modelpack::holderFromName(bad, &h)) << bad;
}

TEST(ModelPack, ModelFilesAreEncipheredAsTheEngineDeciphers)
{
    fixtures::TempDir dir;
    const std::vector<uint8_t> graph = modelpack::identityNet(1, 4, 4).container();
    ASSERT_NE(graph.size() % 16, 0u);  // so the zero padding shows

    unsigned char pupil[16], deep[16];
    ASSERT_TRUE(modelpack::holderKey(Holder::Pupil, pupil));
    ASSERT_TRUE(modelpack::holderKey(Holder::DeepAlign, deep));

    const std::string path = dir.file("NN/pr");
    ASSERT_TRUE(modelpack::writeModelFile(path, graph, Holder::Pupil));
    const std::vector<uint8_t> file = readFile(path + ".bin");
    // The file size rounds up to whole blocks: a 100-byte graph, for example, becomes (100 + 15) /
    // 16 * 16 = 112 bytes.
    ASSERT_EQ(file.size(), (graph.size() + 15) / 16 * 16);

    std::vector<uint8_t> plain = decipher(file, pupil);
    std::vector<uint8_t> expected = graph;
    // The expected plaintext is the graph followed by zero bytes up to the file size, so the
    // padding is plain zeros rather than a padding scheme.
    expected.resize(file.size(), 0);
    EXPECT_EQ(plain, expected);
    grevlin::GraphView view;
    EXPECT_EQ(grevlin::readGraph(plain.data(), plain.size(), &view), grevlin::GraphStatus::Ok);

    // Another holder's key gives a plaintext without the magic.
    plain = decipher(file, deep);
    EXPECT_EQ(grevlin::readGraph(plain.data(), plain.size(), &view), grevlin::GraphStatus::BadMagic);

    // The key form and the holder form agree; without a key the graph is written as it is.
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(modelpack::encipher(graph, pupil, &cipher));
    EXPECT_EQ(cipher, file);
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("plain"), graph, Holder::None));
    EXPECT_EQ(readFile(dir.file("plain.bin")), graph);
    // The cast picks the raw-key overload, and a null key writes the graph unencrypted.
    ASSERT_TRUE(modelpack::writeModelFile(dir.file("plain2"), graph, static_cast<const unsigned char*>(nullptr)));
    EXPECT_EQ(readFile(dir.file("plain2.bin")), graph);

    // An empty graph is refused, and a write into a directory that does not exist fails.
    EXPECT_FALSE(modelpack::encipher({}, pupil, &cipher));
    EXPECT_FALSE(modelpack::writeModelFile(dir.path() + "missing/dir/x", graph, Holder::Pupil));
}
