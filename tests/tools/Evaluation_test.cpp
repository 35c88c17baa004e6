// The evaluation tool: label files read back as the world wrote them, the
// per-frame scoring of tracked faces against labelled ones, the run figures,
// and a run of the tracker over a rendered labelled clip.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "FaceWorld/Labels.h"
#include "FaceWorld/Output.h"
#include "FaceWorld/Renderer.h"
#include "FaceWorld/World.h"
#include "evaluation/Evaluation.h"
#include "fixtures/TempDir.h"
#include "libMirrow/TrackerTestSupport.h"

namespace {

using namespace evaluation;

constexpr double kPi = 3.14159265358979323846;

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
    };
    const std::string header = faceworld::labelHeader();
    std::string noFocal = header;
    noFocal.replace(noFocal.find(",focal,"), 7, ",lens,");
    std::string badRow = faceworld::labelRow("x", 1, 0.0, 0, scene, r.labels[0]);
    badRow.replace(0, badRow.find(',', 2), "x,one");
    for (const Bad& b : {Bad{"no focal column", noFocal + faceworld::labelRow("x", 1, 0, 0, scene, label)},
                         Bad{"frame not a number", header + badRow}, Bad{"short row", header + "x,1,2\n"}}) {
        const std::string bad = dir.writeText("bad.csv", b.text);
        EXPECT_FALSE(readTruth(bad, 0.065, &frames, &error)) << b.what;
        EXPECT_FALSE(error.empty());
    }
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

TEST(EvaluationScoring, MatchesAndScoresTrackedFaces)
{
    const TruthFrame f = oneFace();
    FrameScore s = scoreFrame(f, {trackedAt(f, 0, 0)});
    EXPECT_EQ(s.labelled, 1);
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.falseFaces, 0);
    ASSERT_EQ(s.pointErrors.size(), 1u);
    EXPECT_NEAR(s.pointErrors[0], 0.0, 1e-5);
    ASSERT_EQ(s.earErrors.size(), 1u);
    ASSERT_EQ(s.pupilErrors.size(), 1u);
    EXPECT_NEAR(s.pupilErrors[0], 0.05, 1e-4);  // 3.6 is 10 pixels off, 3.5 exact
    EXPECT_NEAR(s.poseErrors[0], 0.0, 1e-4);
    EXPECT_NEAR(s.closureErrors[0], 0.0, 1e-6);

    s = scoreFrame(f, {trackedAt(f, 6, 8)});
    EXPECT_NEAR(s.pointErrors[0], 0.1, 1e-4);  // 10 pixels of 100
    EXPECT_NEAR(s.earErrors[0], 0.1, 1e-4);

    struct Case {
        const char* what;
        std::vector<TrackedFace> tracked;
        int found, falseFaces;
    };
    const Case cases[] = {
        {"not OK", {trackedAt(f, 0, 0, 2)}, 0, 0},
        {"elsewhere", {trackedAt(f, 150, 0)}, 0, 1},
        {"just inside the widened bounds", {trackedAt(f, 15, 0)}, 1, 0},
        {"twice on one face", {trackedAt(f, 0, 0), trackedAt(f, 2, 0)}, 1, 1},
        {"nothing tracked", {}, 0, 0},
    };
    for (const Case& c : cases) {
        const FrameScore r = scoreFrame(f, c.tracked);
        EXPECT_EQ(r.found, c.found) << c.what;
        EXPECT_EQ(r.falseFaces, c.falseFaces) << c.what;
    }
    TruthFrame none = f;
    none.faces.clear();
    EXPECT_EQ(scoreFrame(none, {trackedAt(f, 0, 0)}).falseFaces, 1);

    // Pose errors are angle differences in degrees, wrapped; closure errors per eye.
    TrackedFace turned = trackedAt(f, 0, 0);
    turned.rotation[0] = float(2 * kPi - 0.03);
    turned.rotation[1] = 0.2f + 0.06f;
    turned.eyeClosure[1] = 1.0f;
    s = scoreFrame(f, {turned});
    EXPECT_NEAR(s.poseErrors[0], (0.03 + 0.06) * 180.0 / kPi / 3.0, 1e-3);
    EXPECT_NEAR(s.closureErrors[0], 0.5, 1e-6);
}

TEST(EvaluationScoring, SumsEachFeaturePointOverTheFrames)
{
    const TruthFrame f = oneFace();
    TrackedFace moved = trackedAt(f, 0, 0);
    moved.points.setFPPos(8, 1, float(230.0 / f.width), float(240.0 / f.height), 0.0f);  // 50 pixels off
    Figures fig;
    fig.add(scoreFrame(f, {moved}));
    fig.add(scoreFrame(f, {trackedAt(f, 0, 0)}));
    fig.add(scoreFrame(f, {trackedAt(f, 0, 0, 2)}));  // not OK: scores nothing
    // The labelled points that are scored as points or ears; the pupils are scored apart.
    ASSERT_EQ(fig.byPoint.size(), 4u);
    const PointError mouth = fig.byPoint.at({8, 1});
    EXPECT_EQ(mouth.faces, 2);
    EXPECT_NEAR(mouth.sum / mouth.faces, 0.25, 1e-4);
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
    a.found = 1;
    a.pointErrors = {0.02};
    b.labelled = 1;
    b.falseFaces = 2;
    fig.add(a);
    fig.add(b);
    EXPECT_EQ(fig.frames, 2);
    EXPECT_DOUBLE_EQ(fig.foundShare(), 0.5);
    EXPECT_DOUBLE_EQ(fig.falsePerFrame(), 1.0);
}

TEST(EvaluationRun, TracksARenderedClipAgainstItsLabels)
{
    trackertest::DataSetup setup;
    setup.usePoseModel();
    const std::string cfg = setup.write();
    fixtures::TempDir dir;
    faceworld::VideoOptions v;
    v.path = dir.file("clip.avi");
    v.fourcc = "MJPG";
    v.sequence.frames = 6;
    v.world.width = 320;
    v.world.height = 240;
    v.world.supersample = 1;
    std::string error;
    ASSERT_TRUE(faceworld::writeVideo(v, error)) << error;

    RunOptions o;
    o.config = cfg;
    o.video = v.path;
    o.labels = dir.file("clip.csv");
    Figures fig;
    ASSERT_TRUE(evaluateVideo(o, &fig, &error)) << error;
    EXPECT_EQ(fig.frames, 6);
    EXPECT_GE(fig.labelledFaces, 6);
    EXPECT_EQ(fig.frameMs.size(), 6u);
    EXPECT_LE(fig.found, fig.labelledFaces);

    o.maxFrames = 2;
    Figures two;
    ASSERT_TRUE(evaluateVideo(o, &two, &error)) << error;
    EXPECT_EQ(two.frames, 2);

    struct Bad {
        const char* what;
        RunOptions options;
    };
    RunOptions noVideo = o, noConfig = o, noLabels = o;
    noVideo.video = dir.file("none.avi");
    noConfig.config = dir.file("none.cfg");
    noLabels.labels = dir.file("none.csv");
    for (const Bad& b : {Bad{"video", noVideo}, Bad{"configuration", noConfig}, Bad{"label file", noLabels}}) {
        Figures unused;
        EXPECT_FALSE(evaluateVideo(b.options, &unused, &error)) << b.what;
        EXPECT_NE(error.find(b.what), std::string::npos) << error;
    }
}

}  // namespace
