#pragma once
// Measures the tracker on a labelled video (the face world's label file):
// per frame, the tracked faces are matched to the labelled ones and scored;
// the run's figures are the share of labelled faces found, false faces per
// frame, feature-point error normalised by the inter-ocular distance (mean
// and 90th percentile, over the points that both the tracker and the labels
// define), head-pose error, pupil error, eye-closure error and tracking time
// per frame.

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
    double bounds[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 of the face points
    double interOcular = 0.0;          // pixels (see readTruth)
    std::map<std::pair<int, int>, TruthPoint> points;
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
// does not shrink it. False, with a message, when the file cannot be read or
// lacks a needed column.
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

struct FrameScore {
    int labelled = 0;   // labelled faces
    int found = 0;      // of those, matched by a tracked face with status OK
    int falseFaces = 0; // OK faces matching no labelled face
    std::vector<double> pointErrors;  // per found face: mean point error / inter-ocular distance
    std::vector<double> earErrors;    // per found face with ear points
    std::vector<double> poseErrors;   // per found face: mean of the three rotation errors, degrees
    std::vector<double> pupilErrors;  // per found face: mean pupil error / inter-ocular distance
    std::vector<double> closureErrors;  // per found face: mean eye-closure error
    PointErrors byPoint;                // the points of pointErrors and earErrors, one by one
};

// Matches OK faces to labelled faces (a tracked face belongs to the labelled
// face whose point bounds, widened by a fifth, hold the middle of its points;
// each labelled face takes one) and scores the matches. Pupils (3.5, 3.6) and
// ears (group 10) are scored apart from the other points.
FrameScore scoreFrame(const TruthFrame& truth, const std::vector<TrackedFace>& tracked);

struct Figures {
    int frames = 0;
    int labelledFaces = 0;
    int found = 0;
    int falseFaces = 0;
    std::vector<double> pointErrors, earErrors, poseErrors, pupilErrors, closureErrors, frameMs;
    PointErrors byPoint;

    void add(const FrameScore& s);
    double foundShare() const { return labelledFaces ? double(found) / double(labelledFaces) : 0.0; }
    double falsePerFrame() const { return frames ? double(falseFaces) / double(frames) : 0.0; }
    void print(std::FILE* out) const;
    // One line per feature point: its mean error, in group and index order.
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
};

// Runs a new tracker over the video and scores every frame against the
// labels. False, with a message, when something cannot be opened.
bool evaluateVideo(const RunOptions& options, Figures* figures, std::string* error);

}  // namespace evaluation
