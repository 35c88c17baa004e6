/*
 * Tests the face system model and the extended information filter that uses it. The model is
 * tested for its state layout under each flag combination, its noise inverses with their floors,
 * its tanh-bounded unit states and its observation Jacobian, checked against finite differences
 * and a hand-built projection formula. makeModel builds a small model with four points, two shape
 * and two action units, and setPoseState fills a state vector through SetInitialState. The filter
 * is driven as Create with a model, then Initialize, then Update. Each Update is compared with one
 * regularised Gauss-Newton step worked out in double precision.
 */
#include "ExtendedInformationFilter.h"

#include "Candide3Model.h"
#include "SystemModel.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

using namespace OrlithSDK;

namespace {

const float kPi = 3.1415927f;

// Owning wrapper around a CvMat: zeroed on creation, released on destruction and not copyable, so
// one matrix is never released twice; mat() gives a cv::Mat header over the same data for the
// double-precision reference step.
struct Mat {
    CvMat* m;
    Mat(int rows, int cols, int type = CV_32FC1) : m(cvCreateMat(rows, cols, type)) { cvSetZero(m); }
    ~Mat() { cvReleaseMat(&m); }
    Mat(const Mat&) = delete;
    float& operator[](int i) { return m->data.fl[i]; }
    float& operator()(int r, int c) { return CV_MAT_ELEM(*m, float, r, c); }
    cv::Mat mat() const { return cv::cvarrToMat(m); }
};

// Four fitting points, two shape and two action units, a pose slightly off
// frontal.
template <typename Model = FaceModelNoVel>
std::unique_ptr<Model> makeModel(int flags, const float* actionLimits = nullptr)
{
    // Range pairs for the two action units, (-2, 2) and (0, 1); the unit-column test uses their
    // half-widths 2 and 0.5 as the scale h.
    static const float limits[4] = {-2.0f, 2.0f, 0.0f, 1.0f};
    auto sm = std::make_unique<Model>();
    // Arguments read as 2 action units, 2 shape units, then 4 points (StateLayout pairs the point
    // count with two observations each); the 3.0 reappears as the projection scale in the Jacobian
    // check.
    EXPECT_TRUE(sm->Create(2, 2, 30, 4, 3.0f, 1.0f, actionLimits ? actionLimits : limits, flags));
    // Twelve values, x, y and z for each of the four points; both bases have the same twelve rows
    // and one column per unit.
    const float base[12] = {0.03f, 0.02f, 0.01f, -0.03f, 0.02f, 0.0f, 0.02f, -0.04f, 0.02f, -0.02f, -0.04f, 0.015f};
    for (int i = 0; i < 12; ++i)
        sm->basePositions->data.fl[i] = base[i];
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 2; ++c) {
            // Deterministic values that differ between rows and columns, so no two unit columns
            // are alike.
            CV_MAT_ELEM(*sm->shapeBasis, float, r, c) = 0.004f * std::sin(1.3f * r + 2.1f * c + 0.3f);
            CV_MAT_ELEM(*sm->actionBasis, float, r, c) = 0.005f * std::cos(0.7f * r - 1.1f * c + 0.2f);
        }
    for (int c = 0; c < 2; ++c) {
        sm->shapeMask->data.i[c] = 1;
        sm->actionMask->data.i[c] = 1;
    }
    // Every observation variance is 0.002, whose inverse is 500.
    cvSet(sm->observationNoise, cvRealScalar(0.002));
    return sm;
}

// Observation noise whose neighbouring observations are correlated: the
// inverse is no longer diagonal.
struct CorrelatedNoiseModel : FaceModelNoVel {
    // Adds 0.3 times each diagonal entry on both first off-diagonals, keeping the inverse
    // symmetric.
    bool ObservationNoiseInv(CvMat* Rinv) override
    {
        if (!FaceModelNoVel::ObservationNoiseInv(Rinv))
            return false;
        for (int i = 0; i + 1 < Rinv->rows; ++i)
            CV_MAT_ELEM(*Rinv, float, i, i + 1) = CV_MAT_ELEM(*Rinv, float, i + 1, i) =
                0.3f * CV_MAT_ELEM(*Rinv, float, i, i);
        return true;
    }
};

// Fills x through SetInitialState from a pose turned 0.2 from frontal about y and fixed unit
// values; x must have GetNumberOfStates rows.
void setPoseState(FaceModelNoVel& sm, CvMat* x)
{
    const float rotation[3] = {0.1f, kPi + 0.2f, -0.05f};
    const float translation[3] = {0.01f, -0.02f, 0.5f};
    Mat su(2, 1), au(2, 1);
    su[0] = 0.3f;
    su[1] = -0.6f;
    au[0] = 0.5f;
    au[1] = 0.7f;
    ASSERT_TRUE(sm.SetInitialState(rotation, translation, su.m, au.m, x));
}

}  // namespace

TEST(FaceSystemModel, StateLayout)
{
    // Flag bits: 1 adds six pose states, 2 the shape units, 4 the action units, in that order. For
    // flags 7 with 2 action and 3 shape units: 6 + 3 + 2 = 11 states, shapes at 6, actions at 9.
    // An absent block keeps the offset where it would start.
    const struct {
        int flags;
        unsigned A, S;
        int N, shapeOffset, actionOffset;
    } cases[] = {{3, 12, 10, 16, 6, 16}, {5, 12, 10, 18, 6, 6}, {4, 12, 10, 12, 0, 0},
                 {7, 2, 3, 11, 6, 9},    {5, 0, 4, 6, 6, 6},   {2, 5, 3, 3, 0, 3}};
    for (const auto& c : cases) {
        FaceModelNoVel sm;
        ASSERT_TRUE(sm.Create(c.A, c.S, 100, 7, 3.0f, 1.0f, nullptr, c.flags)) << c.flags;
        EXPECT_EQ(sm.GetNumberOfStates(), c.N) << c.flags;
        EXPECT_EQ(sm.shapeOffset, c.shapeOffset) << c.flags;
        EXPECT_EQ(sm.actionOffset, c.actionOffset) << c.flags;
        // Seven points give 14 observations whatever the flags.
        EXPECT_EQ(sm.GetNumberOfObservations(), 14);
        // The default process noise sums in absolute value to one per state.
        EXPECT_EQ(cvNorm(sm.processNoise, nullptr, CV_L1), double(c.N));
        EXPECT_EQ(sm.actionBasis == nullptr, c.A == 0);
    }
    // Nothing to estimate, or nothing to observe: not created.
    FaceModelNoVel none;
    // Flags 4 with no action units leaves no states; zero points leave no observations.
    EXPECT_FALSE(none.Create(0, 3, 10, 5, 3.0f, 1.0f, nullptr, 4));
    EXPECT_FALSE(none.Create(2, 3, 10, 0, 3.0f, 1.0f, nullptr, 3));
    EXPECT_FALSE(none.IsCreated());
    Mat x(1, 1), z(1, 1);
    // On a model that was not created every call fails, the filter's Create and Update included.
    EXPECT_FALSE(none.Observe(z.m, x.m));
    ExtendedInformationFilter f;
    EXPECT_FALSE(f.Create(&none));
    EXPECT_FALSE(f.Update(z.m, 0.0f));
}

TEST(FaceSystemModel, NoiseAndItsInverse)
{
    // Flags 5: six pose and two action states, eight in all.
    auto sm = makeModel(5);
    Mat zeros(6, 1), actionNoise(2, 1);
    actionNoise[0] = 1e-10f;
    actionNoise[1] = 0.0f;
    // Zero pose variances are raised to 1e-7, so their inverses are 1e7.
    ASSERT_TRUE(sm->SetNoiseCovariance(zeros.m, nullptr, actionNoise.m));
    Mat Qinv(8, 8);
    ASSERT_TRUE(sm->ProcessNoiseInv(Qinv.m));
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(Qinv(i, i), 1e7f);
    EXPECT_FLOAT_EQ(Qinv(6, 6), 1e10f);  // 1e-10 is below 1e-9
    EXPECT_FLOAT_EQ(Qinv(7, 7), 1e7f);   // 0 became 1e-7
    EXPECT_EQ(Qinv(0, 1), 0.0f);

    // Null arguments restore the defaults, whose inverse is 100 for every state.
    ASSERT_TRUE(sm->SetNoiseCovariance(nullptr, nullptr, nullptr));
    ASSERT_TRUE(sm->ProcessNoiseInv(Qinv.m));
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(Qinv(i, i), 100.0f);

    // Observation variances are floored at 1e-8 (inverse 1e8); a large one such as 100001 is kept
    // as given.
    sm->observationNoise->data.fl[0] = 1e-9f;
    sm->observationNoise->data.fl[1] = 100001.0f;
    Mat Rinv(8, 8);
    ASSERT_TRUE(sm->ObservationNoiseInv(Rinv.m));
    EXPECT_FLOAT_EQ(Rinv(0, 0), 1e8f);
    EXPECT_FLOAT_EQ(Rinv(1, 1), 1.0f / 100001.0f);
    EXPECT_FLOAT_EQ(Rinv(2, 2), 500.0f);
}

TEST(FaceSystemModel, UnitStatesAreBoundedByTanh)
{
    const float limits[4] = {-10.0f, 10.0f, 2.0f, 2.0f};  // the second unit cannot move
    auto sm = makeModel(4, limits);
    Mat x(2, 1), au(2, 1);
    x[0] = 5.0f;
    x[1] = 0.4f;
    ASSERT_TRUE(sm->ExtractData(nullptr, nullptr, nullptr, au.m, x.m));
    // ExtractData clamps the state to ±3 and writes it back, so the unit is 10 tanh(3) = 9.950548,
    // not 10 tanh(5).
    EXPECT_FLOAT_EQ(au[0], 9.950548f);
    EXPECT_EQ(x[0], 3.0f);
    EXPECT_FLOAT_EQ(au[1], 2.0f);
    // -7 clamps to -3; a NaN state passes through to the unit value.
    x[0] = -7.0f;
    x[1] = NAN;
    ASSERT_TRUE(sm->ExtractData(nullptr, nullptr, nullptr, au.m, x.m));
    EXPECT_FLOAT_EQ(au[0], -9.950548f);
    EXPECT_TRUE(std::isnan(au[1]));

    // Values inside their ranges come back; a unit without range starts at 0.
    au[0] = -4.25f;
    au[1] = 2.0f;
    // SetInitialState inverts the map, x = atanh((u - m) / h), here atanh(-0.425) for the first
    // unit.
    ASSERT_TRUE(sm->SetInitialState(nullptr, nullptr, nullptr, au.m, x.m));
    EXPECT_EQ(x[1], 0.0f);
    Mat back(2, 1);
    ASSERT_TRUE(sm->ExtractData(nullptr, nullptr, nullptr, back.m, x.m));
    EXPECT_NEAR(back[0], -4.25f, 1e-5f);
    EXPECT_FLOAT_EQ(back[1], 2.0f);

    // Shape units: h = 1, m = 0.
    auto shapes = makeModel(2);
    Mat su(2, 1), sx(2, 1);
    su[0] = 0.3f;
    su[1] = -0.99f;
    // With h = 1 and m = 0, -0.99 maps to atanh(-0.99) ≈ -2.65, inside the ±3 clamp, so it
    // survives the round trip.
    ASSERT_TRUE(shapes->SetInitialState(nullptr, nullptr, su.m, nullptr, sx.m));
    EXPECT_NEAR(sx[0], std::atanh(0.3f), 1e-6f);
    Mat suBack(2, 1);
    shapes->ExtractData(nullptr, nullptr, suBack.m, nullptr, sx.m);
    EXPECT_NEAR(suBack[0], 0.3f, 1e-6f);
    EXPECT_NEAR(suBack[1], -0.99f, 1e-5f);
}

TEST(FaceSystemModel, PoseColumnsMatchFiniteDifferences)
{
    // Flags 3, 5 and 7 put each kind of unit block after the pose columns.
    for (int flags : {3, 5, 7}) {
        auto sm = makeModel(flags);
        const int N = sm->GetNumberOfStates(), M = sm->GetNumberOfObservations();
        Mat x(N, 1), H(M, N), z(M, 1);
        setPoseState(*sm, x.m);
        ASSERT_TRUE(sm->ObservationJacobianAndObserve(H.m, z.m, x.m));
        for (int col = 0; col < 6; ++col) {
            // Central differences, 1e-3 on the three rotation states and 1e-4 on the translation
            // states, against a tolerance relative to the slope.
            const float step = col < 3 ? 1e-3f : 1e-4f;
            Mat xp(N, 1), xm(N, 1), zp(M, 1), zm(M, 1);
            cvCopy(x.m, xp.m);
            cvCopy(x.m, xm.m);
            xp[col] += step;
            xm[col] -= step;
            ASSERT_TRUE(sm->Observe(zp.m, xp.m));
            ASSERT_TRUE(sm->Observe(zm.m, xm.m));
            for (int r = 0; r < M; ++r) {
                float numeric = (zp[r] - zm[r]) / (2.0f * step);
                EXPECT_NEAR(H(r, col), numeric, 2e-3f * (1.0f + std::fabs(numeric)))
                    << "flags " << flags << " row " << r << " column " << col;
            }
        }
    }
}

TEST(FaceSystemModel, UnitColumnsMasksAndIgnoredPoints)
{
    // Ten states: pose 0 to 5, shape units 6 and 7, action units 8 and 9; shape unit 1 is masked.
    auto sm = makeModel(7);
    sm->shapeMask->data.i[1] = 0;
    sm->observationNoise->data.fl[2] = 100001.0f;  // point 1 ignored
    const int N = 10, M = 8;
    Mat x(N, 1), H(M, N), z(M, 1);
    setPoseState(*sm, x.m);
    ASSERT_TRUE(sm->ObservationJacobianAndObserve(H.m, z.m, x.m));

    float R[9];
    Candide3Model::rotationMatrix(x.m->data.fl, R);
    const float* V = sm->cameraPositions->data.fl;
    // tanh(d) times its derivative 1 - tanh²(d).
    auto t = [](float d) { return std::tanh(d) * (1.0f - std::tanh(d) * std::tanh(d)); };
    // Unit columns follow the direction h * t(D) for the unit's displacement D.
    const struct {
        int column;
        const CvMat* basis;
        int unit;
        float h;
    } units[] = {{6, sm->shapeBasis, 0, 1.0f}, {8, sm->actionBasis, 0, 2.0f}, {9, sm->actionBasis, 1, 0.5f}};
    for (const auto& u : units)
        for (int k : {0, 2, 3}) {
            float g[3], dV[3];
            for (int c = 0; c < 3; ++c)
                g[c] = u.h * t(CV_MAT_ELEM(*u.basis, float, 3 * k + c, u.unit));
            for (int r = 0; r < 3; ++r)
                dV[r] = R[3 * r] * g[0] + R[3 * r + 1] * g[1] + R[3 * r + 2] * g[2];
            // The projection u = 3X / Z differentiates to 3(Z dX - X dZ) / Z², with dV the unit
            // direction rotated into the camera frame.
            float X = V[3 * k], Y = V[3 * k + 1], Z = V[3 * k + 2], b = 3.0f / (Z * Z);
            EXPECT_NEAR(H(2 * k, u.column), b * (Z * dV[0] - X * dV[2]), 1e-6f) << u.column << " " << k;
            EXPECT_NEAR(H(2 * k + 1, u.column), b * (Z * dV[1] - Y * dV[2]), 1e-6f) << u.column << " " << k;
        }
    for (int r = 0; r < M; ++r)
        EXPECT_EQ(H(r, 7), 0.0f) << "masked unit, row " << r;
    for (int c = 0; c < N; ++c) {
        EXPECT_EQ(H(2, c), 0.0f) << "ignored point, column " << c;
        EXPECT_EQ(H(3, c), 0.0f) << "ignored point, column " << c;
    }
    // The observation is still made for the ignored point.
    EXPECT_NEAR(z[2], 3.0f * V[3] / V[5], 1e-6f);
}

namespace {

template <typename Model>
void expectRegularisedGaussNewtonSteps()
{
    auto sm = makeModel<Model>(7);
    sm->shapeMask->data.i[1] = 0;
    Mat noise(6, 1), unitNoise(2, 1);
    for (int i = 0; i < 6; ++i)
        noise[i] = 0.5f + 0.1f * i;
    cvSet(unitNoise.m, cvRealScalar(100.0));
    sm->SetNoiseCovariance(noise.m, unitNoise.m, unitNoise.m);
    const int N = 10, M = 8;
    Mat x0(N, 1), I(N, N);
    setPoseState(*sm, x0.m);
    cvSetIdentity(I.m);

    ExtendedInformationFilter filter;
    Mat z(M, 1);
    // Update needs Create with a model and then Initialize, in that order.
    EXPECT_FALSE(filter.Update(z.m, 0.0f));  // not created
    ASSERT_TRUE(filter.Create(sm.get()));
    EXPECT_FALSE(filter.Update(z.m, 0.0f));  // not initialised
    ASSERT_TRUE(filter.Initialize(x0.m, I.m));

    // Target: the observation of a slightly different state.
    Mat xt(N, 1);
    cvCopy(x0.m, xt.m);
    // The target moves rotation state 1, translation state 5 and action unit 0, which is state 8.
    xt[1] += 0.05f;
    xt[5] += 0.02f;
    xt[8] += 0.3f;
    ASSERT_TRUE(sm->Observe(z.m, xt.m));

    // Expected step, worked out in double precision.
    Mat H(M, N), h(M, 1), Qinv(N, N), Rinv(M, M), xs(N, 1);
    cvCopy(x0.m, xs.m);
    sm->ObservationJacobianAndObserve(H.m, h.m, xs.m);
    sm->ProcessNoiseInv(Qinv.m);
    sm->ObservationNoiseInv(Rinv.m);
    cv::Mat Hd, Rd, Qd, hd, zd, xd;
    H.mat().convertTo(Hd, CV_64F);
    Rinv.mat().convertTo(Rd, CV_64F);
    Qinv.mat().convertTo(Qd, CV_64F);
    h.mat().convertTo(hd, CV_64F);
    z.mat().convertTo(zd, CV_64F);
    xs.mat().convertTo(xd, CV_64F);
    // The process-noise inverse regularises the step; neither the identity given to Initialize nor
    // Update's second argument appears in it.
    cv::Mat expected = xd + (Hd.t() * Rd * Hd + Qd).inv() * Hd.t() * Rd * (zd - hd);

    ASSERT_TRUE(filter.Update(z.m, 0.5f));
    for (int i = 0; i < N; ++i)
        EXPECT_NEAR(filter.x->data.fl[i], expected.at<double>(i), 1e-4 * (1.0 + std::fabs(expected.at<double>(i))))
            << i;
    // A masked unit has a zero Jacobian column, so its state stays exactly as it was.
    EXPECT_EQ(filter.x->data.fl[7], x0[7]);  // masked unit unchanged

    // Repeated updates close in on the observation (the nine states are not
    // all determined by eight observations, so the state itself may differ).
    Mat fitted(M, 1);
    // Residual at x0; twenty more updates must cut it a thousandfold.
    double before = cvNorm(h.m, z.m, CV_L2);
    for (int it = 0; it < 20; ++it)
        ASSERT_TRUE(filter.Update(z.m, 0.0f));
    ASSERT_TRUE(sm->Observe(fitted.m, filter.x));
    EXPECT_LT(cvNorm(fitted.m, z.m, CV_L2), 1e-3 * before);

    // After Destroy the filter counts as not created again.
    filter.Destroy();
    EXPECT_FALSE(filter.Update(z.m, 0.0f));
}

}  // namespace

// The face models' noise (diagonal, taken one product per element) and a
// correlated one (the general product).
TEST(InformationFilter, UpdateIsOneRegularisedGaussNewtonStep)
{
    expectRegularisedGaussNewtonSteps<FaceModelNoVel>();
}

TEST(InformationFilter, UpdateWithCorrelatedObservationNoise)
{
    expectRegularisedGaussNewtonSteps<CorrelatedNoiseModel>();
}

TEST(InformationFilter, WithoutUnitMasksOnlyThePoseMoves)
{
    // Flags 3: pose and both shape units, eight states, with both units masked.
    auto sm = makeModel(3);
    sm->shapeMask->data.i[0] = sm->shapeMask->data.i[1] = 0;
    sm->SetNoiseCovariance(nullptr, nullptr, nullptr);
    Mat x0(8, 1), I(8, 8), z(8, 1);
    setPoseState(*sm, x0.m);
    cvSetIdentity(I.m);
    for (int i = 0; i < 8; ++i)
        z[i] = 0.05f * i - 0.2f;
    ExtendedInformationFilter filter;
    ASSERT_TRUE(filter.Create(sm.get()));
    ASSERT_TRUE(filter.Initialize(x0.m, I.m));
    ASSERT_TRUE(filter.Update(z.m, 0.0f));
    // The masked units stay exactly; the pose must still move.
    EXPECT_EQ(filter.x->data.fl[6], x0[6]);
    EXPECT_EQ(filter.x->data.fl[7], x0[7]);
    EXPECT_GT(cvNorm(filter.x, x0.m, CV_L1), 1e-3);
}
