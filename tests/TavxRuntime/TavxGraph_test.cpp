// Graph open, init, run and close of the CPU accelerator runtime, driven
// through its C interface the way the engine's runner drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "TavxCV.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TavxSession.h"

using fixtures::Block;
using fixtures::Session;

namespace {

std::vector<float> ramp(size_t n, float start, float step)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

}  // namespace

TEST(TavxGraph, ConvDenseNetworkGivesHandComputedOutputs)
{
    fixtures::startScheduler();
    Session s(fixtures::convDenseGraph());
    ASSERT_EQ(s.openRc, TAVXCV_OK);
    EXPECT_NE(s.handle.instance, nullptr);
    EXPECT_EQ(s.handle.output_count, 1u);
    EXPECT_EQ(s.handle.output_size[0], 8u);
    EXPECT_EQ(s.handle.state_size, 4096u);
    EXPECT_EQ(s.handle.temp_size, 16u * 4u);
    ASSERT_EQ(s.initialise(), TAVXCV_OK);

    s.setInput(std::vector<float>(fixtures::kConvDenseInput, fixtures::kConvDenseInput + 16), 1, 4, 4, 32);
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), std::vector<float>(fixtures::kConvDenseOutput, fixtures::kConvDenseOutput + 2));
    EXPECT_EQ(s.runInfo[0], 0u);
    EXPECT_EQ(s.runInfo[2], 1u);

    // A second instance on the same graph block runs on its own buffers.
    Session other(fixtures::convDenseGraph());
    ASSERT_EQ(other.openRc, TAVXCV_OK);
    ASSERT_EQ(other.initialise(), TAVXCV_OK);
    other.setInput(std::vector<float>(16, 3.0f), 1, 4, 4, 32);
    ASSERT_EQ(other.run(), TAVXCV_OK);
    // f = [6, 6, 6, 6, 3, 3, 3, 3]: 24 + 0.5 and 3 - 3 - 3 + 30 + 30 + 1.
    EXPECT_EQ(other.output(0), (std::vector<float>{24.5f, 58.0f}));
    ASSERT_EQ(s.run(), TAVXCV_OK);
    EXPECT_EQ(s.output(0), std::vector<float>(fixtures::kConvDenseOutput, fixtures::kConvDenseOutput + 2));
}
