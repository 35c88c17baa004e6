// Tracker core of the neural path.

#include "ONNTrackerCore.h"

#include "AlignmentData.h"
#include "AlignmentUtils.h"
#include "DeepAlignmentRuntime.h"
#include "EarsRefiner.h"
#include "FDP.h"
#include "ONNFaceFinder.h"
#include "OrlithDetector.h"
#include "PupilRefiner.h"
#include "TrackerCoreSupport.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <vector>

namespace OrlithSDK {

using namespace TrackerCoreSupport;

// These search settings are shared by every tracker core and are read on each full-frame
// detection, so the setters change them for all instances.
float ONNTrackerCore::s_minFaceScale = 0.15f;
float ONNTrackerCore::s_maxFaceScale = 1.0f;
float ONNTrackerCore::s_faceFinderSensitivity = 0.75f;

namespace {

// Sentinel for no tracked box; getFaceScale reports its width, -1, while no face is tracked.
const CvRect kNoBox = {-1, -1, -1, -1};
// Re-detection near the last box: every face the finder sees, of any size.
const float kRedetectionSensitivity = 0.95f;
// Re-detection succeeds only when the best overlap with the previous box is strictly above this
// value.
const float kMinRedetectionOverlap = 0.1f;

// Strict bounds keep the later float-to-int casts defined; NaN and infinities fail.
bool fitsInt(float v) { return std::isfinite(v) && v > static_cast<float>(INT_MIN) && v < static_cast<float>(INT_MAX); }

// The square on a detection's width, each value truncated toward zero.
bool squareOnWidth(const ONNFaceFinder::Detection& d, CvRect& box)
{
    // Only the width is used for both sides, which matches the square boxes the finder returns.
    // For example, x1 95.7 and width 110.2 give a box at x 95 with side 110.
    const float w = d.x2 - d.x1;
    if (!fitsInt(d.x1) || !fitsInt(d.y1) || !fitsInt(w))
        return false;
    const int side = static_cast<int>(w);
    box = cvRect(static_cast<int>(d.x1), static_cast<int>(d.y1), side, side);
    return true;
}

// Intersection over union of two boxes given by their inclusive corners.
float cornerIoU(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2)
{
    // Corners are inclusive, hence the +1. A non-positive width or height means no overlap, and a
    // non-positive union returns 0 instead of dividing.
    const float iw = std::min(ax2, bx2) - std::max(ax1, bx1) + 1.0f;
    const float ih = std::min(ay2, by2) - std::max(ay1, by1) + 1.0f;
    const float inter = iw > 0.0f && ih > 0.0f ? iw * ih : 0.0f;
    const float areaA = (ax2 - ax1 + 1.0f) * (ay2 - ay1 + 1.0f);
    const float areaB = (bx2 - bx1 + 1.0f) * (by2 - by1 + 1.0f);
    const float total = areaA + areaB - inter;
    return total > 0.0f ? inter / total : 0.0f;
}

}  // namespace

// The ears refiner stays null until resetEarsRefiner creates one. State 0 with kNoBox makes the
// next frame run a full search.
ONNTrackerCore::ONNTrackerCore(OrlithDetector* d)
    : alignment(new AlignmentData(96, 2.5f)),
      detector(d),
      pupilRefiner(makePupilRefiner(d)),
      earsRefiner(nullptr),
      deepAlignment(new DeepAlignmentRuntime(d ? d->deepAlignmentData : nullptr)),
      faceFinder(new ONNFaceFinder(d ? d->faceFinderData : nullptr)),
      state(0),
      lastBox(kNoBox)
{
}

// The core deletes every part it created; the detector is not deleted.
ONNTrackerCore::~ONNTrackerCore()
{
    delete alignment;
    delete pupilRefiner;
    delete earsRefiner;
    delete deepAlignment;
    delete faceFinder;
}

void ONNTrackerCore::setFaceScaleSearchRange(float min, float max)
{
    // The values are stored unchecked. findFaces clamps a negative minimum to zero, and it caps
    // the maximum at 1 when the minimum is at most 1.
    s_minFaceScale = min;
    s_maxFaceScale = max;
}

void ONNTrackerCore::setFaceDetectorSensitivity(float s)
{
    // Unlike the scale range, sensitivity is clamped into [0, 1].
    s_faceFinderSensitivity = std::min(std::max(s, 0.0f), 1.0f);
}

float ONNTrackerCore::inclusiveIoU(const CvRect& a, const CvRect& b)
{
    // x + width is taken as the inclusive far corner, so a box 10 wide counts as 11 pixels across.
    return cornerIoU(static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(a.x) + a.width,
                                   static_cast<float>(a.y) + a.height, static_cast<float>(b.x),
                                   static_cast<float>(b.y), static_cast<float>(b.x) + b.width,
                                   static_cast<float>(b.y) + b.height);
}

bool ONNTrackerCore::acceptQuality(int state, float quality)
{
    // A frame continuing a track (state 2) needs quality above 0.35, and any other frame needs
    // above 0.5. For example, 0.4 keeps an ongoing track but does not start one.
    return state == 2 ? quality > 0.35f : quality > 0.5f;
}

bool ONNTrackerCore::findFace(IplImage* image, CvRect& box)
{
    std::vector<ONNFaceFinder::Detection> detections;
    // Searches the whole image with the caller's sensitivity and scale range.
    if (!faceFinder || faceFinder->findFaces(image, detections, s_faceFinderSensitivity, s_minFaceScale,
                                             s_maxFaceScale, nullptr) <= 0)
        return false;
    // The finder puts the largest face first.
    return squareOnWidth(detections.front(), box);
}

bool ONNTrackerCore::trackFaceFastDetector(IplImage* image, CvRect* box)
{
    std::vector<ONNFaceFinder::Detection> detections;
    // box is both the input, the previous box, and the output, the re-detected square; it is
    // overwritten only on success.
    if (!box || !faceFinder ||
        faceFinder->findFaces(image, detections, kRedetectionSensitivity, 0.0f, 1.0f, nullptr) <= 0)
        return false;
    const float bx = static_cast<float>(box->x), by = static_cast<float>(box->y);
    const float bx2 = bx + static_cast<float>(box->width), by2 = by + static_cast<float>(box->height);
    const ONNFaceFinder::Detection* best = nullptr;
    float bestOverlap = 0.0f;
    for (const ONNFaceFinder::Detection& d : detections) {
        // The detection with the highest overlap wins; on a tie the earlier one, in the finder's
        // order, is kept.
        const float overlap = cornerIoU(bx, by, bx2, by2, d.x1, d.y1, d.x2, d.y2);
        if (!best || overlap > bestOverlap) {
            best = &d;
            bestOverlap = overlap;
        }
    }
    if (!(bestOverlap > kMinRedetectionOverlap))
        return false;
    return squareOnWidth(*best, *box);
}

bool ONNTrackerCore::getTrackingPoints(IplImage* current, IplImage* /*previous*/, FDP* out, bool /*additionalFace*/)
{
    AlignmentData* ad = alignment;
    // Three states drive this method. State 0 searches the whole frame, state 2 tracks from
    // lastBox, and state 1, set after a weak frame, crops around lastBox and then re-detects
    // inside the work image. Every failure resets to state 0 and returns false.
    if (!detector || !out || !usableFrame(current)) {
        resetTrackerState();
        return false;
    }
    // A box that left the frame or collapsed cannot be cropped: search again.
    if (state != 0 && !usableBox(lastBox, current))
        resetTrackerState();

    if (state == 0) {
        CvRect box;
        if (!findFace(current, box) || !ad->doInitAdjustment(current, out, &box, true)) {
            resetTrackerState();
            return false;
        }
    } else {
        // The crop must come first, because re-detection runs on ad->workImage and replaces
        // ad->faceBox, which the alignment below reads.
        if (!ad->doInitAdjustment(current, out, &lastBox, true) ||
            (state == 1 && !trackFaceFastDetector(ad->workImage, &ad->faceBox))) {
            resetTrackerState();
            return false;
        }
    }

    float yaw = 0.0f;
    if (!detector->detectFeaturePointsONN(ad->workImage, ad->faceBox, deepAlignment, ad->featurePoints, yaw, false,
                                          false)) {
        resetTrackerState();
        return false;
    }
    const float quality = detector->estimateAlignmentQualitySimple(ad->featurePoints);

    // Ear refinement runs before revertAdjustments, on the work image; pupil refinement runs after
    // it, on the current frame.
    if (acceptQuality(state, quality)) {
        if (detector->refineEars && earsRefiner) {
            CvRect earBox;
            if (!AlignmentUtils::calculateBoundingBox(ad->workImage->width, ad->workImage->height, ad->featurePoints,
                                                      &earBox, false, 1.0f) ||
                !earsRefiner->refine(ad->workImage, ad->featurePoints, static_cast<float>(earBox.width), yaw)) {
                resetTrackerState();
                return false;
            }
        }
        // Points are mapped back to the current frame before their bounding box becomes lastBox
        // for the next frame.
        ad->revertAdjustments();
        CvRect box;
        if (!AlignmentUtils::calculateMinMaxBoundingBox(current->width, current->height, ad->featurePoints, &box)) {
            resetTrackerState();
            return false;
        }
        lastBox = box;
        state = 2;
        if (detector->refinePupils && pupilRefiner)
            pupilRefiner->refine(current, ad->featurePoints, yaw);
        deepAlignment->m_usePreviousRoll = true;
        reportPoints(ad, out);
        return true;
    }

    // A weak frame is dropped unless the previous frame was accepted; only state 2 may fall back
    // to state 1.
    if (state != 2) {
        resetTrackerState();
        return false;
    }
    // A weak tracking frame still reports its points; the next frame
    // re-detects near the box it started from.
    ad->revertAdjustments();
    state = 1;
    lastBox = ad->faceBox;
    // Roll from the previous frame is reused only after an accepted frame.
    deepAlignment->m_usePreviousRoll = false;
    reportPoints(ad, out);
    return true;
}

void ONNTrackerCore::resetTrackerState()
{
    // Clears everything the next frame would reuse, so it starts with a full search.
    state = 0;
    lastBox = kNoBox;
    alignment->clear();
    deepAlignment->m_usePreviousRoll = false;
    if (earsRefiner)
        earsRefiner->reset();
}

void ONNTrackerCore::resetEarsRefiner(OrlithDetector* /*detector*/, Candide3Model* pose, Candide3Model* au,
                                      Candide3Model* mesh)
{
    // The detector argument is ignored; the member detector is passed instead.
    replaceEarsRefiner(earsRefiner, detector, pose, au, mesh);
}

float ONNTrackerCore::calculateTrackingQuality(FDP* points, float yawDegrees) const
{
    // Returns 0 when there is no detector.
    return detector ? detector->estimateAlignmentQuality(points, yawDegrees) : 0.0f;
}

// Reports the width of the tracked box, or -1 when no face is tracked.
int ONNTrackerCore::getFaceScale() const { return lastBox.width; }

bool ONNTrackerCore::refineEars() const { return detector && detector->refineEars; }

}  // namespace OrlithSDK
