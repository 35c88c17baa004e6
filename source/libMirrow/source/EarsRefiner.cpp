/*
 * Refines the ear landmarks (group 10) of a face-point set in two steps. First it fits the face
 * model to the current points and takes the model's projected ear points as start positions. Then
 * it runs one of two landmark regressions, chosen by head yaw. The constructor checks that both
 * regressions share one landmark list and stores the result in ready; refine and detectEarPoints
 * do nothing without it. detectEarPoints can also be called directly when start positions are
 * already in place; the refiner owns the fitter and the face data that the fit fills.
 */
#include "EarsRefiner.h"

#include <cmath>
#include <vector>

#include "AlignmentRuntime.h"
#include "Candide3Model.h"
#include "FDP.h"
#include "FaceData.h"

namespace OrlithSDK {

namespace {

// Ear points are group 10 of the point set, indices 1 to 24; kEarPoints matches that group's size
// in the point tables.
const int kEarGroup = 10;
const int kEarPoints = 24;

// Both regressions run from one landmark list, the frontal model's: they must
// place the same points in the same order.
bool sameLandmarks(const AlignmentRuntime* a, const AlignmentRuntime* b)
{
    if (!a || !b || !a->loaded || !b->loaded || a->landmarkCount != b->landmarkCount)
        return false;
    const size_t n = static_cast<size_t>(a->landmarkCount);
    // Every landmark needs a group and an index, and both lists must match element by element, so
    // index j names the same point in either runtime.
    return a->lbf->groups.size() == n && a->lbf->points.size() == n && a->lbf->groups == b->lbf->groups &&
           a->lbf->points == b->lbf->points;
}

}  // namespace

EarsRefiner::EarsRefiner(AlignmentRuntime* frontal, AlignmentRuntime* profile, Candide3Model* poseModel,
                         Candide3Model* auModel, Candide3Model* meshModel, FittingMethod method)
    : frontalEarAligner(frontal), profileEarAligner(profile)
{
    fitter = new OrlithModelFitter(poseModel, auModel, meshModel, true, method);
    // With a null or unloaded aligner, or differing lists, ready stays false and every later
    // refine or detect call returns false at once.
    ready = sameLandmarks(frontal, profile);
    landmarkCount = frontal ? frontal->landmarkCount : 0;
    faceData = new FaceData();
    // A null pose model gives a camera focus of 0.
    initTrackingData(poseModel ? poseModel->focalLength : 0.0f);
}

EarsRefiner::~EarsRefiner()
{
    delete fitter;
    delete faceData;
}

void EarsRefiner::initTrackingData(float focus)
{
    // The three point sets are replaced by freshly built ones, so earlier tracking data does not
    // carry over.
    delete faceData->points2D;
    delete faceData->points3D;
    delete faceData->points3DRelative;
    faceData->points2D = new FDP();
    faceData->points3D = new FDP();
    faceData->points3DRelative = new FDP();
    faceData->cameraFocus = focus;
}

void EarsRefiner::reset() { fitter->reset(false); }

bool EarsRefiner::refine(IplImage* image, FDP* points, float faceSize, float yaw)
{
    if (!ready || !image || !points)
        return false;
    // The fit writes its projected points into faceData; a failed fit returns before any ear point
    // is set.
    if (!fitter->do_fitting(points, image->width, image->height, faceData, true, nullptr))
        return false;
    // Start positions from the fitted model (its points are y-up). Ear points
    // the model does not place are left as they are.
    for (int i = 1; i <= kEarPoints; ++i) {
        const FeaturePoint& p = faceData->points2D->getFP(kEarGroup, i);
        if (p.defined)
            points->setFPPos(kEarGroup, i, p.pos[0], 1.0f - p.pos[1], p.pos[2]);
    }
    return detectEarPoints(image, points, faceSize, yaw);
}

bool EarsRefiner::detectEarPoints(IplImage* image, FDP* points, float faceSize, float yaw)
{
    if (!ready || !image || !points)
        return false;
    // At a yaw of exactly 15 or -15 the profile regression is used. For example, yaw -20 is
    // profile and unmirrored, yaw 20 is profile and mirrored, and yaw 10 is frontal.
    const bool profile = !(std::fabs(yaw) < 15.0f);
    const bool mirrored = yaw > 15.0f;
    AlignmentRuntime* runtime = profile ? profileEarAligner : frontalEarAligner;
    // Mirroring needs partner points in the runtime's landmark list; without them the call fails
    // with the points unchanged.
    if (mirrored && !runtime->hasMirrorPartners())
        return false;

    const float W = static_cast<float>(image->width);
    const float H = static_cast<float>(image->height);
    const size_t n = static_cast<size_t>(landmarkCount);
    // The frontal lists serve for either runtime because ready guarantees that both are equal.
    const std::vector<int>& groups = frontalEarAligner->lbf->groups;
    const std::vector<int>& indices = frontalEarAligner->lbf->points;
    // Read from and written to the mirror point when mirrored; every index
    // here was checked by the model's loader (and its partner just above).
    auto target = [&](size_t j) {
        return mirrored ? FDP::getMirrorPointIndex(groups[j], indices[j]) : indices[j];
    };
    // Pixel coordinates with y down, filled from every landmark and not only the ear ones; the
    // regression refines them in place.
    std::vector<float> rows(n), columns(n);
    for (size_t j = 0; j < n; ++j) {
        const float* p = points->getFPPos(groups[j], target(j));
        columns[j] = W * p[0];
        rows[j] = H * p[1];
    }
    // mirrored tells the runtime that the input comes from the partner side; on failure nothing is
    // written back.
    if (!runtime->findLandmarkPoints_noPert(image, rows.data(), columns.data(), faceSize, mirrored))
        return false;
    for (size_t j = 0; j < n; ++j) {
        // Refined positions of other groups are discarded; only ear points are stored.
        if (groups[j] != kEarGroup)
            continue;
        const int i = target(j);
        // Converts back to the 0 to 1 frame; for example, column 320 in a 640-wide image gives x
        // 0.5. Depth is set to a fixed 1000, and each stored point is marked detected with quality
        // -1.
        points->setFPPos(kEarGroup, i, columns[j] / W, rows[j] / H, 1000.0f);
        FeaturePoint& p = points->getFP(kEarGroup, i);
        p.detected = 1;
        p.quality = -1.0f;
    }
    return true;
}

}  // namespace OrlithSDK
