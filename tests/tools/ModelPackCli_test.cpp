// The kelvane-modelpack command: the files it writes and its refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GrevlinGraph.h"
#include "ModelPack.h"
#include "TavxCV.h"
#include "fixtures/TavxSession.h"
#include "fixtures/TempDir.h"
#include "kelvane/NetworkKeys.h"

namespace {

// Runs the pack command as a child process and checks what it writes and prints. run() joins the
// executable path with the arguments, merges stderr into stdout and collects all of the output. It
// returns the exit code, or -1 when the process cannot start or does not exit normally. The first
// test writes an identity network for a holder, checks that no key bytes appear in the output,
// deciphers the file and reads its graph, then runs an unkeyed constant network and a keyed
// convnet in a runtime session. The second test expects usage errors with status 2, a write
// failure with status 1, and no file left behind.
struct Result {
    int status;
    std::string out;
};

Result run(const std::string& args)
{
    const std::string cmd = std::string(KELVANE_MODELPACK_EXE) + " " + args + " 2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rebuilds the engine key by XORing the holder key with the engine mask, then decrypts with
// AES-128-CBC and padding turned off, so the output is exactly as long as the input, which must be
// a whole number of 16-byte blocks.
std::vector<uint8_t> decipher(const std::vector<uint8_t>& data, modelpack::Holder holder)
{
    unsigned char key[16];
    EXPECT_TRUE(modelpack::holderKey(holder, key));
    for (int i = 0; i < 16; ++i) key[i] ^= kelvane::keys::kEngineMask[i];
    std::vector<uint8_t> out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, kelvane::keys::kEngineIV);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Writes two lowercase hex digits per byte, so 16 key bytes become a 32-character string to search
// the output for.
std::string hex(const unsigned char* b, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

}  // namespace

TEST(ModelPackCli, WritesEncipheredNetworksThatTheRuntimeRuns)
{
    fixtures::TempDir dir;
    // The command appends .bin to the name it is given, as the reads below expect.
    const Result r = run("identity " + dir.path() + "pr --input 2x8x8 --holder pupil");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("pr.bin"), std::string::npos) << r.out;

    // Nothing of the keys is printed.
    unsigned char key[16];
    ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::Pupil, key));
    // Neither the holder key nor the engine mask may appear in the output as hex.
    EXPECT_EQ(r.out.find(hex(key, 16)), std::string::npos);
    EXPECT_EQ(r.out.find(hex(kelvane::keys::kEngineMask, 16)), std::string::npos);

    const std::vector<uint8_t> file = readFile(dir.path() + "pr.bin");
    ASSERT_FALSE(file.empty());
    // Enciphered files are padded to whole 16-byte AES blocks.
    ASSERT_EQ(file.size() % 16, 0u);
    const std::vector<uint8_t> plain = decipher(file, modelpack::Holder::Pupil);
    grevlin::GraphView view;
    ASSERT_EQ(grevlin::readGraph(plain.data(), plain.size(), &view), grevlin::GraphStatus::Ok);
    EXPECT_EQ(view.info.channels, 2u);
    EXPECT_EQ(view.info.height, 8u);
    EXPECT_EQ(view.info.width, 8u);
    ASSERT_EQ(view.info.outputs.size(), 1u);
    // An identity network outputs its input unchanged, so a 2 x 8 x 8 input gives 128 elements.
    EXPECT_EQ(view.info.outputs[0].elements, 128u);

    // A plain constant network with three outputs runs in the runtime.
    ASSERT_EQ(run("constant " + dir.path() + "c --input 1x4x4 --outputs 3 --size 5 --value 2.5").status, 0);
    fixtures::startScheduler();
    // No holder is given, so the constant network's file is read as plain graph bytes with no
    // decipherment.
    fixtures::Session s(readFile(dir.path() + "c.bin"));
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    ASSERT_EQ(s.handle.output_count, 3u);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    // Sixteen ones fill the 1 x 4 x 4 input; the last argument, 32, is the row stride setInput is
    // given.
    s.setInput(std::vector<float>(16, 1.0f), 1, 4, 4, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    // With --outputs 3 --size 5 --value 2.5, each of the three outputs is five copies of 2.5.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.output(i), std::vector<float>(5, 2.5f));

    ASSERT_EQ(run("convnet " + dir.path() + "d --input 1x96x96 --size 205 --holder deepalign --seed 3").status, 0);
    const std::vector<uint8_t> conv = decipher(readFile(dir.path() + "d.bin"), modelpack::Holder::DeepAlign);
    fixtures::Session d(conv);
    ASSERT_EQ(d.openRc, TAVXCV_OK);
    // output_size is counted in bytes: 205 floats of four bytes each.
    EXPECT_EQ(d.handle.output_size[0], 205u * 4);
}

TEST(ModelPackCli, RefusesBadArgumentsWithoutWriting)
{
    fixtures::TempDir dir;
    const std::string out = dir.path() + "x";
    struct Case {
        std::string args;
        int status;
    };
    // Status 2 marks a usage error, which must print usage; status 1 marks a write failure, which
    // must print cannot write. The cases cover a missing command or name, an unknown command,
    // holder or flag, zero, two-part, trailing or oversized dimensions, out-of-range counts,
    // values that are not a whole float or exceed float range, a flag without its value, and an
    // output directory that does not exist.
    const std::vector<Case> cases = {
        {"", 2},
        {"identity", 2},
        {"pyramid " + out, 2},
        {"identity " + out + " --holder boss", 2},
        {"identity " + out + " --input 0x8x8", 2},
        {"identity " + out + " --input 8x8", 2},
        {"identity " + out + " --input 1x8x8x", 2},
        {"identity " + out + " --input 1x99999x8", 2},
        {"constant " + out + " --outputs 17", 2},
        {"constant " + out + " --size 0", 2},
        {"constant " + out + " --value 1.5x", 2},
        {"constant " + out + " --value 1e50", 2},  // beyond a float
        {"identity " + out + " --holder", 2},
        {"identity " + out + " --colour red", 2},
        {"identity " + dir.path() + "no/such/dir/x", 1},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.status == 2 ? "usage" : "cannot write"), std::string::npos) << c.args << "\n" << r.out;
    }
    // All cases share one output name, so the absence of that .bin file shows that no refused run
    // wrote anything; readFile returns empty when the file cannot be opened.
    EXPECT_TRUE(readFile(out + ".bin").empty());
}
