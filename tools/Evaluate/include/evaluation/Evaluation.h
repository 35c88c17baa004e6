#pragma once
// Measures the tracker on a labelled video (the face world's label file).
// Per frame, each OK tracked face is paired with the labelled faces it is
// on: those whose bounds (the box of their labelled points, ears left out)
// hold the centre of its points. Pairs are taken by smallest feature-point
// error (normalised by the inter-ocular distance, over the points that both
// the tracker and the labels define), each face in at most one, and each
// labelled face is classed aligned (error under kAlignedError), false OK (an
// OK face on it at or over that error) or missed (no OK face on it); an OK
// face on no labelled face, or left over, is a false face, a false OK too.
// A face mostly covered by something else (another face passing in front of
// it) is not asked for: with no OK face on it, it is hidden and left out of
// the labelled faces; an OK face on it is still aligned or false OK. The
// run's figures, in the order they are printed: the shares of labelled faces
// aligned, false OK and missed, false faces per frame, hidden faces; then,
// over aligned faces only, the point error (mean and 90th percentile), ear
// point error, head-pose error, pupil error and eye-closure error; then the
// time of the tracker's track() call per frame.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FDP.h"

namespace evaluation {

struct TruthPoint {
    float x = 0.0f, y = 0.0f;  // pixels, the tracker's normalised coordinates times the frame size
    int visibility = 1;        // 1 visible, 0 hidden by the head, 2 covered
};

struct TruthFace {
    double rotation[3] = {0, 0, 0};     // radians, as the tracker reports the head's rotation
    double translation[3] = {0, 0, 0};  // metres, camera space
    double eyeOpen[2] = {1, 1};         // eye of 3.5, eye of 3.6: 1 open .. 0 closed
    double pupil[2][2] = {{0, 0}, {0, 0}};
    double bounds[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 of the face points, ears left out
    double interOcular = 0.0;          // pixels (see readTruth)
    std::map<std::pair<int, int>, TruthPoint> points;

    // More than half of the points in view are covered by something that is
    // not this head (another face, a hand): no tracker can be asked for it.
    bool hidden() const;
};

struct TruthFrame {
    int frame = 0;
    double timeMs = 0.0;
    int width = 0, height = 0;
    std::vector<TruthFace> faces;
};

// Reads a label file into frames, in frame order. The inter-ocular distance
// of a face is the pupil distance `ipd` (metres) seen at the face's depth
// (its projection when the head faces the camera), so that turning the head
// does not shrink it. False, with a message naming the row (counted from 1
// after the header), when the file cannot be read, lacks a needed column or
// the point columns, or has a bad row: a value that is not a finite number
// (or a point beyond a float's range), a frame size other than an earlier
// row of the same frame gives, bounds that do not hold the face's points
// (ears and 7.1 left out, as the face world writes them), or a focal length
// and depth that give an inter-ocular distance under one pixel or longer than
// the frame's diagonal (errors divided by it would all come out near 0).
bool readTruth(const std::string& path, double ipd, std::vector<TruthFrame>* frames, std::string* error);

// One face as the tracker returned it: points normalised with y from the top.
struct TrackedFace {
    int status = 0;  // 1 OK
    OrlithSDK::FDP points;
    float rotation[3] = {0, 0, 0};  // radians
    float eyeClosure[2] = {1, 1};
};

// The summed errors of one feature point (group, index) over the faces that have it.
struct PointError {
    double sum = 0;  // error / inter-ocular distance
    int faces = 0;
};
using PointErrors = std::map<std::pair<int, int>, PointError>;

// An OK face whose point error (mean over its points / inter-ocular
// distance) lies under this is aligned with the labelled face it matches.
constexpr double kAlignedError = 0.10;

enum class FaceClass { Aligned, FalseOk, Missed, FalseFace, Hidden };
// "aligned", "false-ok", "missed", "false-face", "hidden".
const char* className(FaceClass c);

// A labelled face with the tracked face matched to it, or an OK tracked face
// left without one (a false face). A missed or hidden face has no tracked
// face: a face that is not OK has no points to tell which labelled face it
// was looking for.
struct FaceOutcome {
    int labelled = -1;  // index in the frame's labels; -1 for a false face
    int tracked = -1;   // index among the tracked faces; -1 none
    int status = -1;    // the tracked face's status; -1 none
    double error = -1;  // point error / inter-ocular distance (infinite: a point not finite); -1 none
    FaceClass kind = FaceClass::Missed;
};

struct FrameScore {
    int labelled = 0;    // labelled faces: aligned + falseOk + missed (hidden ones left out)
    int aligned = 0;
    int falseOk = 0;     // labelled faces matched by an OK face at or over kAlignedError
    int missed = 0;      // labelled faces matched by no OK face
    int falseFaces = 0;  // OK faces left with no labelled face
    int hidden = 0;      // hidden labelled faces with no OK face on them
    std::vector<FaceOutcome> faces;  // the labelled faces in order, then the false faces
    // Over aligned faces only:
    std::vector<double> pointErrors;    // mean point error / inter-ocular distance
    std::vector<double> earErrors;      // the same over ear points, for faces with them
    std::vector<double> poseErrors;     // mean of the three rotation errors, degrees
    std::vector<double> pupilErrors;    // mean pupil error / inter-ocular distance
    std::vector<double> closureErrors;  // mean eye-closure error
    PointErrors byPoint;                // the points of pointErrors and earErrors, one by one
};

// Matches OK faces to the labelled faces they are on, smallest point error
// first (each labelled face takes at most one; pairs with no point in common
// are not matched), classes each labelled face and scores the aligned ones.
// A tracked face with a point, rotation or eye closure that is not finite
// has an infinite error: it is matched after the sound faces, to the face
// its finite points are nearest, a false OK there, never aligned. Pupils
// (3.5, 3.6) and ears (group 10) are scored apart from the other points and
// take no part in the matching.
FrameScore scoreFrame(const TruthFrame& truth, const std::vector<TrackedFace>& tracked);

// The per-frame table: a header line, then a row per FaceOutcome of a frame:
// frame,labelled,tracked,status,error,class (status and error empty when none).
void writePerFrameHeader(std::FILE* out);
void writePerFrame(std::FILE* out, int frame, const FrameScore& s);

struct Figures {
    int frames = 0;
    int labelledFaces = 0;
    int aligned = 0, falseOk = 0, missed = 0;  // as in FrameScore, summed
    int falseFaces = 0;
    int hidden = 0;
    std::vector<double> pointErrors, earErrors, poseErrors, pupilErrors, closureErrors;
    std::vector<double> trackMs;  // the track() call of each frame
    PointErrors byPoint;

    void add(const FrameScore& s);
    // n over the labelled faces; 0 when there are none.
    double share(int n) const { return labelledFaces ? double(n) / double(labelledFaces) : 0.0; }
    // False OK faces, false faces included.
    int falseOkAll() const { return falseOk + falseFaces; }
    double falsePerFrame() const { return frames ? double(falseFaces) / double(frames) : 0.0; }
    void print(std::FILE* out) const;
    // One line per feature point: its mean error over aligned faces, in group and index order.
    void printPoints(std::FILE* out) const;
};

double mean(const std::vector<double>& v);
// The value below which 90% of the values lie (nearest rank); 0 when empty.
double percentile90(std::vector<double> v);
// The middle value, or the mean of the two middle values; 0 when empty.
double median(std::vector<double> v);

struct RunOptions {
    std::string config;  // tracker configuration file
    std::string video;
    std::string labels;
    int maxFaces = 1;
    int maxFrames = -1;  // all
    double ipd = 0.065;
    // When set, a copy of the video with the labelled points (green) and
    // the tracked points of OK faces (red) drawn on it.
    std::string drawPath;
    // When set, the per-frame table (writePerFrame) is written there.
    std::string perFramePath;
};

// Runs a new tracker over the video and scores every frame against the
// labels. False, with a message, when something cannot be opened, when a
// frame has no labelled face or the video ends before its labels, or, before
// anything is written, when an output is, by any name, one of the inputs
// (the labels, the video, the configuration and the files it names: face
// models, feature-point files, the engine settings NeuralNet.cfg beside it),
// the tracker's log file, the other output, or lies in the configuration's
// data folder (bdts_data_path); each resolved as the tracker resolves it.
bool evaluateVideo(const RunOptions& options, Figures* figures, std::string* error);

}  // namespace evaluation
