/*
 * Tests reading the text model file, initialising the model from settings (scaling to the pupil
 * distance, default pose, unit limits, use flags and list lengths), refused inputs, setIPD,
 * building the reduced model, and copy, assignment and swap. File tests write their text to a
 * temporary directory and pass the file name and directory to read_gSuAu_wfm separately. Init
 * tests go through ModelSetup, whose config keys and fixture can be changed before load.
 */
#include "Candide3Model.h"

#include "FaceModelTestUtil.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace OrlithSDK;
using facetest::ModelSetup;
using fixtures::FaceModelFixture;

namespace {

// CV_MAT_ELEM indexes through the matrix step, so it also reads multi-column matrices such as the
// unit bases.
float at(const CvMat* m, int r, int c = 0) { return CV_MAT_ELEM(*m, float, r, c); }

// Distance in x and y only between the vertices of 3.5 and 3.6; z is ignored, so the pupils' z
// offset at load does not affect it.
float pupilDistance(const Candide3Model& m, const CvMat* shape)
{
    int a = m.pointVertex(3, 5), b = m.pointVertex(3, 6);
    // Both pupils must be mapped; pointVertex would otherwise give an index this code does not
    // check.
    return std::hypot(at(shape, 3 * a) - at(shape, 3 * b), at(shape, 3 * a + 1) - at(shape, 3 * b + 1));
}

bool readText(const std::string& text)
{
    fixtures::TempDir dir;
    dir.writeText("m.wfm", text);
    Candide3Model m;
    // The directory is passed on its own, so the file name is not joined here.
    return m.read_gSuAu_wfm("m.wfm", dir.path().c_str());
}

// Cuts text just before the first occurrence of marker.
std::string cutBefore(const std::string& text, const std::string& marker)
{
    // If marker is absent, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find(marker));
}

}  // namespace

TEST(FaceModelFile, ReadsVerticesTrianglesAndUnits)
{
    FaceModelFixture f = FaceModelFixture::small();
    fixtures::TempDir dir;
    f.model.save(dir, "m.wfm");
    Candide3Model m;
    // Reading alone does not rescale; the raw values are checked below, unlike the scaled ones in
    // LoadInvariants.
    ASSERT_TRUE(m.read_gSuAu_wfm("m.wfm", dir.path().c_str()));

    const int n = int(f.model.vertices.size());
    EXPECT_EQ(m.vertexCount, n);
    ASSERT_EQ(m.baseShape->rows, 3 * n);
    // Vertex 8's z of 0.4 is read unchanged from the fixture.
    EXPECT_FLOAT_EQ(at(m.baseShape, 3 * 8 + 2), 0.4f);
    // Reading makes referenceShape equal to baseShape.
    EXPECT_EQ(cvNorm(m.baseShape, m.referenceShape, CV_L1), 0.0);
    // Faces are stored flat, three ints per triangle.
    EXPECT_EQ(m.faces->rows, 3 * int(f.model.triangles.size()));
    EXPECT_EQ(m.faces->data.i[3 * 4 + 2], f.model.triangles[4][2]);
    // The fixture has no texture section, so no texture matrix is made.
    EXPECT_EQ(m.fileTexCoords, nullptr);

    // Each basis has one column per unit and three rows per vertex.
    ASSERT_EQ(m.actionUnitBasis->cols, 2);
    ASSERT_EQ(m.shapeUnitBasis->cols, 2);
    EXPECT_FLOAT_EQ(at(m.actionUnitBasis, 3 * 9, 0), 0.15f);
    // Vertex 12 is listed twice in the jaw drop: the later entry holds.
    EXPECT_FLOAT_EQ(at(m.actionUnitBasis, 3 * 12 + 1, 1), -0.2f);
    // The shape unit without entries is all zero.
    EXPECT_EQ(cvNorm(m.shapeUnitBasis, nullptr, CV_L1) > 0.0, true);
    // The whole basis being nonzero shows column 0 was read, so the zero column 1 is not an empty
    // read.
    CvMat column;
    EXPECT_EQ(cvNorm(cvGetCol(m.shapeUnitBasis, &column, 1), nullptr, CV_L1), 0.0);
}

TEST(FaceModelFile, TextureCoordinatesAndLayoutFreedom)
{
    FaceModelFixture f = FaceModelFixture::small();
    f.model.texCoords = {{{0.1f, 0.2f}}, {{0.3f, 0.4f}}, {{0.5f, 0.6f}}, {{0.7f, 0.8f}}};
    fixtures::TempDir dir;
    f.model.save(dir, "tex.wfm");
    Candide3Model tex;
    ASSERT_TRUE(tex.read_gSuAu_wfm("tex.wfm", dir.path().c_str()));
    ASSERT_NE(tex.fileTexCoords, nullptr);
    // Four pairs stored flat in one column, so entry 7 is the last pair's second value.
    EXPECT_EQ(tex.fileTexCoords->rows, 8);
    EXPECT_FLOAT_EQ(at(tex.fileTexCoords, 7), 0.8f);

    // Text before the first header, comments after headers and numbers spread
    // over lines in any way read the same.
    std::string plain =
        "VERTEX LIST\n3\n0 0 0\n1 0 0\n0 1 0\nFACE LIST\n1\n0 1 2\n"
        "ANIMATION UNITS LIST\n1\n# a\n1\n2 0 0.5 0\nSHAPE UNITS LIST\n1\n# s\n1\n1 0.25 0 0\n";
    // Same content as plain, but with headers embedded in longer lines, text before the first
    // header and numbers split across line breaks; plain puts one unit entry (vertex 2, y + 0.5)
    // and one shape entry (vertex 1, x + 0.25).
    std::string messy =
        "# model\nsome text\n# VERTEX LIST: the vertices\n3 0 0\n0 1\n0 0 0 1 0\nstray line\n"
        "FACE LIST here\n1 0\n1 2\n# ANIMATION UNITS LIST (1)\n1\n# a: first unit\n1 2 0 0.5\n0\n"
        "SHAPE UNITS LIST\n1\n#\n1\n1\n0.25\n0\n0\n";
    // Both files are compared value by value, so any parsing difference shows as a nonzero L1
    // norm.
    dir.writeText("plain.wfm", plain);
    dir.writeText("messy.wfm", messy);
    Candide3Model a, b;
    ASSERT_TRUE(a.read_gSuAu_wfm("plain.wfm", dir.path().c_str()));
    ASSERT_TRUE(b.read_gSuAu_wfm("messy.wfm", dir.path().c_str()));
    EXPECT_EQ(cvNorm(a.baseShape, b.baseShape, CV_L1), 0.0);
    EXPECT_EQ(cvNorm(a.actionUnitBasis, b.actionUnitBasis, CV_L1), 0.0);
    EXPECT_EQ(cvNorm(a.shapeUnitBasis, b.shapeUnitBasis, CV_L1), 0.0);
    // The third index of the first triangle is 2 in both files.
    EXPECT_EQ(a.faces->data.i[2], 2);
    EXPECT_EQ(b.faces->data.i[2], 2);
}

// Each case changes the known-good fixture text in one way, so the reason for each refusal is
// isolated.
TEST(FaceModelFile, BrokenFilesAreRefused)
{
    const std::string good = FaceModelFixture::small().model.text();
    ASSERT_TRUE(readText(good));
    // from must occur in good; if find returned npos, replace would throw std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The "ends inside the vertices" case cuts 20 characters before the face header, which lands
    // inside the vertex numbers.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"ends before the shape units", cutBefore(good, "SHAPE UNITS LIST")},
        {"ends inside the vertices", good.substr(0, good.find("FACE LIST") - 20)},
        {"ends inside a unit", cutBefore(good, "# unused")},
        {"triangle index past the vertices", replaced("FACE LIST\n19\n0 14 2", "FACE LIST\n19\n21 14 2")},
        {"unit vertex past the vertices", replaced("\n9 0.150000006", "\n21 0.150000006")},
        {"negative count", replaced("VERTEX LIST\n21", "VERTEX LIST\n-21")},
        {"count larger than the file", replaced("VERTEX LIST\n21", "VERTEX LIST\n4000000")},
        {"unit count larger than the file", replaced("ANIMATION UNITS LIST\n2", "ANIMATION UNITS LIST\n900000")},
        {"word for a number", replaced("0.150000006 0 0", "wide 0 0")},
        {"number that is not finite", replaced("0.150000006 0 0", "nan 0 0")},
        {"no vertices", "VERTEX LIST\n0\nFACE LIST\n0\nANIMATION UNITS LIST\n0\nSHAPE UNITS LIST\n0\n"},
    };
    // readText builds a fresh model for each case, so no refused case depends on the one before
    // it.
    for (const auto& c : cases)
        EXPECT_FALSE(readText(c.text)) << c.name;
}

// The message names the file as configured, then the working directory; the directory argument is
// not printed.
TEST(FaceModelFile, MissingFilePrintsTheConfiguredName)
{
    fixtures::TempDir dir;
    Candide3Model m;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.read_gSuAu_wfm("missing.wfm", dir.path().c_str()));
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(out.rfind("Error opening file missing.wfm.\nWorking directory: ", 0), 0u) << out;
    EXPECT_EQ(out.find(dir.path()), std::string::npos);
    EXPECT_EQ(m.baseShape, nullptr);
}

// After load, the shape is scaled, the pose is set to its defaults, and the per-unit buffers are
// sized to the model.
TEST(FaceModelInit, LoadInvariants)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->initialized);
    EXPECT_EQ(cvNorm(m->baseShape, m->referenceShape, CV_L1), 0.0);
    // getIPD reports the same 0.065 that the pupils are measured apart.
    EXPECT_NEAR(pupilDistance(*m, m->baseShape), 0.065f, 1e-6f);
    EXPECT_FLOAT_EQ(m->getIPD(), 0.065f);

    // Centred on the pupils' midpoint and scaled by 0.065 (the pupils are 1
    // apart in the file); the pupils' z lies 0.006 further out.
    const float k = 0.065f;
    int nose = m->pointVertex(9, 3), pupil = m->pointVertex(3, 5);
    // Example: y = (-0.2 - 0.3) * 0.065 = -0.0325 and z = 0.4 * 0.065 = 0.026.
    EXPECT_NEAR(at(m->baseShape, 3 * nose + 1), (-0.2f - 0.3f) * k, 1e-6f);
    EXPECT_NEAR(at(m->baseShape, 3 * nose + 2), 0.4f * k, 1e-6f);
    EXPECT_NEAR(at(m->baseShape, 3 * pupil), 0.5f * k, 1e-6f);
    EXPECT_NEAR(at(m->baseShape, 3 * pupil + 2), 0.006f, 1e-6f);
    // The unit bases are scaled by the same factor as the shape.
    EXPECT_NEAR(at(m->actionUnitBasis, 3 * 9, 0), 0.15f * k, 1e-6f);
    EXPECT_NEAR(at(m->shapeUnitBasis, 3 * 2, 0), 0.1f * k, 1e-6f);

    EXPECT_EQ(m->rotation[0], 0.0f);
    // The default rotation is a half turn about y, held as the float nearest pi.
    EXPECT_EQ(m->rotation[1], 3.1415927f);
    EXPECT_EQ(m->rotation[2], 0.0f);
    for (float t : m->translation)
        EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(m->scale, 1.0f);
    EXPECT_EQ(m->focalLength, 3.0f);
    EXPECT_EQ(m->processEyes, 1);
    EXPECT_EQ(m->shapeUnitValues->rows, 2);
    EXPECT_EQ(m->actionUnitValues->rows, 2);
    EXPECT_EQ(m->projectedVertices->rows, 2 * m->vertexCount);
    // The settings give six pose sensitivities.
    ASSERT_NE(m->poseSensitivity, nullptr);
    EXPECT_EQ(m->poseSensitivity->rows, 6);
    // A pose model takes -10, 10 per action unit unless its file is the
    // action-unit model's; here it is.
    ASSERT_EQ(m->actionUnitLimit->rows, 4);
    EXPECT_FLOAT_EQ(at(m->rotationLimit, 3), 4.7f);
}

// The action-unit and pose models take the configured limits; the mesh model reads another file
// and gets -10, 10.
TEST(FaceModelInit, ActionUnitLimitsFollowTheActionUnitModelFile)
{
    ModelSetup setup;
    // The list is read as (low, high) pairs, one pair per action unit.
    setup.cfg["action_unit_limit"] = "-1 2 -3 4";
    setup.cfg["mesh_fitting_model"] = "mesh.wfm";
    setup.fixture.model.save(setup.dir, "mesh.wfm");
    auto s = setup.settings();

    struct Case {
        Candide3Model::MODEL_TYPE type;
        float expected[4];
    };
    const Case cases[] = {{Candide3Model::AU_FITTING_MODEL, {-1, 2, -3, 4}},
                          {Candide3Model::POSE_FITTING_MODEL, {-1, 2, -3, 4}},  // same file as the au model
                          {Candide3Model::MESH_FITTING_MODEL, {-10, 10, -10, 10}}};
    // Each model type is initialised from the same settings object.
    for (const Case& c : cases) {
        Candide3Model m;
        ASSERT_TRUE(m.init(s.get(), setup.dir.path().c_str(), c.type)) << c.type;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(at(m.actionUnitLimit, i), c.expected[i]) << c.type << " " << i;
    }
}

// A use flag of 0 zeroes that unit's basis column at load and is also kept in actionUnitUse.
TEST(FaceModelInit, UseFlagsSwitchColumnsOff)
{
    ModelSetup setup;
    // One flag per action unit: the first is off.
    setup.cfg["pose_fitting_au_use"] = "0 1";
    setup.cfg["pose_fitting_su_use"] = "1 0";
    auto m = setup.load();
    ASSERT_TRUE(m);
    CvMat col;
    EXPECT_EQ(cvNorm(cvGetCol(m->actionUnitBasis, &col, 0), nullptr, CV_L1), 0.0);
    EXPECT_GT(cvNorm(cvGetCol(m->actionUnitBasis, &col, 1), nullptr, CV_L1), 0.0);
    EXPECT_GT(cvNorm(cvGetCol(m->shapeUnitBasis, &col, 0), nullptr, CV_L1), 0.0);
    EXPECT_EQ(m->actionUnitUse->data.i[0], 0);
    EXPECT_EQ(m->actionUnitUse->data.i[1], 1);
}

// Lists of the wrong length are fitted to the model's unit counts: missing entries take defaults
// and extra ones are dropped.
TEST(FaceModelInit, SettingsListsOfAnotherLengthDoNotOverrun)
{
    ModelSetup setup;
    auto s = setup.settings();
    // Lists written for a model with other unit counts.
    cvReleaseMat(&s->pose_fitting_au_use);
    // Releasing before replacing keeps the settings holding one valid matrix per field.
    s->pose_fitting_au_use = cvCreateMat(1, 1, CV_32SC1);
    s->pose_fitting_au_use->data.i[0] = 0;
    cvReleaseMat(&s->pose_fitting_su_use);
    s->pose_fitting_su_use = cvCreateMat(5, 1, CV_32SC1);
    cvSet(s->pose_fitting_su_use, cvRealScalar(0));
    cvReleaseMat(&s->pose_fitting_au_sensitivity);
    s->pose_fitting_au_sensitivity = cvCreateMat(1, 1, CV_32FC1);
    s->pose_fitting_au_sensitivity->data.fl[0] = 7.0f;

    Candide3Model m;
    ASSERT_TRUE(m.init(s.get(), setup.dir.path().c_str(), Candide3Model::POSE_FITTING_MODEL));
    ASSERT_EQ(m.actionUnitUse->rows, 2);
    EXPECT_EQ(m.actionUnitUse->data.i[0], 0);
    // Missing entries default to in use, and missing sensitivities to 100, as the checks below
    // show.
    EXPECT_EQ(m.actionUnitUse->data.i[1], 1);  // not covered: in use
    ASSERT_EQ(m.shapeUnitUse->rows, 2);
    EXPECT_EQ(m.shapeUnitUse->data.i[1], 0);
    ASSERT_EQ(m.actionUnitSensitivity->rows, 2);
    EXPECT_EQ(at(m.actionUnitSensitivity, 0), 7.0f);
    EXPECT_EQ(at(m.actionUnitSensitivity, 1), 100.0f);

    // Names: two units, one name given.
    delete[] s->au_names;
    // The names array now holds one entry while the model has two action units.
    s->au_names = new std::string[1]{"smile"};
    s->auModelAuCount = 1;
    // Names are padded to the model's unit count with empty strings.
    m.loadAuNames(s.get());
    ASSERT_EQ(m.auNameCount, 2);
    EXPECT_EQ(m.auNames[0], "smile");
    EXPECT_EQ(m.auNames[1], "");
}

// With no action units in the file, the action-unit matrices stay null while the shape units still
// work.
TEST(FaceModelInit, ModelWithoutActionUnitsLoadsAndDeforms)
{
    ModelSetup setup;
    setup.fixture.model.actionUnits.clear();
    auto m = setup.load();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->actionUnitBasis, nullptr);
    EXPECT_EQ(m->actionUnitValues, nullptr);
    EXPECT_EQ(m->actionUnitCount(), 0);
    // Shape unit 0 moves the vertex of 3.7 by 0.1 in x before scaling, so by 0.1 * 0.065 after
    // load.
    m->shapeUnitValues->data.fl[0] = 1.0f;
    m->translation[2] = 1.0f;
    m->update();
    int corner = m->pointVertex(3, 7);
    EXPECT_NEAR(at(m->shape, 3 * corner), at(m->baseShape, 3 * corner) + 0.1f * 0.065f, 1e-6f);

    // Copying, building the reduced model and rescaling must all cope with the null action-unit
    // matrices.
    Candide3Model copy(*m);
    Candide3Model reduced;
    ASSERT_TRUE(reduced.initReduced(&copy));
    EXPECT_EQ(reduced.actionUnitBasis, nullptr);
    EXPECT_TRUE(reduced.setIPD(0.07f));
}

// Each case makes one change to a fresh setup, so the refusal comes from that change alone.
TEST(FaceModelInit, RefusedModels)
{
    struct Case {
        const char* name;
        void (*change)(ModelSetup&);
    };
    const Case cases[] = {
        {"no camera focus", [](ModelSetup& s) { s.cfg.erase("camera_focus"); }},
        {"negative camera focus", [](ModelSetup& s) { s.cfg["camera_focus"] = "-2"; }},
        {"feature point on a missing vertex", [](ModelSetup& s) { s.fixture.map(4, 3, 21); }},
        {"negative vertex", [](ModelSetup& s) { s.fixture.map(4, 3, -5); }},
        {"pupils on one vertex", [](ModelSetup& s) { s.fixture.map(3, 6, 0); }},
        {"pupils at one place", [](ModelSetup& s) { s.fixture.model.vertices[1] = s.fixture.model.vertices[0]; }},
        {"no pupil", [](ModelSetup& s) { s.fixture.map(3, 6, -1); }},
        {"model file without shape units", [](ModelSetup& s) { s.fixture.model.writeShapeUnits = false; }},
        {"shape that overflows when scaled to the pupil distance",
         [](ModelSetup& s) {
             // Pupils 0.02 apart scale everything by 3.25: 3e38 no longer fits a float.
             s.fixture.model.vertices[0][0] = 0.01f;
             s.fixture.model.vertices[1][0] = -0.01f;
             s.fixture.model.vertices[20][0] = 3.0e38f;
         }},
    };
    for (const Case& c : cases) {
        ModelSetup setup;
        c.change(setup);
        // Captured output keeps the load's error messages out of the test log; the text is
        // discarded.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(setup.load()) << c.name;
        testing::internal::GetCapturedStdout();
    }
}

// Unlike the model-file message, this one prints the directory joined to the configured name.
TEST(FaceModelInit, FeaturePointFileFailurePrintsTheJoinedPath)
{
    ModelSetup setup;
    setup.cfg["pose_fitting_fdp"] = "nothere.fdp";
    auto s = setup.settings();
    Candide3Model m;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.init(s.get(), setup.dir.path().c_str(), Candide3Model::POSE_FITTING_MODEL));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error opening file " + setup.dir.path() + "nothere.fdp.\nWorking directory: "),
              std::string::npos)
        << out;
}

// Going from 0.065 to 0.13 doubles every length, including the unit bases.
TEST(FaceModelInit, SetIpdRescales)
{
    ModelSetup setup;
    auto m = setup.load();
    ASSERT_TRUE(m);
    float basis = at(m->actionUnitBasis, 3 * 9, 0);
    // baseShape is rescaled together with referenceShape and stays equal to it.
    ASSERT_TRUE(m->setIPD(0.13f));
    EXPECT_NEAR(pupilDistance(*m, m->referenceShape), 0.13f, 1e-6f);
    EXPECT_EQ(cvNorm(m->baseShape, m->referenceShape, CV_L1), 0.0);
    EXPECT_NEAR(at(m->actionUnitBasis, 3 * 9, 0), 2.0f * basis, 1e-6f);
    EXPECT_FLOAT_EQ(m->getIPD(), 0.13f);

    // Zero, negative, NaN and infinite distances are refused, and getIPD still reports 0.13 each
    // time.
    for (float bad : {0.0f, -0.05f, NAN, INFINITY}) {
        EXPECT_FALSE(m->setIPD(bad)) << bad;
        EXPECT_FLOAT_EQ(m->getIPD(), 0.13f);
    }
    // A model that was never loaded has nothing to scale and refuses.
    Candide3Model empty;
    EXPECT_FALSE(empty.setIPD(0.07f));
}

// The reduced model keeps one vertex per mapped feature point, together with its unit rows.
TEST(FaceModelReduced, KeepsOneVertexPerMappedPoint)
{
    ModelSetup setup;
    // 12.1 and 9.3 now share vertex 8 but get separate vertices in the reduced model.
    setup.fixture.map(12, 1, 8);  // a second point on the nose-tip vertex
    auto full = setup.load(Candide3Model::AU_FITTING_MODEL);
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->setIPD(0.07f));
    Candide3Model r;
    ASSERT_TRUE(r.initReduced(full.get()));

    // One vertex per fixture point, counting the shared vertex twice.
    const int k = int(setup.fixture.points.size());
    EXPECT_EQ(r.vertexCount, k);
    EXPECT_EQ(r.baseShape->rows, 3 * k);
    EXPECT_EQ(r.actionUnitBasis->rows, 3 * k);
    EXPECT_EQ(r.shapeUnitBasis->cols, 2);
    // A single triangle whose indices sum to zero.
    EXPECT_EQ(r.faces->rows, 3);
    EXPECT_EQ(r.faces->data.i[0] + r.faces->data.i[1] + r.faces->data.i[2], 0);
    EXPECT_EQ(r.fileTexCoords, nullptr);
    EXPECT_EQ(r.auNameCount, 2);
    EXPECT_FLOAT_EQ(r.getIPD(), 0.07f);
    // The reduced model keeps the full model's pupil distance and starts at the default half turn.
    EXPECT_EQ(r.rotation[1], 3.1415927f);

    // Every mapped point keeps its position and unit displacements.
    for (const auto& p : setup.fixture.points) {
        int vf = full->pointVertex(p.group, p.index), vr = r.pointVertex(p.group, p.index);
        ASSERT_GE(vr, 0);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(at(r.baseShape, 3 * vr + c), at(full->baseShape, 3 * vf + c));
            EXPECT_EQ(at(r.actionUnitBasis, 3 * vr + c, 1), at(full->actionUnitBasis, 3 * vf + c, 1));
        }
    }
    // Distinct vertices for points that shared one in the full model.
    EXPECT_NE(r.pointVertex(12, 1), r.pointVertex(9, 3));
    EXPECT_NEAR(pupilDistance(r, r.referenceShape), 0.07f, 1e-6f);
    // Rescaling the reduced model measures from its true pupil distance.
    ASSERT_TRUE(r.setIPD(0.065f));
    EXPECT_NEAR(pupilDistance(r, r.referenceShape), 0.065f, 1e-6f);
}

// Copies must own their data: changing a copy's matrices, names, point map or pose must leave the
// source as it was.
TEST(FaceModelCopy, CopiesAreIndependent)
{
    ModelSetup setup;
    auto m = setup.load(Candide3Model::AU_FITTING_MODEL);
    ASSERT_TRUE(m);
    delete[] m->auNames;
    m->auNames = new std::string[5]{"a", "b", "c", "d", "e"};
    m->auNameCount = 5;

    // Assignment carries over all five names, and the source keeps its own.
    Candide3Model assigned;
    assigned = *m;
    EXPECT_EQ(assigned.auNameCount, 5);
    EXPECT_EQ(assigned.auNames[4], "e");
    EXPECT_EQ(m->auNames[4], "e");

    // The copy constructor is tested separately from assignment.
    Candide3Model copy(*m);
    copy.baseShape->data.fl[0] += 1.0f;
    copy.actionUnitValues->data.fl[0] = 0.5f;
    copy.auNames[0] = "changed";
    copy.pointMap->setFPSurfVert(3, 5, "0", 3);
    copy.rotation[0] = 1.0f;
    EXPECT_NE(at(m->baseShape, 0), at(copy.baseShape, 0));
    EXPECT_EQ(at(m->actionUnitValues, 0), 0.0f);
    EXPECT_EQ(m->auNames[0], "a");
    EXPECT_EQ(m->pointVertex(3, 5), 0);
    EXPECT_EQ(m->rotation[0], 0.0f);
    // The untouched action-unit basis is equal in value in both models.
    EXPECT_EQ(cvNorm(m->actionUnitBasis, copy.actionUnitBasis, CV_L1), 0.0);

    copy = copy;  // self-assignment through a copy
    EXPECT_EQ(copy.auNames[0], "changed");

    // other is default-constructed, so the swap leaves copy with its null matrices.
    Candide3Model other;
    swap(other, copy);
    EXPECT_EQ(copy.baseShape, nullptr);
    EXPECT_EQ(other.auNames[0], "changed");
}
