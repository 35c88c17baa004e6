// The synthetic face world: its model files load through the tracker's own
// readers, its labels agree with the tracker's projection and fitter, its
// visibility flags follow the head's own occlusion, and it is deterministic.

#include "FaceWorld/Labels.h"
#include "FaceWorld/Output.h"

#include "Candide3Model.h"
#include "FDP.h"
#include "FaceData.h"
#include "OrlithModelFitter.h"
#include "OrlithSettings.h"
#include "fixtures/CfgWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

using namespace faceworld;
using OrlithSDK::Candide3Model;
using OrlithSDK::FDP;

namespace {

const double kPi = 3.14159265358979323846;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so the
// byte comparisons below fail on a missing file and the video-name checks pass on one.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The head written into a directory, with a configuration naming it in
// every model role.
struct ModelDir {
    // The tests append file names straight onto path(), so the path ends with a separator.
    fixtures::TempDir dir;
    std::unique_ptr<OrlithSDK::OrlithSettings> settings;

    // Writes the head's model files under the base name "head", then a configuration that points
    // at them. The focal length written here must equal the scene's focal wherever labels are
    // compared with the model's projection.
    explicit ModelDir(double focal = 3.0)
    {
        std::string error;
        // A failed write is only recorded here and construction carries on. load() then returns
        // null, and each test's ASSERT_TRUE on the loaded model stops it.
        EXPECT_TRUE(writeModelFiles(dir.path(), "head", error)) << error;
        fixtures::CfgWriter w;
        w.set("camera_focus", focal).set("process_eyes", 3);
        // The limit lines are written verbatim, one space-separated number list per key.
        w.line("rotation_limit -1.6 1.6 1.4 4.9 -1.6 1.6").line("translation_limit -10 10 -10 10 0.01 100");
        // The full head fills the generic, action-unit and mesh fitting roles. Only the pose role
        // gets the separate head-pose files.
        for (const char* key : {"model_filename", "au_fitting_model", "mesh_fitting_model"})
            w.set(key, "head.wfm");
        for (const char* key : {"fdp_filename", "au_fitting_fdp", "mesh_fitting_fdp"})
            w.set(key, "head.fdp");
        w.set("pose_fitting_model", "head-pose.wfm").set("pose_fitting_fdp", "head-pose.fdp");
        std::string limits;
        // One "-3 3" pair per action unit, so the line carries 2 * ACTION_UNIT_COUNT numbers.
        for (int i = 0; i < ACTION_UNIT_COUNT; ++i)
            limits += " -3 3";
        w.line("action_unit_limit" + limits);
        settings = std::make_unique<OrlithSDK::OrlithSettings>(w.save(dir).c_str());
    }

    // Loads the configured head in the given role. It returns null, not a half-built model, when
    // init fails.
    std::unique_ptr<Candide3Model> load(Candide3Model::MODEL_TYPE type = Candide3Model::POSE_FITTING_MODEL)
    {
        auto m = std::make_unique<Candide3Model>();
        if (!m->init(settings.get(), dir.path().c_str(), type))
            return nullptr;
        return m;
    }
};

// In this world a head facing the camera has a y rotation of pi, so the yaw in degrees is added to
// pi. For example, yaw 15 gives pi + 0.2618 rad. The default z of 0.5 is the distance used by most
// tests.
Face frontalFace(double yawDeg, double z = 0.5)
{
    Face f;
    f.state.rotation[1] = kPi + yawDeg * kPi / 180;
    f.state.translation[2] = z;
    return f;
}

// A single-face scene with supersampling off. Every other field, focal included, keeps its default
// unless the test sets it.
Scene sceneOf(const Face& f, int w = 640, int h = 480)
{
    Scene s;
    s.width = w;
    s.height = h;
    s.supersample = 1;
    s.faces.push_back(f);
    return s;
}

// Linear search by group and index. On a miss it records a non-fatal failure and returns a static
// placeholder, so the caller keeps a valid reference and the test continues.
const PointLabel& point(const FaceLabel& l, int g, int i)
{
    for (const PointLabel& p : l.points)
        if (p.group == g && p.index == i)
            return p;
    static const PointLabel none{0, 0, 0, 0, -1};
    ADD_FAILURE() << "no label for " << g << "." << i;
    return none;
}

// Frames of a video file, each checked to have the given size.
int countFrames(const std::string& path, cv::Size size)
{
    // A path that fails to open still returns 0 frames after the failed open check, so a missing
    // video shows as both failures.
    cv::VideoCapture cap(path);
    EXPECT_TRUE(cap.isOpened()) << path;
    int frames = 0;
    cv::Mat frame;
    while (cap.read(frame)) {
        EXPECT_EQ(frame.size(), size);
        ++frames;
    }
    return frames;
}

// Points as a tracker hands them to the fitter: normalised, y from the top.
FDP trackedPoints(const FaceLabel& l, const Scene& s, bool visibleOnly)
{
    // Divides pixel positions by the frame size and leaves z at zero. With visibleOnly, hidden and
    // covered points are left out, so the fitter only gets points that show in the image.
    FDP p;
    for (const PointLabel& q : l.points)
        if (!visibleOnly || q.visibility == VISIBLE)
            p.setFPPos(q.group, q.index, float(q.x / s.width), float(q.y / s.height), 0.0f);
    return p;
}

}  // namespace

// Each of the three full-head roles must load the same vertex count, unit counts and triangles.
// Every 97th vertex is checked against the world's coordinates.
TEST(FaceWorldModel, FilesLoadThroughTheTrackersReaders)
{
    ModelDir d;
    const HeadModel& head = headModel();
    for (auto type : {Candide3Model::GENERIC_MODEL, Candide3Model::AU_FITTING_MODEL, Candide3Model::MESH_FITTING_MODEL}) {
        auto m = d.load(type);
        ASSERT_TRUE(m) << type;
        EXPECT_EQ(m->vertexCount, int(head.vertices.size()));
        EXPECT_EQ(m->actionUnitCount(), ACTION_UNIT_COUNT);
        EXPECT_EQ(m->shapeUnitCount(), SHAPE_UNIT_COUNT);
        // The loaded face matrix holds three rows per triangle.
        EXPECT_EQ(m->faces->rows, 3 * int(head.triangles.size()));
        // The loaded frame is the world's own frame: pupils 65 mm apart at the
        // origin, the loader's pupil shift undone by the file.
        for (size_t v = 0; v < head.vertices.size(); v += 97)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(m->baseShape->data.fl[3 * v + c], (&head.vertices[v].x)[c], 2e-6) << v;
        // The two pupil vertices carry the file's pupil offset constant as their z in the loaded
        // shape.
        for (int e = 0; e < 2; ++e) {
            const int v = head.pupilVertex[e];
            EXPECT_NEAR(m->baseShape->data.fl[3 * v + 2], HeadModel::kPupilFileOffset, 2e-6);
        }
    }
    // The pose model holds the feature-point vertices alone, at the same
    // places, with its few units moving them the same way.
    auto pose = d.load(Candide3Model::POSE_FITTING_MODEL);
    ASSERT_TRUE(pose);
    // The pose model's unit counts are exactly the lengths of the pose unit lists.
    EXPECT_EQ(pose->actionUnitCount(), int(HeadModel::poseActionUnits().size()));
    EXPECT_EQ(pose->shapeUnitCount(), int(HeadModel::poseShapeUnits().size()));
    // At most one pose vertex per feature point.
    EXPECT_LE(pose->vertexCount, int(head.points.size()));
    for (const FeatureVertex& f : head.points) {
        // pointVertex gives the vertex index within the pose model, which differs from the full
        // head's f.vertex. Positions and shape-unit rows are compared through that mapping.
        const int v = pose->pointVertex(f.group, f.index);
        ASSERT_GE(v, 0) << f.group << "." << f.index;
        for (int c = 0; c < 3; ++c) {
            const double want = (&head.vertices[size_t(f.vertex)].x)[c];
            EXPECT_NEAR(pose->baseShape->data.fl[3 * v + c], want, 2e-6) << f.group << "." << f.index;
            // Only the first pose shape unit is compared: its column in the pose basis against the
            // full head's shape unit of that index at the source vertex.
            const int su = HeadModel::poseShapeUnits()[0];
            EXPECT_NEAR(CV_MAT_ELEM(*pose->shapeUnitBasis, float, 3 * v + c, 0),
                        (&head.shapeUnits[size_t(su)][size_t(f.vertex)].x)[c], 2e-6);
        }
    }
    FDP fdp;
    // The reader reports success with 1.
    EXPECT_EQ(fdp.readFromFile((d.dir.path() + "head.fdp").c_str()), 1);
    for (const FeatureVertex& f : head.points) {
        std::string surf;
        int vert = -1;
        // Every feature point in the written file must refer back to the same full-head vertex as
        // the world's point table.
        EXPECT_TRUE(fdp.getFPSurfVert(f.group, f.index, surf, vert)) << f.group << "." << f.index;
        EXPECT_EQ(vert, f.vertex);
    }
    int counts[2] = {0, 0};
    // The counts are filled as action units first, then shape units.
    EXPECT_TRUE(OrlithSDK::OrlithSettings::getAuSuFromWfm("head.wfm", d.dir.path().c_str(), counts));
    EXPECT_EQ(counts[0], ACTION_UNIT_COUNT);
    EXPECT_EQ(counts[1], SHAPE_UNIT_COUNT);
}

TEST(FaceWorldModel, MapsEveryPointTheTrackerReads)
{
    const HeadModel& head = headModel();
    // Contour, brows, eyes and lids, pupils, nose, mouth, ears, and the
    // single points the tracker reads.
    struct Range {
        // An inclusive range of point indices within one group.
        int group, first, last;
    };
    const Range needed[] = {{13, 1, 17}, {4, 1, 6},   {14, 1, 4},  {3, 1, 14}, {12, 5, 12}, {9, 1, 5},
                            {9, 15, 15}, {14, 22, 25}, {8, 1, 10}, {2, 1, 9},  {10, 1, 24}, {7, 1, 1},
                            {12, 1, 1}};
    for (const Range& r : needed)
        for (int i = r.first; i <= r.last; ++i) {
            // vertexOf gives a negative value for an unmapped point, so both bounds are checked.
            const int v = head.vertexOf(r.group, i);
            EXPECT_GE(v, 0) << r.group << "." << i;
            EXPECT_LT(v, int(head.vertices.size()));
        }
    // Left points lie on the subject's left (+x), right ones mirror them.
    for (const FeatureVertex& f : head.points) {
        // Point type 1 is taken as the subject's left and 3 as the right. Other types are only
        // skipped.
        const int type = FDP::getPointType(f.group, f.index);
        const double x = head.vertices[f.vertex].x;
        if (type == 1) {
            EXPECT_GT(x, 0.0) << f.group << "." << f.index;
        }
        if (type == 3) {
            EXPECT_LT(x, 0.0) << f.group << "." << f.index;
        }
        const int mirror = FDP::getMirrorPointIndex(f.group, f.index);
        // Pairs are compared only when the mirror point is mapped too. The 0.004 tolerance is in
        // the head's own units.
        if ((type == 1 || type == 3) && head.vertexOf(f.group, mirror) >= 0) {
            const Vec3& a = head.vertices[f.vertex];
            const Vec3& b = head.vertices[size_t(head.vertexOf(f.group, mirror))];
            EXPECT_NEAR(a.x, -b.x, 0.004) << f.group << "." << f.index;
            EXPECT_NEAR(a.y, b.y, 0.004) << f.group << "." << f.index;
        }
    }
}

TEST(FaceWorldLabels, AgreeWithTheModelsProjection)
{
    // The focal 2.6 here and s.focal below must match, or the model and the world would project
    // through different cameras.
    ModelDir d(2.6);
    auto model = d.load(Candide3Model::MESH_FITTING_MODEL);
    ASSERT_TRUE(model);
    struct Case {
        const char* name;
        int w, h;
        double rx, yaw, rz, tx, ty, tz, gazeV, gazeH;
        int unit;  // one shape and one action unit set to 0.8, -1 none
    };
    const Case cases[] = {
        {"frontal", 640, 480, 0, 0, 0, 0, 0, 0.5, 0, 0, -1},
        {"turned and tilted", 640, 480, 0.2, -40, 0.15, 0.03, -0.02, 0.7, 0.1, -0.3, 3},
        {"profile", 640, 480, -0.1, 85, -0.2, -0.05, 0.04, 0.45, -0.2, 0.4, 9},
        {"portrait frame", 480, 640, 0.1, 20, 0.3, 0.02, 0.05, 0.6, 0.3, 0.2, 5},
        {"square frame, near", 320, 320, -0.3, -10, 0, 0, 0, 0.25, 0, 0.5, 0},
    };
    for (const Case& c : cases) {
        Face f;
        f.state.rotation[0] = c.rx;
        f.state.rotation[1] = kPi + c.yaw * kPi / 180;
        f.state.rotation[2] = c.rz;
        f.state.translation[0] = c.tx;
        f.state.translation[1] = c.ty;
        f.state.translation[2] = c.tz;
        f.state.gaze[0] = c.gazeV;
        f.state.gaze[1] = c.gazeH;
        if (c.unit >= 0) {
            // The modulo keeps one index valid in both unit lists. For example, unit 9 picks shape
            // unit 9 % SHAPE_UNIT_COUNT and action unit 9 % ACTION_UNIT_COUNT.
            f.state.su[c.unit % SHAPE_UNIT_COUNT] = 0.8;
            f.state.au[c.unit % ACTION_UNIT_COUNT] = 0.8;
        }
        Scene s = sceneOf(f, c.w, c.h);
        s.focal = 2.6;
        const FaceLabel label = projectFace(s, f);

        // Copies the face's state into the model as floats, so update() below recomputes the
        // projected vertices for exactly this pose, shape and expression.
        for (int k = 0; k < 3; ++k) {
            model->rotation[k] = float(f.state.rotation[k]);
            model->translation[k] = float(f.state.translation[k]);
        }
        for (int u = 0; u < SHAPE_UNIT_COUNT; ++u)
            model->shapeUnitValues->data.fl[u] = float(f.state.su[u]);
        for (int u = 0; u < ACTION_UNIT_COUNT; ++u)
            model->actionUnitValues->data.fl[u] = float(f.state.au[u]);
        model->eyeRotation[0] = float(c.gazeV);
        model->eyeRotation[1] = float(c.gazeH);
        model->update();
        FDP projected;
        // The model gives normalised positions with y measured upward, hence the 1 - q[1] flip.
        // For example, q = (0.5, 0.25) in 640x480 maps to pixel (320, 360). The tolerance is 0.02
        // pixels.
        model->calculateFDP(&projected, c.w, c.h, model->projectedVertices, false);
        for (const PointLabel& p : label.points) {
            ASSERT_TRUE(projected.FPIsDefined(p.group, p.index)) << c.name;
            const float* q = projected.getFPPos(p.group, p.index);
            EXPECT_NEAR(p.x, q[0] * c.w, 0.02) << c.name << " " << p.group << "." << p.index;
            EXPECT_NEAR(p.y, (1.0 - q[1]) * c.h, 0.02) << c.name << " " << p.group << "." << p.index;
        }
        // The pupil centres are the labelled points 3.5 and 3.6.
        EXPECT_DOUBLE_EQ(label.pupil[0][0], point(label, 3, 5).x) << c.name;
        EXPECT_DOUBLE_EQ(label.pupil[1][1], point(label, 3, 6).y) << c.name;
        float rot[3], tr[3], p71[3];
        // Only the rotation output is compared, to 1e-5. The translation and third output are
        // unused.
        model->calculatePose(rot, tr, p71);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(label.rotation[k], rot[k], 1e-5) << c.name;
    }
}

TEST(FaceWorldLabels, RenderedLabelsMatchTheGeometryAndTheBox)
{
    // The yaw of 15 and the jaw drop make the labels asymmetric, so a left/right or unit mix-up
    // would show.
    Face f = frontalFace(15, 0.45);
    f.state.au[AU_JAW_DROP] = 0.5;
    const Scene s = sceneOf(f);
    const RenderResult r = render(s);
    ASSERT_EQ(r.labels.size(), 1u);
    ASSERT_EQ(r.image.size(), cv::Size(640, 480));
    const FaceLabel plain = projectFace(s, f);
    // Rendering must not move any point from where projectFace puts it.
    ASSERT_EQ(r.labels[0].points.size(), plain.points.size());
    for (size_t k = 0; k < plain.points.size(); ++k) {
        EXPECT_DOUBLE_EQ(r.labels[0].points[k].x, plain.points[k].x);
        EXPECT_DOUBLE_EQ(r.labels[0].points[k].y, plain.points[k].y);
    }
    // The square box is the one the tracker's crops use: 1.8 times the
    // largest eye-eye or eye-mouth distance, centred near the nose.
    const FaceLabel& l = r.labels[0];
    // box holds x, y, width and height. Equal width and height make it square.
    EXPECT_EQ(l.box[2], l.box[3]);
    // Each eye's x is the midpoint of two of its points. The 1e-9 slack admits a box exactly 1.8
    // times that distance.
    const double eyeAx = 0.5 * (point(l, 3, 11).x + point(l, 3, 7).x), eyeBx = 0.5 * (point(l, 3, 12).x + point(l, 3, 8).x);
    EXPECT_GT(l.box[2], 1.8 * std::fabs(eyeAx - eyeBx) - 1e-9);
    const double noseY = 0.5 * (point(l, 9, 5).y + point(l, 9, 4).y);
    EXPECT_GT(noseY, l.box[1]);
    EXPECT_LT(noseY, l.box[1] + l.box[3]);
    // The face is drawn where its labels are: skin-coloured, not background.
    const PointLabel& tip = point(l, 9, 3);
    // at() takes the row (y) first. OpenCV stores pixels as blue, green, red, so [2] is red and
    // [0] is blue.
    const cv::Vec3b atNose = r.image.at<cv::Vec3b>(int(tip.y), int(tip.x));
    EXPECT_GT(atNose[2], atNose[0]);  // more red than blue
}

TEST(FaceWorldFit, FitterRecoversTheRenderedRotation)
{
    ModelDir d(3.0);
    auto pose = d.load(Candide3Model::POSE_FITTING_MODEL), au = d.load(Candide3Model::AU_FITTING_MODEL),
         mesh = d.load(Candide3Model::MESH_FITTING_MODEL);
    ASSERT_TRUE(pose && au && mesh);
    // Three degrees, in radians, for each rotation axis.
    const double tolerance = 3.0 * kPi / 180;
    const struct {
        double yaw, pitch, roll;
    } cases[] = {{-60, 5, 0}, {-40, -8, 6}, {-20, 0, -10}, {0, 10, 0}, {20, -5, 8}, {40, 6, -4}, {60, 0, 5}};
    for (const auto& c : cases) {
        Face f = frontalFace(c.yaw, 0.55);
        f.state.rotation[0] = c.pitch * kPi / 180;
        f.state.rotation[2] = c.roll * kPi / 180;
        f.state.translation[0] = 0.02;
        f.state.su[SU_FACE_WIDTH] = 0.5;
        f.state.su[SU_NOSE_LENGTH] = -0.6;
        f.state.au[AU_LIP_CORNER_RAISE] = 0.6;
        const Scene s = sceneOf(f);
        const RenderResult r = render(s);
        const FDP points = trackedPoints(r.labels[0], s, true);
        // A fresh fitter for each case, so no estimate carries over between poses.
        OrlithSDK::OrlithModelFitter fitter(pose.get(), au.get(), mesh.get(), true, OrlithSDK::UPDATE_FITTING_METHOD);
        OrlithSDK::FaceData out;
        out.points2D = new FDP;
        out.points3D = new FDP;
        out.points3DRelative = new FDP;
        out.cameraFocus = 3.0f;
        bool ok = false;
        // The same points are fed ten times as ten frames. Only the last call's result is checked.
        for (int frame = 0; frame < 10; ++frame)
            ok = fitter.do_fitting(&points, s.width, s.height, &out, true, nullptr);
        ASSERT_TRUE(ok) << "yaw " << c.yaw;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out.headRotation[k], r.labels[0].rotation[k], tolerance) << "yaw " << c.yaw << " axis " << k;
        // The distance must come back within 0.03 of the rendered 0.55.
        EXPECT_NEAR(out.headTranslation[2], f.state.translation[2], 0.03) << "yaw " << c.yaw;
    }
}

TEST(FaceWorldVisibility, ProfileHidesTheFarSide)
{
    // At yaw +90 the subject's right side faces the camera and the left
    // side is turned away; -90 the opposite.
    for (double yaw : {90.0, -90.0}) {
        const Scene s = sceneOf(frontalFace(yaw, 0.45));
        const FaceLabel l = render(s).labels[0];
        // Far and near are point types: 1 for the subject's left, 3 for the right.
        const int far = yaw > 0 ? 1 : 3, near = yaw > 0 ? 3 : 1;
        int farSeen = 0, nearSeen = 0, nearTotal = 0;
        for (const PointLabel& p : l.points) {
            const int type = FDP::getPointType(p.group, p.index);
            // Eyes, brows, ears and contour lie well off the middle of the face
            // (points near the middle, such as the lip's peaks, may show).
            const bool offMiddle = p.group == 3 || p.group == 4 || p.group == 10 || p.group == 12 || p.group == 13 ||
                                   (p.group == 14 && p.index <= 4);
            // Any state other than HIDDEN_BY_HEAD, covered included, counts as seen on the far
            // side.
            if (type == far && offMiddle && p.visibility != HIDDEN_BY_HEAD)
                ++farSeen;
            // Only ear, brow and eye points of the near side are tallied.
            if (type == near && (p.group == 10 || p.group == 4 || p.group == 3)) {
                ++nearTotal;
                nearSeen += p.visibility == VISIBLE;
            }
        }
        EXPECT_EQ(farSeen, 0) << "yaw " << yaw;
        // The near ear's outline, brow and eye corners are in view.
        EXPECT_GE(nearSeen, nearTotal / 2) << "yaw " << yaw;
        // Ear points 1, 3 and 5 belong to the left side and 2, 4 and 6 to the right, chosen by
        // which side is near.
        for (int ear : {near == 1 ? 1 : 2, near == 1 ? 3 : 4, near == 1 ? 5 : 6})
            EXPECT_EQ(point(l, 10, ear).visibility, VISIBLE) << "yaw " << yaw << " ear point " << ear;
        EXPECT_EQ(point(l, 9, 3).visibility, VISIBLE) << "yaw " << yaw;
        // Point 7.1 is hidden by the head at both profiles.
        EXPECT_EQ(point(l, 7, 1).visibility, HIDDEN_BY_HEAD);
    }
}

TEST(FaceWorldVisibility, FrontalClosedEyesAndOccluders)
{
    Face f = frontalFace(0, 0.45);
    {
        const FaceLabel l = render(sceneOf(f)).labels[0];
        for (const auto& gi : {std::make_pair(3, 5), std::make_pair(3, 6), std::make_pair(3, 7), std::make_pair(8, 3),
                               std::make_pair(9, 3), std::make_pair(4, 1), std::make_pair(13, 17), std::make_pair(13, 1)})
            EXPECT_EQ(point(l, gi.first, gi.second).visibility, VISIBLE) << gi.first << "." << gi.second;
        // An open eye reports exactly 1.
        EXPECT_DOUBLE_EQ(l.eyeOpen[0], 1.0);
    }
    // A shut eye hides its pupil and brings its lids together.
    f.state.au[AU_EYE_CLOSURE_LEFT] = 1.0;
    {
        const FaceLabel l = render(sceneOf(f)).labels[0];
        // Closing the left eye hides 3.5 alone. 3.6 stays visible.
        EXPECT_EQ(point(l, 3, 5).visibility, HIDDEN_BY_HEAD);
        EXPECT_EQ(point(l, 3, 6).visibility, VISIBLE);
        // The 3.1 and 3.3 pair meets within 0.3 pixels, while 3.2 and 3.4 stay more than 5 pixels
        // apart.
        EXPECT_NEAR(point(l, 3, 1).y, point(l, 3, 3).y, 0.3);
        EXPECT_GT(point(l, 3, 4).y - point(l, 3, 2).y, 5.0);
        EXPECT_DOUBLE_EQ(l.eyeOpen[0], 0.0);
    }
    // A hand in front of the mouth covers it.
    f.state.au[AU_EYE_CLOSURE_LEFT] = 0;
    Scene s = sceneOf(f);
    Occluder hand;
    // At z 0.38 the hand sits nearer the camera than the face at 0.45. Smaller z is nearer, as the
    // covering-head test relies on.
    hand.centre = Vec3(0.007, -0.115, 0.38);
    hand.size = 0.07;
    s.occluders.push_back(hand);
    const FaceLabel l = render(s).labels[0];
    for (const auto& gi : {std::make_pair(8, 1), std::make_pair(8, 2), std::make_pair(2, 2), std::make_pair(2, 3)})
        EXPECT_EQ(point(l, gi.first, gi.second).visibility, COVERED) << gi.first << "." << gi.second;
    // The hand covers the mouth points only, not the left pupil.
    EXPECT_EQ(point(l, 3, 5).visibility, VISIBLE);
}

TEST(FaceWorldDeterminism, SameSeedSameBytesWhateverTheThreads)
{
    WorldOptions o;
    o.width = 200;
    o.height = 150;
    std::string first, second;
    // The same seed is written with one thread and with three. Each run goes into its own
    // directory.
    for (int threads : {1, 3}) {
        fixtures::TempDir dir;
        ImageSetOptions io;
        io.dir = dir.path();
        io.count = 4;
        io.seed = 77;
        io.threads = threads;
        io.world = o;
        std::string error;
        ASSERT_TRUE(writeImageSet(io, error)) << error;
        // The label file and every image's bytes are joined into one string, so any difference in
        // either fails the comparison.
        std::string all = readFile(dir.path() + "labels.csv");
        for (int i = 0; i < io.count; ++i) {
            char name[32];
            // Six-digit zero-padded names, for example images/000003.png.
            std::snprintf(name, sizeof name, "images/%06d.png", i);
            const std::string bytes = readFile(dir.path() + name);
            // An empty read means the image was not written.
            ASSERT_FALSE(bytes.empty()) << name;
            all += bytes;
        }
        (threads == 1 ? first : second) = all;
    }
    EXPECT_EQ(first, second);
    // Another seed gives another world.
    const RenderResult a = render(randomScene(77, 0, o)), b = render(randomScene(78, 0, o));
    const bool same = a.image.size() == b.image.size() && a.image.type() == b.image.type() &&
                      cv::norm(a.image.reshape(1), b.image.reshape(1), cv::NORM_L1) == 0.0;
    EXPECT_FALSE(same);
}

TEST(FaceWorldRender, ARenderThatFailsReachesTheCallerWhateverTheThreads)
{
    // A blur OpenCV refuses makes the render throw, as a failed allocation
    // of a large image does.
    Scene bad = sceneOf(frontalFace(0), 32, 32);
    // This sigma makes OpenCV's blur refuse, so the render throws. The 32x32 size keeps each
    // render cheap.
    bad.effects.blurSigma = 1e12;
    const Scene good = sceneOf(frontalFace(0), 32, 32);
    for (int threads : {1, 2, 4}) {
        // The failing scenes sit at positions 1 and 3, between good ones. The exception must reach
        // the caller whichever worker renders them.
        const std::vector<Scene> scenes = {good, bad, good, bad, good};
        EXPECT_THROW(renderAll(scenes, threads), std::exception) << threads << " threads";
    }
}

// The default options act as the 0.55 spread. Spread 0 must zero every shape unit, and 0.8 must
// scale each by 0.8 / 0.55, about 1.4545, with all later draws unchanged.
TEST(FaceWorldDeterminism, IdentitySpreadScalesOnlyTheShapeUnits)
{
    WorldOptions o;
    // Forces a second face into every scene, so both faces' identities are checked.
    o.secondFaceChance = 1.0;
    SequenceOptions so;
    so.frames = 3;
    so.secondFace = true;
    const Scene base = randomScene(5, 2, o);
    const std::vector<Scene> baseSequence = randomSequence(5, so, o);
    for (double spread : {0.0, 0.8}) {
        WorldOptions wider = o;
        wider.identitySpread = spread;
        const Scene s = randomScene(5, 2, wider);
        const std::vector<Scene> sequence = randomSequence(5, so, wider);
        ASSERT_EQ(s.faces.size(), 2u);
        ASSERT_EQ(sequence.size(), baseSequence.size());
        // Pairs of a state under the new spread and the same state under the default, gathered
        // from the single scene and from every sequence frame.
        std::vector<std::pair<const FaceState*, const FaceState*>> pairs;
        for (size_t k = 0; k < s.faces.size(); ++k)
            pairs.emplace_back(&s.faces[k].state, &base.faces[k].state);
        for (size_t i = 0; i < sequence.size(); ++i) {
            ASSERT_EQ(sequence[i].faces.size(), baseSequence[i].faces.size());
            for (size_t k = 0; k < sequence[i].faces.size(); ++k)
                pairs.emplace_back(&sequence[i].faces[k].state, &baseSequence[i].faces[k].state);
        }
        for (const auto& [got, want] : pairs) {
            for (int u = 0; u < SHAPE_UNIT_COUNT; ++u)
                EXPECT_NEAR(got->su[u], want->su[u] * spread / 0.55, 1e-12) << spread << " " << u;
            // Everything drawn after the identity is the same scene.
            for (int a = 0; a < 3; ++a) {
                // Exact equality: changing the spread must not shift any later random draw.
                EXPECT_EQ(got->rotation[a], want->rotation[a]);
                EXPECT_EQ(got->translation[a], want->translation[a]);
            }
        }
    }
}

TEST(FaceWorldDeterminism, CoveringHeadsJoinLoneFacesAndChangeNothingElse)
{
    WorldOptions o, covering;
    covering.coveringFaceChance = 1.0;
    int covered = 0;
    for (uint64_t index = 0; index < 16; ++index) {
        // Same seed and index, with and without covering heads. The light, background and noise
        // draws must stay identical.
        const Scene base = randomScene(9, index, o), s = randomScene(9, index, covering);
        EXPECT_EQ(s.light.direction.x, base.light.direction.x) << index;
        EXPECT_EQ(s.background.seed, base.background.seed) << index;
        EXPECT_EQ(s.effects.noiseSeed, base.effects.noiseSeed) << index;
        // A scene that already has two faces gets no covering head.
        if (base.faces.size() == 2) {
            // A scene with a second face of its own stays as it was.
            ASSERT_EQ(s.faces.size(), 2u) << index;
            for (size_t k = 0; k < 2; ++k)
                EXPECT_EQ(s.faces[k].state.translation[2], base.faces[k].state.translation[2]) << index;
            EXPECT_EQ(s.occluders.size(), base.occluders.size()) << index;
            continue;
        }
        ASSERT_EQ(base.faces.size(), 1u);
        // A covering head goes in at index 0. The lone face moves to index 1 with its pose
        // untouched.
        ASSERT_EQ(s.faces.size(), 2u) << index;
        ++covered;
        // The lone face stays where it was, behind the new head, without an occluder.
        const FaceState& face = s.faces[1].state;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(face.translation[a], base.faces[0].state.translation[a]) << index;
            EXPECT_EQ(face.rotation[a], base.faces[0].state.rotation[a]) << index;
        }
        // The new head is nearer the camera than the face it covers.
        EXPECT_LT(s.faces[0].state.translation[2], face.translation[2]) << index;
        EXPECT_TRUE(s.occluders.empty()) << index;
    }
    // At least 10 of the 16 scenes must start with a lone face and get the covering head.
    EXPECT_GE(covered, 10);
    // Rendered, the new head covers some of the face's points.
    covering.width = 320;
    covering.height = 240;
    covering.minFaceWidth = 60;
    covering.maxFaceWidth = 120;
    // No own second face, so every scene here is a lone face plus its covering head.
    covering.secondFaceChance = 0.0;
    int withCoveredPoints = 0;
    for (uint64_t index = 0; index < 4; ++index) {
        const RenderResult r = render(randomScene(9, index, covering));
        // Labels follow the face order, so labels[1] is the covered face.
        ASSERT_EQ(r.labels.size(), 2u);
        int n = 0;
        for (const PointLabel& p : r.labels[1].points)
            n += p.visibility == COVERED ? 1 : 0;
        withCoveredPoints += n > 0 ? 1 : 0;
    }
    EXPECT_GE(withCoveredPoints, 2);
}

TEST(FaceWorldSequence, MovesSmoothlyBlinksAndWritesAReadableVideo)
{
    WorldOptions o;
    o.width = 160;
    o.height = 120;
    o.supersample = 1;
    SequenceOptions so;
    // 150 frames at 25 per second make six seconds.
    so.frames = 150;
    so.fps = 25;
    so.preset = SEQUENCE_DRIVER;
    so.secondFace = true;
    const std::vector<Scene> seq = randomSequence(5, so, o);
    ASSERT_EQ(seq.size(), 150u);
    double minOpen = 1, maxStep = 0, maxStepChange = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
        ASSERT_EQ(seq[i].faces.size(), 2u);
        const FaceState& s = seq[i].faces[0].state;
        // Tracks the most shut the first face's left eye gets.
        minOpen = std::min(minOpen, 1 - s.au[AU_EYE_CLOSURE_LEFT]);
        // From the third frame on, step is the rotation change per frame and step - before is how
        // much that change itself changes.
        for (int k = 0; i >= 2 && k < 3; ++k) {
            const double step = s.rotation[k] - seq[i - 1].faces[0].state.rotation[k];
            const double before = seq[i - 1].faces[0].state.rotation[k] - seq[i - 2].faces[0].state.rotation[k];
            maxStep = std::max(maxStep, std::fabs(step));
            maxStepChange = std::max(maxStepChange, std::fabs(step - before));
        }
    }
    EXPECT_LT(minOpen, 0.2);  // at least one blink in six seconds
    // Quick turns to the mirrors, but no jumps: the turn rate changes
    // little from one frame to the next.
    EXPECT_LT(maxStep, 12.0 * kPi / 180);
    EXPECT_LT(maxStepChange, 3.0 * kPi / 180);
    // Asks for some real motion, not a near-still head.
    EXPECT_GT(maxStep, 1.0 * kPi / 180);

    fixtures::TempDir dir;
    VideoOptions vo;
    vo.path = dir.path() + "clip.mp4";
    vo.seed = 5;
    vo.world = o;
    vo.sequence = so;
    vo.sequence.frames = 12;
    // Only 12 frames are written, with two threads.
    vo.threads = 2;
    std::string error;
    ASSERT_TRUE(writeVideo(vo, error)) << error;
    EXPECT_EQ(countFrames(vo.path, cv::Size(160, 120)), 12);
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // The labels go beside the video, named after it.
    ASSERT_TRUE(readLabelFile(dir.path() + "clip.csv", columns, rows));
    EXPECT_EQ(columns, labelColumns());
    // Rows come in frame order, two per frame, so rows[2] is the first face of frame 1. Its time
    // is 1 * 1000 / 25 = 40 ms, printed to three decimals.
    ASSERT_EQ(rows.size(), 24u);  // two faces per frame
    EXPECT_EQ(rows[2][0], "clip.mp4");
    EXPECT_EQ(rows[2][1], "1");
    EXPECT_EQ(rows[2][2], "40.000");
}

TEST(FaceWorldSequence, RefusesLabelFilesThatCouldNotBeReadBack)
{
    fixtures::TempDir dir;
    const struct {
        const char* video;
        const char* labels;  // empty: the default beside the video
        const char* error;
    } cases[] = {
        // Both would be written into one file, leaving neither readable.
        {"clip.mp4", "clip.mp4", "the video itself"},
        {"clip.mp4", "./clip.mp4", "the video itself"},
        // The file column would split every row.
        {"a,b.mp4", "", "comma"},
        {"a\nb.mp4", "", "comma"},
    };
    for (const auto& c : cases) {
        VideoOptions vo;
        vo.world.width = 64;
        vo.world.height = 48;
        vo.world.supersample = 1;
        vo.sequence.frames = 3;
        vo.threads = 1;
        vo.path = dir.path() + c.video;
        // An empty label name leaves labelsPath empty, so writeVideo picks its default beside the
        // video.
        vo.labelsPath = *c.labels ? dir.path() + c.labels : "";
        std::string error;
        EXPECT_FALSE(writeVideo(vo, error)) << c.video;
        // Each refusal's message must name its reason.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.video << ": " << error;
        // No label header may end up inside the video path. A video path that was never written
        // reads empty and passes.
        EXPECT_EQ(readFile(vo.path).find("file,frame"), std::string::npos) << c.video;
    }
}

TEST(FaceWorldLabels, FileHasOneColumnPerValue)
{
    const std::vector<std::string> c = labelColumns();
    // 36 fixed columns, one per shape and action unit, and three per feature point.
    EXPECT_EQ(c.size(), 36u + SHAPE_UNIT_COUNT + ACTION_UNIT_COUNT + 3 * headModel().points.size());
    const Scene s = sceneOf(frontalFace(10));
    // Frame 3, time 0, last numeric argument 0.
    const std::string row = labelRow("a.png", 3, 0, 0, s, projectFace(s, s.faces[0]));
    // Cells are comma-separated, so columns - 1 commas mean one cell per column.
    EXPECT_EQ(size_t(std::count(row.begin(), row.end(), ',')), c.size() - 1);
    // Negative zero must not be printed.
    EXPECT_EQ(row.find("-0.0000"), std::string::npos);
    // A row with a missing cell is refused when read back.
    fixtures::TempDir dir;
    const std::string good = dir.writeText("good.csv", labelHeader() + row);
    // Cutting at the last comma drops the final cell along with the row's newline, and the newline
    // is put back.
    const std::string bad = dir.writeText("bad.csv", labelHeader() + row.substr(0, row.rfind(',')) + "\n");
    std::vector<std::string> cols;
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(readLabelFile(good, cols, rows));
    EXPECT_FALSE(readLabelFile(bad, cols, rows));
    // A missing file also reads as failure.
    EXPECT_FALSE(readLabelFile(dir.path() + "missing.csv", cols, rows));
}

#ifdef KELVANE_FACEWORLD_EXE
namespace {
// Runs the tool through the shell with all output discarded. It returns the exit status, or -1 if
// the tool did not exit normally.
int runTool(const std::string& args)
{
    const std::string cmd = std::string(KELVANE_FACEWORLD_EXE) + " " + args + " >/dev/null 2>&1";
    const int w = std::system(cmd.c_str());
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}
}  // namespace

TEST(FaceWorldTool, RefusesBadArgumentsAndWritesTheModel)
{
    fixtures::TempDir dir;
    const struct {
        const char* args;
        // 2 for argument errors, 1 for runs refused after parsing, 0 for success.
        int status;
    } cases[] = {
        {"", 2},
        {"images", 2},
        {"paint DIR", 2},
        {"images DIR --count -1", 2},
        {"images DIR --count 3x", 2},
        {"images DIR --seed -5", 2},
        {"images DIR --width 0", 2},
        {"images DIR --focal nan", 2},
        {"images DIR --min-face 300 --max-face 100", 2},
        {"images DIR --identity-spread 1.6", 2},
        {"images DIR --identity-spread -1", 2},
        {"images DIR --colour red", 2},
        {"video DIR/v.mp4 --codec mp4", 2},
        {"video DIR/v.mp4 --preset city", 2},
        {"model DIR --name a/b", 2},
        {"video DIR/v.mp4 --labels DIR/v.mp4 --frames 2 --width 32 --height 32 --supersample 1", 1},
        {"sheet DIR/s.xyz --cols 1 --rows 1 --tile 16 --width 32 --height 32", 1},
        {"sheet DIR/s --cols 1 --rows 1 --tile 16 --width 32 --height 32", 1},
        {"model DIR/m", 0},
        {"sheet DIR/s.png --cols 2 --rows 1 --tile 32 --width 64 --height 48", 0},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        // Every DIR is replaced with the temp path minus its trailing separator, so "DIR/v.mp4"
        // has a single separator.
        for (size_t p; (p = args.find("DIR")) != std::string::npos;)
            args.replace(p, 3, dir.path().substr(0, dir.path().size() - 1));
        EXPECT_EQ(runTool(args), c.status) << c.args;
    }
    // "model DIR/m" must have written the head's model file into m.
    EXPECT_EQ(readFile(dir.path() + "m/kelvane-head.wfm"), headModel().modelFileText());
    // A 2 by 1 sheet of 32-pixel tiles is 64 wide and 32 high. The width and height options size
    // the world, not the sheet.
    EXPECT_EQ(cv::imread(dir.path() + "s.png").size(), cv::Size(64, 32));
}
#endif

#ifdef KELVANE_SOURCE_DIR
TEST(FaceWorldData, ShippedFilesAreWhatTheToolWrites)
{
    const std::string root = std::string(KELVANE_SOURCE_DIR) + "/";
    const std::string models = root + "Samples/data/models/";
    // The shipped files must match the generated text byte for byte. The point files take their
    // own file name as an argument.
    EXPECT_EQ(readFile(models + "kelvane-head.wfm"), headModel().modelFileText());
    EXPECT_EQ(readFile(models + "kelvane-head.fdp"), headModel().featurePointFileText("kelvane-head.fdp"));
    EXPECT_EQ(readFile(models + "kelvane-head-pose.wfm"), headModel().poseModelFileText());
    EXPECT_EQ(readFile(models + "kelvane-head-pose.fdp"), headModel().poseFeaturePointFileText("kelvane-head-pose.fdp"));
}

TEST(FaceWorldData, ShippedVideoAndLabelsAreTheDriverSequence)
{
    // As scripts/make-faceworld-data.sh makes them: driver preset, 150
    // frames at 25 per second, seed 3, the world's default camera.
    const std::string videos = std::string(KELVANE_SOURCE_DIR) + "/Samples/Tavrenix/data/videos/";
    EXPECT_EQ(countFrames(videos + "driver_monitoring_1.mp4", cv::Size(640, 480)), 150);

    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(readLabelFile(videos + "driver_monitoring_1.csv", columns, rows));
    // One face per frame, since no second face is asked for.
    ASSERT_EQ(rows.size(), 150u);
    SequenceOptions so;
    so.frames = 150;
    so.fps = 25;
    so.preset = SEQUENCE_DRIVER;
    const std::vector<Scene> seq = randomSequence(3, so, WorldOptions());
    std::istringstream lines(readFile(videos + "driver_monitoring_1.csv"));
    std::vector<std::string> text;
    // getline strips each newline, and it is added back because labelRow ends its row with one.
    for (std::string line; std::getline(lines, line);)
        text.push_back(line + "\n");
    for (int i : {0, 75, 149}) {
        const RenderResult r = render(seq[size_t(i)]);
        ASSERT_EQ(r.labels.size(), 1u);
        // text[0] is the header, so frame i is text[i + 1]. Its time is i * 40 ms, for example
        // 3000 ms at frame 75.
        EXPECT_EQ(text[size_t(i) + 1], labelRow("driver_monitoring_1.mp4", i, i * 40.0, 0, seq[size_t(i)], r.labels[0]))
            << "frame " << i;
    }
}
#endif
