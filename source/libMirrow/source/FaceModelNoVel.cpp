// Face system model of the information filter: pose and unit states, the
// projection of the fitting points and its Jacobian.

#include <cmath>

#include "Candide3Model.h"
#include "SystemModel.h"

namespace OrlithSDK {

namespace {

// unitTanh returns this at and beyond ±3, so unit values stop changing there.
const float kTanh3 = 0.9950548f;

// Releases the matrix if present and always leaves the pointer null, so Destroy can run on a
// partly built or already destroyed model.
void release(CvMat*& m) {
    if (m) cvReleaseMat(&m);
    m = nullptr;
}

CvMat* zeros(int rows, int cols, int type) {
    // A zero-length dimension gives null instead of a matrix, e.g. actionBasis and actionValues
    // when A is 0.
    if (rows <= 0 || cols <= 0) return nullptr;
    CvMat* m = cvCreateMat(rows, cols, type);
    cvSetZero(m);
    return m;
}

bool isVector(const CvMat* m, int rows) {
    return m && CV_MAT_TYPE(m->type) == CV_32FC1 && m->rows == rows && m->cols == 1;
}

bool isMatrix(const CvMat* m, int rows, int cols) {
    return m && CV_MAT_TYPE(m->type) == CV_32FC1 && m->rows == rows && m->cols == cols;
}

// Reads element i in flat order and falls back when the matrix is null or too short, so callers
// may pass fewer values than there are units.
float valueAt(const CvMat* m, int i, float fallback) {
    return (m && i < m->rows * m->cols) ? m->data.fl[i] : fallback;
}

// Unit state from a unit value: atanh((value - m) / h). A unit whose range has
// no width (or is not finite) cannot move and keeps the state 0.
float unitState(float value, float h, float m) {
    // Inverse of the mapping in ExtractData. With half-width h = 2 and centre m = 1, value 2 gives
    // q = 0.5 and state atanh(0.5) ≈ 0.549, which ExtractData maps back to 1 + 2·tanh(0.549) = 2.
    if (h == 0.0f || !std::isfinite(h) || !std::isfinite(m)) return 0.0f;
    float q = (value - m) / h;
    return 0.5f * (std::log(1.0f + q) - std::log(1.0f - q));
}

float unitTanh(float u) {
    if (u >= 3.0f) return kTanh3;
    if (u <= -3.0f) return -kTanh3;
    return std::tanh(u);
}

// Jacobian direction of a unit displacement d.
inline float jac(float d) {
    // Gives tanh(d)·(1 − tanh²(d)); it is applied to each basis entry when unit columns of the
    // observation Jacobian are filled.
    float t = std::tanh(d);
    return t * (1.0f - t * t);
}

}  // namespace

FaceModelNoVel::~FaceModelNoVel() { Destroy(); }

void FaceModelNoVel::Destroy() {
    // Releases every owned matrix and zeroes all counts, so methods that check created fail until
    // Create succeeds again.
    for (CvMat** m : {&basePositions, &actionBasis, &actionValues, &actionMask, &actionRange, &shapeBasis,
                      &shapeValues, &shapeMask, &shapeRange, &processNoise, &observationNoise, &shapedPositions,
                      &deformedPositions, &cameraPositions})
        release(*m);
    created = false;
    flags = 0;
    stateCount = observationCount = 0;
    pointCount = actionCount = shapeCount = vertexCount = 0;
    shapeOffset = actionOffset = 0;
}

bool FaceModelNoVel::Create(unsigned A, unsigned S, unsigned nVertices, unsigned c, float f, float s,
                            const float* actionLimits, int newFlags) {
    // Destroy runs first, so a Create that returns false leaves the model empty, not in its
    // previous state.
    Destroy();
    const unsigned kMax = 1u << 20;
    // The 2^20 limits keep products such as 3 * c and 2 * c within int.
    if (c == 0 || c > kMax || A > kMax || S > kMax) return false;

    int N = 0, shapeOff = 0, actionOff = 0;
    // The state is laid out as pose (3 rotation, then 3 translation), then shape units, then
    // action units, with each block present only when its flag is set. With all three flags, S =
    // 10 and A = 20 give N = 36, shapeOffset 6 and actionOffset 16. Without POSE, shapes start at
    // 0 and actions at S.
    if (newFlags & POSE) {
        N = 6;
        shapeOff = actionOff = 6;
    }
    if (newFlags & SHAPE_UNITS) {
        actionOff = shapeOff + int(S);
        N += int(S);
    }
    if (newFlags & ACTION_UNITS) N += int(A);
    // With no flag set there is no state, and Create fails.
    if (N == 0) return false;

    flags = newFlags;
    shapeOffset = shapeOff;
    actionOffset = actionOff;
    stateCount = N;
    // Each fitting point gives two image coordinates.
    observationCount = 2 * int(c);
    vertexCount = int(nVertices);
    pointCount = int(c);
    actionCount = int(A);
    shapeCount = int(S);

    // Point matrices hold x, y, z for each point in turn; the basis matrices hold one column per
    // unit.
    basePositions = zeros(3 * pointCount, 1, CV_32FC1);
    shapedPositions = zeros(3 * pointCount, 1, CV_32FC1);
    deformedPositions = zeros(3 * pointCount, 1, CV_32FC1);
    cameraPositions = zeros(3 * pointCount, 1, CV_32FC1);
    actionBasis = zeros(3 * pointCount, actionCount, CV_32FC1);
    actionValues = zeros(actionCount, 1, CV_32FC1);
    // Masks start at 0, and the Jacobian fills a unit's column only where its mask entry is 1.
    actionMask = zeros(actionCount, 1, CV_32SC1);
    actionRange = zeros(2 * actionCount, 1, CV_32FC1);
    shapeBasis = zeros(3 * pointCount, shapeCount, CV_32FC1);
    shapeValues = zeros(shapeCount, 1, CV_32FC1);
    shapeMask = zeros(shapeCount, 1, CV_32SC1);
    shapeRange = zeros(2 * shapeCount, 1, CV_32FC1);

    for (int i = 0; i < actionCount; ++i) {
        float lo = actionLimits ? actionLimits[2 * i] : -10.0f;
        float hi = actionLimits ? actionLimits[2 * i + 1] : 10.0f;
        // Each unit stores its half-width, then its centre: limits -1 and 3 give 2 and 1. Without
        // limits the range is -10 to 10, which gives half-width 10 and centre 0.
        actionRange->data.fl[2 * i] = (hi - lo) * 0.5f;
        actionRange->data.fl[2 * i + 1] = (lo + hi) * 0.5f;
    }
    for (int i = 0; i < shapeCount; ++i) {
        // Shape units get half-width 1 and centre 0, so a shape value is tanh of its state.
        shapeRange->data.fl[2 * i] = 1.0f;
        shapeRange->data.fl[2 * i + 1] = 0.0f;
    }

    focalLength = f;
    scale = s;
    // Both noise vectors start at 1 in every entry.
    processNoise = cvCreateMat(N, 1, CV_32FC1);
    cvSet(processNoise, cvRealScalar(1.0));
    observationNoise = cvCreateMat(observationCount, 1, CV_32FC1);
    cvSet(observationNoise, cvRealScalar(1.0));
    created = true;
    return true;
}

bool FaceModelNoVel::SetNoiseCovariance(const CvMat* poseNoise, const CvMat* shapeNoise, const CvMat* actionNoise) {
    if (!created) return false;
    float* q = processNoise->data.fl;
    auto fill = [&](int offset, int count, const CvMat* noise) {
        for (int i = 0; i < count; ++i) {
            // A null or short noise input falls back to 0.01, and an exact zero becomes 1e-7 so
            // the inverse in ProcessNoiseInv stays finite.
            float v = noise ? valueAt(noise, i, 0.01f) : 0.01f;
            q[offset + i] = (v == 0.0f) ? 1e-7f : v;
        }
    };
    if (flags & POSE) fill(0, 6, poseNoise);
    if (flags & SHAPE_UNITS) fill(shapeOffset, shapeCount, shapeNoise);
    if (flags & ACTION_UNITS) fill(actionOffset, actionCount, actionNoise);
    return true;
}

bool FaceModelNoVel::SetInitialState(const float* rotation, const float* translation, const CvMat* shapeVals,
                                     const CvMat* actionVals, CvMat* x) {
    if (!created || !isVector(x, stateCount)) return false;
    float* s = x->data.fl;
    if (flags & POSE) {
        for (int i = 0; i < 3; ++i) {
            // Rotation goes to states 0–2 and translation to states 3–5; a null array gives zeros.
            s[i] = rotation ? rotation[i] : 0.0f;
            s[3 + i] = translation ? translation[i] : 0.0f;
        }
    }
    if (flags & SHAPE_UNITS)
        for (int i = 0; i < shapeCount; ++i)
            s[shapeOffset + i] = unitState(valueAt(shapeVals, i, 0.0f), shapeRange->data.fl[2 * i],
                                           shapeRange->data.fl[2 * i + 1]);
    if (flags & ACTION_UNITS)
        for (int i = 0; i < actionCount; ++i)
            s[actionOffset + i] = unitState(valueAt(actionVals, i, 0.0f), actionRange->data.fl[2 * i],
                                            actionRange->data.fl[2 * i + 1]);
    return true;
}

bool FaceModelNoVel::ExtractData(float* rotation, float* translation, CvMat* shapeVals, CvMat* actionVals,
                                 CvMat* x) {
    if (!created || !isVector(x, stateCount)) return false;
    float* s = x->data.fl;
    if (flags & POSE) {
        for (int i = 0; i < 3; ++i) {
            if (rotation) rotation[i] = s[i];
            if (translation) translation[i] = s[3 + i];
        }
    }
    // Clamps each unit state to [-3, 3] in x itself, then maps it to centre +
    // half-width·tanh(state). out may be null or shorter than count.
    auto extract = [&](int offset, int count, const CvMat* range, CvMat* out) {
        for (int i = 0; i < count; ++i) {
            float& u = s[offset + i];
            if (u > 3.0f) u = 3.0f;
            if (u < -3.0f) u = -3.0f;
            float v = range->data.fl[2 * i + 1] + range->data.fl[2 * i] * unitTanh(u);
            if (out && i < out->rows * out->cols) out->data.fl[i] = v;
        }
    };
    if (flags & SHAPE_UNITS) extract(shapeOffset, shapeCount, shapeRange, shapeVals);
    if (flags & ACTION_UNITS) extract(actionOffset, actionCount, actionRange, actionVals);
    return true;
}

bool FaceModelNoVel::PredictState(CvMat* xOut, CvMat* xIn, float) {
    if (!created || !isVector(xIn, stateCount) || !isVector(xOut, stateCount)) return false;
    // Constant-state model: the prediction equals the input state and the time step is not used.
    cvCopy(xIn, xOut);
    return true;
}

bool FaceModelNoVel::ProcessJacobian(CvMat* F, CvMat*, float) {
    if (!created || !isMatrix(F, stateCount, stateCount)) return false;
    // The identity matches the plain copy made in PredictState.
    cvSetIdentity(F);
    return true;
}

bool FaceModelNoVel::ProcessNoise(CvMat* Q) {
    if (!created || !isMatrix(Q, stateCount, stateCount)) return false;
    cvSetZero(Q);
    // Only the diagonal is set, from processNoise in state order.
    for (int i = 0; i < stateCount; ++i) CV_MAT_ELEM(*Q, float, i, i) = processNoise->data.fl[i];
    return true;
}

bool FaceModelNoVel::ProcessNoiseInv(CvMat* Qinv) {
    if (!created || !isMatrix(Qinv, stateCount, stateCount)) return false;
    cvSetZero(Qinv);
    for (int i = 0; i < stateCount; ++i) {
        double v = processNoise->data.fl[i];
        // Variances at or below 1e-9 get the inverse 1e10 instead of a division.
        CV_MAT_ELEM(*Qinv, float, i, i) = (v <= 1e-9) ? 1e10f : float(1.0 / v);
    }
    return true;
}

bool FaceModelNoVel::ObservationNoise(CvMat* R) {
    if (!created || !isMatrix(R, observationCount, observationCount)) return false;
    cvSetZero(R);
    for (int i = 0; i < observationCount; ++i) CV_MAT_ELEM(*R, float, i, i) = observationNoise->data.fl[i];
    return true;
}

bool FaceModelNoVel::ObservationNoiseInv(CvMat* Rinv) {
    if (!created || !isMatrix(Rinv, observationCount, observationCount)) return false;
    cvSetZero(Rinv);
    for (int i = 0; i < observationCount; ++i) {
        double v = observationNoise->data.fl[i];
        // Observation variances at or below 1e-8 get the inverse 1e8 instead of a division.
        CV_MAT_ELEM(*Rinv, float, i, i) = (v <= 1e-8) ? 1e8f : float(1.0 / v);
    }
    return true;
}

// Fills cameraPositions, and z when given, from state x, and writes the rotation matrix into R for
// the Jacobian. Because ExtractData is called, the unit states in x are clamped and shapeValues
// and actionValues are overwritten.
void FaceModelNoVel::computeCameraPositions(CvMat* z, CvMat* x, float R[9]) {
    float rotation[3] = {0.0f, 0.0f, 0.0f}, translation[3] = {0.0f, 0.0f, 0.0f};
    ExtractData(rotation, translation, shapeValues, actionValues, x);

    // Shape deformation runs before action deformation, and each stage reads the previous stage's
    // positions.
    if (shapeBasis && shapeValues)
        Candide3Model::deform(shapeBasis, shapeValues, basePositions, shapedPositions);
    else
        cvCopy(basePositions, shapedPositions);
    if (actionBasis && actionValues)
        Candide3Model::deform(actionBasis, actionValues, shapedPositions, deformedPositions);
    else
        cvCopy(shapedPositions, deformedPositions);

    Candide3Model::rotationMatrix(rotation, R);
    const float* P = deformedPositions->data.fl;
    float* V = cameraPositions->data.fl;
    for (int k = 0; k < pointCount; ++k) {
        const float* p = P + 3 * k;
        for (int r = 0; r < 3; ++r)
            V[3 * k + r] = scale * (R[3 * r] * p[0] + R[3 * r + 1] * p[1] + R[3 * r + 2] * p[2]) + translation[r];
        if (z) {
            // Pinhole projection: a camera point (2, 1, 10) with focal length 500 gives z = (100,
            // 50).
            z->data.fl[2 * k] = focalLength * V[3 * k] / V[3 * k + 2];
            z->data.fl[2 * k + 1] = focalLength * V[3 * k + 1] / V[3 * k + 2];
        }
    }
}

bool FaceModelNoVel::Observe(CvMat* z, CvMat* x) {
    if (!created || !isVector(x, stateCount) || !isVector(z, observationCount)) return false;
    float R[9];
    computeCameraPositions(z, x, R);
    return true;
}

bool FaceModelNoVel::ObservationJacobianAndObserve(CvMat* H, CvMat* z, CvMat* x) {
    if (!created || !isVector(x, stateCount) || !isMatrix(H, observationCount, stateCount)) return false;
    // z is optional here; the Jacobian is computed either way.
    if (z && !isVector(z, observationCount)) return false;
    float R[9];
    computeCameraPositions(z, x, R);
    // Rows of skipped points stay zero.
    cvSetZero(H);

    float rot[3] = {0.0f, 0.0f, 0.0f};
    if (flags & POSE)
        for (int i = 0; i < 3; ++i) rot[i] = x->data.fl[i];
    const float cx = std::cos(rot[0]), sx = std::sin(rot[0]);
    const float cy = std::cos(rot[1]), sy = std::sin(rot[1]);
    const float cz = std::cos(rot[2]), sz = std::sin(rot[2]);
    const float f = focalLength, s = scale;
    const float* Vall = cameraPositions->data.fl;
    const float* Pall = deformedPositions->data.fl;

    for (int k = 0; k < pointCount; ++k) {
        // A point whose first observation variance is 100000 or more, or is not a number,
        // contributes no Jacobian rows.
        if (!(observationNoise->data.fl[2 * k] < 100000.0f)) continue;
        const float X = Vall[3 * k], Y = Vall[3 * k + 1], Z = Vall[3 * k + 2];
        const float* P = Pall + 3 * k;
        // a is the image change per unit of translation along x or y. b includes s because model
        // directions are scaled by s before projection.
        const float a = f / Z, b = f * s / (Z * Z);
        float* rowX = &CV_MAT_ELEM(*H, float, 2 * k, 0);
        float* rowY = &CV_MAT_ELEM(*H, float, 2 * k + 1, 0);
        // Columns for a camera-frame direction dV (already turned by R).
        auto put = [&](int col, const float dV[3]) {
            // Derivative of f·X/Z and f·Y/Z for a change dV of the camera point, by the quotient
            // rule, times s.
            rowX[col] = b * (Z * dV[0] - X * dV[2]);
            rowY[col] = b * (Z * dV[1] - Y * dV[2]);
        };
        auto putModel = [&](int col, const float D[3]) {
            float dV[3];
            // Model-frame directions are turned into the camera frame by R first.
            for (int r = 0; r < 3; ++r) dV[r] = R[3 * r] * D[0] + R[3 * r + 1] * D[1] + R[3 * r + 2] * D[2];
            put(col, dV);
        };

        if (flags & POSE) {
            // drx, dry and drz give the change of the rotated point with each angle, already in
            // the camera frame, so they go through put rather than putModel.
            const float drx[3] = {cx * sy * sz * P[0] + cx * sy * cz * P[1] - sx * sy * P[2],
                                  -sx * sz * P[0] - sx * cz * P[1] - cx * P[2],
                                  cx * cy * sz * P[0] + cx * cy * cz * P[1] - sx * cy * P[2]};
            const float dry[3] = {R[6] * P[0] + R[7] * P[1] + R[8] * P[2], 0.0f,
                                  -(R[0] * P[0] + R[1] * P[1] + R[2] * P[2])};
            const float drz[3] = {R[1] * P[0] - R[0] * P[1], R[4] * P[0] - R[3] * P[1], R[7] * P[0] - R[6] * P[1]};
            put(0, drx);
            put(1, dry);
            put(2, drz);
            // The translation columns have no s, since translation is added after scaling.
            rowX[3] = a;
            rowX[4] = 0.0f;
            rowX[5] = -f * X / (Z * Z);
            rowY[3] = 0.0f;
            rowY[4] = a;
            rowY[5] = -f * Y / (Z * Z);
        }
        auto units = [&](int offset, int count, const CvMat* basis, const CvMat* mask, const CvMat* range) {
            for (int j = 0; j < count; ++j) {
                // A unit whose mask entry is not exactly 1 keeps a zero column.
                if (mask->data.i[j] != 1) continue;
                const float h = range->data.fl[2 * j];
                // Each column is the unit's half-width h times jac of this point's basis entries,
                // turned into the camera frame by putModel.
                const float g[3] = {h * jac(CV_MAT_ELEM(*basis, float, 3 * k, j)),
                                    h * jac(CV_MAT_ELEM(*basis, float, 3 * k + 1, j)),
                                    h * jac(CV_MAT_ELEM(*basis, float, 3 * k + 2, j))};
                putModel(offset + j, g);
            }
        };
        if (flags & SHAPE_UNITS) units(shapeOffset, shapeCount, shapeBasis, shapeMask, shapeRange);
        if (flags & ACTION_UNITS) units(actionOffset, actionCount, actionBasis, actionMask, actionRange);
    }
    return true;
}

}  // namespace OrlithSDK
