// Crop, rotation and resize steps of an alignment.

#include "Adjustment.h"

#include "AlignmentData.h"
#include "AlignmentUtils.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

namespace OrlithSDK {

namespace {

// True only for a non-null image that has a pixel buffer and a positive width and height. Every
// step below checks this before it reads pixels or replaces the work image.
bool hasPixels(const IplImage* image)
{
    return image && image->imageData && image->width > 0 && image->height > 0;
}

// Replaces data's working image by image (the old one is released).
void replaceWorkImage(AlignmentData* data, IplImage* image)
{
    // The identity check matters when a step hands back the current work image: releasing it first
    // would leave workImage pointing at freed memory.
    if (data->workImage && data->workImage != image)
        cvReleaseImage(&data->workImage);
    data->workImage = image;
}

}  // namespace

// transformImage decides whether apply touches pixels or only the geometry (points and boxes).
// fromSource decides whether sourceImage or workImage is the image read.
Adjustment::Adjustment(bool transformImage, bool fromSource) : transformImage(transformImage), fromSource(fromSource)
{
}

Adjustment::~Adjustment() {}

// Crop

CroppingAdjustment::CroppingAdjustment(CvRect fromRoi, CvRect cropRect, bool transformImage, bool fromSource)
    : Adjustment(transformImage, fromSource), fromRoi(fromRoi), cropRect(cropRect)
{
}

CroppingAdjustment::~CroppingAdjustment() {}

// The first getAdjustedCrop call only clamps cropRect to the chosen image; the second, with copy
// set, copies the clamped region into a new work image. cropRect is then replaced by the clamped
// rect, so revert maps back from the same rect apply mapped into. Example: cropRect (-10, 5, 100,
// 100) on an 80x80 image clamps to (0, 5, 80, 75).
bool CroppingAdjustment::apply(AlignmentData* data)
{
    if (!data)
        return false;
    IplImage* image = fromSource ? data->sourceImage : data->workImage;
    if (!hasPixels(image))
        return false;
    CvRect clamped = cropRect;
    AlignmentUtils::getAdjustedCrop(image, nullptr, clamped, false);
    // A rect lying wholly off the frame clamps to a zero or negative size, and nothing in data is
    // changed.
    if (clamped.width <= 0 || clamped.height <= 0)
        return false;

    if (transformImage) {
        IplImage* crop = nullptr;
        // The rect is already inside the image here, so this call only copies. A null crop means
        // no copy was made, and data is still unchanged.
        AlignmentUtils::getAdjustedCrop(image, &crop, clamped, true);
        if (!crop)
            return false;
        replaceWorkImage(data, crop);
    }
    cropRect = clamped;
    // Points and face box move from fromRoi coordinates into cropRect coordinates, and roiBox
    // becomes the crop.
    AlignmentUtils::switchFDPROI(data->featurePoints, fromRoi, cropRect);
    AlignmentUtils::switchBBROI(data->faceBox, fromRoi, cropRect);
    data->roiBox = cropRect;
    return true;
}

// Maps points and face box from cropRect back to fromRoi. The images and roiBox keep the values
// apply gave them.
void CroppingAdjustment::revert(AlignmentData* data)
{
    if (!data)
        return;
    AlignmentUtils::switchFDPROI(data->featurePoints, cropRect, fromRoi);
    AlignmentUtils::switchBBROI(data->faceBox, cropRect, fromRoi);
}

// Rotation

RotationAdjustment::RotationAdjustment(CvPoint2D32f centre, float angle, CvRect roi, bool transformImage,
                                       bool fromSource)
    : Adjustment(transformImage, fromSource), centre(centre), angle(angle), roi(roi)
{
}

RotationAdjustment::~RotationAdjustment() {}

bool RotationAdjustment::apply(AlignmentData* data)
{
    // roiBox must be non-empty because its width and height are the pixel space in which the
    // normalised points are rotated.
    if (!data || !std::isfinite(angle) || !std::isfinite(centre.x) || !std::isfinite(centre.y) ||
        data->roiBox.width <= 0 || data->roiBox.height <= 0)
        return false;
    // Reading from the source always needs its pixels, since they are cloned. Otherwise the work
    // image is checked only if it is going to be rotated.
    if (fromSource ? !hasPixels(data->sourceImage) : (transformImage && !hasPixels(data->workImage)))
        return false;

    if (fromSource) {
        // The source is cloned with its ROI reset, so the rotation covers the whole frame and the
        // caller's source image is left untouched.
        IplImage* copy = cvCloneImage(data->sourceImage);
        cvResetImageROI(copy);
        replaceWorkImage(data, copy);
    }
    // Points and image are rotated about the same centre by the same angle, so they stay in
    // register.
    AlignmentUtils::rotateFDP(data->featurePoints, data->roiBox.width, data->roiBox.height, centre, angle);
    if (transformImage)
        AlignmentUtils::rotateImage(data->workImage, centre, angle);
    return true;
}

void RotationAdjustment::revert(AlignmentData* data)
{
    if (!data)
        return;
    // Uses the roi saved at construction rather than data->roiBox, so later changes to roiBox do
    // not alter the inverse rotation.
    AlignmentUtils::rotateFDP(data->featurePoints, roi.width, roi.height, centre, -angle);
}

// Resize

ResizingAdjustment::ResizingAdjustment(float resizeFactor, int interpolation, bool transformImage, bool fromSource)
    : Adjustment(transformImage, fromSource), resizeFactor(resizeFactor), interpolation(interpolation)
{
}

ResizingAdjustment::~ResizingAdjustment() {}

bool ResizingAdjustment::apply(AlignmentData* data)
{
    // The negated form !(f > 0) also rejects NaN. The boxes are scaled into copies first, so any
    // failure leaves data as it was. Example: factor 0.5 turns face (40, 60, 200, 200) into (20,
    // 30, 100, 100).
    if (!data || !std::isfinite(resizeFactor) || !(resizeFactor > 0.0f))
        return false;
    CvRect face = data->faceBox, roi = data->roiBox;
    if (!AlignmentUtils::resizeBB(face, resizeFactor) || !AlignmentUtils::resizeBB(roi, resizeFactor))
        return false;

    if (transformImage) {
        IplImage* image = fromSource ? data->sourceImage : data->workImage;
        if (!hasPixels(image) || interpolation < cv::INTER_NEAREST || interpolation > cv::INTER_LANCZOS4)
            return false;
        const cv::Mat src = cv::cvarrToMat(image);
        // Target size is rounded to the nearest integer. Example: 641 columns at 0.5 gives 320.5,
        // which lrint rounds to 320 in the default rounding mode.
        const double width = std::lrint(src.cols * static_cast<double>(resizeFactor));
        const double height = std::lrint(src.rows * static_cast<double>(resizeFactor));
        // Both dimensions must fit an int, and the padded byte count must fit too, before
        // cvCreateImage is called with them.
        if (!(width <= INT_MAX && height <= INT_MAX) ||
            !AlignmentUtils::imageFits(static_cast<int>(width), static_cast<int>(height), image->depth,
                                       image->nChannels))
            return false;
        IplImage* resized =
            cvCreateImage(cvSize(static_cast<int>(width), static_cast<int>(height)), image->depth, image->nChannels);
        cv::Mat dst = cv::cvarrToMat(resized);
        cv::resize(src, dst, dst.size(), 0, 0, interpolation);
        replaceWorkImage(data, resized);
    }
    // The boxes are committed only after the image step, if there is one, has succeeded.
    data->faceBox = face;
    data->roiBox = roi;
    return true;
}

void ResizingAdjustment::revert(AlignmentData* data)
{
    if (!data)
        return;
    // Only faceBox is scaled back, and rounding can leave it a pixel off. Example: width 101 at
    // 0.5 becomes 50, and 50 at 2 becomes 100.
    AlignmentUtils::resizeBB(data->faceBox, 1.0f / resizeFactor);
}

}  // namespace OrlithSDK
