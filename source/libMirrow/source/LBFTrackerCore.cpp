// Tracker core of the classical path.

#include "LBFTrackerCore.h"

#include "Adjustment.h"
#include "AlignmentData.h"
#include "AlignmentUtils.h"
#include "EarsRefiner.h"
#include "FDP.h"
#include "InitCNNData.h"
#include "N3FaceFinder.h"
#include "OrlithDetector.h"
#include "PupilRefiner.h"
#include "TrackerCoreSupport.h"

#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"

#include <algorithm>
#include <cmath>

namespace OrlithSDK {

using namespace TrackerCoreSupport;

// The search settings are static, so every tracker core shares them.
float LBFTrackerCore::m_minFaceScale = 0.15f;
float LBFTrackerCore::m_maxFaceScale = 1.0f;
// Default threshold; setFaceDetectorSensitivity maps a sensitivity of 0.6 to about 11.
float LBFTrackerCore::m_faceFinderThreshold = 11.0f;
bool LBFTrackerCore::m_cnnInitShapesUse = false;

namespace {

// A width of -1 marks that no box is held; getFaceScale then returns -1.
const CvRect kNoBox = {-1, -1, -1, -1};
const int kMaxSearchBoxes = 128;
// A further face is searched for with a stricter threshold.
const float kAdditionalFaceFactor = 2.75f;
// A roll beyond this many degrees either way makes getTrackingPoints turn the working images
// upright.
const float kRollLimitDegrees = 5.0f;

// Eye corners, nose and mouth: the points whose flow moves the box.
const int kFlowPointCount = 9;
const int kFlowPoints[kFlowPointCount][2] = {{3, 7}, {3, 8}, {3, 11}, {3, 12}, {9, 5},
                                              {9, 4}, {8, 1}, {8, 4}, {8, 3}};

CvPoint2D32f centreOf(const CvRect& box)
{
    return cvPoint2D32f(box.x + box.width * 0.5f, box.y + box.height * 0.5f);
}

}  // namespace

// The ears refiner starts empty and is made only by resetEarsRefiner. The detector is borrowed and
// never deleted here, while the alignment data, lastPoints, both refiners and the runner are
// owned.
LBFTrackerCore::LBFTrackerCore(OrlithDetector* d)
    : alignment(new AlignmentData(100, 2.5f)),
      previousAlignment(new AlignmentData(100, 2.5f)),
      detector(d),
      initShapeRunner(nullptr),
      pupilRefiner(makePupilRefiner(d)),
      earsRefiner(nullptr),
      state(0),
      lastPoints(new FDP()),
      yaw(0.0f),
      lastBox(kNoBox)
{
    // No runner on a classifier network that the data refused.
    const InitCNNData* classifier = detector ? detector->initShapeData : nullptr;
    ONN::INNModel* model = classifier && classifier->loaded ? classifier->getModel() : nullptr;
    if (model)
        initShapeRunner = model->CreateRunner();
}

LBFTrackerCore::~LBFTrackerCore()
{
    delete alignment;
    delete previousAlignment;
    delete lastPoints;
    delete pupilRefiner;
    delete earsRefiner;
    delete initShapeRunner;
}

void LBFTrackerCore::setFaceScaleSearchRange(float min, float max)
{
    m_minFaceScale = min;
    m_maxFaceScale = max;
}

// Sensitivity is clamped to 0..1 and mapped to exp(6 (1 - s)). A sensitivity of 1 gives threshold
// 1, 0.5 gives about 20.1, and 0 gives about 403.
void LBFTrackerCore::setFaceDetectorSensitivity(float s)
{
    s = std::min(std::max(s, 0.0f), 1.0f);
    m_faceFinderThreshold = std::exp((1.0f - s) * 6.0f);
}

void LBFTrackerCore::setCNNInitShapesUse(bool use) { m_cnnInitShapesUse = use; }

// An additional face needs 2.75 times the threshold, which is 30.25 at the default.
float LBFTrackerCore::searchThreshold(bool additionalFace)
{
    return additionalFace ? m_faceFinderThreshold * kAdditionalFaceFactor : m_faceFinderThreshold;
}

// Points found while following optical flow (state 2) pass above 0.15; fresh or re-detected points
// need more than 0.35.
bool LBFTrackerCore::acceptQuality(int state, float quality)
{
    return state == 2 ? quality > 0.15f : quality > 0.35f;
}

// Agreement needs centres less than 5% of the fresh width apart and a width ratio strictly between
// 0.85 and 1.15. For a fresh width of 200, that means centres within 10 pixels and a tracked width
// from 171 to 229.
bool LBFTrackerCore::boxesAgree(const CvRect& tracked, const CvRect& fresh)
{
    if (fresh.width <= 0)
        return false;
    const CvPoint2D32f c1 = centreOf(tracked), c2 = centreOf(fresh);
    const float d = std::hypot(c1.x - c2.x, c1.y - c2.y);
    const float r = static_cast<float>(tracked.width) / static_cast<float>(fresh.width);
    return d < 0.05f * fresh.width && r > 0.85f && r < 1.15f;
}

bool LBFTrackerCore::compensateRoll(float angleDegrees) { return std::fabs(angleDegrees) > kRollLimitDegrees; }

// Sets the finder's shared parameters on every call, then keeps the widest of at most 128
// detections. It returns that box as a square of its width; among equal widths, the first wins.
bool LBFTrackerCore::findFace(IplImage* image, CvRect* box, bool additionalFace)
{
    if (!box)
        return false;
    N3FaceFinder::m_qc = m_faceFinderThreshold;
    N3FaceFinder::m_ol = 0.3f;
    N3FaceFinder::m_k = 3;
    CvRect boxes[kMaxSearchBoxes];
    const int n = std::min(N3FaceFinder::findFacesRASW(image, boxes, kMaxSearchBoxes, m_minFaceScale,
                                                       m_maxFaceScale, nullptr, searchThreshold(additionalFace)),
                           kMaxSearchBoxes);
    if (n <= 0)
        return false;
    const CvRect* widest = &boxes[0];
    for (int i = 1; i < n; ++i) {
        if (boxes[i].width > widest->width)
            widest = &boxes[i];
    }
    *box = cvRect(widest->x, widest->y, widest->width, widest->width);
    return true;
}

bool LBFTrackerCore::trackFaceFastDetector(IplImage* image, CvRect* box)
{
    return box && N3FaceFinder::findFaceFast(image, box);
}

// Flow starts from nine landmarks of the previous points, scaled from normalised positions to
// pixels. A non-finite one fails the call before the box is touched.
bool LBFTrackerCore::trackFaceOpticalFlow(IplImage* previousImage, IplImage* currentImage, FDP* previousPoints,
                                          FDP* currentPoints, CvRect* box)
{
    if (!usableFrame(previousImage) || !usableFrame(currentImage) || !previousPoints || !currentPoints || !box ||
        box->width < 1 || box->height < 1)
        return false;
    CvPoint2D32f points[kFlowPointCount];
    for (int k = 0; k < kFlowPointCount; ++k) {
        const float* p = previousPoints->getFPPos(kFlowPoints[k][0], kFlowPoints[k][1]);
        points[k] = cvPoint2D32f(p[0] * previousImage->width, p[1] * previousImage->height);
        if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y))
            return false;
    }
    const CvRect whole = cvRect(0, 0, currentImage->width, currentImage->height);
    // currentPoints are taken into box terms before trackFace moves the box and brought back with
    // the moved box, so they follow it. The mapping back also happens when tracking fails.
    AlignmentUtils::normalizeFDPToBB(currentPoints, whole, *box);
    const CvRect before = *box;
    bool ok = N3FaceFinder::trackFace(currentImage, previousImage, points, kFlowPointCount, *box);
    // A box scaled down to nothing is no box to follow.
    if (ok && (box->width < 1 || box->height < 1)) {
        *box = before;
        ok = false;
    }
    AlignmentUtils::denormalizeFDPFromBB(currentPoints, whole, *box);
    return ok;
}

// Quality is judged by the state the tracker is in, so the same points can pass while following
// flow and fail after a search.
bool LBFTrackerCore::detectPointsAndYaw(AlignmentData* current, AlignmentData* /*previous*/, float& yawOut,
                                        bool /*flag*/)
{
    if (!current || !detector ||
        !detector->detectFeaturePointsLBF(current->workImage, current->faceBox, initShapeRunner,
                                          current->featurePoints, yawOut, false, false, -1, -1))
        return false;
    return acceptQuality(state, detector->estimateAlignmentQuality(current->featurePoints, yawOut));
}

// state is 0 while searching, 1 while re-detecting near the last box with the fast detector, and 2
// while following optical flow. Any failure resets to searching and returns false; out is filled
// only on success.
bool LBFTrackerCore::getTrackingPoints(IplImage* current, IplImage* previous, FDP* out, bool additionalFace)
{
    AlignmentData* ad = alignment;
    AlignmentData* pd = previousAlignment;
    if (!detector || !out || !usableFrame(current)) {
        resetTrackerState();
        return false;
    }
    // A box that left the frame or collapsed cannot be cropped: search again.
    if (state != 0 && !usableBox(lastBox, current))
        resetTrackerState();

    if (state == 0) {
        CvRect box;
        if (!findFace(current, &box, additionalFace) || !ad->doInitAdjustment(current, out, &box, true)) {
            resetTrackerState();
            return false;
        }
    } else {
        // The previous frame's working image is resampled only when tracking.
        if (!ad->doInitAdjustment(current, lastPoints, &lastBox, true) ||
            !pd->doInitAdjustment(previous, lastPoints, &lastBox, state == 2)) {
            resetTrackerState();
            return false;
        }
        // Lost flow drops to state 1 within the same frame, so the fast detector below runs at
        // once.
        if (state == 2 &&
            !trackFaceOpticalFlow(pd->workImage, ad->workImage, pd->featurePoints, ad->featurePoints, &ad->faceBox))
            state = 1;

        // Turn the face upright by the roll of the previous accepted points.
        const float angle =
            AlignmentUtils::calculateAlignmentAngle(pd->featurePoints, pd->roiBox.width, pd->roiBox.height);
        if (compensateRoll(angle)) {
            const CvPoint2D32f centre = centreOf(ad->faceBox);
            // The previous image is turned only when the current one took the rotation, so the two
            // stay rotated alike.
            if (ad->applyAdjustment(new RotationAdjustment(centre, angle, cvGetImageROI(ad->workImage), true, false)))
                pd->applyAdjustment(new RotationAdjustment(centre, angle, cvGetImageROI(ad->workImage), false, false));
        }

        if (state == 1 && !trackFaceFastDetector(ad->workImage, &ad->faceBox)) {
            resetTrackerState();
            return false;
        }
    }

    if (!detectPointsAndYaw(ad, pd, yaw, state != 2)) {
        resetTrackerState();
        return false;
    }
    if (detector->refineEars && earsRefiner &&
        !earsRefiner->refine(ad->workImage, ad->featurePoints, static_cast<float>(ad->faceBox.width), yaw)) {
        resetTrackerState();
        return false;
    }

    // Adjustments are reverted before the box is measured against the full frame and before pupils
    // are refined on it.
    ad->revertAdjustments();
    CvRect newBox;
    // Without the eye, nose and mouth points there is no box to go on from.
    if (!AlignmentUtils::calculateBoundingBox(current->width, current->height, ad->featurePoints, &newBox, false,
                                              1.0f)) {
        resetTrackerState();
        return false;
    }
    // Agreeing boxes keep the flow box and state 2. Otherwise state 2 falls to 1, states 0 and 1
    // move to 2, and lastBox is taken from the points.
    if (state == 2 && boxesAgree(ad->faceBox, newBox)) {
        lastBox = ad->faceBox;
    } else {
        // A fresh face goes on tracking; a tracked box that disagrees with the
        // points is re-detected near the new box in the next frame.
        state = state == 2 ? 1 : 2;
        lastBox = newBox;
    }
    *lastPoints = *ad->featurePoints;

    // lastPoints was saved before this refinement, so the next frame starts from unrefined pupils.
    if (detector->refinePupils && pupilRefiner)
        pupilRefiner->refine(current, ad->featurePoints, yaw);
    reportPoints(ad, out);
    // The previous alignment is cleared after each accepted frame and set up again from lastPoints
    // in the next one.
    pd->clear();
    return true;
}

// lastPoints is kept; only the state, box, both alignment data and the ears refiner are reset.
void LBFTrackerCore::resetTrackerState()
{
    state = 0;
    lastBox = kNoBox;
    alignment->clear();
    previousAlignment->clear();
    if (earsRefiner)
        earsRefiner->reset();
}

// Builds the refiner from the member detector; the detector argument is not used.
void LBFTrackerCore::resetEarsRefiner(OrlithDetector* /*detector*/, Candide3Model* pose, Candide3Model* au,
                                      Candide3Model* mesh)
{
    replaceEarsRefiner(earsRefiner, detector, pose, au, mesh);
}

float LBFTrackerCore::calculateTrackingQuality(FDP* points, float yawDegrees) const
{
    return detector ? detector->estimateAlignmentQuality(points, yawDegrees) : 0.0f;
}

int LBFTrackerCore::getFaceScale() const { return lastBox.width; }

bool LBFTrackerCore::refineEars() const { return detector && detector->refineEars; }

}  // namespace OrlithSDK
