// The Zelkor backend on the CPU accelerator runtime: model files, their keys,
// and the runner's packing as an identity network sees it.
#include "Oruna/Accelnet.h"
#include "Oruna/Infergate.h"
#include "Oruna/OrunaSelector.h"
#include "Oruna/Plugin.h"
#include "Oruna/ZelkorRunner.h"
#include "ModelPack.h"
#include "fixtures/BinaryWriter.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"

#include <fp16.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

using ONN::Accelnet;
using ONN::ForwardParams;
using ONN::IInfergate;
using ONN::ImageUtils;
using ONN::INNRunner;
using ONN::ModelParams;
using ONN::ZelkorRunner;

namespace {

// Fills the 16 key bytes for a holder from modelpack::holderKey. A failed lookup is recorded as a
// test failure, but construction still completes.
struct HolderKey {
    unsigned char bytes[16];
    explicit HolderKey(modelpack::Holder holder) { EXPECT_TRUE(modelpack::holderKey(holder, bytes)); }
};

// The returned ModelParams points into the caller's string and key buffer. The string must
// therefore live as long as the params are used. Callers build the Accelnet within the same full
// expression, so a temporary path is enough. keyLength defaults to 16, the key size that HolderKey
// produces.
ModelParams params(const std::string& path, unsigned char* key, int keyLength = 16)
{
    ModelParams p;
    p.path = path.c_str();
    p.key = key;
    p.keyLength = keyLength;
    return p;
}

// Opening at the end makes tellg return the byte count. A file that cannot be opened gives -1,
// which the cast turns into the largest size_t.
size_t fileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<size_t>(in.tellg());
}

// Copies n floats from a Forward result. A null result becomes an empty vector, so comparisons
// against expected values fail instead of dereferencing null.
std::vector<float> outputs(const void* out, size_t n)
{
    const float* f = static_cast<const float*>(out);
    return f ? std::vector<float>(f, f + n) : std::vector<float>();
}

class Zelkor : public testing::Test {
protected:
    // Runs before every test, so each model and runner below is created on an initialized Zelkor
    // runtime.
    void SetUp() override { ONN::InitializeZelkor(); }

    // A loaded model of graph, written without a key.
    std::unique_ptr<Accelnet> model(const std::vector<uint8_t>& graph)
    {
        // The counter gives each model its own file (net1, net2, ...). Several models in one test
        // therefore never overwrite each other.
        const std::string path = dir.path() + "net" + std::to_string(++count);
        EXPECT_TRUE(fixtures::writeNetworkFile(path, graph));
        // A null key with the default length of 16 still loads a plain file.
        std::unique_ptr<Accelnet> m(new Accelnet(params(path, nullptr)));
        EXPECT_TRUE(m->IsLoaded());
        return m;
    }

    fixtures::TempDir dir;
    int count = 0;
};

// Reads a little-endian 16-bit value at a byte offset of a device block. It is used to inspect the
// half-precision values the runner packed.
uint16_t halfAt(const grevlin_memblk_t& block, size_t byte)
{
    const auto* p = static_cast<const unsigned char*>(block.pBuffer) + byte;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

TEST_F(Zelkor, LoadsKeyedAndPlainModelFiles)
{
    const std::vector<uint8_t> graph = fixtures::identityGraph(1, 4, 4);
    HolderKey key(modelpack::Holder::Pupil);

    ASSERT_TRUE(fixtures::writeNetworkFile(dir.path() + "keyed", graph, key.bytes));
    // The writer appends ".bin" to the given path. An enciphered file is a whole number of 16-byte
    // cipher blocks.
    const size_t keyedSize = fileSize(dir.path() + "keyed.bin");
    EXPECT_EQ(keyedSize % 16, 0u);
    Accelnet keyed(params(dir.path() + "keyed", key.bytes));
    ASSERT_TRUE(keyed.IsLoaded());
    // The graph block is sized from the file on disk, rounded up to a 4096-byte page: for example
    // 4100 bytes becomes 8192. Its start holds the deciphered graph, which the memcmp checks.
    EXPECT_EQ(keyed.GetGraphBlock().buffer_size, (keyedSize + 4095) / 4096 * 4096);
    EXPECT_EQ(std::memcmp(keyed.GetGraphBlock().pBuffer, graph.data(), graph.size()), 0);

    ASSERT_TRUE(fixtures::writeNetworkFile(dir.path() + "plain", graph));
    // A plain file is read with no key and length 0, and its block is sized from the graph itself.
    Accelnet plain(params(dir.path() + "plain", nullptr, 0));
    ASSERT_TRUE(plain.IsLoaded());
    EXPECT_EQ(plain.GetGraphBlock().buffer_size, (graph.size() + 4095) / 4096 * 4096);
    EXPECT_EQ(std::memcmp(plain.GetGraphBlock().pBuffer, graph.data(), graph.size()), 0);

    // Byte sizes of the outputs multiplied: 2 and 3 floats; each output's own
    // value count.
    auto constant = model(fixtures::constantGraph(1, 2, 2, {{1, 2}, {3, 4, 5}}));
    // Two outputs of 2 and 3 floats have byte sizes 8 and 12, giving 8 * 12 = 96.
    EXPECT_EQ(constant->GetOutputSize(), 8 * 12);
    EXPECT_EQ(constant->GetOutputCount(), 2);
    EXPECT_EQ(constant->GetOutputElementCount(0), 2);
    EXPECT_EQ(constant->GetOutputElementCount(1), 3);
    // Any index outside 0..count-1, above or below, reports 0 elements.
    EXPECT_EQ(constant->GetOutputElementCount(2), 0);
    EXPECT_EQ(constant->GetOutputElementCount(-1), 0);
}

TEST_F(Zelkor, UnusableModelFilesAreNotLoaded)
{
    const std::vector<uint8_t> graph = fixtures::identityGraph(1, 4, 4);
    HolderKey pupil(modelpack::Holder::Pupil);
    HolderKey finder(modelpack::Holder::FaceFinder);
    ASSERT_TRUE(fixtures::writeNetworkFile(dir.path() + "pupil", graph, pupil.bytes));
    ASSERT_TRUE(fixtures::BinaryWriter().save(dir.path() + "empty.bin"));
    ASSERT_TRUE(fixtures::BinaryWriter().bytes(graph.data(), graph.size()).save(dir.path() + "raw.bin"));
    // Creates folder.bin as a directory. The "folder" case below then names a path that exists but
    // cannot be read as a file.
    dir.writeText("folder.bin/inside", "x");
    // 4096 bytes is a whole number of cipher blocks, yet as plain data it is not a valid graph.
    std::vector<uint8_t> junk(4096, 0x5A);
    ASSERT_TRUE(fixtures::BinaryWriter().bytes(junk.data(), junk.size()).save(dir.path() + "junk.bin"));

    struct Case {
        const char* name;
        std::string path;
        unsigned char* key;
        int keyLength;
    };
    const Case cases[] = {
        {"missing file", dir.path() + "none", pupil.bytes, 16},
        {"empty file", dir.path() + "empty", nullptr, 0},
        {"wrong key", dir.path() + "pupil", finder.bytes, 16},
        {"key of 15 bytes", dir.path() + "pupil", pupil.bytes, 15},
        {"key of 17 bytes", dir.path() + "pupil", pupil.bytes, 17},
        {"enciphered file read without key", dir.path() + "pupil", nullptr, 0},
        {"not a graph", dir.path() + "junk", nullptr, 0},
        {"unreadable (a directory)", dir.path() + "folder", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Stderr is captured so that each failure is also required to print nothing.
        testing::internal::CaptureStderr();
        Accelnet m(params(c.path, c.key, c.keyLength));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(m.IsLoaded()) << c.name;
        // A model that fails to load must not keep a device buffer.
        EXPECT_EQ(m.GetGraphBlock().pBuffer, nullptr) << c.name << ": no device memory kept";
        EXPECT_EQ(m.GetOutputSize(), 0) << c.name;
        EXPECT_EQ(m.GetOutputCount(), 0) << c.name;
        EXPECT_EQ(m.GetOutputElementCount(0), 0) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
}

TEST_F(Zelkor, UndecipherableFilePrintsTheCipherErrorsAndIsNotLoaded)
{
    // 1000 bytes is not a whole number of cipher blocks.
    std::vector<uint8_t> bytes(1000, 7);
    // 1000 = 62 * 16 + 8 leaves an 8-byte tail, so deciphering fails at the final block.
    ASSERT_TRUE(fixtures::BinaryWriter().bytes(bytes.data(), bytes.size()).save(dir.path() + "odd.bin"));
    HolderKey key(modelpack::Holder::Pupil);
    testing::internal::CaptureStderr();
    Accelnet m(params(dir.path() + "odd", key.bytes));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m.IsLoaded());
    // Unlike the silent failures above, a cipher failure prints its errors to stderr.
    EXPECT_THAT(err, testing::HasSubstr("error:"));
    EXPECT_THAT(err, testing::HasSubstr("wrong final block length"));
}

TEST_F(Zelkor, FrontendsReportUnloadedModelsAsStatusSix)
{
    HolderKey pupil(modelpack::Holder::Pupil);
    HolderKey finder(modelpack::Holder::FaceFinder);
    ASSERT_TRUE(fixtures::writeNetworkFile(dir.path() + "net", fixtures::convDenseGraph(), pupil.bytes));
    std::vector<uint8_t> odd(1000, 1);
    ASSERT_TRUE(fixtures::BinaryWriter().bytes(odd.data(), odd.size()).save(dir.path() + "odd.bin"));

    struct Case {
        std::string path;
        unsigned char* key;
    };
    const Case cases[] = {
        {dir.path() + "none", pupil.bytes},
        {dir.path() + "odd", pupil.bytes},
        {dir.path() + "net", finder.bytes},
    };
    for (const Case& c : cases) {
        ONN::OrunaSelector selector;
        testing::internal::CaptureStderr();
        IInfergate* frontend = selector.Create(c.path.c_str(), c.key, 16);
        // The undecipherable file prints cipher errors. They are captured here only to keep the
        // test output quiet.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(frontend, nullptr) << c.path;
        // A missing file, an undecipherable file and a wrong key all give a null frontend. In each
        // case status is -6 and the chosen backend is still Zelkor.
        EXPECT_EQ(selector.GetCodeStatus(), -6) << c.path;
        EXPECT_EQ(selector.GetBackend(), ONN::EBackend::ZELKOR) << c.path;
        // Deleting the null frontend does nothing; it only keeps the loop correct if Create ever
        // returns an object.
        delete frontend;
    }

    // A selector given the Zelkor backend explicitly loads the valid keyed file and reports status
    // 0.
    ONN::OrunaSelector zelkor(ONN::Config(ONN::EBackend::ZELKOR, 2));
    std::unique_ptr<IInfergate> frontend(zelkor.Create((dir.path() + "net").c_str(), pupil.bytes, 16));
    ASSERT_TRUE(frontend);
    EXPECT_EQ(zelkor.GetCodeStatus(), 0);
}

// The end-to-end road of a network holder: selector, frontend, runner, Forward.
TEST_F(Zelkor, ConvDenseNetworkRunsEndToEnd)
{
    HolderKey key(modelpack::Holder::DeepAlign);
    const std::string path = dir.file("NN/onn/net");
    ASSERT_TRUE(fixtures::writeNetworkFile(path, fixtures::convDenseGraph(), key.bytes));

    ONN::OrunaSelector selector;
    std::unique_ptr<IInfergate> frontend(selector.Create(path.c_str(), key.bytes, 16));
    ASSERT_TRUE(frontend);
    EXPECT_EQ(selector.GetCodeStatus(), 0);
    EXPECT_EQ(selector.GetBackend(), ONN::EBackend::ZELKOR);
    // 8 bytes matches the two floats read from the first Forward below.
    EXPECT_EQ(frontend->GetModel()->GetOutputSize(), 8);

    INNRunner* runner = frontend->CreateRunner();
    ASSERT_NE(runner, nullptr);
    ASSERT_TRUE(runner->IsInitialized());
    std::vector<float> input(fixtures::kConvDenseInput, fixtures::kConvDenseInput + 16);
    // Float input at 4x4 with one interleaved channel, matching the network's input shape.
    const void* out = runner->Forward(ForwardParams<float>(input.data(), 4, 4, 1, ImageUtils::INTERLEAVED));
    EXPECT_THAT(outputs(out, 2), testing::ElementsAre(fixtures::kConvDenseOutput[0], fixtures::kConvDenseOutput[1]));

    // A second runner on the same model, fed bytes: each byte is v / 255.
    std::unique_ptr<INNRunner> own(frontend->GetModel()->CreateRunner());
    std::vector<unsigned char> bytes(16);
    for (size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(fixtures::kConvDenseInput[i] * 255.0f / 8.0f);
    const float* b = static_cast<const float*>(own->Forward(ForwardParams<unsigned char>(bytes.data(), 4, 4, 1, ImageUtils::INTERLEAVED)));
    ASSERT_NE(b, nullptr);
    // The expected value shifts the first output around 0.5 by the same factor of 8. The tolerance
    // absorbs byte truncation and half-precision rounding.
    EXPECT_NEAR(b[0], (fixtures::kConvDenseOutput[0] - 0.5f) / 8.0f + 0.5f, 0.01f);
    // The first runner's result is untouched by the second's run.
    EXPECT_THAT(outputs(out, 2), testing::ElementsAre(fixtures::kConvDenseOutput[0], fixtures::kConvDenseOutput[1]));
}

TEST_F(Zelkor, PacksBytesAsHalfPrecisionAtA32BytePitch)
{
    auto m = model(fixtures::identityGraph(1, 32, 32));
    std::unique_ptr<ZelkorRunner> runner(static_cast<ZelkorRunner*>(m->CreateRunner()));
    ASSERT_TRUE(runner->IsInitialized());
    std::vector<unsigned char> bytes(32 * 32);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 37);
    // Setting the first two bytes to 255 and 0 gives the exact half values 1.0 and 0.0 checked
    // below.
    bytes[0] = 255;
    bytes[1] = 0;
    ForwardParams<unsigned char> p(bytes.data(), 32, 32, 1, ImageUtils::INTERLEAVED);
    // 32 values at 2 bytes each are 64 bytes, already a multiple of 32, so the pitch stays 64.
    EXPECT_EQ(runner->CalculatePitch(p), 64);
    const float* out = static_cast<const float*>(runner->Forward(p));
    ASSERT_NE(out, nullptr);

    // The descriptor words checked are: 0, the input block's device address, the block size, the
    // row pitch, and zeros in words 4 to 15.
    const uint32_t* d = runner->GetDescriptor();
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1], runner->GetInputBlock().device_addr);
    EXPECT_EQ(d[2], 4096u);
    EXPECT_EQ(d[3], 64u);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(d[i], 0u);
    // 64 bytes * 32 rows = 2048 bytes, rounded up to one 4096-byte page.
    EXPECT_EQ(runner->GetInputBlockSize(), 4096);
    // 0x3C00 is the half-precision encoding of 1.0, the result of 255 / 255.
    EXPECT_EQ(halfAt(runner->GetInputBlock(), 0), 0x3C00);
    EXPECT_EQ(halfAt(runner->GetInputBlock(), 2), 0);

    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.0f);
    for (size_t i = 0; i < bytes.size(); ++i)
        EXPECT_NEAR(out[i], bytes[i] / 255.0f, 0.0005f) << i;
}

TEST_F(Zelkor, PacksFloatPlanesRowByRow)
{
    auto m = model(fixtures::identityGraph(2, 96, 96));
    std::unique_ptr<ZelkorRunner> runner(static_cast<ZelkorRunner*>(m->CreateRunner()));
    std::vector<float> planar(2 * 96 * 96);
    for (size_t i = 0; i < planar.size(); ++i)
        planar[i] = static_cast<float>(i % 1000) - 500.0f;  // exact in half precision
    const float* out = static_cast<const float*>(
        runner->Forward(ForwardParams<float>(planar.data(), 96, 96, 2, ImageUtils::PLANAR)));
    ASSERT_NE(out, nullptr);
    // 96 values * 2 bytes = 192 bytes per row, a multiple of 32.
    EXPECT_EQ(runner->GetDescriptor()[3], 192u);
    // 192 bytes * 96 rows * 2 channels = 36864, exactly nine pages.
    EXPECT_EQ(runner->GetInputBlockSize(), 36864);
    // Channel 1 starts at byte 96 * 192.
    EXPECT_EQ(halfAt(runner->GetInputBlock(), 18432), fp16_ieee_from_fp32_value(planar[96 * 96]));
    EXPECT_EQ(std::vector<float>(out, out + planar.size()), planar);
}

TEST_F(Zelkor, InterleavedFloatsAreMadePlanar)
{
    auto m = model(fixtures::identityGraph(3, 2, 2));
    std::unique_ptr<INNRunner> runner(m->CreateRunner());
    // Pixel (x, y) has channel values 100c + 10y + x.
    std::vector<float> interleaved, planar;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 3; ++c)
                interleaved.push_back(100.0f * c + 10.0f * y + x);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                planar.push_back(100.0f * c + 10.0f * y + x);

    // An interleaved input is reordered to planes before packing. The identity network therefore
    // returns the planar order.
    const void* out = runner->Forward(ForwardParams<float>(interleaved.data(), 2, 2, 3, ImageUtils::INTERLEAVED));
    EXPECT_EQ(outputs(out, 12), planar);
    out = runner->Forward(ForwardParams<float>(planar.data(), 2, 2, 3, ImageUtils::PLANAR));
    EXPECT_EQ(outputs(out, 12), planar);
    // Taken as planar, interleaved data passes through unchanged.
    out = runner->Forward(ForwardParams<float>(interleaved.data(), 2, 2, 3, ImageUtils::PLANAR));
    EXPECT_EQ(outputs(out, 12), interleaved);
}

TEST_F(Zelkor, RoundsToNearestEvenHalfPrecision)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        float out;
    };
    const Case cases[] = {
        {1.0f + 1.0f / 1024, 1.0f + 1.0f / 1024},       // exact
        {1.0f + 1.0f / 2048, 1.0f},                      // tie, rounds to even
        {1.0f + 3.0f / 2048, 1.0f + 2.0f / 1024},        // tie, rounds to even
        {1.0f + 1.0f / 2048 + 1.0f / 65536, 1.0f + 1.0f / 1024},  // above the tie
        {0.1f, 0.0999755859375f},
        {-2.5f, -2.5f},
        {65504.0f, 65504.0f},                            // largest half
        {65520.0f, inf},                                 // beyond the range
        {-1e6f, -inf},
        {1e-8f, 0.0f},                                   // below the smallest subnormal
        {6.0e-8f, 5.9604644775390625e-8f},               // smallest subnormal
    };
    const int n = sizeof cases / sizeof cases[0];
    // One row of n + 1 values: one per case, plus a trailing NaN.
    auto m = model(fixtures::identityGraph(1, 1, n + 1));
    std::unique_ptr<INNRunner> runner(m->CreateRunner());
    std::vector<float> in;
    for (const Case& c : cases)
        in.push_back(c.in);
    // NaN must come back as NaN, not as a finite value or infinity.
    in.push_back(std::numeric_limits<float>::quiet_NaN());
    const float* out = static_cast<const float*>(
        runner->Forward(ForwardParams<float>(in.data(), n + 1, 1, 1, ImageUtils::INTERLEAVED)));
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
    EXPECT_TRUE(std::isnan(out[n]));
}

TEST_F(Zelkor, PadsRowsWithZerosAndReusesTheInputBlock)
{
    auto m = model(fixtures::identityGraph(1, 2, 33));
    std::unique_ptr<ZelkorRunner> runner(static_cast<ZelkorRunner*>(m->CreateRunner()));
    std::vector<float> ones(2 * 33, 1.0f);
    // 33 values take 66 bytes, which round up to a 96-byte pitch.
    ASSERT_NE(runner->Forward(ForwardParams<float>(ones.data(), 33, 2, 1, ImageUtils::INTERLEAVED)), nullptr);
    EXPECT_EQ(runner->GetDescriptor()[3], 96u);
    const auto* block = static_cast<const unsigned char*>(runner->GetInputBlock().pBuffer);
    for (int row = 0; row < 2; ++row) {
        // Offset 64 is the 33rd value of the row, the last real one. Bytes 66 to 95 are padding
        // and must be zero.
        EXPECT_EQ(halfAt(runner->GetInputBlock(), row * 96 + 64), 0x3C00);
        for (int b = 66; b < 96; ++b)
            EXPECT_EQ(block[row * 96 + b], 0) << "row " << row << " byte " << b;
    }

    // Same size: the block is kept.
    const uint32_t address = runner->GetInputBlock().device_addr;
    // An input needing the same block size reuses the existing device block, so its address does
    // not change.
    ASSERT_NE(runner->Forward(ForwardParams<float>(ones.data(), 33, 2, 1, ImageUtils::INTERLEAVED)), nullptr);
    EXPECT_EQ(runner->GetInputBlock().device_addr, address);

    // A larger input gets a new block.
    std::vector<float> big(64 * 64, 0.5f);
    // 64 values * 2 bytes = 128-byte pitch, times 64 rows = 8192. The old 4096-byte block is too
    // small, so a new one is allocated.
    EXPECT_NE(runner->Forward(ForwardParams<float>(big.data(), 64, 64, 1, ImageUtils::INTERLEAVED)), nullptr);
    EXPECT_EQ(runner->GetInputBlockSize(), 8192);
    EXPECT_EQ(runner->GetDescriptor()[2], 8192u);
    EXPECT_NE(runner->GetInputBlock().device_addr, address);

    // An input narrower than the graph's rows: the run fails and Forward says so.
    float one = 1.0f;
    // The pitch is still computed and written (2 bytes rounded up to 32) before the run fails on
    // the shape mismatch.
    EXPECT_EQ(runner->Forward(ForwardParams<float>(&one, 1, 1, 1, ImageUtils::INTERLEAVED)), nullptr);
    EXPECT_EQ(runner->GetDescriptor()[3], 32u);
    // Back to the graph's shape: runs again.
    const void* out = runner->Forward(ForwardParams<float>(ones.data(), 33, 2, 1, ImageUtils::INTERLEAVED));
    EXPECT_EQ(outputs(out, 66), ones);
}

TEST_F(Zelkor, RefusesBadInputsAndGraphsItCannotRun)
{
    auto m = model(fixtures::identityGraph(1, 4, 4));
    std::unique_ptr<INNRunner> runner(m->CreateRunner());
    std::vector<float> f(16, 0.25f);
    std::vector<unsigned char> b(16, 9);
    struct Case {
        bool null;
        int w, h, c;
    };
    // The last: pitch 32 x channels x height is 2^64 + 32, which wraps to 32 in 64 bits.
    const Case cases[] = {{true, 4, 4, 1},  {false, 0, 4, 1},         {false, 4, -1, 1},
                          {false, 4, 4, 0}, {false, 1 << 30, 1 << 30, 1}, {false, 16, 1824726041, 315916329}};
    // Each bad shape or null pointer must be refused for both float and byte inputs.
    for (const Case& c : cases) {
        EXPECT_EQ(runner->Forward(ForwardParams<float>(c.null ? nullptr : f.data(), c.w, c.h, c.c,
                                                       ImageUtils::INTERLEAVED)),
                  nullptr);
        EXPECT_EQ(runner->Forward(ForwardParams<unsigned char>(c.null ? nullptr : b.data(), c.w, c.h, c.c,
                                                               ImageUtils::INTERLEAVED)),
                  nullptr);
    }
    // Refusals leave the runner working for a valid input.
    EXPECT_NE(runner->Forward(ForwardParams<float>(f.data(), 4, 4, 1, ImageUtils::INTERLEAVED)), nullptr);

    // More than 8 outputs.
    std::vector<std::vector<float>> nine(9, std::vector<float>{1.0f});
    auto wide = model(fixtures::constantGraph(1, 4, 4, nine));
    std::unique_ptr<INNRunner> refused(wide->CreateRunner());
    // Nine outputs exceed the runner's limit, so it is not initialized and Forward returns null.
    // The eight-output graph below is accepted, which puts the limit at exactly 8.
    EXPECT_FALSE(refused->IsInitialized());
    EXPECT_EQ(refused->Forward(ForwardParams<float>(f.data(), 4, 4, 1, ImageUtils::INTERLEAVED)), nullptr);
    std::vector<std::vector<float>> eight(8, std::vector<float>{2.0f});
    auto eightOut = model(fixtures::constantGraph(1, 4, 4, eight));
    std::unique_ptr<INNRunner> accepted(eightOut->CreateRunner());
    EXPECT_TRUE(accepted->IsInitialized());
    EXPECT_EQ(outputs(accepted->Forward(ForwardParams<float>(f.data(), 4, 4, 1, ImageUtils::INTERLEAVED)), 1),
              std::vector<float>{2.0f});

    // A block that holds no graph.
    grevlin_memblk_t junk{};
    // A 4096-byte device block into which no graph is written. A return of 0 means the allocation
    // succeeded.
    ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(4096, 1, &junk), 0);
    std::string name;
    {
        // Building the runner directly on the block shows that initialization fails when no graph
        // is present. The inner scope destroys the runner before the block is freed below.
        ZelkorRunner broken(&junk, name);
        EXPECT_FALSE(broken.IsInitialized());
        EXPECT_EQ(broken.Forward(ForwardParams<float>(f.data(), 4, 4, 1, ImageUtils::INTERLEAVED)), nullptr);
    }
    TavxCV_UtilityCmaMemFree(&junk);
}
