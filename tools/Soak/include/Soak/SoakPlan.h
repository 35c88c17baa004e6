#pragma once
// The long-run check of the tracker: a plan of frames made from a seed
// (targets appearing, moving and leaving, several at once, frame sizes,
// formats and row strides, invalid frames, settings changes, resets, stops),
// the pixels drawn for it, and the settings changes applied to a settings
// object.
//
// A plan starts and ends with the same baseline run, so that the tracker's
// state at the end can be compared with its state after the first run.

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OrlithSDK {
class OrlithSettings;
}

namespace soak {

// A baseline run: one frame that moves the detector to another name of the
// data directory, then kBaselineFrames frames of a fixed scene, the first of
// which reads the configuration again and resets the tracker. Both runs thus
// start from a freshly built detector and the same path history.
constexpr int kBaselineFrames = 100;
constexpr int kBaselineRun = kBaselineFrames + 1;
// Baseline run, a stretch of generated frames, baseline run.
constexpr int kMinFrames = 2 * kBaselineRun + 50;

// Ways a frame is refused by the tracker. Every kind but NullPixels comes with
// a buffer far smaller than the frame it claims, so that reading it would be
// caught.
enum class Invalid {
    None,
    NullPixels,
    ZeroWidth,
    ZeroHeight,
    NegativeWidth,
    NegativeHeight,
    FormatTooHigh,
    NegativeFormat,
    ShortStride,  // widthStep shorter than a row
    RowTooLong,   // width x channels beyond an int
    Count
};
const char* invalidName(Invalid kind);

enum class TargetKind { Square, Face };
// Which targets a plan draws: dark squares on a light background (what the
// shipped stand-in data find), rendered faces of the face world, or both.
enum class TargetMix { Squares, Faces, Mixed };

struct Target {
    int id;  // new for every appearance
    TargetKind kind;
    int x, y;  // centre, pixels
    int side;  // square side, or side of the square picture that holds a face
};

// Settings changes, each made through the tracker's settings exchange. Variant
// 0 moves the value away from the configuration, variant 1 brings it back.
// Values are only ever switched off or moved within their range, so that no
// change asks the data directory for a file it may not hold.
enum class Setting {
    SmoothingFactors,     // factors halved
    RecoveryTimeout,      // a quarter of it
    CameraFocus,          // 0.8 times
    FaceScaleRange,       // smallest face 0.8 times
    DetectorSensitivity,  // 0.1 higher
    Perturbations,        // other run and thread counts
    StageModifier,        // one more stage skipped
    ProcessEyes,          // pupil network off (eye rotation when it is off)
    RefineEars,           // ear refinement off
    DataPath,             // the same directory named with a trailing '/': a new detector
    DataReload,           // the current directory again: its data reloaded
    UseOnn,               // the same path again: alignment and face finder reloaded
    PoseSensitivity,      // pose sensitivities doubled
    AuModelSwitch,        // action-unit model switched off
    MeshModelSwitch,      // mesh model switched off
    MeshModelFile,        // mesh model removed ("none"), then named again
    ConfigurationFile,    // the configuration file read again (action-unit model off)
    Count
};
const char* settingName(Setting setting);
// The change bits that applySetting leaves on a settings object (0 for
// ConfigurationFile, which replaces the settings as a whole: 511).
unsigned settingChangeBits(Setting setting);
// Applies a change other than ConfigurationFile to s; configured holds the
// values read from the configuration file. True when every setter took its
// value (false for ConfigurationFile).
bool applySetting(Setting setting, int variant, const OrlithSDK::OrlithSettings& configured,
                  OrlithSDK::OrlithSettings& s);

enum class EventKind { ChangeSetting, Reset, Stop, SetIpd };

struct Event {
    EventKind kind;
    Setting setting = Setting::Count;  // ChangeSetting
    int variant = 0;                   // ChangeSetting
    float ipd = 0.0f;                  // SetIpd; values the tracker refuses included
};

// One track() call and what comes before it.
struct FrameSpec {
    int width = 640;
    int height = 480;
    int format = 1;     // 0 RGB, 1 BGR, 2 grey, 3 RGBA, 4 BGRA
    int widthStep = 0;  // <= 0 packed rows, else bytes per row (at least a row)
    int origin = 0;
    int maxFaces = 1;
    int64_t timeStamp = 0;  // -1: the tracker's own clock
    Invalid invalid = Invalid::None;
    std::vector<Target> targets;  // empty for invalid frames
    std::vector<Event> events;    // applied in order before the frame
    // The plan index of the frame whose picture (background texture and
    // all) this one repeats; -1 for its own. The closing baseline run
    // repeats the opening one picture for picture.
    int picture = -1;
};

// The index a frame's picture is drawn for: its own or the one it repeats.
inline int pictureIndex(const FrameSpec& frame, int index) { return frame.picture >= 0 ? frame.picture : index; }

struct PlanOptions {
    int frames = 10000;  // at least kMinFrames
    uint64_t seed = 1;
    TargetMix mix = TargetMix::Mixed;
};

// The whole plan, one frame description per frame; the same options give the same plan.
std::vector<FrameSpec> makePlan(const PlanOptions& options);

// Channels of a frame format (0 for formats outside 0..4).
int formatChannels(int format);

// Draws the frames of a plan. Rendered faces are kept while their target is
// in view.
class FrameMaker {
public:
    explicit FrameMaker(uint64_t seed) : m_seed(seed) {}

    // The grey picture of a valid frame: a light, slightly textured
    // background with the targets drawn on it.
    cv::Mat grey(const FrameSpec& frame, int index);
    // The bytes a track() call reads for a valid frame: height rows of
    // widthStep bytes (packed when widthStep <= 0) in the frame's format,
    // each pixel the grey value in every colour channel, alpha 255.
    std::vector<unsigned char> pixels(const FrameSpec& frame, int index);
    // Renders every face of the plan once: what the renderer and OpenCV set
    // up on first use and keep for the process (the head model, the largest
    // buffers, ...) must not count as growth between the two baseline runs.
    void warmUp(const std::vector<FrameSpec>& plan);
    // Drops every rendered face.
    void clear() { m_faces.clear(); }
    size_t cachedFaces() const { return m_faces.size(); }

private:
    const cv::Mat& face(const Target& target);

    uint64_t m_seed;
    std::map<int, cv::Mat> m_faces;  // target id -> grey face picture, side x side
};

}  // namespace soak
