#include "SmoothingFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using OrlithSDK::SmoothingFilter;

namespace {

// One smoothing call on a single value, so the same scenario can run through
// every operation.
using SmoothOne = std::function<void(SmoothingFilter&, float&, long)>;

struct Operation {
    const char* name;
    SmoothOne run;
};

std::vector<Operation> operations() {
    return {
        {"smooth", [](SmoothingFilter& f, float& v, long) { f.smooth(&v, 1, 3); }},
        {"smooth_w", [](SmoothingFilter& f, float& v, long) { f.smooth_w(&v, 1, 3); }},
        {"smooth_w_time",
         [](SmoothingFilter& f, float& v, long t) {
             f.smooth_w_time(&v, 1, t, 310, 0.5f, 0.05f, 1.0f, 0.5f, 1.0f, -1);
         }},
        {"smooth_w_time_SG",
         [](SmoothingFilter& f, float& v, long t) {
             float* p = &v;
             float factor = 0.0f;
             f.smooth_w_time_SG(&p, 1, t, 310, &factor);
         }},
    };
}

float smoothTime(SmoothingFilter& f, float v, long t, float gain = 0.5f, int window = 310,
                 float minNoise = 0.05f, float maxNoise = 1.0f, float initNoise = 0.5f) {
    f.startFrame();
    f.smooth_w_time(&v, 1, t, window, gain, minNoise, maxNoise, initNoise, 1.0f, -1);
    return v;
}

float smoothSG(SmoothingFilter& f, float v, long t, float factor) {
    f.startFrame();
    float* p = &v;
    f.smooth_w_time_SG(&p, 1, t, 310, &factor);
    return v;
}

}  // namespace

TEST(SmoothingFilter, ConstantInputStaysConstantInEveryOperation) {
    for (const long base : {0L, 1700000000000L}) {
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(op.name) + " base " + std::to_string(base));
            SmoothingFilter f(4, 31);
            for (int frame = 0; frame < 40; ++frame) {
                f.startFrame();
                float v = 0.25f;
                op.run(f, v, base + 33L * frame);
                ASSERT_NEAR(v, 0.25f, 1e-5f) << "frame " << frame;
            }
        }
    }
}

TEST(SmoothingFilter, DisabledFilterStoresNothingAndUsesNoChannel) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        SmoothingFilter f(4, 31);
        f.enabled = false;
        for (int frame = 0; frame < 20; ++frame) {
            f.startFrame();
            float v = static_cast<float>(frame % 3);
            op.run(f, v, 33L * frame);
            EXPECT_EQ(v, static_cast<float>(frame % 3));
            EXPECT_EQ(f.currentChannel(), 0);
        }
        // Nothing was stored: once enabled the channel starts from an empty ring,
        // so a constant input is not pulled toward the earlier values.
        f.enabled = true;
        for (int frame = 20; frame < 40; ++frame) {
            f.startFrame();
            float v = 5.0f;
            op.run(f, v, 33L * frame);
            EXPECT_NEAR(v, 5.0f, 1e-4f) << "frame " << frame;
        }
    }
}

TEST(SmoothingFilter, MovingAverageStartsAfterMoreThanNFrames) {
    SmoothingFilter f(1, 31);
    const float input[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    // n = 2: frames 1 and 2 pass unchanged, frame 3 on averages the two newest.
    const float expected[] = {1.0f, 2.0f, 3.0f, 6.0f, 12.0f};
    for (int i = 0; i < 5; ++i) {
        f.startFrame();
        float v = input[i];
        f.smooth(&v, 1, 2);
        EXPECT_FLOAT_EQ(v, expected[i]) << "frame " << i + 1;
    }
}

TEST(SmoothingFilter, DifferenceWeightedAverage) {
    SmoothingFilter f(1, 31);
    float v = 0.0f;
    f.startFrame();
    f.smooth_w(&v, 1, 2);
    f.startFrame();
    f.startFrame();
    v = 0.05f;
    f.smooth_w(&v, 1, 2);
    // e = 0.05, weights 1 and exp(-1).
    const float w1 = std::exp(-1.0f);
    EXPECT_NEAR(v, 0.05f / (1.0f + w1), 1e-6f);
}

TEST(SmoothingFilter, HistoryLengthOutOfRangeDoesNothing) {
    for (const int n : {0, -1, 32}) {
        SCOPED_TRACE(n);
        SmoothingFilter f(2, 31);
        for (int frame = 0; frame < 40; ++frame) {
            f.startFrame();
            float v = static_cast<float>(frame);
            f.smooth(&v, 1, n);
            f.smooth_w(&v, 1, n);
            int iv = frame;
            f.smooth(&iv, 1, n);
            EXPECT_EQ(v, static_cast<float>(frame));
            EXPECT_EQ(iv, frame);
            EXPECT_EQ(f.currentChannel(), 0);
        }
    }
}

TEST(SmoothingFilter, TimedWindowRuleAndWidthBounds) {
    struct Case {
        int history;
        int window;
        int width;  // effective window width in ms
    };
    const Case cases[] = {{31, 310, 310}, {31, 5000, 1000}, {31, 10, 31}, {31, -5, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        SmoothingFilter f(1, c.history);
        // Alternate values so that any smoothing shows.
        long t = 0;
        for (; t <= c.width; t += 7) {
            const float in = (t / 7) % 2 ? 1.0f : 0.0f;
            EXPECT_EQ(smoothTime(f, in, t, 0.5f, c.window), in) << "t " << t;
        }
        EXPECT_FALSE(f.isFilled(0));
        const float in = (t / 7) % 2 ? 1.0f : 0.0f;
        EXPECT_NE(smoothTime(f, in, t, 0.5f, c.window), in) << "first value past the window";
        EXPECT_TRUE(f.isFilled(0));
    }
}

TEST(SmoothingFilter, MotionAdaptiveAverageHandComputed) {
    // Samples 1, 2, 4 at 200, 300, 400 ms, window 310: the third is the first
    // smoothed. d = 2 and 3, so noiseLow = 2, noiseHigh = 3, m = 3.
    // Spacing 310 div 3 = 103 ms, rate 1000 div 103 = 9, c = 30 / 9.
    struct Case {
        float gain;
        float expected;  // gain 0.8: u = 0.4, decay 1.0; gain 0.5: u = 0, decay 0.2
    };
    for (const Case& c : {Case{0.8f, 3.9275123f}, Case{0.5f, 2.9771463f}}) {
        SCOPED_TRACE(c.gain);
        SmoothingFilter f(1, 31);
        EXPECT_EQ(smoothTime(f, 1.0f, 200, c.gain, 310, 0.05f, 10.0f), 1.0f);
        EXPECT_EQ(smoothTime(f, 2.0f, 300, c.gain, 310, 0.05f, 10.0f), 2.0f);
        EXPECT_NEAR(smoothTime(f, 4.0f, 400, c.gain, 310, 0.05f, 10.0f), c.expected, 1e-5f);
        EXPECT_FLOAT_EQ(f.noiseLowOf(0), 2.0f);
        EXPECT_FLOAT_EQ(f.noiseHighOf(0), 3.0f);
    }
}

TEST(SmoothingFilter, MotionAdaptiveAverageWithOnlyNewestSampleInWindow) {
    SmoothingFilter f(1, 31);
    EXPECT_EQ(smoothTime(f, 1.0f, 0), 1.0f);
    // 400 ms later the older sample is out of the window.
    EXPECT_EQ(smoothTime(f, 3.0f, 400), 3.0f);
    EXPECT_TRUE(f.isFilled(0));
    EXPECT_FLOAT_EQ(f.noiseHighOf(0), 0.5f);
    EXPECT_FLOAT_EQ(f.noiseLowOf(0), 1000000.0f);
}

TEST(SmoothingFilter, ResetRestartsTheWindowRule) {
    SmoothingFilter f(1, 31);
    for (long t = 0; t < 1000; t += 33) smoothTime(f, static_cast<float>(t % 2), t);
    EXPECT_TRUE(f.isFilled(0));
    f.enabled = false;
    f.reset();
    EXPECT_TRUE(f.enabled);
    EXPECT_FALSE(f.isFilled(0));
    EXPECT_EQ(f.frames(), 0);
    // Times restart at 0: values pass unchanged again and old samples do not count.
    EXPECT_EQ(smoothTime(f, 7.0f, 0), 7.0f);
    EXPECT_EQ(smoothTime(f, 8.0f, 300), 8.0f);
    const float v = smoothTime(f, 9.0f, 400);
    EXPECT_GT(v, 7.9f);
    EXPECT_LT(v, 9.0f);
}

TEST(SmoothingFilter, WallClockTimesSmoothLikeSmallOnes) {
    // Large stamps keep every sample of the window; results match a clock that starts at 0.
    SmoothingFilter small(1, 31);
    SmoothingFilter large(1, 31);
    const long base = 1700000000123L;
    smoothTime(small, 0.0f, 311);
    smoothTime(large, 0.0f, base + 311);
    for (int i = 1; i < 30; ++i) {
        const float in = static_cast<float>((i * 7) % 5);
        const float a = smoothTime(small, in, 311 + 33L * i);
        const float b = smoothTime(large, in, base + 311 + 33L * i);
        ASSERT_TRUE(std::isfinite(b));
        EXPECT_FLOAT_EQ(a, b) << "frame " << i;
    }
    for (int i = 0; i < 12; ++i) {
        const float in = 2.0f * i;
        const float a = smoothSG(small, in, 2000 + 33L * i, 0.0f);
        const float b = smoothSG(large, in, base + 2000 + 33L * i, 0.0f);
        EXPECT_FLOAT_EQ(a, b) << "frame " << i;
    }
}

TEST(SmoothingFilter, PolynomialBlendStartsAtTheFifthSample) {
    // Samples 33 ms apart; the fifth frame after a reset is the first with five in the window.
    struct Case {
        float factor;
        bool towardMean;  // a large factor favours the window mean, 0 the exact degree-4 fit
    };
    const float zigzag[] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    for (const Case& c : {Case{0.0f, false}, Case{20.0f, true}}) {
        SCOPED_TRACE(c.factor);
        SmoothingFilter f(1, 31);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(smoothSG(f, zigzag[i], 33L * i, c.factor), zigzag[i]);
        const float v = smoothSG(f, zigzag[4], 33L * 4, c.factor);
        EXPECT_NEAR(v, c.towardMean ? 0.4f : 0.0f, c.towardMean ? 1e-3f : 1e-2f);
    }
}

TEST(SmoothingFilter, PolynomialBlendFollowsALinearRampWithFactorZero) {
    SmoothingFilter f(1, 31);
    for (int i = 0; i < 40; ++i) {
        const float in = 0.1f + 0.01f * i;
        EXPECT_NEAR(smoothSG(f, in, 33L * i, 0.0f), in, 1e-4f) << "frame " << i;
    }
}

TEST(SmoothingFilter, PolynomialBlendSmoothsNoiseWithALargeFactor) {
    SmoothingFilter f(1, 31);
    float last = 0.0f;
    for (int i = 0; i < 30; ++i) last = smoothSG(f, (i % 2) ? 1.0f : 0.0f, 33L * i, 5.0f);
    // Input 1 on odd frames; the window's mean is near 0.5.
    EXPECT_GT(last, 0.3f);
    EXPECT_LT(last, 0.7f);
}

TEST(SmoothingFilter, PolynomialBlendSkipsNegativeFactorsWithoutUsingChannels) {
    SmoothingFilter f(3, 31);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Every factor negative (or NaN): nothing is stored and no channel is used.
    {
        f.startFrame();
        float a = 1.0f, b = 2.0f;
        float* p[] = {&a, &b};
        float factors[] = {-0.1f, nan};
        for (int i = 0; i < 10; ++i) f.smooth_w_time_SG(p, 2, 33L * i, 310, factors);
        EXPECT_EQ(a, 1.0f);
        EXPECT_EQ(b, 2.0f);
        EXPECT_EQ(f.currentChannel(), 0);
    }
    // The value after a skipped one takes its channel: channel 0 carries a
    // constant 5 for five frames, then the skip hands channel 0 to a value of 9,
    // which is smoothed toward that history.
    f.reset();
    float out = 0.0f;
    for (int i = 0; i < 6; ++i) {
        f.startFrame();
        float a = 5.0f, b = 9.0f;
        float* p[] = {&a, &b};
        float factors[] = {i < 5 ? 0.0f : -1.0f, i < 5 ? -1.0f : 2.0f};
        f.smooth_w_time_SG(p, 2, 33L * i, 310, factors);
        EXPECT_EQ(f.currentChannel(), 1);
        out = i < 5 ? a : b;
        if (i == 5) {
            EXPECT_EQ(a, 5.0f);
        }
    }
    EXPECT_LT(out, 9.0f);
    EXPECT_GT(out, 5.0f);
}

TEST(SmoothingFilter, PolynomialBlendPadsAShortChannelWithItsOldestSample) {
    // Channel 1 only starts receiving values at frame 3: the window of channel 0
    // holds more samples than it has. A constant must stay constant.
    SmoothingFilter f(2, 31);
    for (int i = 0; i < 8; ++i) {
        f.startFrame();
        float a = 0.5f * i, b = 7.0f;
        float* p[] = {&a, &b};
        float factors[] = {0.0f, i >= 3 ? 0.0f : -1.0f};
        f.smooth_w_time_SG(p, i >= 3 ? 2 : 1, 33L * i, 310, factors);
        EXPECT_NEAR(b, 7.0f, 1e-4f) << "frame " << i;
    }
}

TEST(SmoothingFilter, ValuesBeyondTheLastChannelAreLeftAlone) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        SmoothingFilter f(2, 31);
        for (int frame = 0; frame < 30; ++frame) {
            f.startFrame();
            float v[3] = {1.0f, 2.0f, static_cast<float>(frame % 2)};
            for (float& x : v) op.run(f, x, 33L * frame);
            EXPECT_EQ(f.currentChannel(), 2);
            EXPECT_EQ(v[2], static_cast<float>(frame % 2));
        }
    }
}

TEST(SmoothingFilter, IntegerFormsTruncateTowardZero) {
    SmoothingFilter f(1, 31);
    const int input[] = {-1, -2, -3, -3};
    int v = 0;
    for (int x : input) {
        f.startFrame();
        v = x;
        f.smooth(&v, 1, 3);
    }
    // (-3 - 3 - 2) / 3 = -2.67
    EXPECT_EQ(v, -2);

    SmoothingFilter g(1, 31);
    int w = 0;
    const int timed[] = {10, 20, 40};
    const long times[] = {200, 300, 400};
    for (int i = 0; i < 3; ++i) {
        g.startFrame();
        w = timed[i];
        g.smooth_w_time(&w, 1, times[i], 310, 0.8f, 0.05f, 100.0f, 0.5f, 0.1f, -1);
    }
    // Same as the float case scaled by 10 (diffScale 0.1): 39.27...
    EXPECT_EQ(w, 39);
}

TEST(SmoothingFilter, IntegerFormsHandleMoreThanFiveHundredValues) {
    const int count = 600;
    SmoothingFilter f(count, 31);
    std::vector<int> v(count);
    for (int frame = 0; frame < 4; ++frame) {
        f.startFrame();
        for (int i = 0; i < count; ++i) v[i] = (frame == 3) ? 100 : 0;
        f.smooth(v.data(), count, 2);
    }
    // Frame 4 averages the newest two samples (0, 100) in every channel.
    for (int i = 0; i < count; ++i) ASSERT_EQ(v[i], 50) << "value " << i;
}
