// The soak plan: the baseline scene, the generated stretch between its two
// runs, and the settings changes.
#include "Soak/SoakPlan.h"

#include "FaceWorld/Random.h"
#include "OrlithSettings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace soak {

namespace {

using OrlithSDK::OqCfgArr;
using OrlithSDK::OrlithSettings;
using faceworld::Rng;

// 40 ms per frame, i.e. 25 frames a second of plan time.
constexpr int64_t kFrameMs = 40;

struct Size {
    int width, height;
};

// Frame sizes of the generated stretch after the usual 640 x 480: smaller,
// larger, odd, and too small for any face.
const Size kOtherSizes[] = {{320, 240}, {800, 600}, {641, 479}, {1280, 720}, {160, 120}, {48, 36}, {1, 1}};

int formatChannelsOrZero(int format)
{
    // Channels per format code 0 to 4. Any other code gives 0, which makeInvalid uses to build a
    // short stride.
    static const int channels[5] = {3, 3, 1, 4, 4};
    return format >= 0 && format < 5 ? channels[format] : 0;
}

// One target slot of a stretch: a vertical band of the frame in which a
// target appears, moves and leaves, again and again.
struct Lane {
    bool present = false;
    int left = 0;  // frames until the target appears or leaves
    int id = -1;
    TargetKind kind = TargetKind::Square;
    // phase and speed drive the horizontal sine of place(); vphase and vspeed drive the vertical
    // one.
    double phase = 0.0, speed = 0.0, vphase = 0.0, vspeed = 0.0;
};

// Builds the whole plan in one run() from a single generator seeded by opt.seed, so the same
// options give the same frames.
class Planner {
public:
    explicit Planner(const PlanOptions& o) : opt(o), r(faceworld::mixSeed(o.seed, 0x50A4, 1)) {}

    std::vector<FrameSpec> run()
    {
        // Short requests are raised to kMinFrames, so the baseline run, the middle stretch and the
        // closing baseline run all fit.
        const int frames = std::max(opt.frames, kMinFrames);
        plan.reserve(size_t(frames));
        baselineRun();
        // Leaves kBaselineRun frames at the end for the copy of the baseline run. The middle
        // stretch runs from kBaselineRun up to middleEnd.
        const int middleEnd = frames - kBaselineRun;
        schedule(middleEnd - kBaselineRun);
        // stretch() clips its length to middleEnd, so this loop stops exactly there.
        while (int(plan.size()) < middleEnd)
            stretch(middleEnd);
        for (int k = 0; k < kBaselineRun; ++k) {
            // The closing run repeats the first kBaselineRun frames, events included, with fresh
            // time stamps so that time keeps rising, and with picture set to the copied frame's
            // index.
            FrameSpec again = plan[size_t(k)];
            again.timeStamp = nextTime();
            again.picture = k;
            plan.push_back(again);
        }
        return plan;
    }

private:
    static Event settingEvent(Setting s, int variant)
    {
        Event e{EventKind::ChangeSetting};
        e.setting = s;
        e.variant = variant;
        return e;
    }

    int64_t nextTime()
    {
        // Each call advances by 40 ms, so the first frame is stamped 40.
        time += kFrameMs;
        return time;
    }

    TargetKind kindOf()
    {
        switch (opt.mix) {
        case TargetMix::Squares:
            return TargetKind::Square;
        case TargetMix::Faces:
            return TargetKind::Face;
        default:
            // A mixed plan makes about 30 % of its targets faces.
            return r.chance(0.3) ? TargetKind::Face : TargetKind::Square;
        }
    }

    // A target of the lane at frame k of its stretch.
    static Target place(const Lane& lane, int laneIndex, int lanes, int width, int height, int side, int k)
    {
        const double laneWidth = double(width) / lanes;
        const double cx = laneWidth * (laneIndex + 0.5);
        // The centre moves at most 0.4 of the room left in the lane, so a target of side at most
        // the lane width never leaves its lane. For 640 wide, 2 lanes and side 105: the centre is
        // 160 and the amplitude is 86, so x runs from 74 to 246.
        const double ax = std::max(0.0, (laneWidth - side) * 0.4);
        // Vertical amplitude 0.3 of the room left, which keeps any target no taller than the frame
        // inside it.
        const double ay = std::max(0.0, (height - side) * 0.3);
        Target t;
        t.id = lane.id;
        t.kind = lane.kind;
        t.x = int(std::lround(cx + ax * std::sin(lane.phase + lane.speed * k)));
        t.y = int(std::lround(height * 0.5 + ay * std::sin(lane.vphase + lane.vspeed * k)));
        t.side = side;
        return t;
    }

    static int targetSide(TargetKind kind, int width, int height, int lanes)
    {
        const double shorter = std::min(width, height);
        const double side = kind == TargetKind::Square ? 0.22 * shorter : 0.4 * shorter;
        // For 640 x 480 with 2 lanes, a square gets int(105.6) = 105 and a face gets 192. Both are
        // capped at 90 % of the lane width.
        return int(std::min(side, 0.9 * double(width) / lanes));
    }

    // The baseline run: 640 x 480 BGR, two faces allowed, one target
    // throughout and a second one for a while. Its first frame moves the
    // detector to another name of the data directory; the next reads the
    // configuration again and resets the tracker, which then builds a fresh
    // detector as it did at the very start.
    void baselineRun()
    {
        // Both Squares and Mixed plans use squares here; only a Faces plan uses faces.
        const TargetKind kind = opt.mix == TargetMix::Faces ? TargetKind::Face : TargetKind::Square;
        Lane a, b;
        a.id = nextId++;
        b.id = nextId++;
        a.kind = b.kind = kind;
        a.speed = 0.05;
        a.vspeed = 0.03;
        b.phase = 1.0;
        b.speed = 0.07;
        b.vspeed = 0.04;
        // Frame k = -1 is extra and carries only the data path move. It has the same target
        // positions as frame 0, because t is clamped to 0.
        for (int k = -1; k < kBaselineFrames; ++k) {
            const int t = std::max(k, 0);
            FrameSpec f;
            f.maxFaces = 2;
            f.timeStamp = nextTime();
            f.targets.push_back(place(a, 0, 2, f.width, f.height, targetSide(kind, f.width, f.height, 2), t));
            // The second target is present for the 40 frames with t from 30 to 69.
            if (t >= 30 && t < 70)
                f.targets.push_back(place(b, 1, 2, f.width, f.height, targetSide(kind, f.width, f.height, 2), t));
            if (k == -1)
                f.events = {settingEvent(Setting::DataPath, 0)};
            else if (k == 0)
                f.events = {settingEvent(Setting::ConfigurationFile, 1), Event{EventKind::Reset}};
            plan.push_back(f);
        }
    }

    // Spacing of the events over the generated stretch: each kind often
    // enough that a short plan still has it.
    void schedule(int length)
    {
        // Setting::Count is 17, so for a stretch of 2000: settings every 58, reset every 666, stop
        // and ipd every 1000, invalid frames every 70. The first of each falls at a different
        // fraction of its spacing, so they do not start together.
        const int n = int(Setting::Count);
        settingsEvery = std::clamp(length / (2 * n), 20, 300);
        resetEvery = std::clamp(length / 3, 60, 1000);
        stopEvery = std::clamp(length / 2, 80, 1300);
        ipdEvery = std::clamp(length / 2, 80, 1500);
        const int start = kBaselineRun;
        nextSettings = start + settingsEvery / 2;
        nextReset = start + resetEvery / 2;
        nextStop = start + stopEvery * 3 / 4;
        nextIpd = start + ipdEvery / 3;
        invalidEvery = std::clamp(length / 20, 10, 70);
        nextInvalid = start + 5;
    }

    // Adds a random offset of up to every/4 either way (±14 for 58) and never returns less than 1.
    int jitter(int every) { return std::max(1, every + r.range(-every / 4, every / 4)); }

    // Each kind fires once the frame index reaches its next frame, then schedules the next from
    // the current index. Settings cycle through every Setting in order: the first 17 with variant
    // 0, the next 17 with variant 1, and so on.
    void events(FrameSpec& f, int index)
    {
        if (index >= nextSettings) {
            const int n = int(Setting::Count);
            f.events.push_back(settingEvent(Setting(settingsDone % n), (settingsDone / n) % 2));
            ++settingsDone;
            nextSettings = index + jitter(settingsEvery);
        }
        if (index >= nextReset) {
            f.events.push_back(Event{EventKind::Reset});
            nextReset = index + jitter(resetEvery);
        }
        if (index >= nextStop) {
            f.events.push_back(Event{EventKind::Stop});
            nextStop = index + jitter(stopEvery);
        }
        if (index >= nextIpd) {
            // Two refused values among the taken ones.
            static const float values[] = {0.060f, -1.0f, 0.070f, std::numeric_limits<float>::quiet_NaN(), 0.065f};
            Event e{EventKind::SetIpd};
            // The five values are used in turn, so a refused value comes at every second and
            // fourth IPD event of each cycle of five.
            e.ipd = values[ipdDone++ % 5];
            f.events.push_back(e);
            nextIpd = index + jitter(ipdEvery);
        }
    }

    // Turns f into an invalid frame of the next kind.
    void makeInvalid(FrameSpec& f)
    {
        // Invalid::Count is 10, so the kinds cycle through 1 to 9 and never pick 0. NullPixels
        // reaches the default case and changes no field; only f.invalid marks it.
        const Invalid kind = Invalid(1 + invalidDone++ % (int(Invalid::Count) - 1));
        f.invalid = kind;
        // An invalid frame carries no targets.
        f.targets.clear();
        switch (kind) {
        case Invalid::ZeroWidth:
            f.width = 0;
            break;
        case Invalid::ZeroHeight:
            f.height = 0;
            break;
        case Invalid::NegativeWidth:
            // A width of 640 becomes -641. Any width of 1 or more gives at least -2.
            f.width = -f.width - 1;
            break;
        case Invalid::NegativeHeight:
            f.height = INT_MIN;
            break;
        case Invalid::FormatTooHigh:
            f.format = 5 + r.range(0, 1000);
            break;
        case Invalid::NegativeFormat:
            f.format = r.chance(0.5) ? -1 : INT_MIN;
            break;
        case Invalid::ShortStride:
            // One byte short of a packed row, e.g. 1919 for 640 three-channel pixels.
            f.widthStep = f.width * formatChannelsOrZero(f.format) - 1;
            if (f.widthStep <= 0) {  // a one-byte row has no shorter stride
                f.width = 2;
                f.format = 2;
                f.widthStep = 1;
            }
            break;
        case Invalid::RowTooLong:
            // 0x30000000 pixels times 3 or 4 channels is at least 2415919104 bytes, more than
            // INT_MAX.
            f.width = 0x30000000;
            f.format = r.chance(0.5) ? 1 : 4;
            f.widthStep = 0;
            break;
        default:
            break;
        }
    }

    // One stretch of frames of the same size, format and face count.
    void stretch(int end)
    {
        // r.range is inclusive at both ends, so a stretch lasts 60 to 300 frames, cut short at
        // end.
        const int length = std::min(r.range(60, 300), end - int(plan.size()));
        Size size{640, 480};
        if (r.chance(0.35))
            size = kOtherSizes[r.range(0, int(sizeof kOtherSizes / sizeof kOtherSizes[0]) - 1)];
        // Format 1 comes up about 60 % of the time: half directly, plus a fifth of the other half.
        const int format = r.chance(0.5) ? 1 : r.range(0, 4);
        const int rowBytes = size.width * formatChannelsOrZero(format);
        int widthStep = 0;
        const double strideRoll = r.uniform();
        // 15 % of stretches get a negative stride, 20 % a row padded by 1 to 64 bytes, and the
        // rest 0.
        if (strideRoll < 0.15)
            widthStep = -r.range(1, 64);  // packed as well
        else if (strideRoll < 0.35)
            widthStep = rowBytes + r.range(1, 64);
        const int origin = r.chance(0.7) ? 0 : r.range(-5, 5);
        // A stretch on its own clock stamps every frame with -1, but nextTime() is still called,
        // so later stretches keep the shared clock's pace.
        const bool ownClock = r.chance(0.15);

        static const int laneWeights[] = {10, 30, 25, 20, 15};  // 0 to 4 targets at once
        int roll = r.range(0, 99), lanes = 0;
        // The weights add up to 100 and roll is 0 to 99, so the loop stops by the last entry. For
        // roll 45: 45 - 10 = 35, then 35 - 30 = 5, which is below 25, so lanes = 2.
        while (roll >= laneWeights[lanes]) {
            roll -= laneWeights[lanes];
            ++lanes;
        }
        static const int faceCounts[] = {1, 2, 3, 4, 5, 20, 0, -2, 25};
        // In 40 % of stretches the face count matches the lanes (at least 1). Otherwise it comes
        // from a list that includes 0, a negative count and counts above any lane number.
        const int maxFaces = r.chance(0.4) ? std::max(lanes, 1) : faceCounts[r.range(0, 8)];

        std::vector<Lane> lane(static_cast<size_t>(lanes));
        for (Lane& l : lane) {
            l.present = r.chance(0.6);
            // left is how many frames the current state lasts: 40 to 300 frames present, 10 to 120
            // frames absent.
            l.left = l.present ? r.range(40, 300) : r.range(10, 120);
            l.phase = r.uniform(0.0, 6.3);
            l.speed = r.uniform(0.01, 0.08);
            l.vphase = r.uniform(0.0, 6.3);
            l.vspeed = r.uniform(0.01, 0.06);
            if (l.present) {
                l.id = nextId++;
                l.kind = kindOf();
            }
        }

        for (int k = 0; k < length; ++k) {
            const int index = int(plan.size());
            FrameSpec f;
            f.width = size.width;
            f.height = size.height;
            f.format = format;
            f.widthStep = widthStep;
            f.origin = origin;
            f.maxFaces = maxFaces;
            f.timeStamp = nextTime();
            if (ownClock)
                f.timeStamp = -1;
            for (size_t i = 0; i < lane.size(); ++i) {
                Lane& l = lane[i];
                // When the countdown runs out the lane toggles. A target that appears gets a new
                // id and a newly drawn kind, so no face picture is ever reused for a different
                // target.
                if (--l.left <= 0) {
                    l.present = !l.present;
                    l.left = l.present ? r.range(40, 300) : r.range(10, 120);
                    if (l.present) {
                        l.id = nextId++;
                        l.kind = kindOf();
                    }
                }
                const int side = targetSide(l.kind, f.width, f.height, lanes);
                // Targets smaller than 8 are left out. On 48 x 36 a square would be int(7.92) = 7
                // and is dropped, while a face of 14 is kept.
                if (l.present && side >= 8)
                    f.targets.push_back(place(l, int(i), lanes, f.width, f.height, side, k));
            }
            events(f, index);
            // Events are added before a frame is made invalid, so an invalid frame can still carry
            // events.
            if (index >= nextInvalid) {
                makeInvalid(f);
                // Now and then a few in a row.
                nextInvalid = r.chance(0.2) ? index + 1 : index + jitter(invalidEvery);
            }
            plan.push_back(f);
        }
    }

    PlanOptions opt;
    Rng r;
    std::vector<FrameSpec> plan;
    int64_t time = 0;
    int nextId = 0;
    // Spacing, in frames, of each event kind.
    int settingsEvery = 0, resetEvery = 0, stopEvery = 0, ipdEvery = 0, invalidEvery = 0;
    // Frame index at which each kind next fires.
    int nextSettings = 0, nextReset = 0, nextStop = 0, nextIpd = 0, nextInvalid = 0;
    // Counters that cycle the setting, the IPD value and the invalid kind.
    int settingsDone = 0, ipdDone = 0, invalidDone = 0;
};

// Copies a list from the configured settings through s's setter; lists the
// configuration does not hold are left alone.
template <typename T, typename Getter, typename Setter>
bool copyList(const OrlithSettings& from, OrlithSettings& to, Getter get, Setter set)
{
    // The getter's array is freed here with delete[], so it must come from new[]. An empty list
    // counts as success without calling the setter.
    OqCfgArr<T> values = (from.*get)();
    const bool ok = values.count == 0 || (to.*set)(values);
    delete[] values.data;
    return ok;
}

// Sets a list to the configured values times factor.
bool scaledList(const OrlithSettings& from, OrlithSettings& to, OqCfgArr<float> (OrlithSettings::*get)() const,
                bool (OrlithSettings::*set)(const OqCfgArr<float>&), float factor)
{
    // Unlike copyList, the setter is called even for an empty list.
    OqCfgArr<float> values = (from.*get)();
    for (int i = 0; i < values.count; ++i)
        values.data[i] *= factor;
    const bool ok = (to.*set)(values);
    delete[] values.data;
    return ok;
}

}  // namespace

const char* invalidName(Invalid kind)
{
    static const char* const names[] = {"none",           "null pixels",          "zero width",
                                        "zero height",    "negative width",       "negative height",
                                        "format too high", "negative format",     "row stride too short",
                                        "row too long"};
    static_assert(sizeof names / sizeof names[0] == size_t(Invalid::Count), "a name for every kind");
    const int i = int(kind);
    // Out-of-range kinds give "?".
    return i >= 0 && i < int(Invalid::Count) ? names[i] : "?";
}

namespace {

struct SettingInfo {
    const char* name;
    // The change flag of OrlithSettings that this setting touches; 0 for the configuration file.
    unsigned bits;
};

// In the order of Setting.
const SettingInfo kSettings[] = {
    {"smoothing factors", OrlithSettings::CHANGE_SMOOTHING_FACTORS},
    {"recovery timeout", OrlithSettings::CHANGE_RECOVERY_TIMEOUT},
    {"camera focus", OrlithSettings::CHANGE_CAMERA_FOCUS},
    {"face scale range", OrlithSettings::CHANGE_DETECTOR},
    {"detector sensitivity", OrlithSettings::CHANGE_DETECTOR},
    {"perturbations", OrlithSettings::CHANGE_DETECTOR},
    {"stage modifier", OrlithSettings::CHANGE_DETECTOR},
    {"process eyes", OrlithSettings::CHANGE_PROCESS_EYES},
    {"refine ears", OrlithSettings::CHANGE_REFINE_EARS},
    {"data path", OrlithSettings::CHANGE_BDTS_DATA_PATH},
    {"data reload", OrlithSettings::CHANGE_BDTS_DATA_PATH},
    {"use onn", OrlithSettings::CHANGE_USE_ONN},
    {"pose sensitivity", OrlithSettings::CHANGE_MODELS},
    {"au model switch", OrlithSettings::CHANGE_MODELS},
    {"mesh model switch", OrlithSettings::CHANGE_MODELS},
    {"mesh model file", OrlithSettings::CHANGE_MODELS},
    {"configuration file", 0},
};
static_assert(sizeof kSettings / sizeof kSettings[0] == size_t(Setting::Count), "an entry for every setting");

}  // namespace

const char* settingName(Setting setting)
{
    const int i = int(setting);
    return i >= 0 && i < int(Setting::Count) ? kSettings[i].name : "?";
}

unsigned settingChangeBits(Setting setting)
{
    const int i = int(setting);
    return i >= 0 && i < int(Setting::Count) ? kSettings[i].bits : 0;
}

// Variant 0 moves s away from the configured values in c; any other variant restores them.
// Settings with two setters join them with &&, so the second setter is skipped once the first
// fails.
bool applySetting(Setting setting, int variant, const OrlithSettings& c, OrlithSettings& s)
{
    const bool away = variant == 0;
    switch (setting) {
    case Setting::SmoothingFactors:
        return scaledList(c, s, &OrlithSettings::getSmoothingFactors, &OrlithSettings::setSmoothingFactors,
                          away ? 0.5f : 1.0f);
    case Setting::RecoveryTimeout:
        return s.setRecoveryTimeout(away ? c.recovery_timeout / 4.0f : c.recovery_timeout);
    case Setting::CameraFocus:
        return s.setCameraFocus(away ? c.camera_focus * 0.8f : c.camera_focus);
    case Setting::FaceScaleRange:
        return s.setMinFaceScale(away ? c.min_face_scale * 0.8f : c.min_face_scale) &&
               s.setMaxFaceScale(c.max_face_scale);
    case Setting::DetectorSensitivity:
        // Raised by 0.1 but capped at 1, e.g. 0.95 becomes 1.0.
        return s.setFaceDetectorSensitivity(away ? std::min(1.0f, c.face_detector_sensitivity + 0.1f)
                                                 : c.face_detector_sensitivity);
    case Setting::Perturbations:
        // Lowered by 2 when above 2, otherwise raised by 2: 5 becomes 3, and 2 becomes 4.
        return s.setLbfNperturb(away ? (c.lbf_nperturb > 2 ? c.lbf_nperturb - 2 : c.lbf_nperturb + 2)
                                     : c.lbf_nperturb) &&
               s.setLbfNperturbThreads(away ? c.lbf_nperturb_threads + 2 : c.lbf_nperturb_threads);
    case Setting::StageModifier:
        return s.setLbfStageModifier(away ? c.lbf_stage_modifier + 1 : c.lbf_stage_modifier);
    case Setting::ProcessEyes: {
        // The pupil network off; without it, eye rotation off.
        const unsigned off = (c.process_eyes & 2u) ? c.process_eyes & ~2u : c.process_eyes & ~1u;
        return s.setProcessEyes(away ? off : c.process_eyes);
    }
    case Setting::RefineEars:
        return s.setRefineEars(away ? 0u : c.refine_ears);
    case Setting::DataPath:
        // A trailing slash names the same directory by another string.
        return s.setBdtsDataPath(away ? c.bdts_data_path + "/" : c.bdts_data_path);
    case Setting::DataReload:
        // This and UseOnn set the current value again, whatever the variant.
        return s.setBdtsDataPath(s.bdts_data_path);
    case Setting::UseOnn:
        return s.setUseONN(s.use_onn);
    case Setting::PoseSensitivity:
        return scaledList(c, s, &OrlithSettings::getPoseFittingPoseSensitivity,
                          &OrlithSettings::setPoseFittingPoseSensitivity, away ? 2.0f : 1.0f);
    case Setting::AuModelSwitch:
        (s.*(away ? &OrlithSettings::disableAuModel : &OrlithSettings::enableAuModel))();
        return true;
    case Setting::MeshModelSwitch:
        (s.*(away ? &OrlithSettings::disableMeshModel : &OrlithSettings::enableMeshModel))();
        return true;
    case Setting::MeshModelFile:
        if (away)
            return s.setMeshFittingModel("none");
        // The mesh model, its fdp file and all four lists are restored in turn, stopping at the
        // first failure.
        return s.setMeshFittingModel(c.mesh_fitting_model) && s.setMeshFittingFdp(c.mesh_fitting_fdp) &&
               copyList<int>(c, s, &OrlithSettings::getMeshFittingAuUse, &OrlithSettings::setMeshFittingAuUse) &&
               copyList<int>(c, s, &OrlithSettings::getMeshFittingSuUse, &OrlithSettings::setMeshFittingSuUse) &&
               copyList<float>(c, s, &OrlithSettings::getMeshFittingAuSensitivity,
                               &OrlithSettings::setMeshFittingAuSensitivity) &&
               copyList<float>(c, s, &OrlithSettings::getMeshFittingSuSensitivity,
                               &OrlithSettings::setMeshFittingSuSensitivity);
    default:
        // Setting::Count and any out-of-range value return false.
        return false;
    }
}

int formatChannels(int format)
{
    return formatChannelsOrZero(format);
}

std::vector<FrameSpec> makePlan(const PlanOptions& options)
{
    // Each call builds a fresh Planner, so calls share no state.
    return Planner(options).run();
}

}  // namespace soak
