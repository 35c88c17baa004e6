/*
 * Tests the face model's geometry: the rotation convention, how update deforms, poses and projects
 * the shape, eye rotation, pose reset from two pupils, pose reporting, the eye-rotation grid
 * search, feature-point output, fitting error, texture coordinates and hiding points on surfaces
 * turned away. Most tests load the small fixture through ModelSetup, set pose or unit fields
 * directly, call update and compare the outputs with values worked out by hand. Projection is
 * checked as 3 * x / z for both image axes, so each test that projects first sets a positive
 * translation[2] to put the head in front of the camera.
 */
#include "Candide3Model.h"

#include "FaceModelTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>

using namespace OrlithSDK;
using facetest::ModelSetup;
using facetest::kPi;

namespace {

// Reads the r-th float straight from the data pointer, so it suits only single-column CV_32F
// matrices stored contiguously.
float at(const CvMat* m, int r) { return m->data.fl[r]; }

// EXPECT_TRUE records a failed load but still returns the null pointer, so every caller follows
// with ASSERT_TRUE before using the model.
std::unique_ptr<Candide3Model> loadSmall()
{
    ModelSetup setup;
    auto m = setup.load();
    EXPECT_TRUE(m);
    return m;
}

}  // namespace

// Angles are (x, y, z) in radians; the cases include a half turn about y and angles past pi/2 to
// catch a wrong order or a sign error.
TEST(FaceModelGeometry, RotationIsRyRxRz)
{
    const float angles[][3] = {{0.3f, -0.7f, 1.1f}, {-1.2f, 2.5f, -0.4f}, {0.0f, kPi, 0.0f}, {2.0f, 0.1f, -2.9f}};
    for (const auto& a : angles) {
        float c0 = std::cos(a[0]), s0 = std::sin(a[0]), c1 = std::cos(a[1]), s1 = std::sin(a[1]);
        float c2 = std::cos(a[2]), s2 = std::sin(a[2]);
        cv::Matx33f Rx(1, 0, 0, 0, c0, -s0, 0, s0, c0);
        cv::Matx33f Ry(c1, 0, s1, 0, 1, 0, -s1, 0, c1);
        cv::Matx33f Rz(c2, -s2, 0, s2, c2, 0, 0, 0, 1);
        // With column vectors, Ry * Rx * Rz applies the z turn first, then x, then y; R is
        // compared as nine row-major entries, matching Matx33f::val.
        cv::Matx33f expected = Ry * Rx * Rz;
        float R[9];
        Candide3Model::rotationMatrix(a, R);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(R[i], expected.val[i], 1e-6f) << a[0] << " " << a[1] << " " << a[2] << " entry " << i;
    }
}

TEST(FaceModelGeometry, UpdateDeformsPosesAndProjects)
{
    // The loaded pose is a half turn about y, so only the translation is set and the rotation is
    // left alone.
    auto m = loadSmall();
    ASSERT_TRUE(m);
    m->translation[0] = 0.01f;
    m->translation[1] = -0.02f;
    m->translation[2] = 0.5f;
    m->update();
    // Turned by pi about y: (x, y, z) becomes (-x, y, -z).
    for (int j = 0; j < m->vertexCount; ++j) {
        // With no unit values set, shape equals baseShape, so each posed vertex is the base vertex
        // with x and z negated plus the translation.
        EXPECT_NEAR(at(m->vertices, 3 * j), -at(m->baseShape, 3 * j) + 0.01f, 1e-6f);
        EXPECT_NEAR(at(m->vertices, 3 * j + 1), at(m->baseShape, 3 * j + 1) - 0.02f, 1e-6f);
        EXPECT_NEAR(at(m->vertices, 3 * j + 2), -at(m->baseShape, 3 * j + 2) + 0.5f, 1e-6f);
        // The wider 1e-5 tolerance allows for the division by z, which is about 0.5 here.
        EXPECT_NEAR(at(m->projectedVertices, 2 * j), 3.0f * at(m->vertices, 3 * j) / at(m->vertices, 3 * j + 2),
                    1e-5f);
        EXPECT_NEAR(at(m->projectedVertices, 2 * j + 1),
                    3.0f * at(m->vertices, 3 * j + 1) / at(m->vertices, 3 * j + 2), 1e-5f);
    }

    // Units: shape = base + S s + A a.
    facetest::setUnits(*m, {0.5f, 2.0f}, {-1.0f, 0.25f});
    m->update();
    // One basis column per unit, multiplied by its value column; setUnits gives two shape-unit
    // values and two action-unit values.
    cv::Mat expected = cv::cvarrToMat(m->baseShape) + cv::cvarrToMat(m->shapeUnitBasis) * cv::cvarrToMat(m->shapeUnitValues) +
                       cv::cvarrToMat(m->actionUnitBasis) * cv::cvarrToMat(m->actionUnitValues);
    // NORM_INF is the largest absolute difference over all coordinates.
    EXPECT_LT(cv::norm(expected, cv::cvarrToMat(m->shape), cv::NORM_INF), 1e-7);
}

TEST(FaceModelGeometry, EyeRotationMovesOnlyThePupils)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    m->translation[2] = 0.5f;
    m->update();
    // cvarrToMat wraps vertices without copying, so clone is needed to keep the rest pose after
    // the next update overwrites the buffer.
    cv::Mat rest = cv::cvarrToMat(m->vertices).clone();
    m->eyeRotation[1] = 0.5f;
    m->update();
    cv::Mat moved = cv::cvarrToMat(m->vertices);
    // Model-frame offset, then turned by pi about y.
    const float o[3] = {0.0125f * std::sin(0.5f), 0.0f, 0.0125f * (std::cos(0.5f) - 1.0f)};
    // Only the vertices of feature points 3.5 and 3.6 are expected to move; all others must stay
    // within 1e-6.
    const int pupils[2] = {m->pointVertex(3, 5), m->pointVertex(3, 6)};
    for (int j = 0; j < m->vertexCount; ++j) {
        bool pupil = j == pupils[0] || j == pupils[1];
        // Example: o[0] = 0.0125 * sin(0.5), about 0.0060, which the half turn about y negates.
        EXPECT_NEAR(moved.at<float>(3 * j) - rest.at<float>(3 * j), pupil ? -o[0] : 0.0f, 1e-6f) << j;
        EXPECT_NEAR(moved.at<float>(3 * j + 1) - rest.at<float>(3 * j + 1), 0.0f, 1e-6f) << j;
        EXPECT_NEAR(moved.at<float>(3 * j + 2) - rest.at<float>(3 * j + 2), pupil ? -o[2] : 0.0f, 1e-6f) << j;
    }
    // The deformed shape itself is not changed.
    EXPECT_EQ(cvNorm(m->shape, m->baseShape, CV_L1), 0.0);
}

// Pupil positions go in as image fractions in [0, 1], and the expected pose is computed here from
// the same mapping.
TEST(FaceModelGeometry, ResetPosePlacesTheHeadOnThePupils)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    // The pupil distance the loaded model is scaled to.
    const float dm = 0.065f;
    struct Case {
        float lx, ly, rx, ry;
        int width, height;
    };
    const Case cases[] = {{0.4f, 0.5f, 0.6f, 0.5f, 640, 480}, {0.3f, 0.4f, 0.5f, 0.45f, 640, 480},
                          {0.45f, 0.3f, 0.6f, 0.32f, 480, 640}, {0.2f, 0.7f, 0.4f, 0.7f, 500, 500}};
    for (const Case& c : cases) {
        FDP points;
        points.setFPPos(3, 5, c.lx, c.ly, 0.0f);
        points.setFPPos(3, 6, c.rx, c.ry, 0.0f);
        // Only the longer side is stretched by the aspect ratio: 640 x 480 gives ax = 4/3 and ay =
        // 1, while 480 x 640 gives ax = 1 and ay = 4/3.
        float ax = c.width > c.height ? float(c.width) / c.height : 1.0f;
        float ay = c.height > c.width ? float(c.height) / c.width : 1.0f;
        // Fractions map to [-1, 1] with the sign flipped: lx = 0.4 at 640 x 480 gives XL = (1 -
        // 0.8) * 4/3, about 0.267.
        float XL = (1 - 2 * c.lx) * ax, YL = (1 - 2 * c.ly) * ay, XR = (1 - 2 * c.rx) * ax, YR = (1 - 2 * c.ry) * ay;
        float l = std::hypot(XL - XR, YL - YR);

        // A nonzero vertical eye turn checks that reset_pose clears it.
        m->eyeRotation[0] = 0.2f;
        // The aspect passed is width over height, and the third argument becomes rotation[1], as
        // the check below shows.
        ASSERT_TRUE(m->reset_pose(&points, float(c.width) / float(c.height), 1.0f));
        EXPECT_EQ(m->rotation[0], 0.0f);
        EXPECT_EQ(m->rotation[1], 1.0f);
        EXPECT_EQ(m->eyeRotation[0], 0.0f);
        // By similar triangles the projected pupil gap is 3 * dm / z. Example, first case: l is
        // about 0.533, so z = 0.195 / 0.533, about 0.366.
        EXPECT_NEAR(m->translation[2], 3.0f * dm / l, 1e-5f);
        // The model's origin projects onto the pupils' midpoint.
        EXPECT_NEAR(3.0f * m->translation[0] / m->translation[2], (XL + XR) / 2, 1e-6f);
        EXPECT_NEAR(3.0f * m->translation[1] / m->translation[2], (YL + YR) / 2, 1e-6f);
    }
    // 640 x 480 with pupils 0.2 apart: l = 0.2 * 2 * 640 / 480.
    FDP points;
    points.setFPPos(3, 5, 0.4f, 0.5f, 0.0f);
    points.setFPPos(3, 6, 0.6f, 0.5f, 0.0f);
    // Symmetric pupils about the centre, so the head sits on the view axis and translation[0] is
    // zero.
    ASSERT_TRUE(m->reset_pose(&points, 640.0f / 480.0f, kPi));
    EXPECT_NEAR(m->translation[2], 3.0f * dm / (0.2f * 2.0f * 640.0f / 480.0f), 1e-5f);
    EXPECT_NEAR(m->translation[0], 0.0f, 1e-7f);

    // Null points: frontal at the origin, eye rotation kept.
    m->eyeRotation[1] = 0.3f;
    // Without points the call still succeeds: translation is zeroed, rotation[1] takes the given
    // value and the eye rotation is left as it was.
    EXPECT_TRUE(m->reset_pose(nullptr, 0.0f, kPi));
    for (float t : m->translation)
        EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(m->rotation[1], kPi);
    EXPECT_EQ(m->eyeRotation[1], 0.3f);

    // Pupils at one place or an unusable aspect: refused, pose unchanged.
    m->translation[2] = 0.7f;
    FDP same;
    same.setFPPos(3, 5, 0.5f, 0.5f, 0.0f);
    same.setFPPos(3, 6, 0.5f, 0.5f, 0.0f);
    // Coincident pupils give l = 0 and an aspect of 0 is unusable; translation[2] still being 0.7
    // shows that neither refused call wrote any part of the pose.
    EXPECT_FALSE(m->reset_pose(&same, 1.0f, kPi));
    EXPECT_FALSE(m->reset_pose(&points, 0.0f, kPi));
    EXPECT_EQ(m->translation[2], 0.7f);
}

// At the loaded half turn the reported rotation is all zero, so calculatePose measures the turn
// from the neutral pose, not the raw rotation values.
TEST(FaceModelGeometry, CalculatePoseReportsTheTurnFromNeutral)
{
    ModelSetup setup;
    // Passing -1 as the vertex unmaps feature point 9.1; the setup keeps this change, so the
    // second load below lacks both 9.1 and 7.1.
    setup.fixture.map(9, 1, -1);
    auto m = setup.load();
    ASSERT_TRUE(m);
    m->translation[2] = 0.5f;
    m->update();
    float r[3], t[3], p71[3];
    // p71 receives the posed position of the vertex of point 7.1, compared exactly with the
    // vertices buffer.
    m->calculatePose(r, t, p71);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_EQ(r[2], 0.0f);
    EXPECT_EQ(t[2], 0.5f);
    int v71 = m->pointVertex(7, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p71[i], at(m->vertices, 3 * v71 + i));

    // Once 7.1 has no vertex, p71 comes back as zeros rather than stale values.
    setup.fixture.map(7, 1, -1);
    auto without = setup.load();
    ASSERT_TRUE(without);
    without->translation[2] = 0.5f;
    without->update();
    without->calculatePose(r, t, p71);
    for (float v : p71)
        EXPECT_EQ(v, 0.0f);
}

// Pupils are synthesised from known (vertical, horizontal) eye angles, and the search must recover
// those angles to within 1e-6.
TEST(FaceModelGeometry, EyeRotationGridSearch)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    // The cells are whole degrees, so the expected angles are exact multiples of this factor.
    const float toRad = kPi / 180.0f;
    // Tracked pupils made from known grid cells: (v, h) of the eye of 3.5 and of 3.6.
    const int cell[2][2] = {{-10, 20}, {6, -31}};
    // Zero yaw and 20 degrees either way cover the three outcomes checked below.
    for (float yawDeg : {0.0f, 20.0f, -20.0f}) {
        m->rotation[0] = 0.05f;
        m->rotation[1] = kPi + yawDeg * toRad;
        m->rotation[2] = -0.03f;
        m->translation[0] = 0.0f;
        m->translation[1] = 0.01f;
        m->translation[2] = 0.6f;
        m->update();
        float R[9];
        Candide3Model::rotationMatrix(m->rotation, R);
        float pupils[4];
        for (int e = 0; e < 2; ++e) {
            int v = m->pointVertex(3, e == 0 ? 5 : 6);
            float vr = cell[e][0] * toRad, hr = cell[e][1] * toRad;
            // The pupil is placed on a sphere of radius 0.012 about the point at shape vertex +
            // (0, 0.0035, -0.007), turned by h about y and by v about x; both angles at zero put
            // it at vertex + (0, 0.0035, 0.005).
            float p[3] = {at(m->shape, 3 * v) + 0.012f * std::sin(hr) * std::cos(vr),
                          at(m->shape, 3 * v + 1) + 0.0035f - 0.012f * std::sin(vr),
                          at(m->shape, 3 * v + 2) + 0.012f * std::cos(hr) * std::cos(vr) - 0.007f};
            float c[3];
            for (int r = 0; r < 3; ++r)
                c[r] = R[3 * r] * p[0] + R[3 * r + 1] * p[1] + R[3 * r + 2] * p[2] + m->translation[r];
            // Projection uses the same 3 * x / z as update, applied to the rotated and translated
            // point.
            pupils[2 * e] = 3.0f * c[0] / c[2];
            pupils[2 * e + 1] = 3.0f * c[1] / c[2];
        }
        // Pairs given in reverse order, with indices naming them.
        float reversed[4] = {pupils[2], pupils[3], pupils[0], pupils[1]};
        // The header wraps the stack array without copying, as four floats in one column: x and y
        // of each pupil.
        CvMat mat = cvMat(4, 1, CV_32FC1, reversed);
        // indices[e] names the pair that belongs to eye e (0 for 3.5, 1 for 3.6), so {1, 0}
        // matches the reversed array.
        const int indices[2] = {1, 0};
        m->estimate_eye_rotations(&mat, indices);

        float v, h;
        // Past 15 degrees of yaw either way the result is one eye's cell alone; between those
        // limits it is the mean of both cells.
        if (yawDeg > 15) {
            v = cell[1][0] * toRad;
            h = cell[1][1] * toRad;
        } else if (yawDeg < -15) {
            v = cell[0][0] * toRad;
            h = cell[0][1] * toRad;
        } else {
            v = (cell[0][0] * toRad + cell[1][0] * toRad) / 2;
            h = (cell[0][1] * toRad + cell[1][1] * toRad) / 2;
        }
        EXPECT_NEAR(m->eyeRotation[0], v, 1e-6f) << yawDeg;
        EXPECT_NEAR(m->eyeRotation[1], h, 1e-6f) << yawDeg;
    }

    // Indices outside the pupil list change nothing.
    float two[4] = {0, 0, 0, 0};
    CvMat mat = cvMat(4, 1, CV_32FC1, two);
    // Pair 2 lies past the two-pair list, so the call must leave every eye angle unchanged, even
    // though index 0 is valid.
    const int bad[2] = {0, 2};
    m->eyeRotation[0] = 0.25f;
    m->estimate_eye_rotations(&mat, bad);
    EXPECT_EQ(m->eyeRotation[0], 0.25f);
}

// Normalised vertex positions become image fractions: with a square image x maps to (1 - x) / 2
// and y to (1 + y) / 2, so (0, 0) gives (0.5, 0.5) and (1, 1) gives (0, 1).
TEST(FaceModelGeometry, FeaturePointsFromVertexData)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    int a = m->pointVertex(3, 5), b = m->pointVertex(3, 6);
    // Writing into projectedVertices by hand fixes the input without running update.
    m->projectedVertices->data.fl[2 * a] = 0.0f;
    m->projectedVertices->data.fl[2 * a + 1] = 0.0f;
    m->projectedVertices->data.fl[2 * b] = 1.0f;
    m->projectedVertices->data.fl[2 * b + 1] = 1.0f;
    FDP out;
    // The last argument false asks for 2D image output from the 2D projected vertices.
    m->calculateFDP(&out, 400, 400, m->projectedVertices, false);
    // Feature point 5.1 has no vertex in the fixture and must stay undefined.
    EXPECT_FLOAT_EQ(out.getFPPos(3, 5)[0], 0.5f);
    EXPECT_FLOAT_EQ(out.getFPPos(3, 5)[1], 0.5f);
    EXPECT_FLOAT_EQ(out.getFPPos(3, 6)[0], 0.0f);
    EXPECT_FLOAT_EQ(out.getFPPos(3, 6)[1], 1.0f);
    EXPECT_TRUE(out.FPIsDefined(3, 6));
    EXPECT_FALSE(out.FPIsDefined(5, 1));
    // 640 x 480: x is scaled by 4/3.
    m->calculateFDP(&out, 640, 480, m->projectedVertices, false);
    // The x offset is divided by the 4/3 aspect: 0.5 - 0.5 * 0.75 = 0.125; y is unchanged.
    EXPECT_FLOAT_EQ(out.getFPPos(3, 6)[0], 0.5f - 0.5f * 0.75f);
    EXPECT_FLOAT_EQ(out.getFPPos(3, 6)[1], 1.0f);

    m->translation[2] = 0.5f;
    m->update();
    FDP out3;
    // With true, the 3D vertex positions are copied as given, so the image size does not matter
    // and z is kept.
    m->calculateFDP(&out3, 0, 0, m->vertices, true);
    int nose = m->pointVertex(9, 3);
    EXPECT_EQ(out3.getFPPos(9, 3)[2], at(m->vertices, 3 * nose + 2));

    FDP refs;
    // setFDPIndices records each point's vertex index, with surface name "0" for this
    // single-surface model.
    m->setFDPIndices(&refs);
    std::string surf;
    int vert = -1;
    ASSERT_TRUE(refs.getFPSurfVert(9, 3, surf, vert));
    EXPECT_EQ(vert, nose);
    EXPECT_EQ(surf, "0");
}

// Error is the summed pixel distance of the counted points, divided by the last argument and by
// how many points are counted.
TEST(FaceModelGeometry, FittingError)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    m->translation[2] = 0.5f;
    m->update();
    const int W = 640, H = 480;
    FDP points;  // the model's own projection, y from the bottom edge
    // Points taken from the model's own projection give zero error.
    m->calculateFDP(&points, W, H, m->projectedVertices, false);
    EXPECT_NEAR(m->calculateFittingError(&points, W, H, 100.0f), 0.0f, 1e-4f);

    // Jaw-line (13) points do not count; group 3 does.
    int count = 0;
    // Counts the defined points of groups 2 to 15, leaving out 13 and 15, to match the divisor
    // used for the error.
    for (int g = 2; g <= 15; ++g)
        if (g != 13 && g != 15)
            for (int i = 1; i <= FDP::groupSize(g); ++i)
                count += points.FPIsDefined(g, i) ? 1 : 0;
    float* jaw = points.getFPPos(13, 1);
    jaw[0] += 0.5f;
    EXPECT_NEAR(m->calculateFittingError(&points, W, H, 100.0f), 0.0f, 1e-4f);
    float* eye = points.getFPPos(3, 7);
    // Dividing by W and H turns offsets of 10 and 20 pixels into image fractions, so the expected
    // error is sqrt(500) / 100 / count.
    eye[0] += 10.0f / W;
    eye[1] += 20.0f / H;
    EXPECT_NEAR(m->calculateFittingError(&points, W, H, 100.0f), std::hypot(10.0f, 20.0f) / 100.0f / count, 1e-4f);

    // With no defined points there is nothing to average, and the result is NaN.
    FDP none;
    EXPECT_TRUE(std::isnan(m->calculateFittingError(&none, W, H, 100.0f)));
}

// Texture coordinates map x to (1 + x) / 2 and y to 1 - (1 + y) / 2, first shrinking x by aspects
// over 1 or y by aspects under 1.
TEST(FaceModelGeometry, TextureCoordinates)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    // Vertex 0 at (0, 0) and vertex 1 at (0.4, -0.6). Example for aspect 2: u1 = (0.4 / 2 + 1) / 2
    // = 0.6.
    m->projectedVertices->data.fl[0] = 0.0f;
    m->projectedVertices->data.fl[1] = 0.0f;
    m->projectedVertices->data.fl[2] = 0.4f;
    m->projectedVertices->data.fl[3] = -0.6f;
    const struct {
        float aspect;
        float u0, v0, u1, v1;
    } cases[] = {{1.0f, 0.5f, 0.5f, 0.7f, 0.8f},
                 {2.0f, 0.5f, 0.5f, 2.4f / 4.0f, 0.8f},
                 {0.5f, 0.5f, 0.5f, 0.7f, 1.0f - (0.5f * -0.6f + 1.0f) / 2.0f}};
    // Aspect 0.5 scales y instead: v1 = 1 - (0.5 * -0.6 + 1) / 2 = 0.65.
    for (const auto& c : cases) {
        float* t = m->getTexCoord(c.aspect);
        // The returned pointer is the model's own buffer, reused by each call, not a new array.
        ASSERT_EQ(t, m->texCoordBuffer->data.fl);
        EXPECT_FLOAT_EQ(t[0], c.u0) << c.aspect;
        EXPECT_FLOAT_EQ(t[1], c.v0) << c.aspect;
        EXPECT_FLOAT_EQ(t[2], c.u1) << c.aspect;
        EXPECT_FLOAT_EQ(t[3], c.v1) << c.aspect;
    }
    // The fixture file has no texture list, so there is no static list to hand out.
    EXPECT_EQ(m->getTexCoordStatic(), nullptr);

    // A texture list that covers every vertex is handed out; a shorter one is not.
    for (int count : {21, 4}) {
        // A count of 21 matches the fixture's vertex count; 4 does not.
        ModelSetup setup;
        for (int i = 0; i < count; ++i)
            setup.fixture.model.texCoords.push_back({{0.01f * i, 0.5f}});
        auto t = setup.load();
        ASSERT_TRUE(t);
        ASSERT_NE(t->fileTexCoords, nullptr);
        // Both lists are read and stored as two floats per entry; only the length check decides
        // what getTexCoordStatic returns.
        EXPECT_EQ(t->fileTexCoords->rows, 2 * count);
        if (count == 21)
            EXPECT_EQ(t->getTexCoordStatic(), t->fileTexCoords->data.fl);
        else
            EXPECT_EQ(t->getTexCoordStatic(), nullptr);
    }
}

// setFDPPointVisibility writes only to out: hidden points are left undefined there while in keeps
// them.
TEST(FaceModelGeometry, PointsOnSurfacesTurnedAwayAreHidden)
{
    auto m = loadSmall();
    ASSERT_TRUE(m);
    FDP in;
    m->translation[2] = 0.5f;
    m->update();
    m->calculateFDP(&in, 640, 480, m->projectedVertices, false);
    // A point with no vertex is not tested for facing and passes through.
    in.setFPPos(5, 1, 0.5f, 0.5f, 0.0f);  // a point without a vertex
    in.setFPQuality(3, 7, 0.7f);

    // Facing the camera: points on surfaces within 60 degrees of the view axis
    // stay; the steep sides of the jaw line do not.
    FDP out;
    // Starting from the model's own projection, every point named here is defined in in.
    m->setFDPPointVisibility(&in, out);
    for (const char* name : {"3.5", "3.7", "3.8", "9.5", "8.1", "8.3", "4.1"})
        EXPECT_TRUE(out.FPIsDefined(name)) << name;
    EXPECT_FALSE(out.FPIsDefined("13.1"));
    EXPECT_TRUE(in.FPIsDefined("13.1"));

    // Turned to show the back of the head: every point on a triangle hides;
    // the ears (on no triangle) and the unmapped point stay.
    m->rotation[1] = 0.0f;
    // rotation[1] = 0 undoes the half turn, so the back of the head faces the camera.
    m->translation[2] = 0.5f;
    m->update();
    m->setFDPPointVisibility(&in, out);
    EXPECT_FALSE(out.FPIsDefined(3, 7));
    EXPECT_FALSE(out.FPIsDefined(8, 3));
    // A hidden point keeps its position and quality in out; only its defined flag is cleared.
    EXPECT_FLOAT_EQ(out.getFPQuality(3, 7), 0.7f);
    EXPECT_EQ(out.getFPPos(3, 7)[0], in.getFPPos(3, 7)[0]);
    // Point 10.1 lies on no triangle in the fixture, so it is not hidden.
    EXPECT_TRUE(out.FPIsDefined(10, 1));
    EXPECT_TRUE(out.FPIsDefined(5, 1));

    // A quarter turn: normals lie in the image plane, below both thresholds.
    m->rotation[1] = kPi / 2.0f;
    // A quarter turn about y from the loaded pose puts the surface normals in the image plane.
    m->update();
    m->setFDPPointVisibility(&in, out);
    EXPECT_FALSE(out.FPIsDefined(9, 3));
}

// The same geometry carries four points with different thresholds, so any difference in visibility
// comes from the point names.
TEST(FaceModelGeometry, EyeCornersAndMouthSidesHideLater)
{
    // A flat face: every normal is the view axis at the neutral pose.
    fixtures::FaceModelFixture flat;
    // Four vertices in the z = 0 plane form a diamond; the two triangles share edge 0-1.
    flat.model.vertices = {{{0.5f, 0.0f, 0.0f}}, {{-0.5f, 0.0f, 0.0f}}, {{0.0f, 1.0f, 0.0f}}, {{0.0f, -1.0f, 0.0f}}};
    flat.model.triangles = {{{0, 1, 2}}, {{0, 1, 3}}};
    // orientTriangles fixes the winding so both triangles face the same way.
    flat.orientTriangles();
    // Entries are (group, index, vertex): 3.7 and 3.9 share vertex 2, and 8.5 and 8.3 share vertex
    // 3.
    flat.points = {{3, 5, 0}, {3, 6, 1}, {3, 7, 2}, {8, 5, 3}, {3, 9, 2}, {8, 3, 3}};
    ModelSetup setup(flat);
    auto m = setup.load();
    ASSERT_TRUE(m);
    FDP in;
    for (const auto& p : flat.points)
        in.setFPPos(p.group, p.index, 0.5f, 0.5f, 0.0f);

    // Elevation of the normals after a turn about y: 90 degrees minus the turn.
    const struct {
        // 3.7 and 8.5 stay through a 40 degree turn and are gone by 50; 3.9 and 8.3 stay at 25 and
        // are gone by 40.
        float turnDeg;
        bool narrowVisible, wideVisible;
    } cases[] = {{0.0f, true, true}, {25.0f, true, true}, {40.0f, true, false}, {50.0f, false, false}};
    for (const auto& c : cases) {
        // Turn angles are added to the neutral half turn about y.
        m->rotation[1] = kPi + c.turnDeg * kPi / 180.0f;
        m->translation[2] = 1.0f;
        m->update();
        FDP out;
        // A fresh out for each case, so no flag carries over from the previous turn.
        m->setFDPPointVisibility(&in, out);
        EXPECT_EQ(out.FPIsDefined("3.7"), c.narrowVisible) << c.turnDeg;
        EXPECT_EQ(out.FPIsDefined("8.5"), c.narrowVisible) << c.turnDeg;
        EXPECT_EQ(out.FPIsDefined("3.9"), c.wideVisible) << c.turnDeg;
        EXPECT_EQ(out.FPIsDefined("8.3"), c.wideVisible) << c.turnDeg;
    }
}
