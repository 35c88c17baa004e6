// Fitting of the pose, action-unit and mesh models to a frame's feature points.

#include "OrlithModelFitter.h"

#include <cmath>
#include <vector>

#include "AlignmentUtils.h"
#include "Candide3Model.h"
#include "Common.h"
#include "EIFModelFitter.h"
#include "FaceData.h"
#include "MathUtils.h"

namespace OrlithSDK {

namespace {

// Single-precision pi, used to convert the yaw estimate to degrees and as the yaw for pose resets.
const float kPi = 3.1415927f;
// pi / 20: a view is near-frontal when |rx| and |ry| stay below it.
const float kFrontal = 0.15707964f;
// Largest fitting error (mean point distance over the face-box width) that the
// expression fit accepts without a retry.
const float kMaxFittingError = 0.1f;

// Callers reject heights below 1 before this is reached, so there is no division by zero.
float aspectOf(int width, int height) { return float(width) / float(height); }

}  // namespace

// With own set, each distinct model is deep-copied once and the aliasing is kept. The single-model
// constructor passes one pointer three times, which yields one copy shared by pose, au and mesh. A
// null au or mesh stays null.
OrlithModelFitter::OrlithModelFitter(Candide3Model* pose, Candide3Model* au, Candide3Model* mesh, bool own,
                                     FittingMethod m)
    : method(m), poseModel(pose), auModel(au), meshModel(mesh), ownModels(own) {
    if (ownModels) {
        poseModel = pose ? new Candide3Model(*pose) : nullptr;
        if (au)
            auModel = (au == pose) ? poseModel : new Candide3Model(*au);
        if (mesh) {
            if (mesh == pose)
                meshModel = poseModel;
            else if (mesh == au)
                meshModel = auModel;
            else
                meshModel = new Candide3Model(*mesh);
        }
    }
    set_default_parameters_();
}

OrlithModelFitter::OrlithModelFitter(Candide3Model* model, bool own, FittingMethod m)
    : OrlithModelFitter(model, model, model, own, m) {}

// Shared models are deleted only through poseModel or auModel, so each distinct copy is freed
// once.
OrlithModelFitter::~OrlithModelFitter() {
    if (ownModels) {
        if (meshModel != poseModel && meshModel != auModel) delete meshModel;
        if (auModel != poseModel) delete auModel;
        delete poseModel;
    }
    deleteFitters();
}

// needFitters and shapeFitted being false make the next update-mode frame rebuild the fitters and
// redo the shape fit. initPoseSet false drops any pose from setInitPose.
void OrlithModelFitter::set_default_parameters_() {
    needFitters = true;
    frontalShapeDone = false;
    initYaw = MathUtils::PI;
    initPoseSet = false;
    shapeFitted = false;
}

// Pointers are nulled so that create_model_fitters and the destructor can run again without a
// double delete.
void OrlithModelFitter::deleteFitters() {
    delete poseFitter;
    delete auFitter;
    delete meshFitter;
    poseFitter = auFitter = meshFitter = nullptr;
}

void OrlithModelFitter::zeroUnits(Candide3Model* model) {
    if (!model) return;
    if (model->shapeUnitValues) cvSetZero(model->shapeUnitValues);
    if (model->actionUnitValues) cvSetZero(model->actionUnitValues);
}

// Each distinct model is zeroed once. Even without deleteNow, needFitters is set, so the fitters
// are rebuilt on the next update frame.
void OrlithModelFitter::reset(bool deleteNow) {
    if (deleteNow) deleteFitters();
    set_default_parameters_();
    zeroUnits(poseModel);
    if (auModel != poseModel) zeroUnits(auModel);
    if (meshModel != poseModel && meshModel != auModel) zeroUnits(meshModel);
}

void OrlithModelFitter::setInitYaw(int yaw) { initYaw = float(yaw); }

void OrlithModelFitter::setInitPose(const float* pose) {
    if (!pose) return;
    // The pose stays in use for every shape fit until reset clears initPoseSet. The six values go
    // unchanged to set_pose.
    for (int i = 0; i < 6; ++i) initPose[i] = pose[i];
    initPoseSet = true;
}

// The layout is rotation in out[0..2] and translation in out[3..5]. This array is passed to the au
// and mesh fitters to hold the pose fixed.
void OrlithModelFitter::setPose(float* out, const float* translation, const float* rotation) {
    for (int i = 0; i < 3; ++i) {
        out[i] = rotation[i];
        out[3 + i] = translation[i];
    }
}

// Only distinct models get a fitter, so a model shared with the pose model is fitted only by
// poseFitter. Without a pose model this returns false.
bool OrlithModelFitter::create_model_fitters(const FDP* points) {
    deleteFitters();
    if (poseModel) poseFitter = new EIFModelFitter(poseModel, points, 0);
    if (auModel && auModel != poseModel) auFitter = new EIFModelFitter(auModel, points, 0);
    if (meshModel && meshModel != poseModel && meshModel != auModel)
        meshFitter = new EIFModelFitter(meshModel, points, 0);
    return poseFitter != nullptr;
}

bool OrlithModelFitter::calculate_pose_shape_units_(const FDP* points, int width, int height, FaceData* out,
                                                    const float* freezePose) {
    zeroUnits(poseModel);
    poseModel->setFDPIndices(out->points2D);
    // Whether the pose is placed comes from reset_pose on the points. A pose given through
    // setInitPose overrides both the result and the placement.
    bool placed = poseModel->reset_pose(points, aspectOf(width, height), initYaw);
    if (initPoseSet) {
        poseModel->set_pose(initPose);
        placed = true;
    }
    // Without usable pupils there is no depth to start from.
    if (!placed) return false;
    // The pose fit alone decides the return value. The au and mesh fits below run with the pose
    // frozen at its result, and their outcome is not checked.
    poseFitter->InitInformFilter(3);
    if (!poseFitter->FitModelToFace(points, width, height, freezePose, 2)) return false;

    float pose6[6];
    setPose(pose6, poseModel->translation, poseModel->rotation);
    for (EIFModelFitter* f : {auFitter, meshFitter}) {
        if (!f) continue;
        zeroUnits(f->model);
        f->InitInformFilter(3);
        f->FitModelToFace(points, width, height, pose6, 2);
    }
    return true;
}

// This needs a previous shape fit. The loop runs at most twice: a fit is accepted when it succeeds
// and either its error is acceptable or a recovery step has already been tried.
bool OrlithModelFitter::calculate_pose_action_units_(const FDP* points, int width, int height, FaceData* out,
                                                     const float* freezePose) {
    if (!shapeFitted) return false;
    bool retried = false;
    for (;;) {
        // The rotation and the translation angle are read before the fit, so the recovery yaw
        // reflects the pose the failed fit started from.
        float ry = poseModel->rotation[1];
        float a = std::atan2(poseModel->translation[0], poseModel->translation[2]);
        poseFitter->InitInformFilter(5);
        bool ok = poseFitter->FitModelToFace(points, width, height, nullptr, 1);

        // A fit whose error cannot be measured (no face box, or no common point)
        // fails the error test like a fit that lies too far off.
        CvRect box = cvRect(0, 0, 0, 0);
        bool boxOk = AlignmentUtils::calculateBoundingBox(width, height, points, &box, false, 1.0f);
        // The error is measured against ownPoints, the vertically flipped copy of the input, and
        // scaled by the width of the face box.
        float error = boxOk && box.width > 0
                          ? poseModel->calculateFittingError(&ownPoints, width, height, float(box.width))
                          : NAN;
        // An error exactly equal to kMaxFittingError is accepted.
        bool errorOk = std::isfinite(error) && !(error > kMaxFittingError);
        if (ok && (retried || errorOk)) break;

        // Worked example: ry = PI + 0.2 with a = 0 gives yaw ≈ 11.46°. That is inside ±30, so the
        // shape units are refitted. Otherwise the pose is reset to the default yaw and shapeFitted
        // keeps its value.
        float yaw = (ry - a - MathUtils::PI) * 180.0f / kPi;
        if (yaw > -30.0f && yaw < 30.0f)
            shapeFitted = calculate_pose_shape_units_(points, width, height, out, freezePose);
        else
            poseModel->reset_pose(points, aspectOf(width, height), kPi);
        // On the second pass the recovery step still runs before this returns false.
        if (!shapeFitted || retried) return false;
        retried = true;
    }

    // After an accepted fit, the au and mesh models are fitted with the pose frozen, and their
    // results are not checked.
    float pose6[6];
    setPose(pose6, poseModel->translation, poseModel->rotation);
    for (EIFModelFitter* f : {auFitter, meshFitter}) {
        if (!f) continue;
        f->InitInformFilter(5);
        f->FitModelToFace(points, width, height, pose6, 1);
    }
    return true;
}

void OrlithModelFitter::writePose(FaceData* out) const {
    poseModel->calculatePose(out->headRotation, out->headTranslation, out->point71Position);
}

// This leaves out a defined failed state: no eye closure or gaze, the flipped input points as 2D
// output, a default pose and quality 0. It returns false so callers can end with return fail(out).
bool OrlithModelFitter::fail(FaceData* out) {
    poseModel->eyeClosureEstimate[0] = poseModel->eyeClosureEstimate[1] = 0.0f;
    out->eyeGaze[0] = out->eyeGaze[1] = 0.0f;
    *out->points2D = ownPoints;
    poseModel->reset_pose(nullptr, 0.0f, kPi);
    writePose(out);
    out->trackingQuality = 0.0f;
    return false;
}

void OrlithModelFitter::writeResults(int width, int height, FaceData* out) {
    // The mesh model gives the 3D output when present. Otherwise the pose model does.
    Candide3Model* rm = meshModel ? meshModel : poseModel;
    FDP& p3 = *out->points3D;
    FDP& p3r = *out->points3DRelative;
    FDP& p2 = *out->points2D;
    // points3D comes from the posed vertices and points3DRelative from the model's shape. Both are
    // overwritten below for points that are defined.
    rm->calculateFDP(&p3, width, height, rm->vertices, true);
    rm->calculateFDP(&p3r, width, height, rm->shape, true);

    // The model's projection fills the points the tracker did not find.
    FDP projected;
    rm->setFDPIndices(&projected);
    rm->calculateFDP(&projected, width, height, rm->projectedVertices, false);
    // The flipped tracker points take priority. Only points in groups 2 to 15 that the tracker
    // left undefined are taken from the projection.
    p2 = ownPoints;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            if (!p2.FPIsDefined(g, i) && projected.FPIsDefined(g, i)) p2.setFP(g, i, projected.getFP(g, i));

    // Camera-space points on the rays of the 2D points, at the model's depth.
    const float f = out->cameraFocus;
    if (f > 0.0f && std::isfinite(f)) {
        float ax, ay;
        fittingPlaneAspect(width, height, ax, ay);
        for (int g = 2; g <= 15; ++g)
            for (int i = 1; i <= FDP::groupSize(g); ++i) {
                if (!p2.FPIsDefined(g, i) || !p3.FPIsDefined(g, i)) continue;
                const float* q = p2.getFPPos(g, i);
                float z = p3.getFPPos(g, i)[2];
                // Each defined point is moved onto its image ray at the model's depth. For q =
                // (0.75, 0.5), ax = 1, z = 2 and f = 4: x = 0.25 · 1 · -2 · 2 / 4 = -0.25 and y =
                // 0.
                p3.setFPPos(g, i, (q[0] - 0.5f) * ax * -2.0f * z / f, (q[1] - 0.5f) * ay * 2.0f * z / f, z);
            }
    }

    float R[9];
    Candide3Model::rotationMatrix(poseModel->rotation, R);
    const float* t = poseModel->translation;
    // Relative points are the camera points minus the head translation, each output being the dot
    // product of d with one column of R. With R stored row-major, this applies its transpose.
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            if (!p3.FPIsDefined(g, i)) continue;
            const float* p = p3.getFPPos(g, i);
            float d[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
            p3r.setFPPos(g, i, R[0] * d[0] + R[3] * d[1] + R[6] * d[2], R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
                         R[2] * d[0] + R[5] * d[1] + R[8] * d[2]);
        }
}

bool OrlithModelFitter::update_fitting_method_(const FDP* points, int width, int height, FaceData* out, bool found,
                                               const float* freezePose) {
    // Fitters are built once, from the first frame's points, and are rebuilt only after reset.
    if (needFitters) {
        if (!create_model_fitters(points)) return false;
        needFitters = false;
    }
    // ownPoints keeps a vertically flipped copy of the input. It is used for the error test, the
    // failure output and the 2D results.
    ownPoints = *points;
    Common::verticalFlip(&ownPoints);

    if (!found) {
        poseModel->eyeRotation[0] = poseModel->eyeRotation[1] = 0.0f;
        return fail(out);
    }
    // This reads the pose last written to out, so it is only meaningful after writePose.
    auto frontal = [out]() {
        return std::fabs(out->headRotation[0]) < kFrontal && std::fabs(out->headRotation[1]) < kFrontal;
    };
    // On the first frame, or after a reset, shape units are fitted and the three output sets are
    // cleared and given the model's point indices. If this shape fit fails, the action fit below
    // returns false and the frame fails.
    if (!shapeFitted) {
        frontalShapeDone = false;
        shapeFitted = calculate_pose_shape_units_(points, width, height, out, freezePose);
        writePose(out);
        if (frontal()) frontalShapeDone = true;
        for (FDP* set : {out->points3D, out->points3DRelative, out->points2D}) {
            set->reset();
            poseModel->setFDPIndices(set);
        }
    }
    poseModel->eyeRotation[0] = poseModel->eyeRotation[1] = 0.0f;
    if (!calculate_pose_action_units_(points, width, height, out, freezePose)) return fail(out);
    writePose(out);
    // The shape units are refitted once, from the first frontal frame, when the first shape fit
    // came from a turned head. The second action fit's result is not checked.
    if (frontal() && !frontalShapeDone) {
        shapeFitted = calculate_pose_shape_units_(points, width, height, out, freezePose);
        calculate_pose_action_units_(points, width, height, out, freezePose);
        writePose(out);
        frontalShapeDone = true;
    }
    writeResults(width, height, out);
    return true;
}

// Nothing carries over between calls except the settings: fitters are rebuilt and every model is
// fitted from scratch each time.
bool OrlithModelFitter::standalone_fitting_method_(const FDP* points, int width, int height, FaceData* out,
                                                   const float* freezePose) {
    if (!create_model_fitters(points)) return false;
    ownPoints = *points;
    Common::verticalFlip(&ownPoints);

    zeroUnits(poseModel);
    bool placed = poseModel->reset_pose(points, aspectOf(width, height), initYaw);
    if (initPoseSet) {
        poseModel->set_pose(initPose);
        placed = true;
    }
    if (!placed) return false;
    poseFitter->InitInformFilter(3);
    if (!poseFitter->FitModelToFace(points, width, height, freezePose, 2)) return false;
    poseFitter->InitInformFilter(5);
    if (!poseFitter->FitModelToFace(points, width, height, nullptr, 1)) return false;

    float pose6[6];
    setPose(pose6, poseModel->translation, poseModel->rotation);
    // The au model gets a shape-stage fit with the pose fixed, then an action-stage fit using the
    // caller's freezePose. The mesh model gets two shape-stage fits with the pose fixed.
    if (auFitter) {
        zeroUnits(auModel);
        auFitter->InitInformFilter(3);
        auFitter->FitModelToFace(points, width, height, pose6, 2);
        auFitter->InitInformFilter(5);
        auFitter->FitModelToFace(points, width, height, freezePose, 1);
    }
    if (meshFitter) {
        zeroUnits(meshModel);
        meshFitter->InitInformFilter(3);
        meshFitter->FitModelToFace(points, width, height, pose6, 2);
        meshFitter->FitModelToFace(points, width, height, pose6, 2);
    }
    writePose(out);
    writeResults(width, height, out);
    // The gaze takes the two eye rotation values in swapped order.
    out->eyeGaze[0] = poseModel->eyeRotation[1];
    out->eyeGaze[1] = poseModel->eyeRotation[0];
    return true;
}

bool OrlithModelFitter::do_fitting(const FDP* points, int width, int height, FaceData* out, bool found,
                                   float* freezePose) {
    // The output must carry all three point sets. An unknown fitting method also returns false.
    if (width < 1 || height < 1 || !points) return false;
    if (!out || !out->points2D || !out->points3D || !out->points3DRelative) return false;
    switch (method) {
        case UPDATE_FITTING_METHOD:
            return update_fitting_method_(points, width, height, out, found, freezePose);
        case STANDALONE_FITTING_METHOD:
            return standalone_fitting_method_(points, width, height, out, freezePose);
        default:
            return false;
    }
}

void OrlithModelFitter::resampleContourPoints(FDP* points, int width, int height, FaceData* out,
                                              float* freezePose, EIFModelFitter* fitter) {
    if (!points || width < 1 || height < 1 || !poseModel) return;
    FDP modelPoints;
    // With a fitter, one fit uses contour factor 30 and the factor is then set back to 2 before
    // the pose model is projected. Without one, a full shape fit fills out->points2D, which is
    // used as the model points.
    if (fitter) {
        fitter->SetContourFact(30.0f);
        fitter->FitModelToFace(points, width, height, nullptr, 1);
        fitter->SetContourFact(2.0f);
        poseModel->update();
        poseModel->calculateFDP(&modelPoints, width, height, poseModel->projectedVertices, false);
    } else {
        if (!out || !out->points2D || !poseFitter) return;
        calculate_pose_shape_units_(points, width, height, out, freezePose);
        modelPoints = *out->points2D;
    }
    // The model points are flipped vertically, as ownPoints is elsewhere, so they can be compared
    // with the input jaw points.
    Common::verticalFlip(&modelPoints);

    // The jaw line in pixels: even indices outwards, the chin, odd indices back.
    std::vector<float> polyline;
    auto addPoint = [&](const FDP& set, int i) {
        const float* p = set.getFPPos(13, i);
        polyline.push_back(p[0] * float(width));
        polyline.push_back(p[1] * float(height));
    };
    // Group 13 is read in the order 2, 4, …, 16, then 17, then 15, 13, …, 1: 17 points in pixels
    // tracing the jaw from one end to the other.
    for (int i = 2; i <= 16; i += 2) addPoint(*points, i);
    addPoint(*points, 17);
    for (int i = 15; i >= 1; i -= 2) addPoint(*points, i);
    std::vector<float> spline;
    Common::calcSpline(polyline, 50, spline);
    const int count = int(spline.size() / 2);
    // Fewer than two samples leave the points unchanged.
    if (count < 2) return;

    // This returns the index of the spline sample nearest, in pixels, to the model's point
    // 13.index. On ties the earlier sample is kept.
    auto nearest = [&](int index) {
        const float* m = modelPoints.getFPPos(13, index);
        float mx = m[0] * float(width), my = m[1] * float(height);
        int best = 0;
        float bestD = INFINITY;
        for (int k = 0; k < count; ++k) {
            float d = std::hypot(spline[2 * k] - mx, spline[2 * k + 1] - my);
            if (d < bestD) {
                bestD = d;
                best = k;
            }
        }
        return best;
    };
    auto segment = [&](int k) {
        return std::hypot(spline[2 * k] - spline[2 * k - 2], spline[2 * k + 1] - spline[2 * k - 1]);
    };
    // Eight points at equal spline distances between indices s and e.
    auto pick = [&](int s, int e, std::vector<int>& picks) {
        picks.clear();
        // Sampling starts at 1 or later because segment(k) reads sample k-1. Example with all
        // segments of length 1, s = 1 and e = 9: L = 7 and step = 1, so k = 1 to 8 are picked,
        // giving eight picks. Any other count fails.
        int start = s > 0 ? s : 1;
        if (e > count) return false;
        float L = 0.0f;
        for (int k = start; k <= e - 2; ++k) L += segment(k);
        float step = L / 7.0f;
        if (!(step > 0.0f)) return false;
        float c = 0.0f;
        int p = 0;
        for (int k = start; k <= e - 1; ++k) {
            c += segment(k);
            if (c / step >= float(p)) {
                picks.push_back(k);
                ++p;
            }
        }
        return picks.size() == 8;
    };

    // The first run goes from the sample nearest to model point 13.4 to the middle. The second
    // goes from just before the middle to just past the sample nearest to 13.3. Either run failing
    // leaves the points unchanged.
    const int a = nearest(4), b = nearest(3), mid = count / 2;
    std::vector<int> first, second;
    if (!pick(a, mid, first) || !pick(mid - 1, b + 1, second)) return;
    auto place = [&](int index, int k) {
        FeaturePoint p;
        p.pos[0] = spline[2 * k] / float(width);
        p.pos[1] = spline[2 * k + 1] / float(height);
        p.pos[2] = 0.0f;
        p.defined = 1;
        p.quality = -1.0f;
        p.vert = -1;
        p.surf = "";
        points->setFP(13, index, p);
    };
    // Points 13.4 to 13.16 take the first seven picks, and points 13.15 down to 13.3 take picks 1
    // to 7, so neither set uses the sample at the middle. Points 13.1, 13.2 and 13.17 keep their
    // values.
    for (int j = 0; j < 7; ++j) place(4 + 2 * j, first[j]);
    for (int j = 0; j < 7; ++j) place(15 - 2 * j, second[j + 1]);
}

}  // namespace OrlithSDK
