/*
 * Keeps the per-tracker state of face tracking: a tracking core that finds facial feature points
 * in each frame, a smoothing filter over those points, copies of up to three face models with a
 * fitter that fits them to the points, and a FaceData record that collects the results. init
 * builds or rebuilds each part according to the change bits it is given, and update returns OFF
 * until init has made the record and point sets. update finds, smooths and fits the points, fills
 * the record through swapTrackingData, and moves the shared status among OFF, INIT, OK and
 * RECOVERING. getTrackingData copies the record into a caller's FaceData, sizing its arrays to
 * match. setIPD, drop and releaseCore change the status, models, fitter or core between frames.
 */
#include "OrlithTrackerInternal.h"

#include "Candide3Model.h"
#include "Common.h"
#include "EyeMeasures.h"
#include "FDP.h"
#include "FaceData.h"
#include "LBFTrackerCore.h"
#include "MathUtils.h"
#include "ONNTrackerCore.h"
#include "OrlithDetector.h"
#include "OrlithModelFitter.h"
#include "OrlithSmoothingFilter.h"
#include "OrlithTrackerCore.h"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace OrlithSDK {

// The smoothing filters take their times as long; frame times are 64-bit.
static_assert(sizeof(long) >= sizeof(int64_t), "long must hold 64-bit frame times");

namespace {

// OFF is the state at construction, after an update with missing input, or after drop; INIT is a
// fresh start; OK means the last frame succeeded; RECOVERING means a frame failed after OK and the
// recovery timeout has not yet run out.
enum Status { OFF = 0, OK = 1, RECOVERING = 2, INIT = 3 };

// Change bits (those of the tracker settings).
constexpr int kDataPath = 0x1;
constexpr int kModels = 0x2;
constexpr int kRefineEars = 0x4;
constexpr int kProcessEyes = 0x8;
constexpr int kCameraFocus = 0x10;
constexpr int kSmoothingFactors = 0x40;
constexpr int kUseOnn = 0x100;

// A change in any bit of a group rebuilds the part the group names: kCoreBits is 0x10D, so a
// change to the data path, ear refinement, eye processing or ONN use makes a new tracking core.
constexpr int kCoreBits = kDataPath | kRefineEars | kProcessEyes | kUseOnn;
// kFilterBits is 0xC: a change to ear refinement or eye processing rebuilds the smoothing filter.
constexpr int kFilterBits = kRefineEars | kProcessEyes;
// kModelBits is 0x1A: new models, eye processing or camera focus recopy the models and rebuild the
// fitter.
constexpr int kModelBits = kModels | kProcessEyes | kCameraFocus;
// kEarBits is 0x10F: ear refinement is checked again whenever the core or the models may have
// changed.
constexpr int kEarBits = kCoreBits | kModels;

// Feature point group whose points must all be defined in the model before ear refinement stays
// on.
const int kEarGroup = 10;

int elementCount(const CvMat* m)
{
    // A null matrix counts as empty, so the copies below then copy nothing.
    return m ? m->rows * m->cols : 0;
}

// Copies count elements of the matrix (or of a plain array) into dst; what the
// source lacks is left as it is.
void copyFloats(float* dst, const CvMat* src, int count)
{
    // A matrix of any other element type is ignored; e.g. a 2 x 3 float matrix with count 9 copies
    // 6 floats and leaves dst[6..8] unchanged.
    if (dst && src && CV_MAT_TYPE(src->type) == CV_32FC1)
        std::copy(src->data.fl, src->data.fl + std::min(count, elementCount(src)), dst);
}

// Same rule as copyFloats, for 32-bit integer matrices.
void copyInts(int* dst, const CvMat* src, int count)
{
    if (dst && src && CV_MAT_TYPE(src->type) == CV_32SC1)
        std::copy(src->data.i, src->data.i + std::min(count, elementCount(src)), dst);
}

// Null pointers or a count of zero or less copy nothing; otherwise src must hold count elements.
template <typename T>
void copyElements(T* dst, const T* src, long long count)
{
    if (dst && src && count > 0)
        std::copy(src, src + count, dst);
}

// A new array of count names, each a copy of nameAt(k) ("" for null).
template <typename NameAt>
char** copyNames(int count, NameAt nameAt)
{
    // Value-initialised, so every slot is null until filled; deleteNames frees each string and
    // then the array.
    char** names = new char*[count]();
    for (int k = 0; k < count; ++k) {
        const char* text = nameAt(k);
        if (!text)
            text = "";
        // The length includes the terminator, so each copy stays a C string.
        const size_t n = std::strlen(text) + 1;
        names[k] = new char[n];
        std::memcpy(names[k], text, n);
    }
    return names;
}

// Sizes of a record's model arrays.
struct RecordCounts {
    int vertices = 0;
    int triangles = 0;
    int shapeUnits = 0;
    int actionUnits = 0;

    bool operator==(const RecordCounts& o) const
    {
        return vertices == o.vertices && triangles == o.triangles && shapeUnits == o.shapeUnits &&
               actionUnits == o.actionUnits;
    }
};

// Counts of the arrays that a mesh source and a unit source fill.
RecordCounts modelCounts(const Candide3Model* meshSource, const Candide3Model* unitSource)
{
    RecordCounts c;
    // Without both sources every count stays 0.
    if (!meshSource || !unitSource)
        return c;
    c.vertices = meshSource->vertexCount;
    // Faces hold three vertex indices per triangle, e.g. 18 elements give 6 triangles; a null
    // faces matrix gives 0.
    c.triangles = elementCount(meshSource->faces) / 3;
    // Unit counts come from the unit source, which may be a different model from the mesh source.
    c.shapeUnits = unitSource->shapeUnitCount();
    c.actionUnits = unitSource->actionUnitCount();
    return c;
}

RecordCounts countsOf(const FaceData& r)
{
    RecordCounts c;
    c.vertices = r.meshVertexCount;
    c.triangles = r.meshTriangleCount;
    c.shapeUnits = r.shapeUnitCount;
    c.actionUnits = r.actionUnitCount;
    return c;
}

// Frees the record's model arrays and allocates them for counts; the counts
// are stored, the three point sets made when missing.
void allocateModelArrays(FaceData& r, const RecordCounts& c)
{
    // The old arrays go first, so the record never keeps arrays sized for other counts; the
    // action-unit names and actionUnitCount are left to the caller.
    delete[] r.meshVertices;
    delete[] r.meshVerticesProjected;
    delete[] r.texCoords;
    delete[] r.texCoordsStatic;
    delete[] r.meshTriangles;
    delete[] r.shapeUnits;
    delete[] r.actionUnits;
    delete[] r.actionUnitUsed;
    // Each vertex takes three floats in 3D and two in the 2D arrays; long long keeps 3 * n from
    // overflowing int.
    const long long n = c.vertices;
    r.meshVertexCount = c.vertices;
    r.meshVertices = new float[3 * n]();
    r.meshVerticesProjected = new float[2 * n]();
    r.texCoords = new float[2 * n]();
    r.texCoordsStatic = new float[2 * n]();
    r.meshTriangleCount = c.triangles;
    r.meshTriangles = new int[3LL * c.triangles]();
    r.shapeUnitCount = c.shapeUnits;
    r.shapeUnits = new float[c.shapeUnits]();
    r.actionUnits = new float[c.actionUnits]();
    r.actionUnitUsed = new int[c.actionUnits]();
    // Existing point sets are kept, so pointers to them stay the same across reallocation.
    if (!r.points3D)
        r.points3D = new FDP;
    if (!r.points3DRelative)
        r.points3DRelative = new FDP;
}

void deleteNames(FaceData& r)
{
    // actionUnitCount must still be the count the names were made for, because it bounds the loop.
    if (!r.actionUnitNames)
        return;
    for (int k = 0; k < r.actionUnitCount; ++k)
        delete[] r.actionUnitNames[k];
    delete[] r.actionUnitNames;
    r.actionUnitNames = nullptr;
}

}  // namespace

// modelsGiven starts true, so the first init enters the model block even without model bits; ipd
// starts at 0.065 and getIPD returns that until setIPD changes it.
OrlithTrackerInternal::OrlithTrackerInternal()
    : core(nullptr), result(nullptr), status(OFF), smoothing(nullptr), fitter(nullptr), poseModel(nullptr),
      auModel(nullptr), meshModel(nullptr), trackedPoints(nullptr), fittingPoints(nullptr), smoothingStart(0),
      recoveryStart(0), irisBase0(-1), irisBase1(-1), hasAu(false), hasMesh(false), modelsGiven(true),
      recoveryTimeout(0), width(0), height(0), ipd(0.065f), frameTime(0), frameRate(0.0f), changes(0)
{
}

OrlithTrackerInternal::~OrlithTrackerInternal()
{
    delete core;
    delete result;
    delete smoothing;
    delete fitter;
    deleteModels();
    delete trackedPoints;
    delete fittingPoints;
}

void OrlithTrackerInternal::deleteModels()
{
    deleteModelRoles(poseModel, auModel, meshModel);
}

OrlithTrackerCore* OrlithTrackerInternal::createTrackerCore(unsigned useONN, OrlithDetector* detector) const
{
    // A factory set through setCoreFactory takes precedence over the detector's useONN choice.
    if (coreFactory)
        return coreFactory(useONN, detector);
    if (useONN != 0)
        return new ONNTrackerCore(detector);
    return new LBFTrackerCore(detector);
}

void OrlithTrackerInternal::setCoreFactory(CoreFactory factory)
{
    coreFactory = std::move(factory);
}

int OrlithTrackerInternal::init(IplImage* /*frame*/, OrlithDetector* detector, Candide3Model* pose,
                                Candide3Model* au, Candide3Model* mesh, CvMat* smoothingFactors, int changes)
{
    // Each init restarts tracking and clears both iris smoothing bases.
    status = INIT;
    this->changes = changes;
    irisBase0 = irisBase1 = -1;

    // Parts that were never built are built whatever the bits say.
    if ((changes & kCoreBits) || !core) {
        delete core;
        // The core type follows the detector's useONN flag; with no detector the LBF core is made,
        // unless a factory decides otherwise.
        core = createTrackerCore(detector ? detector->useONN : 0u, detector);
    }
    if ((changes & kFilterBits) || !smoothing) {
        delete smoothing;
        smoothing = new OrlithSmoothingFilter(smoothingFactors, SMOOTHING_METHOD_DEFAULT);
    }
    // Factors can change on an existing filter without a rebuild; a filter built just above
    // receives them a second time here.
    if (changes & kSmoothingFactors)
        smoothing->setSmoothingFactors(smoothingFactors);

    // A missing record or point set forces fresh ones whatever the bits say, and a model change
    // does too, because the record's array sizes depend on the models.
    const bool newRecord = (changes & kModels) || !result || !trackedPoints || !fittingPoints;
    if (newRecord) {
        delete result;
        delete trackedPoints;
        delete fittingPoints;
        result = new FaceData;
        trackedPoints = new FDP;
        fittingPoints = new FDP;
    }

    // The second test builds a fitter when models were given but none exists yet, as on the first
    // init.
    if ((changes & kModelBits) || (modelsGiven && !fitter)) {
        delete fitter;
        fitter = nullptr;
        deleteModels();
        hasAu = hasMesh = false;
        // A null pose turns model fitting off until a later init passes models; au and mesh are
        // then ignored.
        modelsGiven = pose != nullptr;
        if (pose) {
            poseModel = new Candide3Model(*pose);
            if (au) {
                // Aliased arguments share one copy: au == pose makes auModel the same object as
                // poseModel, so both roles see one set of parameters.
                auModel = au == pose ? poseModel : new Candide3Model(*au);
                hasAu = true;
            }
            if (mesh) {
                meshModel = mesh == pose ? poseModel : mesh == au ? auModel : new Candide3Model(*mesh);
                hasMesh = true;
            }
            fitter = new OrlithModelFitter(poseModel, auModel, meshModel, false, UPDATE_FITTING_METHOD);
        }
    }

    // This runs after the model block, so the record's arrays are sized from the new model copies.
    if (newRecord)
        initTrackingData();

    // Ear refinement needs every point of group 10 in the mesh model (or the pose model when there
    // is no mesh): if there is no point map, or any point from 10.1 to the end of the group is
    // undefined, the detector's ear refinement is switched off.
    if ((changes & kEarBits) && detector && detector->refineEars && modelsGiven && poseModel) {
        const Candide3Model* m = meshModel ? meshModel : poseModel;
        bool earsMapped = m->pointMap != nullptr;
        for (int i = 1; earsMapped && i <= FDP::groupSize(kEarGroup); ++i)
            earsMapped = m->pointMap->FPIsDefined(kEarGroup, i);
        if (!earsMapped)
            detector->setRefineEars(false);
        else if (core)
            core->resetEarsRefiner(detector, poseModel, auModel, meshModel);
    }
    return 1;
}

bool OrlithTrackerInternal::fitsModels() const
{
    return modelsGiven && fitter && poseModel;
}

int OrlithTrackerInternal::update(IplImage* current, IplImage* previous, int64_t frameTime, float frameRate,
                                  bool additionalFace)
{
    this->frameTime = frameTime;
    this->frameRate = frameRate;
    // Frame time and rate are stored before this check; any missing input or part gives OFF, and
    // the next valid frame then moves to INIT.
    if (!current || !previous || !result || !trackedPoints || !fittingPoints || !smoothing) {
        status = OFF;
        return status;
    }
    width = current->width;
    height = current->height;
    if (status == OFF)
        status = INIT;

    // Without a core (released and not yet made again) the face is not found.
    const bool found = core && core->getTrackingPoints(current, previous, trackedPoints, additionalFace);
    if (found) {
        result->faceScale = core->getFaceScale();
        // The third coordinate of points 3.5 and 3.6 is scaled by the image width into the iris
        // radius, with -1 kept as "none": e.g. 0.01 at width 640 gives 6.4.
        const float z0 = trackedPoints->getFPPos(3, 5)[2];
        const float z1 = trackedPoints->getFPPos(3, 6)[2];
        result->irisRadius[0] = z0 == -1.0f ? -1.0f : float(width) * z0;
        result->irisRadius[1] = z1 == -1.0f ? -1.0f : float(width) * z1;
        smoothing->enable();
        smoothing->startFrame();
        // A frame found after any non-OK status restarts the smoothing clock, so do_smoothing gets
        // 0 on that frame and times relative to it afterwards.
        if (status != OK) {
            smoothingStart = frameTime;
            smoothing->reset();
        }
        smoothing->do_smoothing(trackedPoints, long(frameTime - smoothingStart));
        if (core->refineEars())
            smoothing->do_smoothingEars(trackedPoints, long(frameTime - smoothingStart));
    } else {
        smoothing->disable();
        smoothing->startFrame();
    }

    *fittingPoints = *trackedPoints;
    // The fitter and the eye code use this copy after verticalFlip, while trackedPoints keeps the
    // core's own layout for the non-fitting path.
    Common::verticalFlip(fittingPoints);

    // Recovery clock: the first update that begins in RECOVERING starts it.
    if (status != RECOVERING) {
        // Leaving RECOVERING stops the clock. Status is set at the end of update, so the frame
        // that enters RECOVERING does not start it: with a timeout of 1000 and a loss at time 0,
        // the clock starts at 33, and at 1033 the fitter and filter reset and status returns to
        // INIT.
        recoveryStart = -1;
    } else if (recoveryStart == -1) {
        recoveryStart = frameTime;
    } else if (frameTime - recoveryStart >= int64_t(recoveryTimeout)) {
        if (fitsModels())
            fitter->reset(false);
        recoveryStart = -1;
        smoothing->reset();
        status = INIT;
    }

    bool ok;
    // Without models, the record's 2D points are the tracked points without the flip, and quality
    // is computed with 1.0 where do_fitting passes a yaw.
    if (fitsModels()) {
        ok = do_fitting(found, current);
    } else {
        result->points2D->reset();
        *result->points2D = *trackedPoints;
        result->trackingQuality = core ? core->calculateTrackingQuality(result->points2D, 1.0f) : 0.0f;
        ok = found;
    }

    // swapTrackingData sets a closed eye's iris radius to -1 before iris smoothing sees it; iris
    // smoothing gets the absolute frame time, not the relative one.
    swapTrackingData();
    smoothing->do_smoothingIris(result->irisRadius, &irisBase0, &irisBase1, long(frameTime));

    // A failed frame only turns OK into RECOVERING; INIT and RECOVERING stay as they are until a
    // frame succeeds or the timeout fires.
    if (ok)
        status = OK;
    else if (status == OK)
        status = RECOVERING;
    return status;
}

bool OrlithTrackerInternal::do_fitting(bool found, IplImage* image)
{
    if (!fitsModels() || !result || !fittingPoints)
        return false;
    // On a failed fit both the core and the fitter restart, and the caller treats the frame as
    // lost.
    if (!fitter->do_fitting(fittingPoints, width, height, result, found, nullptr)) {
        if (core)
            core->resetTrackerState();
        fitter->reset(false);
        return false;
    }

    // Bit 0 of processEyes turns on gaze estimation from the four pupil coordinates.
    if (poseModel->processEyes & 1) {
        CvMat* pupils = cvCreateMat(4, 1, CV_32FC1);
        cvZero(pupils);
        GetPupilCoords(fittingPoints, pupils, width, height);
        const int indices[2] = {0, 1};
        poseModel->estimate_eye_rotations(pupils, indices);
        // The two rotation components are stored crosswise; swapTrackingData pairs them back
        // crosswise, so cameraGaze[0] gets eyeRotation[0].
        result->eyeGaze[0] = poseModel->eyeRotation[1];
        result->eyeGaze[1] = poseModel->eyeRotation[0];
        cvReleaseMat(&pupils);
    }

    processEyesClosure(image, fittingPoints, poseModel->translation, poseModel->rotation,
                       poseModel->eyeClosureEstimate);

    const float* r = poseModel->rotation;
    const float* t = poseModel->translation;
    // Yaw in degrees from the head's y rotation, corrected by the direction from the camera to the
    // head: r[1] = PI with t = (0, 0, 1) gives atan2 = 0 and a yaw of 0, and r[1] = PI + 0.1 gives
    // about -5.7.
    const float yaw = -(r[1] - std::atan2(t[0], t[2]) - MathUtils::PI) * 180.0f / 3.1415927f;
    result->trackingQuality = core ? core->calculateTrackingQuality(result->points2D, yaw) : 0.0f;
    return true;
}

void OrlithTrackerInternal::modelSources(Candide3Model*& meshSource, Candide3Model*& unitSource) const
{
    // The pose model fills any role that was not given.
    meshSource = hasMesh && meshModel ? meshModel : poseModel;
    unitSource = hasAu && auModel ? auModel : poseModel;
}

void OrlithTrackerInternal::allocateRecordArrays()
{
    // result must exist; both callers check it first.
    FaceData& r = *result;
    Candide3Model *meshSource, *unitSource;
    modelSources(meshSource, unitSource);
    const RecordCounts c = modelCounts(meshSource, unitSource);
    // The names are freed while actionUnitCount still matches them, and the count is updated only
    // afterwards.
    deleteNames(r);
    allocateModelArrays(r, c);
    r.actionUnitCount = c.actionUnits;
    if (hasAu && auModel && c.actionUnits > 0) {
        const Candide3Model* m = auModel;
        // Names past the model's auNameCount come back null and become empty strings.
        r.actionUnitNames = copyNames(
            c.actionUnits, [m](int k) { return k < m->auNameCount ? m->auNames[k].c_str() : nullptr; });
    }
}

void OrlithTrackerInternal::initTrackingData()
{
    if (!result)
        return;
    FaceData& r = *result;
    r.trackingQuality = 0.0f;
    for (int k = 0; k < 3; ++k) {
        r.headTranslation[k] = 0.0f;
        r.point71Position[k] = 0.0f;
        r.headRotation[k] = 0.0f;
        r.cameraGaze[k] = 0.0f;
    }
    r.eyeGaze[0] = r.eyeGaze[1] = 0.0f;
    // -1 marks an iris radius as absent.
    r.irisRadius[0] = r.irisRadius[1] = -1.0f;
    r.frameRate = frameRate;
    r.timeStamp = frameTime;
    if (poseModel) {
        r.eyeClosure[0] = poseModel->eyeClosureEstimate[0];
        r.eyeClosure[1] = poseModel->eyeClosureEstimate[1];
        r.cameraFocus = poseModel->focalLength;
    } else {
        r.eyeClosure[0] = r.eyeClosure[1] = 0.0f;
        // Without a pose model the focus starts at 3.0, although swapTrackingData later sets it to
        // 0.
        r.cameraFocus = 3.0f;
    }
    // Each record reset makes a new points2D and drops the earlier points.
    delete r.points2D;
    r.points2D = new FDP;

    if (modelsGiven && poseModel)
        allocateRecordArrays();
    // The record is marked allocated even without models, so getTrackingData serves pose data with
    // no model arrays.
    r.arraysAllocated = true;
    r.screenSpaceGaze.frameIndex = 0;
    // Screen gaze starts at the centre and marked invalid.
    r.screenSpaceGaze.x = 0.5f;
    r.screenSpaceGaze.y = 0.5f;
    r.screenSpaceGaze.valid = 0;
}

void OrlithTrackerInternal::swapTrackingData()
{
    if (!result)
        return;
    FaceData& r = *result;
    // Camera gaze adds eye gaze to head rotation; because do_fitting stores eyeGaze crosswise,
    // index 1 pairs with axis 0.
    r.cameraGaze[0] = r.headRotation[0] + r.eyeGaze[1];
    r.cameraGaze[1] = r.headRotation[1] + r.eyeGaze[0];
    r.cameraGaze[2] = r.headRotation[2];
    r.frameRate = frameRate;
    r.timeStamp = frameTime;

    float e[2] = {0.0f, 0.0f};
    if (poseModel) {
        r.cameraFocus = poseModel->focalLength;
        e[0] = poseModel->eyeClosureEstimate[0];
        e[1] = poseModel->eyeClosureEstimate[1];
    } else {
        r.cameraFocus = 0.0f;
    }

    if (modelsGiven && poseModel) {
        Candide3Model *meshSource, *unitSource;
        modelSources(meshSource, unitSource);
        // Arrays sized for other models are made again before anything is copied.
        const RecordCounts c = modelCounts(meshSource, unitSource);
        // The arrays are made again when the models' counts differ from the record's, or when they
        // were never made, so the copies below stay within them.
        if (!(countsOf(r) == c) || !r.meshVertices)
            allocateRecordArrays();
        const int n = c.vertices;
        copyFloats(r.meshVertices, meshSource->shape, 3 * n);
        copyInts(r.meshTriangles, meshSource->faces, 3 * c.triangles);
        // Texture aspect ratio: 640 x 480 gives 1.333, and a zero height falls back to 1.
        const float aspect = height > 0 ? float(width) / float(height) : 1.0f;
        copyElements(r.texCoords, meshSource->getTexCoord(aspect), 2LL * n);
        copyElements(r.texCoordsStatic, meshSource->getTexCoordStatic(), 2LL * n);
        // Projected vertices take the same values as the texture coordinates.
        copyElements(r.meshVerticesProjected, r.texCoords, 2LL * n);
        copyFloats(r.shapeUnits, unitSource->shapeUnitValues, c.shapeUnits);
        copyFloats(r.actionUnits, unitSource->actionUnitValues, c.actionUnits);
        copyInts(r.actionUnitUsed, unitSource->actionUnitUse, c.actionUnits);
    }

    // Eye closure becomes binary, 1 for open and 0 for closed; a closed eye also loses its iris
    // radius.
    for (int k = 0; k < 2; ++k) {
        const bool open = eyeIsOpen(e[k]);
        r.eyeClosure[k] = open ? 1.0f : 0.0f;
        if (!open)
            r.irisRadius[k] = -1.0f;
    }
}

int OrlithTrackerInternal::getTrackingData(FaceData* out)
{
    // Returns 0 before init has filled a record; a null out only asks for the status.
    if (!result || !result->arraysAllocated)
        return 0;
    if (!out)
        return status;
    const FaceData& r = *result;
    const bool models = modelsGiven && poseModel;

    // What out's arrays must hold: the counts this tracker copies into it.
    RecordCounts want;
    // Without models every wanted count stays 0; without an action-unit model the wanted unit
    // count is also 0.
    if (models) {
        want.vertices = r.meshVertexCount;
        want.triangles = r.meshTriangleCount;
        want.shapeUnits = r.shapeUnitCount;
        want.actionUnits = hasAu ? r.actionUnitCount : 0;
    }
    // A record allocated for other counts (or not at all) is allocated again.
    const bool fits = out->arraysAllocated && out->points2D && countsOf(*out) == want &&
                      (!models || (out->points3D && out->points3DRelative && out->meshVertices &&
                                   out->meshVerticesProjected && out->texCoords && out->texCoordsStatic &&
                                   out->meshTriangles && (r.shapeUnitCount == 0 || out->shapeUnits) &&
                                   (r.actionUnitCount == 0 || (out->actionUnits && out->actionUnitUsed))));
    if (fits && models && !hasAu && r.actionUnitCount > 0) {
        // Without an action-unit model the record counts no units, so the
        // length of its unit arrays is known nowhere: they are made again for
        // the values copied below.
        delete[] out->actionUnits;
        delete[] out->actionUnitUsed;
        out->actionUnits = new float[r.actionUnitCount]();
        out->actionUnitUsed = new int[r.actionUnitCount]();
    }
    // The unit arrays are sized for the record's full count, while out's count is set to want's,
    // so the fits test matches on the next call.
    if (!fits) {
        out->reinit();
        if (models) {
            RecordCounts c = want;
            c.actionUnits = r.actionUnitCount;
            allocateModelArrays(*out, c);
            out->actionUnitCount = want.actionUnits;
            if (hasAu && r.actionUnitNames && r.actionUnitCount > 0) {
                // Names are copied only when an action-unit model supplied them.
                out->actionUnitNames = copyNames(r.actionUnitCount, [&r](int k) { return r.actionUnitNames[k]; });
            }
        }
        // Each rebuild also makes a new points2D.
        out->points2D = new FDP;
        out->arraysAllocated = true;
    }

    out->trackingQuality = r.trackingQuality;
    out->frameRate = r.frameRate;
    out->timeStamp = r.timeStamp;
    std::copy(r.headTranslation, r.headTranslation + 3, out->headTranslation);
    std::copy(r.point71Position, r.point71Position + 3, out->point71Position);
    std::copy(r.headRotation, r.headRotation + 3, out->headRotation);
    std::copy(r.eyeGaze, r.eyeGaze + 2, out->eyeGaze);
    std::copy(r.cameraGaze, r.cameraGaze + 3, out->cameraGaze);
    std::copy(r.eyeClosure, r.eyeClosure + 2, out->eyeClosure);
    std::copy(r.irisRadius, r.irisRadius + 2, out->irisRadius);
    out->faceScale = r.faceScale;
    out->cameraFocus = r.cameraFocus;
    out->screenSpaceGaze.frameIndex = r.screenSpaceGaze.frameIndex;
    out->screenSpaceGaze.x = r.screenSpaceGaze.x;
    out->screenSpaceGaze.y = r.screenSpaceGaze.y;
    out->screenSpaceGaze.valid = r.screenSpaceGaze.valid;
    // Model arrays are copied only when models exist; the reallocation above makes their sizes
    // match.
    if (models) {
        const long long n = r.meshVertexCount;
        copyElements(out->meshVertices, r.meshVertices, 3 * n);
        copyElements(out->meshVerticesProjected, r.meshVerticesProjected, 2 * n);
        copyElements(out->meshTriangles, r.meshTriangles, 3LL * r.meshTriangleCount);
        copyElements(out->texCoords, r.texCoords, 2 * n);
        copyElements(out->texCoordsStatic, r.texCoordsStatic, 2 * n);
        copyElements(out->shapeUnits, r.shapeUnits, r.shapeUnitCount);
        copyElements(out->actionUnits, r.actionUnits, r.actionUnitCount);
        copyElements(out->actionUnitUsed, r.actionUnitUsed, r.actionUnitCount);
        if (r.points3D)
            *out->points3D = *r.points3D;
        if (r.points3DRelative)
            *out->points3DRelative = *r.points3DRelative;
    }
    if (r.points2D)
        *out->points2D = *r.points2D;
    // Returns the tracker status, not a success flag.
    return status;
}

bool OrlithTrackerInternal::setIPD(float value)
{
    // Rejects zero, negative, NaN and infinite values; NaN fails the value > 0 test.
    if (!(value > 0.0f) || !std::isfinite(value))
        return false;
    ipd = value;
    if (poseModel)
        poseModel->setIPD(value);
    if (hasAu && auModel)
        auModel->setIPD(value);
    if (hasMesh && meshModel)
        meshModel->setIPD(value);
    // A new distance forces INIT and a fitter reset, so the next frame fits from the start.
    status = INIT;
    if (fitter)
        fitter->reset(false);
    return true;
}

float OrlithTrackerInternal::getIPD() const
{
    return ipd;
}

bool OrlithTrackerInternal::shouldReset(int bits) const
{
    // 511 is all nine change bits and asks whether everything changed; any other mask asks whether
    // any of its bits changed, e.g. bits 0x6 with changes 0x4 gives true.
    if (bits == 511)
        return changes == 511;
    return (changes & bits) != 0;
}

void OrlithTrackerInternal::releaseCore()
{
    // Until the next init rebuilds the core, update finds no face.
    delete core;
    core = nullptr;
}

void OrlithTrackerInternal::drop()
{
    // With status OFF, the next update starts from INIT.
    if (core)
        core->resetTrackerState();
    if (fitter)
        fitter->reset(false);
    status = OFF;
}

void OrlithTrackerInternal::setRecoveryTimeout(int milliseconds)
{
    // update compares this directly with differences of frame times, so it must use the same unit
    // as the frames.
    recoveryTimeout = milliseconds;
}

int OrlithTrackerInternal::getStatus() const
{
    return status;
}

}  // namespace OrlithSDK
