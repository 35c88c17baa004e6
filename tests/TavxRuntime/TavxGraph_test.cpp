// Graph open, init, run and close of the CPU accelerator runtime, driven
// through its C interface the way the engine's runner drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TavxCV.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TavxSession.h"

using fixtures::Block;
using fixtures::Session;

namespace {

// Gives n evenly spaced floats from start; ramp(4, 0, 1) gives 0 1 2 3.
std::vector<float> ramp(size_t n, float start, float step)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

}  // namespace

TEST(TavxGraph, ConvDenseNetworkGivesHandComputedOutputs)
{
    // Run needs the scheduler started, as the scheduler test below shows; opening does not.
    fixtures::startScheduler();
    Session s(fixtures::convDenseGraph());
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    EXPECT_NE(s.handle.instance, nullptr);
    EXPECT_EQ(s.handle.output_count, 1u);
    // Output sizes are in bytes: 8 bytes hold the two floats read back below.
    EXPECT_EQ(s.handle.output_size[0], 8u);
    EXPECT_EQ(s.handle.state_size, 4096u);
    // This matches 4 bytes for each of the 16 input elements, as 16384 does for the 64 x 64 input
    // further down.
    EXPECT_EQ(s.handle.temp_size, 16u * 4u);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);

    // One channel of 4 x 4 half values at a row pitch of 32 bytes, more than the 8 bytes a row
    // needs.
    s.setInput(std::vector<float>(fixtures::kConvDenseInput, fixtures::kConvDenseInput + 16), 1, 4, 4, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), std::vector<float>(fixtures::kConvDenseOutput, fixtures::kConvDenseOutput + 2));
    // runInfo[0] holds the run's return code (E_STATE in the scheduler test). runInfo[2] holds the
    // number of outputs written, 3 for the three-output graph below.
    EXPECT_EQ(s.runInfo[0], 0u);
    EXPECT_EQ(s.runInfo[2], 1u);

    // A second instance on the same graph block runs on its own buffers.
    Session other(fixtures::convDenseGraph());
    ASSERT_EQ(other.openRc, TAVXCV_OK);
    ASSERT_EQ(other.initialise(), TAVXCV_OK);
    // All sixteen inputs are 3.0; the outputs for this input are worked out by hand in the comment
    // below.
    other.setInput(std::vector<float>(16, 3.0f), 1, 4, 4, 32);
    ASSERT_EQ(other.run(), TAVXCV_OK);
    // f = [6, 6, 6, 6, 3, 3, 3, 3]: 24 + 0.5 and 3 - 3 - 3 + 30 + 30 + 1.
    EXPECT_EQ(other.output(0), (std::vector<float>{24.5f, 58.0f}));
    // Running the first session again after the second must still give its own outputs, so the two
    // instances share no buffers.
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), std::vector<float>(fixtures::kConvDenseOutput, fixtures::kConvDenseOutput + 2));
}

TEST(TavxGraph, IdentityReadsHalfPlanarInputAtAnyPitch)
{
    fixtures::startScheduler();
    // A row of W = 5 half values takes 10 bytes, the smallest pitch tried below.
    const int C = 2, H = 3, W = 5;
    // Values that half precision rounds (0.1 steps) and the extremes it keeps.
    std::vector<float> values = ramp(C * H * W, -1.5f, 0.1f);
    // 65504 is the largest finite half value, so it must pass unchanged.
    values[0] = 65504.0f;
    // Negative zero must keep its sign. The signbit check below can see it, while EXPECT_EQ
    // cannot, since -0 equals 0.
    values[1] = -0.0f;
    values[2] = 1e-7f;  // subnormal half
    std::vector<float> expected;
    // The expected values are the inputs rounded to half, because the input is packed as half.
    for (float v : values) expected.push_back(fixtures::halfRound(v));

    struct Case {
        uint32_t pitch;
        uint8_t pad;  // fill of the bytes past each row
    };
    // Pitch 10 leaves no gap between rows. Pitches 32 and 64 leave gaps filled with the pad byte,
    // and pitch 11 is odd, so rows start at unaligned offsets. The pad bytes must never reach the
    // output.
    for (const Case& c : {Case{10, 0}, Case{32, 0xFF}, Case{64, 0x7C}, Case{11, 0xFF}}) {
        SCOPED_TRACE(c.pitch);
        Session s(fixtures::identityGraph(C, H, W));
        ASSERT_EQ(s.openRc, TAVXCV_OK);
        // One float per element: 2 * 3 * 5 * 4 = 120 bytes.
        EXPECT_EQ(s.handle.output_size[0], uint32_t(C * H * W * 4));
        ASSERT_EQ(s.initialise(), TAVXCV_OK);
        s.setInput(values, C, H, W, c.pitch, c.pad);
        ASSERT_EQ(s.run(), TAVXCV_OK);
        const std::vector<float> got = s.output(0);
        ASSERT_EQ(got.size(), expected.size());
        // Exact comparison: each output must equal the half-rounded input, with no further
        // rounding.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "element " << i;
        EXPECT_TRUE(std::signbit(got[1]));
    }
}

TEST(TavxGraph, ForgottenCleanOrInvalidateLeavesStaleValues)
{
    fixtures::startScheduler();
    Session s(fixtures::identityGraph(1, 2, 2));
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    s.setInput({1, 2, 3, 4}, 1, 2, 2, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{1, 2, 3, 4}));

    // New values written to the CPU view only: the device still holds the old ones.
    fixtures::packHalf(s.inputBlock().cpu(), {5, 6, 7, 8}, 1, 2, 2, 32);
    // The run reads the device view of the input, and no clean has copied the new values there.
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{1, 2, 3, 4}));

    // Cleaned, but the outputs not invalidated: the CPU still sees the old results.
    ASSERT_EQ(s.inputBlock().clean(), TAVXCV_OK);
    // Unlike Session::run, the direct call leaves the output block's CPU view as it was, so only
    // the invalidate below brings the new results across.
    ASSERT_EQ(TavxCV_GrevlinRun(&s.handle, &s.inputs, &s.outputs, nullptr), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{1, 2, 3, 4}));
    ASSERT_EQ(s.outputBlock(0).invalidate(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{5, 6, 7, 8}));

    // A descriptor written but never cleaned: the device sees zeros.
    Session fresh(fixtures::identityGraph(1, 2, 2));
    ASSERT_EQ(fresh.initialise(), TAVXCV_OK);
    // The 64 bytes cover the sixteen 32-bit words that the descriptor cases below write, and they
    // reach only the CPU view of fresh's descriptor block.
    std::memcpy(fresh.descriptorBlock().cpu(), s.descriptorBlock().cpu(), 64);
    // The device view of this descriptor is still all zero, which Run refuses as an input error.
    EXPECT_EQ(fresh.run(), TAVXCV_E_INPUT);
}

TEST(TavxGraph, EveryOutputGoesToItsOwnBlock)
{
    fixtures::startScheduler();
    // Three constant outputs of 1, 5 and 3 floats, with byte sizes 4, 20 and 12 checked below. The
    // values include a large one, a tiny one and a zero.
    const std::vector<std::vector<float>> values = {{0.25f}, {1, -2, 3, -4, 5}, {1e6f, -1e-6f, 0}};
    Session s(fixtures::constantGraph(3, 8, 8, values));
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    ASSERT_EQ(s.handle.output_count, 3u);
    EXPECT_EQ(s.handle.output_size[0], 4u);
    EXPECT_EQ(s.handle.output_size[1], 20u);
    EXPECT_EQ(s.handle.output_size[2], 12u);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    // 3 * 64 = 192 input values, which the constant outputs do not depend on.
    s.setInput(ramp(3 * 64, 0, 1), 3, 8, 8, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.runInfo[2], 3u);
    // Each block must hold exactly its own constants.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(s.output(i), values[i]) << "output " << i;
}

TEST(TavxGraph, HandleDescribesMoreThanEightOutputs)
{
    fixtures::startScheduler();
    std::vector<std::vector<float>> values;
    // Output i holds i + 1 copies of i, so output 9 is ten 9s and takes 40 bytes.
    for (int i = 0; i < 10; ++i) values.push_back(std::vector<float>(size_t(i + 1), float(i)));
    Session s(fixtures::constantGraph(1, 4, 4, values));
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    ASSERT_EQ(s.handle.output_count, 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(s.handle.output_size[i], 4 * (i + 1));
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    s.setInput(std::vector<float>(16, 1.0f), 1, 4, 4, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    // Reading the last output checks that the tenth block was written, not only described in the
    // handle.
    EXPECT_EQ(s.output(9), std::vector<float>(10, 9.0f));
}

TEST(TavxGraph, RunNeedsTheSchedulerStarted)
{
    Session s(fixtures::identityGraph(1, 2, 2));
    ASSERT_EQ(s.openRc, TAVXCV_OK);  // opening does not need it
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    s.setInput({1, 2, 3, 4}, 1, 2, 2, 32);
    // Refused without the scheduler, and the same code is also left in runInfo[0].
    EXPECT_EQ(s.run(), TAVXCV_E_STATE);
    EXPECT_EQ(s.runInfo[0], uint32_t(TAVXCV_E_STATE));
    // Start refuses this configuration and a null one, and neither call starts the scheduler, as
    // the next run shows.
    const grevlin_schdr_config_t noCpu{0, 5};
    EXPECT_EQ(TavxCV_GrevlinSchdrStart(&noCpu), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinSchdrStart(nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(s.run(), TAVXCV_E_STATE);
    // Starting twice is accepted and leaves a working scheduler.
    fixtures::startScheduler();
    fixtures::startScheduler();
    // The same session then runs without being opened or initialised again, reading the input set
    // before the refusals.
    EXPECT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), (std::vector<float>{1, 2, 3, 4}));
}

TEST(TavxGraph, RunRefusesBadDescriptorsAndBlocksWithoutWriting)
{
    fixtures::startScheduler();
    const int C = 2, H = 4, W = 6;  // 2W = 12
    // Pre-fill value for the output; a refused run must leave every element at it.
    const float sentinel = -123.0f;

    struct Case {
        const char* what;
        // Changes the session after a valid input was set; returns the expected code.
        std::function<int(Session&)> spoil;
    };
    // Descriptor words as written here: word 0 is zero, then come the input's device address, its
    // size in bytes and the row pitch, and the remaining words are zero. The input block is 4096
    // bytes, as the size cases show.
    const std::vector<Case> cases = {
        {"not initialised", [](Session&) { return TAVXCV_E_STATE; }},
        {"descriptor word 0 set",
         [](Session& s) {
             s.setDescriptor({1, s.inputBlock().rec.device_addr, 4096, 12});
             return TAVXCV_E_INPUT;
         }},
        {"reserved descriptor word set",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 4096, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
             return TAVXCV_E_INPUT;
         }},
        {"input address unknown",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr + 4096 * 1000, 4096, 12});
             return TAVXCV_E_INPUT;
         }},
        {"input size zero",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 0, 12});
             return TAVXCV_E_INPUT;
         }},
        {"input size beyond the block",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 8192, 12});
             return TAVXCV_E_INPUT;
         }},
        {"pitch below two bytes per column",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 4096, 11});
             return TAVXCV_E_INPUT;
         }},
        {"input smaller than pitch x channels x height",
         [](Session& s) {
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 4096, 512});  // 512 x 8 = 4096 fits
             EXPECT_EQ(TavxCV_GrevlinRun(&s.handle, &s.inputs, &s.outputs, nullptr), TAVXCV_OK);
             // One byte short of 8 rows of 512 bytes. The run above succeeded and wrote the
             // output, which is why the loop cleans the sentinel back before the checked run.
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 4095, 512});
             return TAVXCV_E_INPUT;
         }},
        {"huge pitch",
         [](Session& s) {
             // 0x80000000 times the 8 rows is 2^34, which wraps to 0 in 32-bit arithmetic; the run
             // must still be refused.
             s.setDescriptor({0, s.inputBlock().rec.device_addr, 4096, 0x80000000u});
             return TAVXCV_E_INPUT;
         }},
        {"descriptor block unknown",
         [](Session& s) {
             // The descriptor block's record now names no live block.
             s.inputs.blocks[0].device_addr += 4096 * 1000;
             return TAVXCV_E_BLOCK;
         }},
        {"descriptor block record with another CPU view",
         [](Session& s) {
             // Right device address but another block's CPU view, so the record does not match its
             // registry entry.
             s.inputs.blocks[0].pBuffer = s.inputBlock().rec.pBuffer;
             return TAVXCV_E_BLOCK;
         }},
        {"descriptor block too small for a descriptor",
         [](Session& s) {
             // Static, so the block lives past this call while the run uses its record. The
             // 16-byte block is known but smaller than the 64-byte descriptor, so the code is
             // E_INPUT rather than E_BLOCK.
             static Block tiny(16);
             s.inputs.blocks[0] = tiny.rec;
             return TAVXCV_E_INPUT;
         }},
        {"no input block",
         [](Session& s) {
             s.inputs.count = 0;
             return TAVXCV_E_PARAM;
         }},
        {"input list count beyond its room",
         [](Session& s) {
             s.inputs.count = GREVLIN_MAX_IO + 1;
             return TAVXCV_E_PARAM;
         }},
        {"output list too short",
         [](Session& s) {
             // Fewer output blocks than the graph's one output is an output error, while an empty
             // input list is a parameter error.
             s.outputs.count = 0;
             return TAVXCV_E_OUTPUT;
         }},
        {"output list count beyond its room",
         [](Session& s) {
             s.outputs.count = GREVLIN_MAX_IO + 1;
             return TAVXCV_E_PARAM;
         }},
        {"output block unknown",
         [](Session& s) {
             // No allocation has device address 0, so this record names no block.
             s.outputs.blocks[0].device_addr = 0;
             return TAVXCV_E_BLOCK;
         }},
        {"output block too small",
         [](Session& s) {
             // Four bytes short of the 2 * 4 * 6 * 4 = 192 bytes the output needs; static for the
             // same reason as the tiny block.
             static Block small(C * H * W * 4 - 4);
             s.outputs.blocks[0] = small.rec;
             return TAVXCV_E_OUTPUT;
         }},
        {"temp block freed after init",
         [](Session& s) {
             // Init accepted this block, but Run refuses once a block given to Init is no longer
             // live.
             TavxCV_UtilityCmaMemFree(&s.tempBlock().rec);
             return TAVXCV_E_STATE;
         }},
        {"state block freed after init",
         [](Session& s) {
             TavxCV_UtilityCmaMemFree(&s.stateBlock().rec);
             return TAVXCV_E_STATE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(fixtures::identityGraph(C, H, W));
        ASSERT_EQ(s.openRc, TAVXCV_OK);
        const bool init = std::string(c.what) != "not initialised";
        if (init) {
            ASSERT_EQ(s.initialise(), TAVXCV_OK);
        }
        // A pitch of 12 is exactly 2 * W, the tightest rows.
        s.setInput(ramp(C * H * W, 0, 1), C, H, W, 12);
        // The sentinel is cleaned to the device view, so any output that a refused run wrote would
        // show in its place.
        std::fill(s.outputBlock(0).floats(), s.outputBlock(0).floats() + C * H * W, sentinel);
        ASSERT_EQ(s.outputBlock(0).clean(), TAVXCV_OK);
        const int expected = c.spoil(s);
        ASSERT_EQ(s.outputBlock(0).clean(), TAVXCV_OK);  // undoes any run the case made
        EXPECT_EQ(s.run(), expected);
        EXPECT_EQ(s.output(0), std::vector<float>(C * H * W, sentinel));
    }
}

TEST(TavxGraph, InitChecksItsBuffersAndCloseReleasesTheInstance)
{
    fixtures::startScheduler();
    Session s(fixtures::identityGraph(1, 64, 64));  // temp 16384 bytes
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    // 4 bytes for each of the 64 * 64 = 4096 input elements.
    ASSERT_EQ(s.handle.temp_size, 16384u);
    // 4 bytes short of temp_size.
    Block smallTemp(16380);
    Block smallState(4000);

    grevlin_init_t bad = s.init;
    bad.temp = smallTemp.rec;
    EXPECT_EQ(TavxCV_GrevlinInit(&s.handle, &bad), TAVXCV_E_BLOCK);
    bad = s.init;
    // An empty record, with device address 0, names no block.
    bad.temp = grevlin_memblk_t{};
    EXPECT_EQ(TavxCV_GrevlinInit(&s.handle, &bad), TAVXCV_E_BLOCK);
    bad = s.init;
    bad.state = smallState.rec;
    EXPECT_EQ(TavxCV_GrevlinInit(&s.handle, &bad), TAVXCV_E_BLOCK);
    bad = s.init;
    // Flipping bit 0x1000 moves the address by one page, away from the state block's own address.
    bad.state.device_addr ^= 0x1000;
    EXPECT_EQ(TavxCV_GrevlinInit(&s.handle, &bad), TAVXCV_E_BLOCK);
    EXPECT_EQ(TavxCV_GrevlinInit(&s.handle, nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinInit(nullptr, &s.init), TAVXCV_E_PARAM);

    // Still not initialised after the refusals.
    s.setInput(std::vector<float>(64 * 64, 0.5f), 1, 64, 64, 128);
    EXPECT_EQ(s.run(), TAVXCV_E_STATE);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);
    EXPECT_EQ(s.run(), TAVXCV_OK);

    // A copy of the handle outlives Close but is refused.
    grevlin_handle_t copy = s.handle;
    ASSERT_EQ(TavxCV_GrevlinClose(&s.handle), TAVXCV_OK);
    // Close clears the handle it was given.
    EXPECT_EQ(s.handle.instance, nullptr);
    EXPECT_EQ(s.handle.output_count, 0u);
    // The copy still holds the old instance pointer, and each call refuses it with E_PARAM instead
    // of using it.
    EXPECT_EQ(TavxCV_GrevlinClose(&copy), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinRun(&copy, &s.inputs, &s.outputs, nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinInit(&copy, &s.init), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinClose(nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinRun(nullptr, &s.inputs, &s.outputs, nullptr), TAVXCV_E_PARAM);
}
