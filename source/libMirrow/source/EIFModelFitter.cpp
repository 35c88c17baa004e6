// Information-filter fitting of one face model to tracked feature points.

#include "EIFModelFitter.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Candide3Model.h"
#include "ExtendedInformationFilter.h"
#include "FDP.h"
#include "MathUtils.h"
#include "SystemModel.h"

namespace OrlithSDK {

namespace {

const float kPi = 3.1415927f;
// Observation noise of a well-tracked point: the float just below 0.002.
const float kPointNoise = 0.0019999999f;
// Observation noise that makes the filter ignore a point.
const float kIgnoredNoise = 100001.0f;

// Returns 0 for null, so loops over absent matrices run zero times.
int rowsOf(const CvMat* m) { return m ? m->rows : 0; }

// Limits are stored as (min, max) pairs; pair p reads elements 2p and 2p+1. Null or too-short
// limits never report a value as outside.
bool outside(float v, const CvMat* limits, int pair) {
    if (!limits || limits->rows * limits->cols < 2 * pair + 2) return false;
    return v < limits->data.fl[2 * pair] || v > limits->data.fl[2 * pair + 1];
}

// Sets every value that is not finite to 0; true when there was one.
bool resetNonFinite(CvMat* values) {
    bool found = false;
    for (int i = 0; i < rowsOf(values); ++i)
        if (!std::isfinite(values->data.fl[i])) {
            values->data.fl[i] = 0.0f;
            found = true;
        }
    return found;
}

}  // namespace

// Gives each defined feature point in groups 2 to 15 that maps to a valid vertex a slot k in turn.
// Its vertex goes into pointVertices and its base x, y, z into basePositions, all in slot order.
// Observations hold x and y per slot; with no slots they stay null and the fitting calls return
// early.
EIFModelFitter::EIFModelFitter(Candide3Model* m, const FDP* points, int newMode) : mode(newMode), model(m) {
    if (model && points && model->baseShape) {
        for (int g = 2; g <= 15; ++g)
            for (int i = 1; i <= FDP::groupSize(g); ++i) {
                int v = model->pointVertex(g, i);
                if (!points->FPIsDefined(g, i) || v < 0 || v >= model->vertexCount) continue;
                pointSlots[std::make_pair(g, i)] = pointCount++;
                pointVertices.push_back(v);
                for (int c = 0; c < 3; ++c) basePositions.push_back(model->baseShape->data.fl[3 * v + c]);
            }
    }
    if (pointCount > 0) {
        observations = cvCreateMat(2 * pointCount, 1, CV_32FC1);
        cvSetZero(observations);
    }
}

EIFModelFitter::~EIFModelFitter() {
    if (observations) cvReleaseMat(&observations);
    destroyFilter();
}

// Pointers are reset to null and filterReady is cleared, so later calls skip the release and
// InitInformFilter can rebuild.
void EIFModelFitter::destroyFilter() {
    if (filter) filter->Destroy();
    delete filter;
    filter = nullptr;
    if (systemModel) systemModel->Destroy();
    delete systemModel;
    systemModel = nullptr;
    filterReady = false;
}

// Rebuilds only when the filter is not ready or the mode changes. The steps are: create the system
// model, copy base positions and the unit bases at the fitting vertices, set the noise, create the
// filter, then load the model's state. Any failed Create leaves filterReady false.
void EIFModelFitter::InitInformFilter(int newMode) {
    if (filterReady && newMode == mode) return;
    destroyFilter();
    mode = newMode;
    if (!model) return;

    const int A = rowsOf(model->actionUnitValues), S = rowsOf(model->shapeUnitValues);
    // Action limits are passed only when they hold a (min, max) pair for each action unit;
    // otherwise null is passed.
    const float* limits = (model->actionUnitLimit && rowsOf(model->actionUnitLimit) >= 2 * A)
                              ? model->actionUnitLimit->data.fl
                              : nullptr;
    systemModel = new FaceModelNoVel;
    if (!systemModel->Create(unsigned(A), unsigned(S), unsigned(model->vertexCount), unsigned(pointCount),
                             model->focalLength, model->scale, limits, mode)) {
        destroyFilter();
        return;
    }
    FaceModelNoVel& sm = *systemModel;
    std::copy(basePositions.begin(), basePositions.end(), sm.basePositions->data.fl);

    // Unit displacements at the fitting points. A unit that moves no fitting
    // point is not estimated.
    auto copyUnits = [&](int count, const CvMat* basis, const CvMat* use, const CvMat* values, CvMat* smBasis,
                         CvMat* smMask, CvMat* smValues) {
        for (int u = 0; u < count; ++u) {
            for (int k = 0; k < pointCount; ++k) {
                int v = pointVertices[k];
                float d[3];
                for (int c = 0; c < 3; ++c) d[c] = basis ? CV_MAT_ELEM(*basis, float, 3 * v + c, u) : 0.0f;
                if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f) continue;
                for (int c = 0; c < 3; ++c) CV_MAT_ELEM(*smBasis, float, 3 * k + c, u) = d[c];
                // The mask entry is written only when some fitting point moves, so other units
                // keep whatever Create set.
                smMask->data.i[u] = (use && u < rowsOf(use) && use->data.i[u] != 0) ? 1 : 0;
            }
            smValues->data.fl[u] = (values && u < rowsOf(values)) ? values->data.fl[u] : 0.0f;
        }
    };
    copyUnits(S, model->shapeUnitBasis, model->shapeUnitUse, model->shapeUnitValues, sm.shapeBasis, sm.shapeMask,
              sm.shapeValues);
    copyUnits(A, model->actionUnitBasis, model->actionUnitUse, model->actionUnitValues, sm.actionBasis,
              sm.actionMask, sm.actionValues);

    sm.SetNoiseCovariance(model->poseSensitivity, model->shapeUnitSensitivity, model->actionUnitSensitivity);

    filter = new ExtendedInformationFilter;
    if (!filter->Create(systemModel)) {
        destroyFilter();
        return;
    }
    filterReady = true;
    ResetInformFilterData();
}

// The state comes from the model's pose and unit values; the information matrix starts as
// identity.
void EIFModelFitter::ResetInformFilterData() {
    if (!filterReady) return;
    const int N = systemModel->GetNumberOfStates();
    CvMat* x0 = cvCreateMat(N, 1, CV_32FC1);
    CvMat* Y0 = cvCreateMat(N, N, CV_32FC1);
    cvSetZero(x0);
    cvSetIdentity(Y0);
    systemModel->SetInitialState(model->rotation, model->translation, model->shapeUnitValues,
                                 model->actionUnitValues, x0);
    filter->Initialize(x0, Y0);
    cvReleaseMat(&x0);
    cvReleaseMat(&Y0);
}

// Turns normalised positions into fitting-plane coordinates (1 - 2p)·a, so p = 0.25 gives 0.5·ax.
// It also sets per-point observation noise from the yaw, in degrees.
void EIFModelFitter::GetImageFittFPs(const FDP* points, int width, int height) {
    if (!points || !model || !observations || width < 1 || height < 1) return;
    float ax, ay;
    fittingPlaneAspect(width, height, ax, ay);
    float yaw = (model->rotation[1] - std::atan2(model->translation[0], model->translation[2]) - kPi) * 180.0f / kPi;
    // side ramps from 0 at 15 degrees to 1 at 40 degrees; for example 27.5 degrees gives 0.5.
    float side = std::min(std::max((std::fabs(yaw) - 15.0f) / 25.0f, 0.0f), 1.0f);
    // Hysteresis: profile view starts above 15 degrees and ends at 10 degrees or below.
    profileView = profileView ? std::fabs(yaw) > 10.0f : std::fabs(yaw) > 15.0f;

    float* noise = (systemModel && systemModel->created) ? systemModel->observationNoise->data.fl : nullptr;
    for (const auto& slot : pointSlots) {
        const int g = slot.first.first, i = slot.first.second, k = slot.second;
        if (!points->FPIsDefined(g, i)) continue;
        const float* p = points->getFPPos(g, i);
        // A position that is not finite is no observation: the point keeps its
        // last one and is left out of the fit (even an ignored point's value
        // reaches the state, as 0 times a non-finite innovation).
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
            if (noise) noise[2 * k] = noise[2 * k + 1] = kIgnoredNoise;
            continue;
        }
        observations->data.fl[2 * k] = (1.0f - 2.0f * p[0]) * ax;
        observations->data.fl[2 * k + 1] = (1.0f - 2.0f * p[1]) * ay;
        // Without a created system model, observations are updated but the noise is left as it
        // was.
        if (!noise) continue;

        const int type = FDP::getPointType(g, i);
        float n;
        // Points 2.1, 3.5 and 3.6 always get the ignored noise.
        if ((g == 2 && i == 1) || (g == 3 && (i == 5 || i == 6))) {
            n = kIgnoredNoise;
        } else if (g == 10 || g == 13) {
            bool farSide = (yaw >= 0.0f && type == 1) || (yaw < 0.0f && type == 3);
            n = (profileView && farSide) ? kIgnoredNoise : contourFactor * kPointNoise;
        } else if ((type == 1 && yaw >= 15.0f) || (type == 3 && yaw < -15.0f)) {
            // A type-1 or type-3 point on the turned side gets noise rising from 0.002 to about
            // 0.1 at full side.
            n = kPointNoise + 0.098f * side;
        } else {
            n = kPointNoise;
        }
        noise[2 * k] = noise[2 * k + 1] = n;
    }
}

bool EIFModelFitter::UpdateEIF(CvMat* obs, float dt) {
    if (!filterReady || !filter) return false;
    return filter->Update(obs, dt);
}

void EIFModelFitter::ExtractInformFilterData(float* rotation, float* translation, CvMat* shapeValues,
                                             CvMat* actionValues, CvMat* state) {
    if (!systemModel || !filter) return;
    // A null state reads from the filter's own state vector.
    systemModel->ExtractData(rotation, translation, shapeValues, actionValues, state ? state : filter->x);
}

// pose holds three rotations, then three translations. They are written into the model and the
// filter state, and the pose noise is set to zeros.
void EIFModelFitter::FreezePose(const float* pose) {
    if (!pose || !model) return;
    for (int i = 0; i < 3; ++i) {
        model->rotation[i] = pose[i];
        model->translation[i] = pose[3 + i];
    }
    if (!filterReady) return;
    systemModel->SetInitialState(model->rotation, model->translation, model->shapeUnitValues,
                                 model->actionUnitValues, filter->x);
    float still[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    CvMat poseNoise = cvMat(6, 1, CV_32FC1, still);
    systemModel->SetNoiseCovariance(&poseNoise, model->shapeUnitSensitivity, model->actionUnitSensitivity);
}

// Returns true when the pose is non-finite or outside its limits, or when a unit value was
// non-finite. A null model counts as bad. Non-finite unit values are also reset to 0, as a side
// effect.
bool EIFModelFitter::CheckBadStates() {
    if (!model) return true;
    const float* r = model->rotation;
    const float* t = model->translation;
    bool bad = false;
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(r[i]) || !std::isfinite(t[i])) bad = true;
    // The z rotation is taken modulo 3.1415925 before its limit check.
    if (outside(r[0], model->rotationLimit, 0) || outside(r[1], model->rotationLimit, 1) ||
        outside(std::fmod(r[2], 3.1415925f), model->rotationLimit, 2))
        bad = true;
    for (int i = 0; i < 3; ++i)
        if (outside(t[i], model->translationLimit, i)) bad = true;
    if (resetNonFinite(model->shapeUnitValues)) bad = true;
    if (resetNonFinite(model->actionUnitValues)) bad = true;
    return bad;
}

// Runs count filter iterations. If the result is bad, it re-derives the pose from the points,
// resets the filter and retries once with 3 iterations; a second bad result returns false. Fewer
// than four fitting points are refused.
bool EIFModelFitter::FitModelToFace(const FDP* points, int width, int height, const float* freezePose,
                                    int count) {
    if (pointCount <= 3 || !points || !model || width < 1 || height < 1) return false;
    iterations = count;
    bool retried = false;
    for (;;) {
        // A frozen pose is reapplied before each attempt, including the retry.
        if (freezePose) FreezePose(freezePose);
        for (int it = 0; it < iterations; ++it) {
            GetImageFittFPs(points, width, height);
            if (!UpdateEIF(observations, 0.0f)) return false;
            ExtractInformFilterData(model->rotation, model->translation, model->shapeUnitValues,
                                    model->actionUnitValues, nullptr);
        }
        if (!CheckBadStates()) {
            model->update();
            return true;
        }
        if (retried) return false;
        model->reset_pose(points, float(width) / float(height), kPi);
        ResetInformFilterData();
        iterations = 3;
        retried = true;
    }
}

// Sets every observation noise to 1.1e-6, replacing the per-point values from GetImageFittFPs,
// including the ignored ones.
void EIFModelFitter::SetEifR() {
    if (!systemModel || !systemModel->created) return;
    cvSet(systemModel->observationNoise, cvRealScalar(1.1e-6f));
}

// Returns the x, y distance between two points' vertices in the reference shape, ignoring z, or 0
// when a point has no valid vertex.
float EIFModelFitter::getModelDistance(int g1, int i1, int g2, int i2) const {
    if (!model || !model->referenceShape) return 0.0f;
    int a = model->pointVertex(g1, i1), b = model->pointVertex(g2, i2);
    if (a < 0 || b < 0 || a >= model->vertexCount || b >= model->vertexCount) return 0.0f;
    const float* ref = model->referenceShape->data.fl;
    float dx = ref[3 * a] - ref[3 * b], dy = ref[3 * a + 1] - ref[3 * b + 1];
    return std::sqrt(dx * dx + dy * dy);
}

// Places the head facing the camera from the first defined eye and mouth corners. Positions are
// centred and scaled by the aspect along the longer side. k = model distance D divided by image
// distance G. Example: G = 0.2 and D = 0.6 give k = 3, so z = 3·focalLength.
bool EIFModelFitter::CalcInitTranslationsWithProfile(const FDP* points, float aspect) {
    if (!points || !model || !(aspect > 0.0f)) return false;
    static const int leye_points[] = {5, 1, 3, 13, 9, 7, 11};
    static const int reye_points[] = {6, 2, 4, 14, 10, 12, 8};
    static const int lmouth_points[] = {3, 5, 7};
    static const int rmouth_points[] = {4, 6, 8};
    const float axp = aspect > 1.0f ? aspect : 1.0f;
    const float ayp = aspect < 1.0f ? 1.0f / aspect : 1.0f;

    struct Chosen {
        int index;
        bool found;
        float X, Y;
    };
    auto choose = [&](int group, const int* list, int count) {
        Chosen c{list[0], false, 0.0f, 0.0f};
        for (int k = 0; k < count; ++k)
            if (points->FPIsDefined(group, list[k])) {
                c.index = list[k];
                c.found = true;
                break;
            }
        if (c.found) {
            const float* p = points->getFPPos(group, c.index);
            c.X = (p[0] - 0.5f) * 2.0f * axp;
            c.Y = (0.5f - p[1]) * 2.0f * ayp;
        }
        return c;
    };
    Chosen LE = choose(3, leye_points, 7), RE = choose(3, reye_points, 7);
    Chosen LM = choose(8, lmouth_points, 3), RM = choose(8, rmouth_points, 3);
    auto dist = [](const Chosen& a, const Chosen& b) { return std::hypot(a.X - b.X, a.Y - b.Y); };

    float eyeDist = (LE.found && RE.found) ? dist(LE, RE) : 0.0f;
    float mouthDist = 0.0f;
    if (LE.found && LM.found) mouthDist = std::max(mouthDist, dist(LE, LM));
    if (RE.found && RM.found) mouthDist = std::max(mouthDist, dist(RE, RM));
    float G = std::max(eyeDist, mouthDist);
    if (G == 0.0f) {
        // Fallback for diagonal pairs, divided by √2.
        float G1 = (RE.found && LM.found) ? dist(LM, RE) / 1.4142135f : 0.0f;
        float G2 = (LE.found && RM.found) ? dist(RM, LE) / 1.4142135f : 0.0f;
        G = std::max(G1, G2);
    }
    // An unfound point still supplies its list's first index here.
    float D = std::max({getModelDistance(3, LE.index, 3, RE.index), getModelDistance(3, LE.index, 8, LM.index),
                        getModelDistance(3, RE.index, 8, RM.index)});
    float k = D / G;
    // No usable pair of points: nothing to place the head from.
    if (!(G > 0.0f) || !std::isfinite(k)) return false;

    float Xc, Yc;
    if (LE.found && RE.found) {
        Xc = (LE.X + RE.X) / 2.0f;
        Yc = (LE.Y + RE.Y) / 2.0f;
    } else if (LE.found) {
        Xc = LE.X;
        Yc = LE.Y;
    } else {
        Xc = RE.X;
        Yc = RE.Y;
    }
    model->rotation[0] = 0.0f;
    model->rotation[1] = MathUtils::PI;
    model->rotation[2] = 0.0f;
    model->eyeRotation[0] = model->eyeRotation[1] = 0.0f;
    model->translation[0] = -Xc * k;
    model->translation[1] = Yc * k;
    model->translation[2] = model->focalLength * k;
    return true;
}

// Either flag sets the given pose directly. Otherwise the head is placed from the points, the
// units are zeroed and five uniformly weighted filter updates run; the result is rejected when
// CheckBadStates reports a bad state.
bool EIFModelFitter::FitModelToFace(const FDP* points, FDP*, int width, int height, const float* pose, bool setPose,
                                    bool setPoseToo) {
    if (!model || !pose) return false;
    if (setPose || setPoseToo) {
        model->set_pose(pose);
        model->update();
        return true;
    }
    if (pointCount <= 3 || !points || width < 1 || height < 1) return false;
    const float PI = MathUtils::PI;
    // The z rotation is kept only when yaw lies within π/6 of π.
    float rz = (pose[1] >= 5.0f * PI / 6.0f && pose[1] <= 7.0f * PI / 6.0f) ? pose[2] : 0.0f;
    if (!CalcInitTranslationsWithProfile(points, float(width) / float(height))) return false;
    model->rotation[0] = pose[0];
    model->rotation[1] = pose[1];
    model->rotation[2] = rz;
    if (model->shapeUnitValues) cvSetZero(model->shapeUnitValues);
    if (model->actionUnitValues) cvSetZero(model->actionUnitValues);
    model->update();
    // InitInformFilter rebuilds only when not ready or when its mode is not 3.
    InitInformFilter(3);
    GetImageFittFPs(points, width, height);
    iterations = 5;
    SetEifR();
    for (int it = 0; it < 5; ++it)
        if (!UpdateEIF(observations, 0.0f)) return false;
    ExtractInformFilterData(model->rotation, model->translation, model->shapeUnitValues, model->actionUnitValues,
                            nullptr);
    model->update();
    return !CheckBadStates();
}

}  // namespace OrlithSDK
