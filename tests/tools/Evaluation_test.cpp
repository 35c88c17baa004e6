// The evaluation tool: label files read back as the world wrote them, the
// per-frame scoring of tracked faces against labelled ones, the run figures,
// a labelled clip scored against answers shifted off its faces, runs of the
// tracker over rendered labelled clips with their per-frame tables, and the
// inputs and outputs the tool refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "FaceWorld/Labels.h"
#include "FaceWorld/Output.h"
#include "FaceWorld/Renderer.h"
#include "FaceWorld/World.h"
#include "evaluation/Evaluation.h"
#include "fixtures/Subprocess.h"
#include "fixtures/TempDir.h"
#include "libMirrow/TrackerTestSupport.h"

namespace {

using namespace evaluation;

constexpr double kPi = 3.14159265358979323846;

// A CSV line's cells, split at commas (no quoting).
std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',')
            out.emplace_back();
        else if (c != '\n')
            out.back() += c;
    }
    return out;
}

std::string joined(const std::vector<std::string>& cells)
{
    std::string s;
    for (const std::string& c : cells)
        s += (s.empty() ? "" : ",") + c;
    return s + '\n';
}

// A label row with the cell of the named column set to value.
std::string withCell(const std::string& row, const std::string& column, const std::string& value)
{
    const std::vector<std::string> names = faceworld::labelColumns();
    std::vector<std::string> c = cells(row);
    const size_t at = size_t(std::find(names.begin(), names.end(), column) - names.begin());
    EXPECT_LT(at, c.size()) << column;
    if (at < c.size())
        c[at] = value;
    return joined(c);
}

// The header and a row with the point columns left out.
std::string withoutPoints(const std::string& header, const std::string& row)
{
    std::vector<std::string> h, r;
    const std::vector<std::string> hc = cells(header), rc = cells(row);
    for (size_t k = 0; k < hc.size() && k < rc.size(); ++k) {
        if (hc[k][0] == 'p' && hc[k].find('.') != std::string::npos)
            continue;
        h.push_back(hc[k]);
        r.push_back(rc[k]);
    }
    return joined(h) + joined(r);
}

TEST(EvaluationLabels, ReadBackAsTheWorldWroteThem)
{
    faceworld::WorldOptions world;
    world.width = 320;
    world.height = 240;
    world.secondFaceChance = 0.0;
    const faceworld::Scene scene = faceworld::randomScene(3, 0, world);
    const faceworld::RenderResult r = faceworld::render(scene);
    ASSERT_EQ(r.labels.size(), 1u);
    fixtures::TempDir dir;
    const std::string path = dir.file("labels.csv");
    {
        std::ofstream out(path);
        out << faceworld::labelHeader() << faceworld::labelRow("clip.mp4", 7, 280.0, 0, scene, r.labels[0]);
    }
    std::vector<TruthFrame> frames;
    std::string error;
    ASSERT_TRUE(readTruth(path, 0.065, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 1u);
    const TruthFrame& f = frames[0];
    EXPECT_EQ(f.frame, 7);
    EXPECT_EQ(f.width, 320);
    ASSERT_EQ(f.faces.size(), 1u);
    const TruthFace& face = f.faces[0];
    const faceworld::FaceLabel& label = r.labels[0];
    EXPECT_NEAR(face.rotation[1], label.rotation[1], 1e-6);
    EXPECT_NEAR(face.pupil[1][0], label.pupil[1][0], 1e-4);
    ASSERT_EQ(face.points.size(), label.points.size());
    const faceworld::PointLabel& p = label.points.front();
    EXPECT_NEAR(face.points.at({p.group, p.index}).x, p.x, 1e-4);
    EXPECT_EQ(face.points.at({p.group, p.index}).visibility, p.visibility);
    // 65 mm at the face's depth with the focal length in half image heights.
    EXPECT_NEAR(face.interOcular, 0.065 * scene.focal * 120.0 / label.translation[2], 1e-3);

    struct Bad {
        const char* what;
        std::string text;
        const char* says = "";  // a part of the message
    };
    const std::string header = faceworld::labelHeader();
    std::string noFocal = header;
    noFocal.replace(noFocal.find(",focal,"), 7, ",lens,");
    std::string badRow = faceworld::labelRow("x", 1, 0.0, 0, scene, r.labels[0]);
    badRow.replace(0, badRow.find(',', 2), "x,one");
    // A point's cells, named as the world names them.
    const faceworld::PointLabel& q = label.points[label.points.size() / 2];
    const std::string point = "p" + std::to_string(q.group) + "." + std::to_string(q.index);
    const std::string row = faceworld::labelRow("x", 1, 0, 0, scene, label);
    const std::string huge = withCell(withCell(withCell(row, "width", "1000000"), "height", "1000000"), "focal", "1");
    std::string boundsZero = row;
    for (const char* c : {"bounds_x0", "bounds_y0", "bounds_x1", "bounds_y1"})
        boundsZero = withCell(boundsZero, c, "0");
    for (const Bad& b : {Bad{"no focal column", noFocal + faceworld::labelRow("x", 1, 0, 0, scene, label)},
                         Bad{"frame not a number", header + badRow}, Bad{"short row", header + "x,1,2\n"},
                         Bad{"no point columns", withoutPoints(header, row)},
                         Bad{"point x not a number", header + withCell(row, point + "_x", "x")},
                         Bad{"point y empty", header + withCell(row, point + "_y", "")},
                         Bad{"point y not finite", header + withCell(row, point + "_y", "nan")},
                         Bad{"point visibility not a number", header + withCell(row, point + "_v", "?")},
                         Bad{"point visibility out of range", header + withCell(row, point + "_v", "7")},
                         Bad{"point visibility a fraction", header + withCell(row, point + "_v", "0.5")},
                         Bad{"width out of range", header + withCell(row, "width", "1e12")},
                         Bad{"height out of range", header + withCell(row, "height", "1e12")},
                         // An infinite inter-ocular distance would make every answer aligned.
                         Bad{"focal length too large", header + withCell(row, "focal", "1e308")},
                         Bad{"depth too small", header + withCell(row, "tz", "1e-300")},
                         Bad{"bounds not a box", header + withCell(row, "bounds_x1", "-1")},
                         // Its inter-ocular distance would be about 185 000 pixels, and the frame
                         // would be scored at the second row's size.
                         Bad{"a frame whose rows disagree on its size", header + huge + row,
                             "row 2 of the label file gives frame 1 another size"},
                         Bad{"inter-ocular distance under a pixel", header + withCell(row, "focal", "1e-9"),
                             "row 1 of the label file has a focal length and depth"},
                         Bad{"bounds that miss the points", header + boundsZero, "bounds that do not hold"},
                         Bad{"a point beyond a float", header + row + withCell(row, point + "_x", "1e300"),
                             "row 2 of the label file has a bad value of point"}}) {
        const std::string bad = dir.writeText("bad.csv", b.text);
        error.clear();
        EXPECT_FALSE(readTruth(bad, 0.065, &frames, &error)) << b.what;
        EXPECT_FALSE(error.empty()) << b.what;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.what << ": " << error;
    }
    // The row edited to a good value still reads, and so does a second face of the frame.
    EXPECT_TRUE(readTruth(dir.writeText("good.csv", header + withCell(row, point + "_v", "2")), 0.065, &frames,
                          &error))
        << error;
    ASSERT_TRUE(readTruth(dir.writeText("two.csv", header + row + row), 0.065, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].faces.size(), 2u);
    EXPECT_FALSE(readTruth(dir.file("missing.csv"), 0.065, &frames, &error));
}

// One labelled face: two eye corners, a mouth point, ears, pupils; inter-ocular 100 pixels.
TruthFrame oneFace()
{
    TruthFrame f;
    f.width = 400;
    f.height = 300;
    TruthFace face;
    face.interOcular = 100.0;
    face.bounds[0] = 150;
    face.bounds[1] = 100;
    face.bounds[2] = 250;
    face.bounds[3] = 220;
    face.rotation[1] = 0.2;
    face.eyeOpen[0] = 1.0;
    face.eyeOpen[1] = 0.0;
    face.pupil[0][0] = 230;
    face.pupil[0][1] = 130;
    face.pupil[1][0] = 170;
    face.pupil[1][1] = 130;
    face.points[{3, 7}] = {240, 130, 1};
    face.points[{3, 12}] = {160, 130, 1};
    face.points[{8, 1}] = {200, 200, 1};
    face.points[{10, 1}] = {255, 140, 0};
    f.faces.push_back(face);
    return f;
}

TrackedFace trackedAt(const TruthFrame& f, double dx, double dy, int status = 1)
{
    TrackedFace t;
    t.status = status;
    for (const auto& [name, p] : f.faces[0].points)
        t.points.setFPPos(name.first, name.second, float((p.x + dx) / f.width), float((p.y + dy) / f.height), 0.0f);
    t.points.setFPPos(3, 5, float(230.0 / f.width), float(130.0 / f.height), 0.0f);
    t.points.setFPPos(3, 6, float(170.0 / f.width), float(140.0 / f.height), 0.0f);
    t.rotation[1] = 0.2f;
    t.eyeClosure[0] = 1.0f;
    t.eyeClosure[1] = 0.0f;
    return t;
}

// The same face moved by (dx, dy) pixels: a second labelled face.
TruthFrame twoFaces(double dx, double dy)
{
    TruthFrame f = oneFace();
    TruthFace b = f.faces[0];
    for (auto& [name, p] : b.points) {
        p.x += float(dx);
        p.y += float(dy);
    }
    for (int k = 0; k < 4; k += 2) {
        b.bounds[k] += dx;
        b.bounds[k + 1] += dy;
    }
    f.faces.push_back(b);
    return f;
}

TEST(EvaluationScoring, MatchesAndScoresTrackedFaces)
{
    const TruthFrame f = oneFace();
    FrameScore s = scoreFrame(f, {trackedAt(f, 0, 0)});
    EXPECT_EQ(s.labelled, 1);
    EXPECT_EQ(s.aligned, 1);
    EXPECT_EQ(s.falseOk + s.missed + s.falseFaces, 0);
    ASSERT_EQ(s.pointErrors.size(), 1u);
    EXPECT_NEAR(s.pointErrors[0], 0.0, 1e-5);
    ASSERT_EQ(s.earErrors.size(), 1u);
    ASSERT_EQ(s.pupilErrors.size(), 1u);
    EXPECT_NEAR(s.pupilErrors[0], 0.05, 1e-4);  // 3.6 is 10 pixels off, 3.5 exact
    EXPECT_NEAR(s.poseErrors[0], 0.0, 1e-4);
    EXPECT_NEAR(s.closureErrors[0], 0.0, 1e-6);

    s = scoreFrame(f, {trackedAt(f, 3, 4)});
    EXPECT_NEAR(s.pointErrors[0], 0.05, 1e-4);  // 5 pixels of 100
    EXPECT_NEAR(s.earErrors[0], 0.05, 1e-4);

    // Each case: the outcome rows, labelled faces first, then false faces.
    using F = FaceClass;
    struct Row {
        int labelled, tracked, status;
        FaceClass kind;
    };
    struct Case {
        const char* what;
        TruthFrame truth;
        std::vector<TrackedFace> tracked;
        std::vector<Row> rows;
    };
    TruthFrame none = f;
    none.faces.clear();
    const TruthFrame two = twoFaces(-120, 0);
    const TrackedFace onB = trackedAt(f, -120, 0);
    // The second face behind something: two of its three points in view covered.
    TruthFrame behind = two;
    behind.faces[1].points[{3, 7}].visibility = 2;
    behind.faces[1].points[{8, 1}].visibility = 2;
    TruthFrame half = behind;  // one of three covered: still asked for
    half.faces[1].points[{8, 1}].visibility = 1;
    // Answers with points that are not numbers: one of them, or all.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TrackedFace onePointNan = trackedAt(f, 0, 0);
    onePointNan.points.setFPPos(8, 1, nan, 0.5f, 0.0f);
    TrackedFace infinitePupil = trackedAt(f, 0, 0);
    infinitePupil.points.setFPPos(3, 5, std::numeric_limits<float>::infinity(), 0.5f, 0.0f);
    TrackedFace allNan = trackedAt(f, 0, 0);
    for (const auto& [name, p] : f.faces[0].points)
        allNan.points.setFPPos(name.first, name.second, nan, nan, 0.0f);
    TrackedFace rotationNan = trackedAt(f, 0, 0);
    rotationNan.rotation[2] = nan;
    TrackedFace closureInfinite = trackedAt(f, 0, 0);
    closureInfinite.eyeClosure[1] = std::numeric_limits<float>::infinity();
    // Two faces 40 pixels apart, the bounds of both holding either's centre;
    // the answer exactly on the second, one ear point not a number.
    const TruthFrame near = twoFaces(-40, 0);
    TrackedFace earNanOnB = trackedAt(f, -40, 0);
    earNanOnB.points.setFPPos(10, 1, nan, nan, 0.0f);
    TruthFrame nearBehind = near;  // the second mostly covered
    nearBehind.faces[1].points[{3, 7}].visibility = 2;
    nearBehind.faces[1].points[{8, 1}].visibility = 2;
    // The face's points span 150..250 by 100..220, their centre at (200, 153).
    const Case cases[] = {
        {"on the face", f, {trackedAt(f, 0, 0)}, {{0, 0, 1, F::Aligned}}},
        {"just under a tenth off", f, {trackedAt(f, 9.9, 0)}, {{0, 0, 1, F::Aligned}}},
        {"a tenth off", f, {trackedAt(f, 10.1, 0)}, {{0, 0, 1, F::FalseOk}}},
        {"shifted by 0.3 of the inter-ocular distance", f, {trackedAt(f, 30, 0)}, {{0, 0, 1, F::FalseOk}}},
        {"on the wrong part of the face", f, {trackedAt(f, 0, 40)}, {{0, 0, 1, F::FalseOk}}},
        {"its centre just inside the bounds", f, {trackedAt(f, 49, 0)}, {{0, 0, 1, F::FalseOk}}},
        {"its centre just above the bounds", f, {trackedAt(f, 0, -54)},
         {{0, -1, -1, F::Missed}, {-1, 0, 1, F::FalseFace}}},
        {"shifted beside the face", f, {trackedAt(f, 150, 0)}, {{0, -1, -1, F::Missed}, {-1, 0, 1, F::FalseFace}}},
        {"on the background three inter-ocular distances away", f, {trackedAt(f, 300, 0)},
         {{0, -1, -1, F::Missed}, {-1, 0, 1, F::FalseFace}}},
        {"a point not a number", f, {onePointNan}, {{0, 0, 1, F::FalseOk}}},
        {"a pupil not finite", f, {infinitePupil}, {{0, 0, 1, F::FalseOk}}},
        {"no point a number", f, {allNan}, {{0, -1, -1, F::Missed}, {-1, 0, 1, F::FalseFace}}},
        {"a rotation not a number", f, {rotationNan}, {{0, 0, 1, F::FalseOk}}},
        {"an eye closure not finite", f, {closureInfinite}, {{0, 0, 1, F::FalseOk}}},
        {"two faces close, a broken answer on the second", near, {earNanOnB},
         {{0, -1, -1, F::Missed}, {1, 0, 1, F::FalseOk}}},
        {"two faces close, a broken answer on the second, mostly covered", nearBehind, {earNanOnB},
         {{0, -1, -1, F::Missed}, {1, 0, 1, F::FalseOk}}},
        {"two faces close, a broken answer and a sound one on the first", near, {earNanOnB, trackedAt(f, 3, 0)},
         {{0, 1, 1, F::Aligned}, {1, 0, 1, F::FalseOk}}},
        {"not OK", f, {trackedAt(f, 0, 0, 2)}, {{0, -1, -1, F::Missed}}},
        {"nothing tracked", f, {}, {{0, -1, -1, F::Missed}}},
        {"twice on one face: the nearer matches", f, {trackedAt(f, 2, 0), trackedAt(f, 0, 0)},
         {{0, 1, 1, F::Aligned}, {-1, 0, 1, F::FalseFace}}},
        {"twice near one face, both off: the nearer counts", f, {trackedAt(f, -30, 0), trackedAt(f, 20, 0)},
         {{0, 1, 1, F::FalseOk}, {-1, 0, 1, F::FalseFace}}},
        {"no labelled face", none, {trackedAt(f, 0, 0)}, {{-1, 0, 1, F::FalseFace}}},
        {"two faces, tracked in the other order", two, {onB, trackedAt(f, 1, 0)},
         {{0, 1, 1, F::Aligned}, {1, 0, 1, F::Aligned}}},
        {"two faces, one answer on the edge of the other", two, {trackedAt(f, 0, 0), trackedAt(f, -80, 0)},
         {{0, 0, 1, F::Aligned}, {1, 1, 1, F::FalseOk}}},
        {"two faces, one answer between them on neither", two, {trackedAt(f, 0, 0), trackedAt(f, -60, 0)},
         {{0, 0, 1, F::Aligned}, {1, -1, -1, F::Missed}, {-1, 1, 1, F::FalseFace}}},
        {"two faces, one missed beside a face not OK", two, {trackedAt(f, 0, 0, 3), onB},
         {{0, -1, -1, F::Missed}, {1, 1, 1, F::Aligned}}},
        {"a face mostly covered, not tracked", behind, {trackedAt(f, 0, 0)},
         {{0, 0, 1, F::Aligned}, {1, -1, -1, F::Hidden}}},
        {"a face mostly covered, not OK", behind, {trackedAt(f, 0, 0), trackedAt(f, -120, 0, 3)},
         {{0, 0, 1, F::Aligned}, {1, -1, -1, F::Hidden}}},
        {"a face mostly covered, tracked on it", behind, {trackedAt(f, 0, 0), onB},
         {{0, 0, 1, F::Aligned}, {1, 1, 1, F::Aligned}}},
        {"a face mostly covered, tracked beside it", behind, {trackedAt(f, 0, 0), trackedAt(f, -120, 30)},
         {{0, 0, 1, F::Aligned}, {1, 1, 1, F::FalseOk}}},
        {"a face a third covered, not tracked", half, {trackedAt(f, 0, 0)},
         {{0, 0, 1, F::Aligned}, {1, -1, -1, F::Missed}}},
    };
    for (const Case& c : cases) {
        const FrameScore r = scoreFrame(c.truth, c.tracked);
        ASSERT_EQ(r.faces.size(), c.rows.size()) << c.what;
        int counts[5] = {0, 0, 0, 0, 0};
        for (size_t k = 0; k < c.rows.size(); ++k) {
            const FaceOutcome& o = r.faces[k];
            EXPECT_EQ(o.labelled, c.rows[k].labelled) << c.what << ", row " << k;
            EXPECT_EQ(o.tracked, c.rows[k].tracked) << c.what << ", row " << k;
            EXPECT_EQ(o.status, c.rows[k].status) << c.what << ", row " << k;
            EXPECT_STREQ(className(o.kind), className(c.rows[k].kind)) << c.what << ", row " << k;
            // Matched faces carry their error; missed and false faces none.
            EXPECT_EQ(o.error >= 0, o.kind == F::Aligned || o.kind == F::FalseOk) << c.what << ", row " << k;
            ++counts[int(c.rows[k].kind)];
        }
        EXPECT_EQ(r.aligned, counts[int(F::Aligned)]) << c.what;
        EXPECT_EQ(r.falseOk, counts[int(F::FalseOk)]) << c.what;
        EXPECT_EQ(r.missed, counts[int(F::Missed)]) << c.what;
        EXPECT_EQ(r.falseFaces, counts[int(F::FalseFace)]) << c.what;
        EXPECT_EQ(r.hidden, counts[int(F::Hidden)]) << c.what;
        EXPECT_EQ(r.aligned + r.falseOk + r.missed, r.labelled) << c.what;
        EXPECT_EQ(r.pointErrors.size(), size_t(r.aligned)) << c.what;
        EXPECT_EQ(r.poseErrors.size(), size_t(r.aligned)) << c.what;
    }
    // The error of a match is its mean point error.
    s = scoreFrame(f, {trackedAt(f, 0, 40)});
    EXPECT_NEAR(s.faces[0].error, 0.4, 1e-4);
    EXPECT_TRUE(s.pointErrors.empty() && s.earErrors.empty() && s.pupilErrors.empty() && s.closureErrors.empty());
    EXPECT_TRUE(s.byPoint.empty());

    // Pose errors are angle differences in degrees, wrapped; closure errors per eye.
    TrackedFace turned = trackedAt(f, 0, 0);
    turned.rotation[0] = float(2 * kPi - 0.03);
    turned.rotation[1] = 0.2f + 0.06f;
    turned.eyeClosure[1] = 1.0f;
    s = scoreFrame(f, {turned});
    EXPECT_NEAR(s.poseErrors[0], (0.03 + 0.06) * 180.0 / kPi / 3.0, 1e-3);
    EXPECT_NEAR(s.closureErrors[0], 0.5, 1e-6);
}

TEST(EvaluationScoring, ErrorsAreOverAlignedFacesOnly)
{
    const TruthFrame f = oneFace();
    TrackedFace moved = trackedAt(f, 0, 0);
    moved.points.setFPPos(8, 1, float(200.0 / f.width), float(215.0 / f.height), 0.0f);  // 15 pixels off
    TrackedFace shifted = trackedAt(f, 30, 0);  // a false OK with a wrong pose and closure
    shifted.rotation[1] = 1.2f;
    shifted.eyeClosure[0] = 0.0f;
    Figures fig;
    fig.add(scoreFrame(f, {moved}));
    fig.add(scoreFrame(f, {trackedAt(f, 0, 0)}));
    fig.add(scoreFrame(f, {shifted}));
    fig.add(scoreFrame(f, {trackedAt(f, 0, 0, 2)}));  // not OK: missed
    EXPECT_EQ(fig.labelledFaces, 4);
    EXPECT_EQ(fig.aligned, 2);
    EXPECT_EQ(fig.falseOk, 1);
    EXPECT_EQ(fig.missed, 1);
    EXPECT_DOUBLE_EQ(fig.share(fig.aligned), 0.5);
    ASSERT_EQ(fig.pointErrors.size(), 2u);
    EXPECT_NEAR(mean(fig.pointErrors), 0.15 / 3 / 2, 1e-4);
    EXPECT_NEAR(mean(fig.poseErrors), 0.0, 1e-4);
    EXPECT_NEAR(mean(fig.closureErrors), 0.0, 1e-6);
    EXPECT_EQ(fig.earErrors.size(), 2u);
    EXPECT_EQ(fig.pupilErrors.size(), 2u);
    // Each point over the aligned faces; the pupils are scored apart.
    ASSERT_EQ(fig.byPoint.size(), 4u);
    const PointError mouth = fig.byPoint.at({8, 1});
    EXPECT_EQ(mouth.faces, 2);
    EXPECT_NEAR(mouth.sum / mouth.faces, 0.075, 1e-4);
    EXPECT_EQ(fig.byPoint.at({3, 7}).faces, 2);
    EXPECT_NEAR(fig.byPoint.at({3, 7}).sum, 0.0, 1e-5);
    EXPECT_EQ(fig.byPoint.count({3, 5}), 0u);
}

TEST(EvaluationFigures, MeanMedianAndNinetiethPercentile)
{
    EXPECT_EQ(mean({}), 0.0);
    EXPECT_EQ(percentile90({}), 0.0);
    EXPECT_EQ(median({}), 0.0);
    EXPECT_EQ(median({7}), 7.0);
    EXPECT_EQ(median({9, 1, 5}), 5.0);
    EXPECT_EQ(median({8, 1, 4, 2}), 3.0);  // mean of the two middle values, in any order
    EXPECT_EQ(median({3, 3, 1, 10, 3, 2}), 3.0);
    EXPECT_DOUBLE_EQ(mean({1, 2, 3, 6}), 3.0);
    std::vector<double> tenth;
    for (int i = 10; i >= 1; --i)
        tenth.push_back(i);
    EXPECT_EQ(percentile90(tenth), 9.0);
    EXPECT_EQ(percentile90({5}), 5.0);
    Figures fig;
    FrameScore a, b;
    a.labelled = 1;
    a.aligned = 1;
    a.pointErrors = {0.02};
    b.labelled = 1;
    b.missed = 1;
    b.falseFaces = 2;
    b.hidden = 1;
    fig.add(a);
    fig.add(b);
    fig.trackMs = {4, 6};
    EXPECT_EQ(fig.frames, 2);
    EXPECT_DOUBLE_EQ(fig.share(fig.aligned), 0.5);
    EXPECT_EQ(fig.falseOkAll(), 2);
    EXPECT_DOUBLE_EQ(fig.falsePerFrame(), 1.0);
    EXPECT_EQ(Figures().share(0), 0.0);

    // One "key: value" line each: the shares first, then the errors, then the time.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    fig.print(out);
    std::rewind(out);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, out))
        lines.push_back(line);
    std::fclose(out);
    const std::vector<std::string> expected = {
        "frames: 2\n",
        "labelled faces: 2\n",
        "aligned: 0.5000 of labelled faces (1)\n",
        "false OK: 1.0000 of labelled faces (2, 2 of them false faces)\n",
        "false OK on a labelled face: 0.0000 of labelled faces (0)\n",
        "missed: 0.5000 of labelled faces (1)\n",
        "false faces per frame: 1.0000 (2)\n",
        "hidden faces, not counted: 1 (mostly covered, no OK face on them)\n",
        "point error / inter-ocular distance, aligned: mean 0.0200, 90th percentile 0.0200 (1 faces)\n",
        "ear point error / inter-ocular distance, aligned: mean 0.0000 (0 faces)\n",
        "head pose error, aligned: mean 0.00 degrees, 90th percentile 0.00\n",
        "pupil error / inter-ocular distance, aligned: mean 0.0000 (0 faces)\n",
        "eye closure error, aligned: mean 0.0000\n",
        "track ms per frame: mean 5.00, median 5.00, 90th percentile 6.00\n",
    };
    EXPECT_EQ(lines, expected);
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A CSV file's rows, split at commas (no quoting).
std::vector<std::vector<std::string>> readCsv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        rows.push_back(cells(line));
    return rows;
}

// A small labelled clip rendered by the world, of one face or two; returns its label file.
std::string renderClip(const fixtures::TempDir& dir, bool secondFace)
{
    faceworld::VideoOptions v;
    v.path = dir.file("clip.avi");
    v.fourcc = "MJPG";
    v.sequence.frames = 6;
    v.sequence.secondFace = secondFace;
    v.world.width = 320;
    v.world.height = 240;
    v.world.supersample = 1;
    std::string error;
    EXPECT_TRUE(faceworld::writeVideo(v, error)) << error;
    return dir.file("clip.csv");
}

// The tracker's answer for a labelled face: its points moved by dx, dy
// inter-ocular distances, its pose and eye openness.
TrackedFace answer(const TruthFrame& f, const TruthFace& face, double dx, double dy, int status = 1)
{
    TrackedFace t;
    t.status = status;
    for (const auto& [name, p] : face.points)
        t.points.setFPPos(name.first, name.second, float((p.x + dx * face.interOcular) / f.width),
                          float((p.y + dy * face.interOcular) / f.height), 0.0f);
    for (int e = 0; e < 2; ++e) {
        t.points.setFPPos(3, 5 + e, float(face.pupil[e][0] / f.width), float(face.pupil[e][1] / f.height), 0.0f);
        t.eyeClosure[e] = float(face.eyeOpen[e]);
    }
    for (int a = 0; a < 3; ++a)
        t.rotation[a] = float(face.rotation[a]);
    return t;
}

TEST(EvaluationClip, ShiftedAnswersAreFalseOkNotFound)
{
    fixtures::TempDir dir;
    std::vector<TruthFrame> truth;
    std::string error;
    ASSERT_TRUE(readTruth(renderClip(dir, true), 0.065, &truth, &error)) << error;
    ASSERT_EQ(truth.size(), 6u);
    // Per frame: face 1's answer with a point that is not a number (frame
    // 1), face 0's shifted aside by a quarter of the inter-ocular distance
    // (frames 2 and 3, with a wrong pose), face 1's not OK (frame 4), an
    // extra OK face in the background (frame 5); the tracked faces come in
    // the other order from the labels.
    Figures fig;
    const std::string table = dir.file("frames.csv");
    std::FILE* out = std::fopen(table.c_str(), "w");
    ASSERT_NE(out, nullptr);
    writePerFrameHeader(out);
    for (const TruthFrame& f : truth) {
        ASSERT_EQ(f.faces.size(), 2u) << "frame " << f.frame;
        const bool shifted = f.frame == 2 || f.frame == 3;
        TrackedFace first = answer(f, f.faces[0], shifted ? 0.25 : 0.0, 0.0);
        if (shifted)
            first.rotation[1] += 0.5f;
        std::vector<TrackedFace> tracked = {answer(f, f.faces[1], 0, 0, f.frame == 4 ? 2 : 1), first};
        if (f.frame == 1)
            tracked[0].points.setFPPos(2, 1, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f);
        if (f.frame == 5) {
            TrackedFace background = answer(f, f.faces[0], 0, 0);
            for (int g = 2; g <= 15; ++g)
                for (int i = 1; i <= OrlithSDK::FDP::groupSize(g); ++i)
                    if (background.points.FPIsDefined(g, i))
                        background.points.setFPPos(g, i, 0.02f, 0.02f, 0.0f);
            tracked.push_back(background);
        }
        const FrameScore s = scoreFrame(f, tracked);
        fig.add(s);
        writePerFrame(out, f.frame, s);
    }
    ASSERT_EQ(std::fclose(out), 0);

    EXPECT_EQ(fig.labelledFaces, 12);
    EXPECT_EQ(fig.aligned, 8);
    EXPECT_EQ(fig.falseOk, 3);
    EXPECT_EQ(fig.missed, 1);
    EXPECT_EQ(fig.falseFaces, 1);
    EXPECT_EQ(fig.falseOkAll(), 4);
    // The errors come from the aligned faces alone: exact answers.
    ASSERT_EQ(fig.pointErrors.size(), 8u);
    EXPECT_LT(percentile90(fig.pointErrors), 1e-4);
    EXPECT_LT(percentile90(fig.poseErrors), 1e-3);
    EXPECT_LT(percentile90(fig.pupilErrors), 1e-4);
    EXPECT_LT(percentile90(fig.closureErrors), 1e-6);

    const std::vector<std::vector<std::string>> rows = readCsv(table);
    ASSERT_EQ(rows.size(), 1u + 12u + 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"frame", "labelled", "tracked", "status", "error", "class"}));
    // frame, labelled, tracked, status, error (empty: none), class
    struct Expected {
        size_t row;
        const char *frame, *labelled, *tracked, *status;
        double error;  // -1: empty
        const char* kind;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Expected& e : {Expected{1, "0", "0", "1", "1", 0.0, "aligned"},
                              Expected{2, "0", "1", "0", "1", 0.0, "aligned"},
                              Expected{4, "1", "1", "0", "1", inf, "false-ok"},
                              Expected{5, "2", "0", "1", "1", 0.25, "false-ok"},
                              Expected{6, "2", "1", "0", "1", 0.0, "aligned"},
                              Expected{10, "4", "1", "-1", "", -1, "missed"},
                              Expected{13, "5", "-1", "2", "1", -1, "false-face"}}) {
        const std::vector<std::string>& r = rows[e.row];
        ASSERT_EQ(r.size(), 6u) << "row " << e.row;
        EXPECT_EQ(r[0], e.frame) << "row " << e.row;
        EXPECT_EQ(r[1], e.labelled) << "row " << e.row;
        EXPECT_EQ(r[2], e.tracked) << "row " << e.row;
        EXPECT_EQ(r[3], e.status) << "row " << e.row;
        if (e.error < 0)
            EXPECT_EQ(r[4], "") << "row " << e.row;
        else if (std::isinf(e.error))
            EXPECT_EQ(r[4], "inf") << "row " << e.row;
        else
            EXPECT_NEAR(std::stod(r[4]), e.error, 1e-4) << "row " << e.row;
        EXPECT_EQ(r[5], e.kind) << "row " << e.row;
    }
}

// The per-frame table has a row per labelled face and per false face, classed as counted.
void expectTableAgrees(const std::string& path, const Figures& fig)
{
    const std::vector<std::vector<std::string>> rows = readCsv(path);
    ASSERT_EQ(rows.size(), 1u + size_t(fig.labelledFaces + fig.hidden + fig.falseFaces));
    std::map<std::string, int> classes;
    for (size_t k = 1; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 6u) << "row " << k;
        ++classes[rows[k][5]];
    }
    EXPECT_EQ(classes["aligned"], fig.aligned);
    EXPECT_EQ(classes["false-ok"], fig.falseOk);
    EXPECT_EQ(classes["missed"], fig.missed);
    EXPECT_EQ(classes["hidden"], fig.hidden);
    EXPECT_EQ(classes["false-face"], fig.falseFaces);
}

// The shipped default configuration on a rendered face the training never
// saw, its head turned on all three axes (about 11, 28 and 12 degrees) with
// its eyes open: the tracker's answer, as the tool converts it (y from the
// top, rotation, eye closure), agrees with the labels. A sign turned on any
// axis would add at least 7 degrees of pose error, closure read the wrong
// way round about 0.9, and points not flipped would align nothing.
TEST(EvaluationRun, ShippedDataAlignsARenderedClip)
{
    fixtures::TempDir dir;
    faceworld::VideoOptions v;
    v.path = dir.file("turned.avi");
    v.fourcc = "MJPG";
    v.seed = 4284;
    v.sequence.frames = 8;
    v.world.minFaceWidth = 90;
    std::string error;
    ASSERT_TRUE(faceworld::writeVideo(v, error)) << error;

    RunOptions o;
    o.config = std::string(KELVANE_SOURCE_DIR) + "/Samples/data/Facial Features Tracker - Ultra.cfg";
    o.video = v.path;
    o.labels = dir.file("turned.csv");
    o.perFramePath = dir.file("frames.csv");
    Figures fig;
    ASSERT_TRUE(evaluateVideo(o, &fig, &error)) << error;
    EXPECT_EQ(fig.frames, 8);
    EXPECT_EQ(fig.labelledFaces, 8);
    EXPECT_GE(fig.aligned, 7);
    EXPECT_EQ(fig.falseOkAll(), 0);
    EXPECT_EQ(fig.trackMs.size(), 8u);
    EXPECT_LT(mean(fig.pointErrors), 0.05);
    EXPECT_LT(mean(fig.poseErrors), 3.0);
    EXPECT_LT(mean(fig.closureErrors), 0.15);
    EXPECT_LT(mean(fig.pupilErrors), 0.05);
    expectTableAgrees(o.perFramePath, fig);

    o.maxFrames = 2;
    Figures two;
    ASSERT_TRUE(evaluateVideo(o, &two, &error)) << error;
    EXPECT_EQ(two.frames, 2);
}

// Inputs that cannot be scored, and outputs that would overwrite an input,
// are refused with a message naming what is wrong; a refused output leaves
// the inputs as they were.
TEST(EvaluationRun, RefusesWhatItCannotScore)
{
    trackertest::DataSetup setup;
    setup.usePoseModel();
    const std::string cfg = setup.write();
    fixtures::TempDir dir;
    RunOptions o;
    o.config = cfg;
    o.labels = renderClip(dir, false);
    o.video = dir.file("clip.avi");
    o.perFramePath = dir.file("frames.csv");
    Figures fig;
    std::string error;
    ASSERT_TRUE(evaluateVideo(o, &fig, &error)) << error;
    expectTableAgrees(o.perFramePath, fig);

    struct Bad {
        const char* what;
        RunOptions options;
    };
    RunOptions noVideo = o, noConfig = o, noLabels = o, noTable = o;
    noVideo.video = dir.file("none.avi");
    noConfig.config = dir.file("none.cfg");
    noLabels.labels = dir.file("none.csv");
    noTable.perFramePath = dir.path() + "no/such/dir/frames.csv";
    // The clip's labels with each frame's rows written again under the numbers
    // frames(frame) gives, scored over the whole clip.
    auto relabelled = [&](const char* name, std::vector<int> (*frames)(int)) {
        std::ifstream in(o.labels);
        std::string text, line;
        std::getline(in, line);
        text = line + '\n';
        while (std::getline(in, line))
            for (int to : frames(std::stoi(cells(line)[1])))
                text += withCell(line, "frame", std::to_string(to));
        RunOptions r = o;
        r.labels = dir.writeText(name, text);
        r.maxFrames = -1;
        return r;
    };
    const RunOptions shortLabels =
        relabelled("short.csv", [](int f) { return f < 4 ? std::vector<int>{f} : std::vector<int>{}; });
    const RunOptions gap =
        relabelled("gap.csv", [](int f) { return f != 3 ? std::vector<int>{f} : std::vector<int>{}; });
    const RunOptions late = relabelled("late.csv", [](int f) { return std::vector<int>{f + 1}; });
    const RunOptions longer =
        relabelled("long.csv", [](int f) { return f == 5 ? std::vector<int>{5, 6} : std::vector<int>{f}; });
    // Outputs that are inputs by another name: a path through ".", a
    // symbolic link, a hard link; and the two outputs in one file.
    std::filesystem::create_symlink(o.labels, dir.file("labels-link.csv"));
    std::filesystem::create_hard_link(o.video, dir.file("video-link.avi"));
    RunOptions tableOnLabels = o, drawOnVideo = o, tableOnConfig = o, drawOnTable = o, bothNew = o;
    tableOnLabels.perFramePath = dir.path() + "./labels-link.csv";
    drawOnVideo.drawPath = dir.file("video-link.avi");
    tableOnConfig.perFramePath = cfg;
    drawOnTable.drawPath = dir.path() + "./frames.csv";
    bothNew.perFramePath = dir.file("new.csv");
    bothNew.drawPath = dir.path() + "no/../new.csv";
    for (const Bad& b : {Bad{"video", noVideo}, Bad{"configuration", noConfig}, Bad{"label file", noLabels},
                         Bad{"frames.csv", noTable}, Bad{"no face in frame 4", shortLabels},
                         Bad{"no face in frame 0", late}, Bad{"no face in frame 3", gap},
                         Bad{"before the label file's frame 6", longer}, Bad{"is the label file", tableOnLabels},
                         Bad{"is the video", drawOnVideo}, Bad{"is the configuration", tableOnConfig},
                         Bad{"are both", drawOnTable}, Bad{"are both", bothNew}}) {
        const std::string labels = readText(o.labels), video = readText(o.video), config = readText(cfg);
        Figures unused;
        EXPECT_FALSE(evaluateVideo(b.options, &unused, &error)) << b.what;
        EXPECT_NE(error.find(b.what), std::string::npos) << error;
        EXPECT_EQ(readText(o.labels), labels) << b.what;
        EXPECT_EQ(readText(o.video), video) << b.what;
        EXPECT_EQ(readText(cfg), config) << b.what;
    }
}

// A copy of every file under root, by path.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().string()] = readText(entry.path().string());
    return files;
}

// An output that is a file the configuration reads (by the tracker's own
// resolution, relative to the configuration) or lies in its data folder is
// refused before anything is written: the shipped data, copied, is left
// byte for byte as it was. The table beside the configuration is written.
TEST(EvaluationRun, RefusesTheFilesTheConfigurationReads)
{
    namespace fs = std::filesystem;
    fixtures::TempDir data, dir, elsewhere;
    fs::copy(std::string(KELVANE_SOURCE_DIR) + "/Samples/data", data.path(), fs::copy_options::recursive);
    // The shipped configuration, writing a log file.
    const std::string shipped = data.file("Facial Features Tracker - Ultra.cfg");
    std::string text = readText(shipped);
    const size_t log = text.find("\nlog_filename -");
    ASSERT_NE(log, std::string::npos);
    text.replace(log, 15, "\nlog_filename " + elsewhere.file("tracker.log"));
    const std::string cfg = data.writeText("logging.cfg", text);
    fs::create_hard_link(data.file("bdts/NN/onn/d2.bin"), elsewhere.file("d2.bin"));
    fs::create_directory_symlink(data.path() + "bdts", elsewhere.file("data"));

    RunOptions o;
    o.config = cfg;
    o.labels = renderClip(dir, false);
    o.video = dir.file("clip.avi");
    o.maxFrames = 1;
    const std::map<std::string, std::string> before = snapshot(data.path());
    struct Bad {
        const char* what;
        std::string output;
        const char* says;
    };
    for (const Bad& b : {Bad{"the pose model", data.file("models/kelvane-head-pose.wfm"), "pose_fitting_model"},
                         Bad{"the expression model's points", data.file("models/kelvane-head.fdp"), "au_fitting_fdp"},
                         Bad{"the engine settings", data.path() + "./NeuralNet.cfg", "engine settings"},
                         Bad{"the classical finder's data", data.file("bdts/FF/ff.dat"), "data folder"},
                         Bad{"a new file in the data folder", data.path() + "bdts/NN/new.csv", "data folder"},
                         Bad{"the data folder through a link", elsewhere.file("data/NN/onn/d1qy.bin"), "data folder"},
                         Bad{"a hard link to a network", elsewhere.file("d2.bin"), "data folder"},
                         Bad{"the log file", elsewhere.file("tracker.log"), "log file"}}) {
        for (const bool draw : {false, true}) {
            RunOptions r = o;
            (draw ? r.drawPath : r.perFramePath) = b.output;
            Figures unused;
            std::string error;
            EXPECT_FALSE(evaluateVideo(r, &unused, &error)) << b.what;
            EXPECT_NE(error.find(b.says), std::string::npos) << b.what << ": " << error;
        }
    }
    EXPECT_TRUE(snapshot(data.path()) == before);
    EXPECT_FALSE(fs::exists(elsewhere.file("tracker.log")));

    o.perFramePath = data.file("frames.csv");
    Figures fig;
    std::string error;
    ASSERT_TRUE(evaluateVideo(o, &fig, &error)) << error;
    EXPECT_EQ(fig.frames, 1);
    EXPECT_TRUE(fs::exists(o.perFramePath));
}

// The command: a configuration that runs, so that status 1 comes from the
// refusal alone.
struct EvaluateCommand : ::testing::Test {
    fixtures::TempDir dir;
    trackertest::DataSetup setup;
    std::string labels, video, cfg;

    void SetUp() override
    {
        setup.usePoseModel();
        cfg = setup.write();
        labels = renderClip(dir, false);
        video = dir.file("clip.avi");
    }

    fixtures::ProcessResult run(const std::vector<std::string>& outputs, const std::string& cwd = "") const
    {
        std::vector<std::string> args = {"--config", cfg, "--video", video, "--labels", labels};
        args.insert(args.end(), outputs.begin(), outputs.end());
        return fixtures::runProcess(KELVANE_EVALUATE_EXE, args, cwd);
    }
};

// The command ends with status 1 and says why when an output is an input,
// before it writes anything.
TEST_F(EvaluateCommand, RefusesAnOutputThatIsAnInput)
{
    const fixtures::ProcessResult good = run({"--per-frame", dir.file("good.csv")});
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("good.csv")));

    const std::string labelText = readText(labels), videoBytes = readText(video), cfgText = readText(cfg);
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"--per-frame", dir.path() + "./clip.csv"},
          std::vector<std::string>{"--draw", dir.path() + "./clip.avi"},
          std::vector<std::string>{"--per-frame", setup.dir.file("face.wfm")},
          std::vector<std::string>{"--draw", labels, "--per-frame", dir.file("frames.csv")}}) {
        const fixtures::ProcessResult r = run(outputs);
        EXPECT_EQ(r.status, 1) << outputs[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("which it would overwrite"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(readText(labels), labelText);
        EXPECT_EQ(readText(video), videoBytes);
        EXPECT_EQ(readText(cfg), cfgText);
        EXPECT_FALSE(std::filesystem::exists(dir.file("frames.csv")));
    }
}

// Both outputs in one file, by any two spellings of it, even when it does
// not exist yet: refused, and neither written.
TEST_F(EvaluateCommand, RefusesOneOutputUnderTwoNames)
{
    std::filesystem::create_symlink("target.avi", dir.file("dangling.csv"));
    struct Case {
        const char* what;
        std::string table, drawn;
        const char* file;  // the one file, left unwritten
    };
    for (const Case& c : {Case{"a bare name and ./name", "same.csv", "./same.csv", "same.csv"},
                          Case{"a bare name and its absolute path", "same.csv", dir.file("same.csv"), "same.csv"},
                          Case{"a dangling link and its target", "dangling.csv", "target.avi", "target.avi"}}) {
        const fixtures::ProcessResult r = run({"--per-frame", c.table, "--draw", c.drawn}, dir.path());
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find("are both"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file(c.file))) << c.what;
    }
    // Two files apart are both written.
    const fixtures::ProcessResult r = run({"--per-frame", "table.csv", "--draw", "./drawn.avi"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("table.csv")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("drawn.avi")));
}

}  // namespace
