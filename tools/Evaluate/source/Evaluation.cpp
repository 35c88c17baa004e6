/*
 * Scores the tracker against labelled frames. readTruth turns the label file into frames sorted by
 * number. evaluateVideo runs the tracker frame by frame, converts each result into TrackedFace
 * values with y measured from the top, and hands them with that frame's labels to scoreFrame.
 * scoreFrame pairs OK faces with labelled faces greedily by point error, classes every labelled
 * face and collects the aligned faces' errors, which Figures::add sums over the run and print
 * reports. Before any output is opened, outputsApart resolves every path through links and hard
 * links, so no output lands on an input, the log, the other output or the data folder.
 */
#include "evaluation/Evaluation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "Common.h"
#include "FaceData.h"
#include "FaceWorld/Labels.h"
#include "FileIO.h"
#include "OrlithTracker.h"

namespace evaluation {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Parses the whole string as a double: trailing text, an empty string, inf and nan are refused, so
// a cell such as "1.5px" or "nan" makes its row bad. Leading white space is still accepted by
// strtod.
bool number(const std::string& text, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Degrees between two angles given in radians, taking the shorter way round. For a = 3.1, b =
// -3.1: d = 6.2, over pi, becomes 6.2 - 6.283 = -0.083, about 4.8 degrees rather than 355.
double angleError(double a, double b)
{
    // fmod keeps the sign of a - b and leaves d within (-2 pi, 2 pi), so one step either way folds
    // it into [-pi, pi].
    double d = std::fmod(a - b, 2.0 * kPi);
    if (d > kPi)
        d -= 2.0 * kPi;
    if (d < -kPi)
        d += 2.0 * kPi;
    return std::fabs(d) * 180.0 / kPi;
}

}  // namespace

bool readTruth(const std::string& path, double ipd, std::vector<TruthFrame>* frames, std::string* error)
{
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    if (!faceworld::readLabelFile(path, columns, rows)) {
        *error = "cannot read the label file " + path;
        return false;
    }
    // Column name to its position; a name given twice keeps its last position.
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < columns.size(); ++i)
        at[columns[i]] = i;
    // This order fixes the indices into v below: 0 frame, 1 time, 2 and 3 size, 4 focal, 5 to 7
    // rotation, 8 to 10 translation, 11 and 12 eye openness, 13 to 16 pupils, 17 to 20 bounds.
    const char* needed[] = {"frame",      "time_ms",    "width",     "height",    "focal",     "rot_x",
                            "rot_y",      "rot_z",      "tx",        "ty",        "tz",        "eye_open_l",
                            "eye_open_r", "pupil_l_x",  "pupil_l_y", "pupil_r_x", "pupil_r_y", "bounds_x0",
                            "bounds_y0",  "bounds_x1",  "bounds_y1"};
    for (const char* c : needed) {
        if (!at.count(c)) {
            *error = std::string("the label file lacks the column ") + c;
            return false;
        }
    }
    // Point columns: p<group>.<index>_x, _y, _v.
    struct PointColumns {
        int group, index;
        size_t x, y, v;
    };
    std::vector<PointColumns> pointColumns;
    for (const std::string& c : columns) {
        int g = 0, i = 0;
        char tail = 0;
        // A name opens a point only when it scans as p, two integers and _x. Its _y and _v columns
        // are found by swapping the last letter: for "p3.5_x" the stem is "p3.5_", group 3, index
        // 5. A point the FDP layout does not know is dropped along with its columns.
        if (c.size() > 3 && c[0] == 'p' && std::sscanf(c.c_str(), "p%d.%d_%c", &g, &i, &tail) == 3 && tail == 'x') {
            const std::string stem = c.substr(0, c.size() - 1);
            if (at.count(stem + "y") && at.count(stem + "v") && OrlithSDK::FDP::FPIsValid(g, i))
                pointColumns.push_back({g, i, at[c], at[stem + "y"], at[stem + "v"]});
        }
    }
    if (pointColumns.empty()) {
        *error = "the label file has no point columns";
        return false;
    }
    // Keyed by frame number, so the rows of one frame may come in any order and become that
    // frame's faces; the map also yields the frames sorted.
    std::map<int, TruthFrame> byFrame;
    size_t rowNumber = 0;
    for (const std::vector<std::string>& row : rows) {
        ++rowNumber;
        const auto theRow = [rowNumber] { return "row " + std::to_string(rowNumber) + " of the label file"; };
        double v[21];
        for (size_t k = 0; k < 21; ++k) {
            if (!number(row[at[needed[k]]], &v[k])) {
                *error = theRow() + " has a bad " + needed[k] + " value";
                return false;
            }
        }
        // A focal length or depth (tz, v[10]) that is not positive would make the inter-ocular
        // distance negative or infinite; the other limits keep the int casts below within range.
        if (v[0] < 0 || v[0] > 1e8 || v[2] < 1 || v[2] > 1e6 || v[3] < 1 || v[3] > 1e6 || !(v[4] > 0) ||
            !(v[10] > 0)) {
            *error = theRow() + " is out of range";
            return false;
        }
        // Every face of a frame is scored against one frame size.
        const bool seen = byFrame.count(int(v[0])) > 0;
        TruthFrame& f = byFrame[int(v[0])];
        if (seen && (f.width != int(v[2]) || f.height != int(v[3]))) {
            *error = theRow() + " gives frame " + std::to_string(f.frame) + " another size than an earlier row";
            return false;
        }
        f.frame = int(v[0]);
        f.timeMs = v[1];
        f.width = int(v[2]);
        f.height = int(v[3]);
        TruthFace face;
        for (int k = 0; k < 3; ++k) {
            face.rotation[k] = v[5 + k];
            face.translation[k] = v[8 + k];
        }
        face.eyeOpen[0] = v[11];
        face.eyeOpen[1] = v[12];
        face.pupil[0][0] = v[13];
        face.pupil[0][1] = v[14];
        face.pupil[1][0] = v[15];
        face.pupil[1][1] = v[16];
        for (int k = 0; k < 4; ++k)
            face.bounds[k] = v[17 + k];
        if (!(face.bounds[0] <= face.bounds[2] && face.bounds[1] <= face.bounds[3])) {
            *error = theRow() + " has bounds that are not a box";
            return false;
        }
        // Every error is divided by it: one too large would make any answer
        // aligned, one under a pixel none. Eyes further apart than the
        // frame's diagonal are not in it.
        const double focalPixels = v[4] * std::min(f.width, f.height) * 0.5;
        face.interOcular = ipd * focalPixels / face.translation[2];
        if (!(face.interOcular >= 1 && face.interOcular <= std::hypot(f.width, f.height))) {
            *error = theRow() + " has a focal length and depth that give an inter-ocular distance under one "
                                "pixel or longer than the frame's diagonal";
            return false;
        }
        for (const PointColumns& pc : pointColumns) {
            // A point left out would score the face on the others alone.
            double x, y, vis;
            // Visibility must be exactly 0, 1 or 2. Coordinates beyond a float's range are refused
            // because the point is stored as float and would turn infinite.
            if (!number(row[pc.x], &x) || !number(row[pc.y], &y) || !number(row[pc.v], &vis) ||
                (vis != 0 && vis != 1 && vis != 2) || std::fabs(x) > std::numeric_limits<float>::max() ||
                std::fabs(y) > std::numeric_limits<float>::max()) {
                *error = theRow() + " has a bad value of point " + std::to_string(pc.group) + "." +
                         std::to_string(pc.index);
                return false;
            }
            // The bounds are the box of the face's points, ears and the
            // head's turning point (7.1) left out: the pairing rests on them.
            constexpr double kRounding = 1e-3;
            // kRounding lets a point lie a thousandth of a pixel outside the box, so values
            // rounded when written still pass.
            if (pc.group != 10 && !(pc.group == 7 && pc.index == 1) &&
                !(x >= face.bounds[0] - kRounding && x <= face.bounds[2] + kRounding &&
                  y >= face.bounds[1] - kRounding && y <= face.bounds[3] + kRounding)) {
                *error = theRow() + " has bounds that do not hold its point " + std::to_string(pc.group) + "." +
                         std::to_string(pc.index);
                return false;
            }
            face.points[{pc.group, pc.index}] = {float(x), float(y), int(vis)};
        }
        f.faces.push_back(std::move(face));
    }
    // frames is cleared only once every row has passed, so on failure the caller's vector is left
    // as it was.
    frames->clear();
    for (auto& [index, frame] : byFrame)
        frames->push_back(std::move(frame));
    return true;
}

namespace {

// Pupils are scored against the label's pupil columns, not the point columns, so compare and the
// point loop of scoreAligned both skip them.
bool isPupil(int g, int i) { return g == 3 && (i == 5 || i == 6); }

bool finitePoint(const float* q) { return std::isfinite(q[0]) && std::isfinite(q[1]); }

// Every value of the tracked face that is scored is a number: each point
// it defines, its rotation and its eye closure.
bool allFinite(const TrackedFace& t)
{
    // Groups 2 to 15 are walked index by index, as evaluateVideo copies them, so every point a
    // tracked face can hold is checked.
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= OrlithSDK::FDP::groupSize(g); ++i)
            if (t.points.FPIsDefined(g, i) && !finitePoint(t.points.getFPPos(g, i)))
                return false;
    return std::isfinite(t.rotation[0]) && std::isfinite(t.rotation[1]) && std::isfinite(t.rotation[2]) &&
           std::isfinite(t.eyeClosure[0]) && std::isfinite(t.eyeClosure[1]);
}

// How a tracked face lies against a labelled one, over the finite points
// that both define, pupils and ears left out.
struct Comparison {
    double error = 0;     // mean point error / inter-ocular distance
    int count = 0;        // points compared
    bool onFace = false;  // the centre of those points lies within the labelled face's bounds
};

// W and H turn the tracker's normalised coordinates into the label's pixels. For two points 3 and
// 5 pixels off with an inter-ocular distance of 50, error is (0.06 + 0.10) / 2 = 0.08, under
// kAlignedError.
Comparison compare(const TruthFace& f, const TrackedFace& t, double W, double H)
{
    // readTruth gives every face at least one pixel; the fallback keeps the division finite for a
    // TruthFace built by other means.
    const double iod = f.interOcular > 0 ? f.interOcular : 1.0;
    Comparison c;
    double sum = 0, cx = 0, cy = 0;
    for (const auto& [name, p] : f.points) {
        const auto [g, i] = name;
        if (g == 10 || isPupil(g, i) || !t.points.FPIsDefined(g, i))
            continue;
        const float* q = t.points.getFPPos(g, i);
        if (!finitePoint(q))
            continue;
        const double x = q[0] * W, y = q[1] * H;
        sum += std::hypot(x - p.x, y - p.y) / iod;
        // The centre is taken over the compared points only, so a face defining few of the
        // labelled points is placed by those alone.
        cx += x;
        cy += y;
        ++c.count;
    }
    // With no point in common, error stays 0 and onFace stays false, which scoreFrame reads as no
    // pair.
    if (c.count == 0)
        return c;
    c.error = sum / c.count;
    cx /= c.count;
    cy /= c.count;
    // The bounds hold their edges on all four sides.
    c.onFace = cx >= f.bounds[0] && cx <= f.bounds[2] && cy >= f.bounds[1] && cy <= f.bounds[3];
    return c;
}

// Adds an aligned face's errors to s.
void scoreAligned(const TruthFace& f, const TrackedFace& t, double W, double H, double error, FrameScore* s)
{
    const double iod = f.interOcular > 0 ? f.interOcular : 1.0;
    s->pointErrors.push_back(error);
    double earSum = 0;
    int earCount = 0;
    // Unlike compare, ear points count here: each defined point's error goes into byPoint, and
    // ears into their own mean too. No finiteness test is needed, since a face with a value that
    // is not finite gets an infinite error and never reaches this.
    for (const auto& [name, p] : f.points) {
        const auto [g, i] = name;
        if (isPupil(g, i) || !t.points.FPIsDefined(g, i))
            continue;
        const float* q = t.points.getFPPos(g, i);
        const double e = std::hypot(q[0] * W - p.x, q[1] * H - p.y) / iod;
        PointError& byPoint = s->byPoint[name];
        byPoint.sum += e;
        ++byPoint.faces;
        if (g == 10) {
            earSum += e;
            ++earCount;
        }
    }
    if (earCount)
        s->earErrors.push_back(earSum / earCount);
    // The tracker's 3.5 and 3.6 are measured against pupil[0] and pupil[1] in that order; a face
    // defining neither adds no pupil error.
    double pupil = 0;
    int pupils = 0;
    for (int e = 0; e < 2; ++e) {
        if (!t.points.FPIsDefined(3, 5 + e))
            continue;
        const float* q = t.points.getFPPos(3, 5 + e);
        pupil += std::hypot(q[0] * W - f.pupil[e][0], q[1] * H - f.pupil[e][1]) / iod;
        ++pupils;
    }
    if (pupils)
        s->pupilErrors.push_back(pupil / pupils);
    // Each axis is compared separately with angleError and the three errors in degrees are
    // averaged.
    s->poseErrors.push_back((angleError(t.rotation[0], f.rotation[0]) + angleError(t.rotation[1], f.rotation[1]) +
                             angleError(t.rotation[2], f.rotation[2])) /
                            3.0);
    // The mean absolute difference between each tracked eyeClosure value and the labelled eyeOpen
    // value of the same eye.
    s->closureErrors.push_back(
        0.5 * (std::fabs(t.eyeClosure[0] - f.eyeOpen[0]) + std::fabs(t.eyeClosure[1] - f.eyeOpen[1])));
}

}  // namespace

// Visibility 0 is out of view, 2 covered. With 10 points in view, 6 covered gives 12 > 10, hidden;
// 5 covered gives 10, not hidden. A face with no points is never hidden.
bool TruthFace::hidden() const
{
    int inView = 0, covered = 0;
    for (const auto& [name, p] : points) {
        inView += p.visibility != 0;
        covered += p.visibility == 2;
    }
    return 2 * covered > inView;
}

const char* className(FaceClass c)
{
    switch (c) {
    case FaceClass::Aligned:
        return "aligned";
    case FaceClass::FalseOk:
        return "false-ok";
    case FaceClass::Missed:
        return "missed";
    case FaceClass::FalseFace:
        return "false-face";
    case FaceClass::Hidden:
        return "hidden";
    }
    // Reached only for a value outside the five enumerators.
    return "?";
}

FrameScore scoreFrame(const TruthFrame& truth, const std::vector<TrackedFace>& tracked)
{
    FrameScore s;
    const double W = truth.width, H = truth.height;
    struct Pair {
        bool broken;   // the tracked face has a value that is not a number
        double error;  // over its finite points
        size_t tracked, labelled;
    };
    std::vector<Pair> pairs;
    // Only status 1 faces are paired. Every labelled face whose bounds hold the tracked face's
    // centre becomes a candidate, so one tracked face may have several.
    for (size_t t = 0; t < tracked.size(); ++t) {
        if (tracked[t].status != 1)
            continue;
        const bool broken = !allFinite(tracked[t]);
        for (size_t l = 0; l < truth.faces.size(); ++l) {
            const Comparison c = compare(truth.faces[l], tracked[t], W, H);
            if (c.count > 0 && c.onFace)
                pairs.push_back({broken, c.error, t, l});
        }
    }
    // Greedy, smallest error first; equal errors in tracked, then labelled
    // order. A broken face goes after the sound ones, to the face its finite
    // points are nearest, and is never aligned with it.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        // a goes first when only b is broken; otherwise the smaller error wins, and stable_sort
        // keeps the loop order on ties.
        return a.broken != b.broken ? b.broken : a.error < b.error;
    });
    std::vector<int> trackedFor(truth.faces.size(), -1);
    std::vector<double> errorOf(truth.faces.size(), 0.0);
    std::vector<bool> used(tracked.size(), false);
    // A pair is taken only when neither side has one yet. For tracked A at 0.05 and 0.20 from
    // labelled 0 and 1, and tracked B at 0.08 from labelled 0, A takes 0; B has no candidate left
    // and becomes a false face.
    for (const Pair& p : pairs) {
        if (used[p.tracked] || trackedFor[p.labelled] >= 0)
            continue;
        used[p.tracked] = true;
        trackedFor[p.labelled] = int(p.tracked);
        // Infinity makes a broken face fail the kAlignedError test and prints as inf in the
        // per-frame table.
        errorOf[p.labelled] = p.broken ? std::numeric_limits<double>::infinity() : p.error;
    }
    for (size_t l = 0; l < truth.faces.size(); ++l) {
        FaceOutcome o;
        o.labelled = int(l);
        // A covered face counts as hidden only while unmatched; one an OK face found is scored
        // like any other.
        if (trackedFor[l] < 0 && truth.faces[l].hidden()) {
            o.kind = FaceClass::Hidden;
            ++s.hidden;
            s.faces.push_back(o);
            continue;
        }
        ++s.labelled;
        if (trackedFor[l] >= 0) {
            const TrackedFace& t = tracked[size_t(trackedFor[l])];
            o.tracked = trackedFor[l];
            o.status = t.status;
            o.error = errorOf[l];
            if (o.error < kAlignedError) {
                o.kind = FaceClass::Aligned;
                ++s.aligned;
                scoreAligned(truth.faces[l], t, W, H, o.error, &s);
            } else {
                o.kind = FaceClass::FalseOk;
                ++s.falseOk;
            }
        } else {
            o.kind = FaceClass::Missed;
            ++s.missed;
        }
        s.faces.push_back(o);
    }
    // False faces take in both OK faces with no candidate at all and those whose candidates were
    // all taken; they follow the labelled faces in s.faces.
    for (size_t t = 0; t < tracked.size(); ++t) {
        if (tracked[t].status != 1 || used[t])
            continue;
        FaceOutcome o;
        o.tracked = int(t);
        o.status = 1;
        o.kind = FaceClass::FalseFace;
        s.faces.push_back(o);
        ++s.falseFaces;
    }
    return s;
}

void writePerFrameHeader(std::FILE* out) { std::fprintf(out, "frame,labelled,tracked,status,error,class\n"); }

// A status or error of -1 leaves its cell empty, while labelled and tracked print -1 as they are.
void writePerFrame(std::FILE* out, int frame, const FrameScore& s)
{
    for (const FaceOutcome& o : s.faces) {
        std::fprintf(out, "%d,%d,%d,", frame, o.labelled, o.tracked);
        if (o.status >= 0)
            std::fprintf(out, "%d", o.status);
        std::fputc(',', out);
        if (o.error >= 0)
            std::fprintf(out, "%.6f", o.error);
        std::fprintf(out, ",%s\n", className(o.kind));
    }
}

// Counts one frame per call, whether or not it had labelled faces, so falsePerFrame divides by
// every scored frame.
void Figures::add(const FrameScore& s)
{
    ++frames;
    labelledFaces += s.labelled;
    aligned += s.aligned;
    falseOk += s.falseOk;
    missed += s.missed;
    falseFaces += s.falseFaces;
    hidden += s.hidden;
    auto append = [](std::vector<double>& to, const std::vector<double>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    append(pointErrors, s.pointErrors);
    append(earErrors, s.earErrors);
    append(poseErrors, s.poseErrors);
    append(pupilErrors, s.pupilErrors);
    append(closureErrors, s.closureErrors);
    // Sums and counts are added rather than means, so printPoints divides once over the whole run.
    for (const auto& [name, e] : s.byPoint) {
        PointError& sum = byPoint[name];
        sum.sum += e.sum;
        sum.faces += e.faces;
    }
}

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0.0 : sum / double(v.size());
}

// Nearest rank: the ceil(0.9 n)-th smallest value. With 20 values that is the 18th, v[17]; with
// one value, v[0]. v is a copy, so the caller's order is kept.
double percentile90(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(0.9 * double(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    const size_t mid = v.size() / 2;
    // nth_element puts the value of rank mid at v[mid] with only smaller or equal values before
    // it. For an even count the lower middle is the largest of those: for {4, 1, 3, 2}, mid is 2,
    // v[mid] 3, the largest before it 2, median 2.5.
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    if (v.size() % 2)
        return v[mid];
    const double upper = v[mid];
    return 0.5 * (*std::max_element(v.begin(), v.begin() + mid) + upper);
}

void Figures::print(std::FILE* out) const
{
    std::fprintf(out, "frames: %d\n", frames);
    std::fprintf(out, "labelled faces: %d\n", labelledFaces);
    std::fprintf(out, "aligned: %.4f of labelled faces (%d)\n", share(aligned), aligned);
    // False faces are shared over labelled faces too, so this share can pass 1 when they outnumber
    // the labelled faces; with no labelled faces every share prints 0.
    std::fprintf(out, "false OK: %.4f of labelled faces (%d, %d of them false faces)\n", share(falseOkAll()),
                 falseOkAll(), falseFaces);
    std::fprintf(out, "false OK on a labelled face: %.4f of labelled faces (%d)\n", share(falseOk), falseOk);
    std::fprintf(out, "missed: %.4f of labelled faces (%d)\n", share(missed), missed);
    std::fprintf(out, "false faces per frame: %.4f (%d)\n", falsePerFrame(), falseFaces);
    std::fprintf(out, "hidden faces, not counted: %d (mostly covered, no OK face on them)\n", hidden);
    std::fprintf(out, "point error / inter-ocular distance, aligned: mean %.4f, 90th percentile %.4f (%zu faces)\n",
                 mean(pointErrors), percentile90(pointErrors), pointErrors.size());
    std::fprintf(out, "ear point error / inter-ocular distance, aligned: mean %.4f (%zu faces)\n", mean(earErrors),
                 earErrors.size());
    std::fprintf(out, "head pose error, aligned: mean %.2f degrees, 90th percentile %.2f\n", mean(poseErrors),
                 percentile90(poseErrors));
    std::fprintf(out, "pupil error / inter-ocular distance, aligned: mean %.4f (%zu faces)\n", mean(pupilErrors),
                 pupilErrors.size());
    std::fprintf(out, "eye closure error, aligned: mean %.4f\n", mean(closureErrors));
    std::fprintf(out, "track ms per frame: mean %.2f, median %.2f, 90th percentile %.2f\n", mean(trackMs),
                 median(trackMs), percentile90(trackMs));
}

void Figures::printPoints(std::FILE* out) const
{
    for (const auto& [name, e] : byPoint)
        std::fprintf(out, "point %d.%d error / inter-ocular distance, aligned: mean %.4f (%d faces)\n", name.first,
                     name.second, e.faces ? e.sum / e.faces : 0.0, e.faces);
}

namespace {

namespace fs = std::filesystem;

// The file a path names: absolute and normal, with every symbolic link
// followed, a dangling last one too (writing through it creates its target).
fs::path fileOf(const std::string& name)
{
    // When no absolute path can be formed, the name is only normalised and no link is followed.
    std::error_code e;
    fs::path p = fs::absolute(name, e);
    if (e)
        return fs::path(name).lexically_normal();
    // Each round resolves the existing part of the path, then follows the last component when it
    // is a link: a relative target is joined to the link's folder, an absolute one replaces the
    // path. Forty rounds bound a cycle of links.
    for (int links = 0; links < 40; ++links) {
        // weakly_canonical keeps a part that does not exist as written, so a file still to be
        // created gets a path as well.
        const fs::path whole = fs::weakly_canonical(p, e);
        if (e)
            break;
        p = whole;
        std::error_code absent;
        if (!fs::is_symlink(fs::symlink_status(p, absent)))
            break;
        const fs::path target = fs::read_symlink(p, e);
        if (e)
            break;
        p = p.parent_path() / target;
    }
    return p.lexically_normal();
}

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code ignored;
    // equivalent catches hard links and other names of files that both exist, and is false when
    // either is missing. The resolved paths then catch an output not yet created that would land
    // on an input's name.
    return fs::equivalent(a, b, ignored) || fileOf(a) == fileOf(b);
}

// path names a file in folder or below it, by its path or, when it exists,
// as a hard link to one of the files there.
bool inFolder(const std::string& path, const std::string& folder)
{
    const fs::path file = fileOf(path);
    fs::path dir = fileOf(folder);
    if (!dir.has_filename())
        dir = dir.parent_path();  // "a/b/" is "a/b"; "/" stays
    // The folder's components must be a leading run of the file's: /d/data holds /d/data/x.csv but
    // not /d/database.
    if (std::mismatch(dir.begin(), dir.end(), file.begin(), file.end()).first == dir.end())
        return true;
    std::error_code e;
    // A file that does not exist yet cannot be a hard link, so only its path counts.
    if (!fs::exists(path, e))
        return false;
    // Every file under the folder is compared by identity; unreadable folders are skipped, and an
    // error while walking ends the search with false.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, e), end;
         !e && it != end; it.increment(e)) {
        std::error_code ignored;
        if (fs::equivalent(it->path(), path, ignored))
            return true;
    }
    return false;
}

// What the tracker reads, or writes, for a configuration besides the
// configuration itself, named as it names them.
struct ConfiguredFiles {
    std::vector<std::pair<std::string, std::string>> files;  // path, what it is
    std::string dataFolder;
    std::string log;  // empty: none
};

ConfiguredFiles configuredFiles(const std::string& config)
{
    // The data folder is named relative to the configuration's directory,
    // the face models and the engine settings relative to the tracker's
    // copy of it (cut to 1023 characters).
    const size_t slash = config.find_last_of("/\\");
    // settingsDir keeps its trailing separator, or is empty for a bare name, so names can be
    // appended to it directly.
    const std::string settingsDir = slash == std::string::npos ? std::string() : config.substr(0, slash + 1);
    std::string trackerDir;
    OrlithSDK::Common::setCfgDirPath(config.c_str(), trackerDir);
    const std::string text = OrlithSDK::FileIO::read_file(config.substr(settingsDir.size()), settingsDir.c_str());

    ConfiguredFiles c;
    for (const char* key : {"model_filename", "fdp_filename", "pose_fitting_model", "pose_fitting_fdp",
                            "au_fitting_model", "au_fitting_fdp", "mesh_fitting_model", "mesh_fitting_fdp"}) {
        std::string name;
        OrlithSDK::FileIO::read_setting(text, key, name);
        // A key left out, or set to none, names no file.
        if (!name.empty() && name != "none")
            c.files.push_back({trackerDir + name, std::string("the configuration's ") + key});
    }
    // NeuralNet.cfg is listed whether it exists or not, so an output may not take its name either.
    c.files.push_back({trackerDir + "NeuralNet.cfg", "the engine settings beside the configuration"});
    std::string data;
    OrlithSDK::FileIO::read_setting(text, "bdts_data_path", data);
    // Its files are read as the folder's name followed by "/FF/ff.dat" and the like.
    c.dataFolder = settingsDir + data + "/";
    std::string log;
    OrlithSDK::FileIO::read_setting(text, "log_filename", log);
    if (log.size() > 1)
        c.log = log;
    return c;
}

// No output file is an input or the other output, by any name: opening it
// for writing would empty it before it is read, or the two would write over
// each other. Nor does one go into the data folder, for the next run to read.
bool outputsApart(const RunOptions& o, std::string* error)
{
    const ConfiguredFiles configured = configuredFiles(o.config);
    std::vector<std::pair<std::string, std::string>> inputs = {
        {o.labels, "the label file"}, {o.video, "the video"}, {o.config, "the configuration"}};
    inputs.insert(inputs.end(), configured.files.begin(), configured.files.end());
    // Each output is checked against every input, the log and the data folder; after that, the two
    // outputs are checked against each other.
    for (const std::string* output : {&o.perFramePath, &o.drawPath}) {
        if (output->empty())
            continue;
        for (const auto& [input, what] : inputs) {
            if (sameFile(*output, input)) {
                *error = "the output " + *output + " is " + what + " (" + input + "), which it would overwrite";
                return false;
            }
        }
        if (!configured.log.empty() && sameFile(*output, configured.log)) {
            *error = "the output " + *output + " is the tracker's log file, which the tracker writes too";
            return false;
        }
        if (inFolder(*output, configured.dataFolder)) {
            *error = "the output " + *output + " lies in the configuration's data folder " + configured.dataFolder +
                     ", whose files the tracker reads";
            return false;
        }
    }
    if (!o.perFramePath.empty() && !o.drawPath.empty() && sameFile(o.perFramePath, o.drawPath)) {
        *error = "the per-frame table and the drawn video are both " + o.perFramePath;
        return false;
    }
    return true;
}

// The pixel of a point to draw, when it is finite and within reach of the frame.
bool pixel(double x, double y, cv::Point* at)
{
    // The test is written so that a NaN fails it; the limit keeps lround and the int cast within
    // range.
    if (!(std::fabs(x) < 1e6 && std::fabs(y) < 1e6))
        return false;
    *at = cv::Point(int(std::lround(x)), int(std::lround(y)));
    return true;
}

}  // namespace

bool evaluateVideo(const RunOptions& o, Figures* figures, std::string* error)
{
    // Both files must open as files: a missing video name would otherwise
    // send the capture probing cameras and image sequences.
    for (const auto& [path, what] : {std::pair{&o.config, "configuration"}, {&o.video, "video"}}) {
        std::FILE* f = std::fopen(path->c_str(), "rb");
        if (!f) {
            *error = std::string("cannot open the ") + what + " " + *path;
            return false;
        }
        std::fclose(f);
    }
    std::vector<TruthFrame> truth;
    if (!readTruth(o.labels, o.ipd, &truth, error))
        return false;
    // These pointers into truth stay valid because truth is not changed after this.
    std::map<int, const TruthFrame*> byFrame;
    for (const TruthFrame& f : truth)
        byFrame[f.frame] = &f;
    // Checked before the per-frame file is opened with "w", which would empty a file of that name.
    if (!outputsApart(o, error))
        return false;
    cv::VideoCapture capture(o.video, cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        *error = "cannot open the video " + o.video;
        return false;
    }
    // A video that reports no usable frame rate is timed and drawn at 25 frames a second.
    double fps = capture.get(cv::CAP_PROP_FPS);
    if (!(fps > 0) || !std::isfinite(fps))
        fps = 25.0;
    // With fclose as deleter, the table is closed on every early return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> perFrame(nullptr, std::fclose);
    if (!o.perFramePath.empty()) {
        perFrame.reset(std::fopen(o.perFramePath.c_str(), "w"));
        if (!perFrame) {
            *error = "cannot write " + o.perFramePath;
            return false;
        }
        writePerFrameHeader(perFrame.get());
    }
    const int most = OrlithSDK::OrlithTracker::kMaxFaces;
    // The --faces count is held between one and what the tracker can follow.
    const int faces = std::clamp(o.maxFaces, 1, most);
    OrlithSDK::OrlithTracker tracker(o.config.c_str());
    std::vector<OrlithSDK::FaceData> out(static_cast<size_t>(faces));
    cv::VideoWriter writer;
    cv::Mat frame;
    int index = 0;
    // The loop stops at the frame limit or when the capture yields no frame; index is then the
    // number of frames read.
    for (; (o.maxFrames < 0 || index < o.maxFrames) && capture.read(frame); ++index) {
        if (frame.empty() || frame.type() != CV_8UC3) {
            *error = "the video has frames that are not 8-bit colour";
            return false;
        }
        // track gets the frame's bytes as one block, so a frame whose rows are not contiguous is
        // copied first.
        cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
        // Timestamps in milliseconds come from the frame index, not the video's clock: at 25
        // frames a second, frame 10 is 400.
        const int64_t stamp = int64_t(double(index) * 1000.0 / fps);
        // Only the track() call is timed; copying its results and scoring are left out.
        const auto start = std::chrono::steady_clock::now();
        const int* status = tracker.track(packed.cols, packed.rows, reinterpret_cast<const char*>(packed.data),
                                          out.data(), 1, 0, 0, stamp, faces);
        figures->trackMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // One entry per tracker slot in the tracker's order, so FaceOutcome.tracked indexes these
        // slots.
        std::vector<TrackedFace> tracked(static_cast<size_t>(faces));
        for (int k = 0; k < faces; ++k) {
            TrackedFace& t = tracked[size_t(k)];
            // A null status array leaves every face not OK.
            t.status = status ? status[k] : 0;
            if (t.status != 1 || !out[size_t(k)].points2D)
                continue;
            // The tracker reports y from the bottom edge.
            const OrlithSDK::FDP& p = *out[size_t(k)].points2D;
            for (int g = 2; g <= 15; ++g)
                for (int i = 1; i <= OrlithSDK::FDP::groupSize(g); ++i)
                    if (p.FPIsDefined(g, i))
                        t.points.setFPPos(g, i, p.getFPPos(g, i)[0], 1.0f - p.getFPPos(g, i)[1], 0.0f);
            for (int a = 0; a < 3; ++a)
                t.rotation[a] = out[size_t(k)].headRotation[a];
            t.eyeClosure[0] = out[size_t(k)].eyeClosure[0];
            t.eyeClosure[1] = out[size_t(k)].eyeClosure[1];
        }
        // Every frame of a labelled clip has a row per face: a frame without
        // one means labels cut short or numbered from another frame.
        const auto it = byFrame.find(index);
        if (it == byFrame.end()) {
            *error = "the label file has no face in frame " + std::to_string(index);
            return false;
        }
        const TruthFrame& labels = *it->second;
        // scoreFrame scales tracked points by the label's width and height, so these must be the
        // decoded frame's.
        if (labels.width != packed.cols || labels.height != packed.rows) {
            *error = "the labels are for another frame size";
            return false;
        }
        const FrameScore score = scoreFrame(labels, tracked);
        figures->add(score);
        if (perFrame)
            writePerFrame(perFrame.get(), index, score);
        if (!o.drawPath.empty()) {
            // The writer opens on the first frame, once the frame size is known, and is reused
            // after that.
            if (!writer.isOpened() &&
                !writer.open(o.drawPath, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, packed.size())) {
                *error = "cannot write " + o.drawPath;
                return false;
            }
            cv::Mat drawn = packed.clone();
            cv::Point at;
            // Every labelled point is drawn, ears, pupils and hidden faces included, in BGR green;
            // only OK faces' tracked points are drawn, in red.
            for (const TruthFace& f : labels.faces)
                for (const auto& [name, p] : f.points)
                    if (pixel(p.x, p.y, &at))
                        cv::circle(drawn, at, 2, cv::Scalar(0, 255, 0), cv::FILLED);
            for (const TrackedFace& t : tracked)
                for (int g = 2; t.status == 1 && g <= 15; ++g)
                    for (int i = 1; i <= OrlithSDK::FDP::groupSize(g); ++i)
                        if (t.points.FPIsDefined(g, i) &&
                            pixel(double(t.points.getFPPos(g, i)[0]) * packed.cols,
                                  double(t.points.getFPPos(g, i)[1]) * packed.rows, &at))
                            cv::circle(drawn, at, 2, cv::Scalar(0, 0, 255), cv::FILLED);
            writer.write(drawn);
        }
    }
    // Unless the frame limit stopped the loop, the labels must end before the video does: labels
    // up to frame 99 on a 90-frame video leave index at 90, so this fails.
    if ((o.maxFrames < 0 || index < o.maxFrames) && !truth.empty() && truth.back().frame >= index) {
        *error = "the video ends after " + std::to_string(index) + " frames, before the label file's frame " +
                 std::to_string(truth.back().frame);
        return false;
    }
    // A write error or a failed close is reported; release hands the file to fclose so the deleter
    // does not close it a second time.
    if (perFrame && (std::ferror(perFrame.get()) || std::fclose(perFrame.release()) != 0)) {
        *error = "cannot write " + o.perFramePath;
        return false;
    }
    return true;
}

}  // namespace evaluation
