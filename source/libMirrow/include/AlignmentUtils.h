#pragma once
// Static geometry helpers on feature-point sets, boxes and crops.
//
// Unless stated otherwise points are normalised to an image of width W and
// height H (pixel = (x * W, y * H), y growing downward); the defined points of
// a set are those of groups 2 to 15 whose defined flag is set. Operations that
// move points change x and y only.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace OrlithSDK {

class FDP;

class AlignmentUtils {
public:
    // Square face box from the eye corners (3.11, 3.7, 3.12, 3.8), the nose
    // (9.5, 9.4) and the mouth (8.1). false, out untouched, when one of them is
    // not defined. flip: the points' y grows upward.
    static bool calculateBoundingBox(int W, int H, const FDP* points, CvRect* out, bool flip, float factor);

    // Square box centred on the extent of the detected points (ears excluded).
    // false, out untouched, when no point counts.
    static bool calculateMinMaxBoundingBox(int W, int H, const FDP* points, CvRect* out);

    // *out = a new image of exactly rect's size; the parts outside the image
    // are filled by the border rule (0 constant zero, 1 replicate). false and
    // *out = null when rect is empty or does not touch the image.
    static bool getPaddedCrop(IplImage* image, IplImage** out, CvRect& rect, int borderType);

    // Clamps rect to the image in place; with copy, *out = a new image of the
    // clamped region (null when that region is empty). Returns how far rect
    // stuck out on the left and the top.
    static CvPoint getAdjustedCrop(IplImage* image, IplImage** out, CvRect& rect, bool copy);

    // Roll of the face in degrees: 0 when the nose lies straight below the
    // brows' midpoint.
    static float calculateAlignmentAngle(FDP* points, int W, int H);

    // Mean of the non-negative qualities of the defined points (NaN when none).
    static float calculateTrackingQualitySimple(FDP* points);

    // Replaces the image by its rotation about centre (degrees, counter-
    // clockwise), bilinear, zero outside. false when nothing could be done.
    static bool rotateImage(IplImage* image, CvPoint2D32f centre, float angle);
    // Turns the defined points the way rotateImage turns the image.
    static bool rotateFDP(FDP* points, int W, int H, CvPoint2D32f centre, float angle);

    // Defined points from normalised-to-a to normalised-to-b.
    static bool switchFDPROI(FDP* points, const CvRect& a, const CvRect& b);
    // Defined points from normalised-to-a's size to normalised-to-box b, and back.
    static bool normalizeFDPToBB(FDP* points, const CvRect& a, const CvRect& b);
    static bool denormalizeFDPFromBB(FDP* points, const CvRect& a, const CvRect& b);

    // Box moved from a's frame to b's.
    static void switchBBROI(CvRect& box, const CvRect& a, const CvRect& b);
    // Box scaled by f about the origin; false (box unchanged) for a factor or
    // result that is not finite or does not fit an int.
    static bool resizeBB(CvRect& box, float f);
    // Box scaled by f about its centre, rounded by roundingFunction.
    static bool rescaleBB(CvRect& box, float f, int (*roundingFunction)(double));
    // Rounding helpers for rescaleBB.
    static int floorToInt(double v);
    static int roundToInt(double v);
    // Whether an image of this size, depth and channel count can be created
    // (its byte size fits the int that the image header keeps).
    static bool imageFits(int width, int height, int depth, int channels);

    // Defined points from image-normalised to box-normalised (or back with inverse).
    static bool cropFDP(FDP* points, int W, int H, const CvRect& box, bool inverse);

    // A new image (owned by the caller): the face crop turned upright; null
    // when a box cannot be computed.
    static IplImage* getAlignedFaceCrop(IplImage* image, FDP* points, bool fast, float factor);
};

}  // namespace OrlithSDK
