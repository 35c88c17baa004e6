/*
 * Drives OrlithSmoothingFilter frame by frame with synthetic FDP point sets and compares each
 * frame's input and output to see which points, qualities or iris radii it altered. The helpers
 * build 8x1 float factor matrices owned through a unique_ptr, fill every point of groups 2 to 15
 * with coordinates that alternate between frames, and collect the names of points whose x or y
 * changed. Each frame calls enable or disable, then startFrame, then do_smoothing, optionally
 * followed by do_smoothingEars, with a time 33 ms after the previous frame. This is the order
 * runFrames keeps.
 */
#include "OrlithSmoothingFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FDP.h"

using OrlithSDK::FDP;
using OrlithSDK::FeaturePoint;
using OrlithSDK::OrlithSmoothingFilter;
using OrlithSDK::SmoothingFilter;

namespace {

// cvReleaseMat takes a pointer to the pointer, so the deleter passes the address of its own copy
// of m.
struct MatRelease {
    void operator()(CvMat* m) const { cvReleaseMat(&m); }
};
using MatPtr = std::unique_ptr<CvMat, MatRelease>;

// Row k holds slot k. The constructor and setSmoothingFactors read factors from this 8-row
// CV_32FC1 layout.
MatPtr factorMatrix(const std::array<float, 8>& slots) {
    MatPtr m(cvCreateMat(8, 1, CV_32FC1));
    for (int k = 0; k < 8; ++k) CV_MAT_ELEM(*m, float, k, 0) = slots[k];
    return m;
}

std::array<float, 8> allSlots(float v) {
    std::array<float, 8> a;
    a.fill(v);
    return a;
}

// Every point defined with the given quality; coordinates differ per point and
// jump back and forth between frames so that any smoothing shows.
void fillPoints(FDP& p, int frame, float quality) {
    // Odd frames shift x by +0.03 and y by -0.03. Output left alone therefore equals its input
    // exactly, while any blending with earlier frames leaves the point off its input.
    const float jump = (frame % 2) ? 0.03f : 0.0f;
    // Each group gets its own x and each index its own y. For example, point 9.3 on an odd frame
    // gets x = 0.2 + 0.09 + 0.03 = 0.32 and y = 0.3 + 0.015 - 0.03 = 0.285.
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            FeaturePoint& fp = p.getFP(g, i);
            fp.pos[0] = 0.2f + 0.01f * g + jump;
            fp.pos[1] = 0.3f + 0.005f * i - jump;
            // z is fixed at -1 so the slot test can require that no factor alters z.
            fp.pos[2] = -1.0f;
            fp.defined = 1;
            fp.detected = 1;
            fp.quality = quality;
        }
    }
}

// Points whose x or y differ between a and b.
std::set<std::string> movedPoints(const FDP& a, const FDP& b) {
    // Uses exact float comparison, so any change at all counts as a move. z is not compared.
    std::set<std::string> moved;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            if (a.getFP(g, i).pos[0] != b.getFP(g, i).pos[0] || a.getFP(g, i).pos[1] != b.getFP(g, i).pos[1])
                moved.insert(FDP::getFPName(g, i));
    return moved;
}

// An inclusive index range within one group.
struct Range {
    int group, first, last;
};

std::set<std::string> names(const std::vector<Range>& ranges) {
    std::set<std::string> out;
    for (const Range& r : ranges)
        for (int i = r.first; i <= r.last; ++i) out.insert(FDP::getFPName(r.group, i));
    return out;
}

// Runs frames 33 ms apart the way the per-face tracker does and returns the
// input and output of the last frame.
void runFrames(OrlithSmoothingFilter& f, int frames, float quality, bool ears, FDP& in, FDP& out) {
    // out is reset to the fresh input before each frame, so only the filter's state carries over
    // between frames. Stamps run 0, 33, ... up to 231 ms for 8 frames.
    for (int frame = 0; frame < frames; ++frame) {
        fillPoints(in, frame, quality);
        out = in;
        f.enable();
        f.startFrame();
        f.do_smoothing(&out, 33L * frame);
        if (ears) f.do_smoothingEars(&out, 33L * frame);
    }
}

}  // namespace

// For each case, all slots are -1 except one set to 1, and the moved points must be exactly that
// slot's regions. In this set-up both the all-default case and slot 6 move nothing.
TEST(OrlithSmoothingFilter, EachFactorSlotSmoothsItsRegions) {
    struct Case {
        int slot;  // -1: every slot at its default
        std::vector<Range> regions;
    };
    const Case cases[] = {
        {-1, {}},
        {0, {{4, 1, 6}, {14, 1, 4}}},
        {1, {{8, 1, 10}, {2, 2, 9}}},
        {2, {{3, 5, 6}}},
        {3, {{3, 1, 4}, {3, 7, 14}, {12, 5, 12}}},
        {4, {{9, 3, 5}, {9, 15, 15}, {14, 22, 25}}},
        {5, {{2, 1, 1}, {13, 1, 17}}},
        {6, {}},
        {7, {{10, 1, 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        // The defaults passed to the constructor are replaced by setSmoothingFactors. The
        // replacing matrix is released before any frame runs.
        MatPtr defaults = factorMatrix(allSlots(-1.0f));
        OrlithSmoothingFilter f(defaults.get(), OrlithSDK::SMOOTHING_METHOD_SG);
        std::array<float, 8> slots = allSlots(-1.0f);
        if (c.slot >= 0) slots[c.slot] = 1.0f;
        {
            // The filter keeps its own copy.
            MatPtr m = factorMatrix(slots);
            f.setSmoothingFactors(m.get());
        }
        FDP in, out;
        // Runs 8 frames at quality 0.5 with the ear pass on.
        runFrames(f, 8, 0.5f, true, in, out);
        EXPECT_EQ(movedPoints(in, out), names(c.regions));
        // ASSERT stops the case at the first point whose z changed.
        for (int g = 2; g <= 15; ++g)
            for (int i = 1; i <= FDP::groupSize(g); ++i) ASSERT_EQ(out.getFP(g, i).pos[2], -1.0f);
    }
}

TEST(OrlithSmoothingFilter, QualityDecidesWhichPointsAreSmoothed) {
    // Outside the contour a point is smoothed when q <= 1 + 5F; the contour ignores q.
    struct Case {
        int slot;
        float factor;
        float quality;
        const char* point;
        bool smoothed;
    };
    // Worked thresholds from 1 + 5F: F -0.1 gives 0.5, so q 0.5 is smoothed and 0.6 is not. F 0
    // gives 1.0, so q 1.0 passes and 1.2 fails. F -0.4 gives -1.0, so q -1 is smoothed, while F
    // -0.5 gives -1.5. The contour point 13.1 is smoothed at q 5 with F 0 but not at F -0.01.
    // Point 2.1, outside the contour, follows q.
    const Case cases[] = {
        {4, -0.1f, 0.5f, "9.3", true},   {4, -0.1f, 0.6f, "9.3", false},
        {4, 0.0f, 1.0f, "9.3", true},    {4, 0.0f, 1.2f, "9.3", false},
        {4, -0.4f, -1.0f, "9.3", true},  {4, -0.5f, -1.0f, "9.3", false},
        {5, 0.0f, 5.0f, "13.1", true},   {5, -0.01f, -1.0f, "13.1", false},
        {5, 0.0f, 5.0f, "2.1", false},   {5, 0.0f, -1.0f, "2.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " F " + std::to_string(c.factor) + " q " +
                     std::to_string(c.quality));
        std::array<float, 8> slots = allSlots(-1.0f);
        // Only the slot under test departs from -1.
        slots[c.slot] = c.factor;
        MatPtr m = factorMatrix(slots);
        OrlithSmoothingFilter f(m.get(), OrlithSDK::SMOOTHING_METHOD_SG);
        FDP in, out;
        // The ear pass is off here, so only do_smoothing decides.
        runFrames(f, 8, c.quality, false, in, out);
        EXPECT_EQ(movedPoints(in, out).count(c.point) == 1, c.smoothed);
    }
}

TEST(OrlithSmoothingFilter, MissingOrMalformedFactorsSmoothNoCoordinates) {
    MatPtr shortList(cvCreateMat(4, 1, CV_32FC1));
    cvSet(shortList.get(), cvScalarAll(1.0));
    MatPtr doubles(cvCreateMat(8, 1, CV_64FC1));
    cvSet(doubles.get(), cvScalarAll(1.0));
    struct Case {
        const char* name;
        CvMat* m;
        int movedSlotsBelow;  // slots 0 .. n-1 are readable
    };
    // The four-row float matrix fills slots 0 to 3. The double matrix, like null, fills none.
    const Case cases[] = {{"null", nullptr, 0}, {"four floats", shortList.get(), 4}, {"doubles", doubles.get(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrlithSmoothingFilter f(c.m, OrlithSDK::SMOOTHING_METHOD_SG);
        // Slots never read stay at -1, and indices outside 0 to 7 also give -1.
        for (int k = 0; k < 8; ++k) EXPECT_EQ(f.factor(k), k < c.movedSlotsBelow ? 1.0f : -1.0f);
        EXPECT_EQ(f.factor(-1), -1.0f);
        EXPECT_EQ(f.factor(8), -1.0f);
    }
}

// Factors of -1 keep every coordinate still while qualities alternate 0.1 and 0.9. Point 3.1 is
// undefined and 3.2 has a negative quality; both must come out unchanged.
TEST(OrlithSmoothingFilter, QualitiesAreSmoothedOnlyForDefinedNonNegativeOnes) {
    MatPtr m = factorMatrix(allSlots(-1.0f));
    OrlithSmoothingFilter f(m.get(), OrlithSDK::SMOOTHING_METHOD_SG);
    FDP in, out;
    for (int frame = 0; frame < 16; ++frame) {
        const long t = 33L * frame;
        fillPoints(in, frame, (frame % 2) ? 0.9f : 0.1f);
        // Set after fillPoints, which marks every point defined, so these two points differ on
        // every frame.
        in.getFP(3, 1).defined = 0;
        in.getFP(3, 2).quality = -0.5f;
        out = in;
        f.enable();
        f.startFrame();
        f.do_smoothing(&out, t);
        EXPECT_TRUE(movedPoints(in, out).empty());
        EXPECT_EQ(out.getFP(3, 1).quality, in.getFP(3, 1).quality);
        EXPECT_EQ(out.getFP(3, 2).quality, -0.5f);
        // Qualities pass unchanged up to 310 ms, then are smoothed.
        EXPECT_EQ(out.getFP(9, 3).quality == in.getFP(9, 3).quality, t <= 310) << "t " << t;
    }
}

// Two independent SmoothingFilter(1, 31) instances called with identical arguments serve as the
// reference. Exact equality requires do_smoothing to make one pass over the quality and
// do_smoothingEars a second pass with state of its own.
TEST(OrlithSmoothingFilter, EarSmoothingSmoothsQualitiesASecondTime) {
    // Only point 9.3 has a quality: it takes one channel per pass.
    for (const bool ears : {false, true}) {
        SCOPED_TRACE(ears ? "ears" : "no ears");
        MatPtr m = factorMatrix(allSlots(-1.0f));
        OrlithSmoothingFilter f(m.get(), OrlithSDK::SMOOTHING_METHOD_SG);
        SmoothingFilter first(1, 31), second(1, 31);
        FDP pts;
        for (int frame = 0; frame < 20; ++frame) {
            const long t = 33L * frame;
            // (frame * 7) % 10 visits all ten steps in a scattered order. For example, frame 3
            // gives 21 % 10 = 1, so q = 0.18.
            const float q = 0.1f + 0.08f * static_cast<float>((frame * 7) % 10);
            pts.getFP(9, 3).defined = 1;
            pts.getFP(9, 3).quality = q;
            f.enable();
            f.startFrame();
            f.do_smoothing(&pts, t);
            if (ears) f.do_smoothingEars(&pts, t);

            // The reference chains like the filter: the first pass's output feeds the second pass.
            float expected = q;
            first.startFrame();
            second.startFrame();
            first.smooth_w_time(&expected, 1, t, 310, 0.5f, 0.05f, 1.0f, 0.5f, 1.0f, -1);
            if (ears) second.smooth_w_time(&expected, 1, t, 310, 0.5f, 0.05f, 1.0f, 0.5f, 1.0f, -1);
            ASSERT_EQ(pts.getFP(9, 3).quality, expected) << "frame " << frame;
        }
    }
}

// Even with every factor at 1, a disabled filter leaves all coordinates and the 9.3 quality
// untouched, including through the ear pass.
TEST(OrlithSmoothingFilter, DisabledFilterChangesNothing) {
    MatPtr m = factorMatrix(allSlots(1.0f));
    OrlithSmoothingFilter f(m.get(), OrlithSDK::SMOOTHING_METHOD_SG);
    FDP in, out;
    for (int frame = 0; frame < 20; ++frame) {
        fillPoints(in, frame, (frame % 2) ? 0.9f : 0.1f);
        out = in;
        f.disable();
        f.startFrame();
        f.do_smoothing(&out, 33L * frame);
        f.do_smoothingEars(&out, 33L * frame);
        ASSERT_TRUE(movedPoints(in, out).empty());
        ASSERT_EQ(out.getFP(9, 3).quality, in.getFP(9, 3).quality);
    }
}

TEST(OrlithSmoothingFilter, IrisRadiiRunOnTheirOwnClocks) {
    MatPtr m = factorMatrix(allSlots(-1.0f));
    OrlithSmoothingFilter f(m.get(), OrlithSDK::SMOOTHING_METHOD_SG);
    // base0 and base1 hold each radius's clock start; -1 means no clock is running.
    long base0 = -1, base1 = -1;
    long now = 5000;
    // The call uses the current now, and now advances 33 ms only afterwards.
    auto frame = [&](float r0, float r1) {
        f.startFrame();
        float iris[2] = {r0, r1};
        f.do_smoothingIris(iris, &base0, &base1, now);
        now += 33;
        return std::array<float, 2>{iris[0], iris[1]};
    };

    // First valid radius starts the clock; the first 310 ms pass unchanged.
    for (int i = 0; i <= 9; ++i) {
        const float r = (i % 2) ? 6.0f : 4.0f;
        const auto out = frame(r, -1.0f);
        EXPECT_EQ(out[0], r) << "frame " << i;
        EXPECT_EQ(out[1], -1.0f);
        EXPECT_EQ(base0, 5000);
        EXPECT_EQ(base1, -1);
    }
    // The eleventh frame, at 5330 ms, is 330 ms past the start and is the first altered.
    EXPECT_NE(frame(4.0f, -1.0f)[0], 4.0f);

    // -1 passes through and stops the clock; the next valid radius restarts it.
    EXPECT_EQ(frame(-1.0f, -1.0f)[0], -1.0f);
    EXPECT_EQ(base0, -1);
    // Captured before the call because the call stamps the clocks with now.
    const long restart = now;
    EXPECT_EQ(frame(9.0f, 2.0f)[0], 9.0f);
    EXPECT_EQ(base0, restart);
    EXPECT_EQ(base1, restart);
    // Only 33 ms after the restart, this radius passes unchanged.
    EXPECT_EQ(frame(3.0f, 2.0f)[0], 3.0f);
}
