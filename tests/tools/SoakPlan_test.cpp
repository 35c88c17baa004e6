// The soak plan: what a plan covers (targets appearing, leaving and several
// at once, invalid frames of every kind, settings changes, resets, stops,
// sizes and formats), the baseline run again at its end, the settings changes
// with the change bits they leave, and the frames' pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "OrlithSettings.h"
#include "Soak/SoakPlan.h"

namespace {

using OrlithSDK::OrlithSettings;
using namespace soak;

const std::string kConfig = std::string(KELVANE_SOURCE_DIR) + "/Samples/data/Facial Features Tracker - Ultra.cfg";

// Compares everything a frame is drawn from: size, format, stride, face limit, invalid kind and
// each target in list order, so equal targets in another order count as different. Events and
// timestamps are left out; callers compare events themselves.
bool sameFrame(const FrameSpec& a, const FrameSpec& b)
{
    // The target counts must match here before the loop indexes both lists by the same k.
    if (a.width != b.width || a.height != b.height || a.format != b.format || a.widthStep != b.widthStep ||
        a.maxFaces != b.maxFaces || a.invalid != b.invalid || a.targets.size() != b.targets.size())
        return false;
    for (size_t k = 0; k < a.targets.size(); ++k) {
        const Target& s = a.targets[k];
        const Target& t = b.targets[k];
        if (s.id != t.id || s.kind != t.kind || s.x != t.x || s.y != t.y || s.side != t.side)
            return false;
    }
    return true;
}

// What a plan holds, counted.
struct Coverage {
    // Keyed by how many targets a valid frame holds. Tests read it with operator[], so a count no
    // frame had reads as 0 instead of failing.
    std::map<size_t, int> framesWithTargets;  // targets in view -> frames
    // Counted between consecutive valid frames only: an id present in one valid frame and absent
    // from the next is one departure, and the reverse is one appearance.
    int appearances = 0, departures = 0;
    std::set<Invalid> invalid;
    std::set<std::pair<Setting, int>> settings;
    int resets = 0, stops = 0, ipdTaken = 0, ipdRefused = 0;
    std::set<std::pair<int, int>> sizes;
    std::set<int> formats;
    // Each flag turns true once any valid frame shows the property and stays true.
    bool padded = false, negativeStride = false, ownClock = false, squares = false, faces = false;
    std::set<int> maxFaces;

    // Walks the plan once. Events are counted on every frame, invalid ones included, but an
    // invalid frame then stops before sizes, formats and targets. This means `before` carries the
    // last valid frame's ids across invalid frames, so a target hidden only by an invalid frame is
    // neither a departure nor a new appearance.
    explicit Coverage(const std::vector<FrameSpec>& plan)
    {
        // Starts empty, so every target of the first valid frame counts as an appearance.
        std::set<int> before;
        for (const FrameSpec& f : plan) {
            for (const Event& e : f.events) {
                switch (e.kind) {
                case EventKind::ChangeSetting:
                    settings.insert({e.setting, e.variant});
                    break;
                case EventKind::Reset:
                    ++resets;
                    break;
                case EventKind::Stop:
                    ++stops;
                    break;
                case EventKind::SetIpd:
                    // An IPD is counted as taken only when it is finite and above zero. For
                    // example, 0.063f is taken, while 0.0f, a negative value, NaN and infinity are
                    // all refused.
                    ++(std::isfinite(e.ipd) && e.ipd > 0.0f ? ipdTaken : ipdRefused);
                    break;
                }
            }
            if (f.invalid != Invalid::None) {
                invalid.insert(f.invalid);
                continue;
            }
            sizes.insert({f.width, f.height});
            formats.insert(f.format);
            maxFaces.insert(f.maxFaces);
            padded = padded || f.widthStep > 0;
            negativeStride = negativeStride || f.widthStep < 0;
            // A timeStamp of -1 is what ownClock records; any other value leaves the flag
            // unchanged.
            ownClock = ownClock || f.timeStamp == -1;
            ++framesWithTargets[f.targets.size()];
            std::set<int> now;
            for (const Target& t : f.targets) {
                now.insert(t.id);
                // The bool adds 1 only for an id the previous valid frame did not have.
                appearances += before.count(t.id) == 0;
                squares = squares || t.kind == TargetKind::Square;
                faces = faces || t.kind == TargetKind::Face;
            }
            // An id from the previous valid frame that is missing now is one departure.
            for (int id : before)
                departures += now.count(id) == 0;
            before = now;
        }
    }
};

TEST(SoakPlan, ALongPlanCoversEveryKindOfEvent)
{
    // A fixed seed and length make this plan the same on every run, so the thresholds below are
    // checked against one known plan.
    PlanOptions o;
    o.frames = 10000;
    o.seed = 5;
    const std::vector<FrameSpec> plan = makePlan(o);
    ASSERT_EQ(plan.size(), 10000u);
    Coverage c(plan);

    // No targets, one, two, three and more at once; targets come and go.
    EXPECT_GT(c.framesWithTargets[0], 0);
    EXPECT_GT(c.framesWithTargets[1], 0);
    EXPECT_GT(c.framesWithTargets[2], 0);
    // Three or more at once. Both lookups insert 0 for a count that never occurred, so either one
    // alone may carry the sum.
    EXPECT_GT(c.framesWithTargets[3] + c.framesWithTargets[4], 0);
    EXPECT_GT(c.appearances, 50);
    EXPECT_GT(c.departures, 50);
    EXPECT_TRUE(c.squares);
    EXPECT_TRUE(c.faces);

    // Index 0 is left out; every other Invalid value below Count must appear at least once.
    for (int k = 1; k < int(Invalid::Count); ++k)
        EXPECT_TRUE(c.invalid.count(Invalid(k))) << invalidName(Invalid(k));
    // Every setting must be changed with both variant 0 and variant 1 somewhere in the plan.
    for (int s = 0; s < int(Setting::Count); ++s)
        for (int v = 0; v < 2; ++v)
            EXPECT_TRUE(c.settings.count({Setting(s), v})) << settingName(Setting(s)) << " variant " << v;
    EXPECT_GT(c.resets, 3);
    EXPECT_GT(c.stops, 3);
    EXPECT_GT(c.ipdTaken, 0);
    EXPECT_GT(c.ipdRefused, 0);

    EXPECT_GT(c.sizes.size(), 3u);
    // Set equality: all five formats appear and no other value does.
    EXPECT_EQ(c.formats, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(c.padded);
    EXPECT_TRUE(c.negativeStride);
    EXPECT_TRUE(c.ownClock);
    EXPECT_TRUE(c.maxFaces.count(20) || c.maxFaces.count(25));
    EXPECT_TRUE(c.maxFaces.count(0) || c.maxFaces.count(-2));
}

// The CI's short run still meets every kind of trouble but the rarer settings.
TEST(SoakPlan, AShortPlanStillHasEachKindOfEvent)
{
    // Same checks as the long plan, but with lower bars, since 500 frames with seed 1 are fewer
    // chances to meet each event.
    PlanOptions o;
    o.frames = 500;
    o.seed = 1;
    Coverage c(makePlan(o));
    // More than 8 distinct (setting, variant) pairs, not every pair as in the long plan.
    EXPECT_GT(c.settings.size(), 8u);
    EXPECT_GT(c.resets, 0);
    EXPECT_GT(c.stops, 0);
    EXPECT_GT(c.ipdTaken + c.ipdRefused, 0);
    EXPECT_GT(c.invalid.size(), 3u);
    EXPECT_GT(c.framesWithTargets[2] + c.framesWithTargets[3] + c.framesWithTargets[4], 0);
    EXPECT_GT(c.departures, 0);
}

// Both baseline runs: the same frames and events, the detector moved to
// another directory name, then the configuration read again and a reset.
TEST(SoakPlan, StartsAndEndsWithTheSameBaselineRun)
{
    // Run once at kMinFrames and once at 777, so the repeated run is found from the end of plans
    // of two lengths.
    for (int frames : {kMinFrames, 777}) {
        SCOPED_TRACE(frames);
        PlanOptions o;
        o.frames = frames;
        const std::vector<FrameSpec> plan = makePlan(o);
        ASSERT_EQ(plan.size(), size_t(frames));
        // Index where the repeated baseline starts. For example, with 777 frames and a run of N,
        // it starts at 777 − N.
        const size_t again = plan.size() - kBaselineRun;
        // Time keeps rising into the repeat; only the first run's timestamps are checked as
        // strictly increasing below.
        EXPECT_GT(plan[again].timeStamp, plan[again - 1].timeStamp);
        int64_t last = -1;
        for (int k = 0; k < kBaselineRun; ++k) {
            SCOPED_TRACE(k);
            const FrameSpec& first = plan[size_t(k)];
            const FrameSpec& second = plan[again + size_t(k)];
            EXPECT_TRUE(sameFrame(first, second));
            // Picture for picture, background texture included: the heap is
            // compared after the two runs, so they must see the same pixels.
            EXPECT_EQ(pictureIndex(second, int(again + size_t(k))), pictureIndex(first, k));
            EXPECT_EQ(first.invalid, Invalid::None);
            EXPECT_FALSE(first.targets.empty());
            EXPECT_GT(first.timeStamp, last);
            last = first.timeStamp;
            ASSERT_EQ(first.events.size(), second.events.size());
            for (size_t e = 0; e < first.events.size(); ++e) {
                EXPECT_EQ(first.events[e].kind, second.events[e].kind);
                EXPECT_EQ(first.events[e].setting, second.events[e].setting);
                EXPECT_EQ(first.events[e].variant, second.events[e].variant);
            }
            // Only the first two frames of a baseline run carry events; their contents are pinned
            // at the end of this test.
            if (k > 1) {
                EXPECT_TRUE(first.events.empty());
            }
        }
        // A fresh maker with the plan's seed. Full pixel buffers are compared at the first frame,
        // frame 7 and the last baseline frame.
        FrameMaker maker(o.seed);
        for (int k : {0, 7, kBaselineRun - 1}) {
            const FrameSpec& first = plan[size_t(k)];
            const FrameSpec& second = plan[again + size_t(k)];
            EXPECT_EQ(maker.pixels(second, pictureIndex(second, int(again + size_t(k)))),
                      maker.pixels(first, pictureIndex(first, k)))
                << k;
        }
        // Frame 0 moves the data path (variant 0). Frame 1 reads the configuration file again
        // (variant 1) and then resets, in that order.
        ASSERT_EQ(plan[0].events.size(), 1u);
        EXPECT_EQ(plan[0].events[0].setting, Setting::DataPath);
        EXPECT_EQ(plan[0].events[0].variant, 0);
        ASSERT_EQ(plan[1].events.size(), 2u);
        EXPECT_EQ(plan[1].events[0].setting, Setting::ConfigurationFile);
        EXPECT_EQ(plan[1].events[0].variant, 1);
        EXPECT_EQ(plan[1].events[1].kind, EventKind::Reset);
    }
}

TEST(SoakPlan, TheSeedMakesThePlan)
{
    PlanOptions o;
    o.frames = 2000;
    o.seed = 3;
    // Two plans from one seed must agree frame by frame and in event counts; a third from seed 4
    // must differ in at least one frame.
    const std::vector<FrameSpec> a = makePlan(o), b = makePlan(o);
    o.seed = 4;
    const std::vector<FrameSpec> c = makePlan(o);
    bool differs = false;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(sameFrame(a[i], b[i])) << i;
        ASSERT_EQ(a[i].events.size(), b[i].events.size()) << i;
        differs = differs || !sameFrame(a[i], c[i]);
    }
    EXPECT_TRUE(differs);
}

TEST(SoakPlan, TargetsStayInTheirFrameAndTheMixIsKept)
{
    // With the default seed and either mix, every target is of the mix's kind, has its centre
    // inside the frame in [0, width) × [0, height), and has a side of at least 8.
    for (TargetMix mix : {TargetMix::Squares, TargetMix::Faces}) {
        PlanOptions o;
        o.frames = 3000;
        o.mix = mix;
        const TargetKind only = mix == TargetMix::Squares ? TargetKind::Square : TargetKind::Face;
        for (const FrameSpec& f : makePlan(o))
            for (const Target& t : f.targets) {
                ASSERT_EQ(t.kind, only);
                ASSERT_GE(t.x, 0);
                ASSERT_LT(t.x, f.width);
                ASSERT_GE(t.y, 0);
                ASSERT_LT(t.y, f.height);
                ASSERT_GE(t.side, 8);
            }
    }
}

// Each change leaves exactly its change bits, moves its value away from the
// configuration and brings it back.
TEST(SoakSettings, EachChangeSetsItsBitsAndIsUndone)
{
    // The configured settings are the reference: each case copies them, applies a variant and
    // compares its value string against this object.
    const OrlithSettings configured(kConfig.c_str());
    ASSERT_FALSE(configured.bdts_data_path.empty());
    // Prints the array's count values separated by spaces, then frees the array with delete[].
    // Each getter result must therefore pass through here exactly once.
    const auto floats = [](OrlithSDK::OqCfgArr<float> a) {
        std::ostringstream s;
        for (int i = 0; i < a.count; ++i)
            s << a.data[i] << ' ';
        delete[] a.data;
        return s.str();
    };
    struct Case {
        Setting setting;
        // False for DataReload and UseOnn. For these, variant 0 must still set change bits but
        // leave the compared value equal to the configuration.
        bool moves;  // variant 0 changes a value
        // Turns the fields the setting touches into one string, so any change to them shows as
        // inequality.
        std::function<std::string(const OrlithSettings&)> value;
    };
    const std::vector<Case> cases = {
        {Setting::SmoothingFactors, true, [&](const OrlithSettings& s) { return floats(s.getSmoothingFactors()); }},
        {Setting::RecoveryTimeout, true, [](const OrlithSettings& s) { return std::to_string(s.recovery_timeout); }},
        {Setting::CameraFocus, true, [](const OrlithSettings& s) { return std::to_string(s.camera_focus); }},
        {Setting::FaceScaleRange, true,
         [](const OrlithSettings& s) { return std::to_string(s.min_face_scale) + std::to_string(s.max_face_scale); }},
        {Setting::DetectorSensitivity, true,
         [](const OrlithSettings& s) { return std::to_string(s.face_detector_sensitivity); }},
        {Setting::Perturbations, true,
         [](const OrlithSettings& s) {
             return std::to_string(s.lbf_nperturb) + "/" + std::to_string(s.lbf_nperturb_threads);
         }},
        {Setting::StageModifier, true,
         [](const OrlithSettings& s) { return std::to_string(s.lbf_stage_modifier); }},
        {Setting::ProcessEyes, true, [](const OrlithSettings& s) { return std::to_string(s.process_eyes); }},
        {Setting::RefineEars, true, [](const OrlithSettings& s) { return std::to_string(s.refine_ears); }},
        {Setting::DataPath, true, [](const OrlithSettings& s) { return s.bdts_data_path; }},
        {Setting::DataReload, false, [](const OrlithSettings& s) { return s.bdts_data_path; }},
        {Setting::UseOnn, false, [](const OrlithSettings& s) { return std::to_string(s.use_onn); }},
        {Setting::PoseSensitivity, true,
         [&](const OrlithSettings& s) { return floats(s.getPoseFittingPoseSensitivity()); }},
        {Setting::AuModelSwitch, true, [](const OrlithSettings& s) { return std::to_string(s.auModelDisabled); }},
        {Setting::MeshModelSwitch, true,
         [](const OrlithSettings& s) { return std::to_string(s.meshModelDisabled); }},
        {Setting::MeshModelFile, true,
         [&](const OrlithSettings& s) {
             // The mesh model case covers both file names, the AU count and both sensitivity
             // arrays, joined with "|" so that moved fields cannot cancel out.
             return s.mesh_fitting_model + "|" + s.mesh_fitting_fdp + "|" + std::to_string(s.meshModelAuCount) +
                    "|" + floats(s.getMeshFittingAuSensitivity()) + "|" + floats(s.getMeshFittingSuSensitivity());
         }},
    };
    // One case per setting except ConfigurationFile, which is checked separately after the loop.
    ASSERT_EQ(cases.size(), size_t(Setting::Count) - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(settingName(c.setting));
        OrlithSettings s(configured);
        // The result is discarded, so the expectations below see only what applySetting leaves.
        s.getChanges();
        ASSERT_NE(settingChangeBits(c.setting), 0u);
        // Variant 0 moves the value away from the configuration, and variant 1 brings it back.
        // Each must leave exactly this setting's bits.
        ASSERT_TRUE(applySetting(c.setting, 0, configured, s));
        EXPECT_EQ(s.getChanges(), settingChangeBits(c.setting));
        EXPECT_EQ(c.value(s) != c.value(configured), c.moves);
        ASSERT_TRUE(applySetting(c.setting, 1, configured, s));
        EXPECT_EQ(s.getChanges(), settingChangeBits(c.setting));
        EXPECT_EQ(c.value(s), c.value(configured));
    }

    // The configuration file replaces the settings as a whole, through the
    // tracker, not through a settings object.
    OrlithSettings s(configured);
    s.getChanges();
    // Applying the configuration file to a settings object is refused with false, and no change
    // bits are left.
    EXPECT_FALSE(applySetting(Setting::ConfigurationFile, 0, configured, s));
    EXPECT_EQ(s.getChanges(), 0u);
}

TEST(SoakFrames, PixelsFollowTheFormatAndStrideExactly)
{
    struct Case {
        int format, widthStep, channels;
    };
    // Channels per format follow this table: 0 and 1 have 3, 2 has 1, 3 and 4 have 4. Strides are
    // packed (0), negative (−7), padded by 9 bytes, and padded by 5 on a single-channel row.
    const Case cases[] = {{0, 0, 3}, {1, -7, 3}, {2, 0, 1}, {3, 0, 4}, {4, 70 * 4 + 9, 4}, {2, 75, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " widthStep " << c.widthStep);
        FrameSpec f;
        f.width = 70;
        f.height = 50;
        f.format = c.format;
        f.widthStep = c.widthStep;
        f.targets.push_back({1, TargetKind::Square, 35, 25, 20});
        FrameMaker maker(9);
        const cv::Mat grey = maker.grey(f, 3);
        const std::vector<unsigned char> bytes = maker.pixels(f, 3);
        // A positive widthStep is the row stride. Zero or negative means packed rows of width ×
        // channels. For example, format 4 with 289 gives 289, and format 1 with −7 gives 210.
        const size_t stride = c.widthStep > 0 ? size_t(c.widthStep) : size_t(70 * c.channels);
        // Nothing after the last pixel of the last row.
        ASSERT_EQ(bytes.size(), stride * 49 + size_t(70 * c.channels));
        // Every 7th row and every 3rd column are sampled. Every colour channel equals the grey
        // value, and channel 3 of four-channel formats is always 255.
        for (int y = 0; y < 50; y += 7)
            for (int x = 0; x < 70; x += 3)
                for (int ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(bytes[size_t(y) * stride + size_t(x * c.channels + ch)],
                              ch == 3 ? 255 : grey.at<unsigned char>(y, x))
                        << x << "," << y << " channel " << ch;
        // A dark square on a light background.
        EXPECT_LT(grey.at<unsigned char>(25, 35), 60);
        EXPECT_GT(grey.at<unsigned char>(2, 2), 150);
    }
}

TEST(SoakFrames, FacesAreRenderedAndForgottenWhenTheyLeave)
{
    FrameSpec f;
    f.width = 320;
    f.height = 240;
    // Two faces, the second of which reaches past the right and top edges. It is still rendered
    // and cached.
    f.targets.push_back({4, TargetKind::Face, 160, 120, 120});
    f.targets.push_back({5, TargetKind::Face, 300, 20, 100});  // partly outside
    FrameMaker maker(2);
    const cv::Mat a = maker.grey(f, 0);
    EXPECT_EQ(maker.cachedFaces(), 2u);
    // Rendered: the face's picture is not flat like the background.
    cv::Scalar mean, sd;
    // A 60-pixel patch around the first face's centre. The face spans 100–220 by 60–180, so this
    // patch lies wholly inside it.
    cv::meanStdDev(a(cv::Rect(130, 90, 60, 60)), mean, sd);
    EXPECT_GT(sd[0], 10.0);
    // The same target looks the same in the next frame.
    const cv::Mat b = maker.grey(f, 8);
    // Picture index 8 instead of 0. The 100-pixel region 110–210 by 70–170 stays inside the face,
    // so it must be identical.
    EXPECT_EQ(cv::norm(a(cv::Rect(110, 70, 100, 100)), b(cv::Rect(110, 70, 100, 100)), cv::NORM_INF), 0.0);

    f.targets.pop_back();
    // Drawing a frame without target 5 drops its cached face. clear() then empties the cache.
    maker.grey(f, 9);
    EXPECT_EQ(maker.cachedFaces(), 1u);
    maker.clear();
    EXPECT_EQ(maker.cachedFaces(), 0u);
}

}  // namespace
