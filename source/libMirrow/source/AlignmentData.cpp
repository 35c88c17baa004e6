// Working record of one face alignment with its adjustment stack.

#include "AlignmentData.h"

#include "AlignmentUtils.h"
#include "FDP.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace OrlithSDK {

namespace {

// Gives the side of the initial square work image: faceSize times cropFactor, rounded. It falls
// back to 1 when the product is not finite or lies outside [1, 65536]. Example: faceSize 100 and
// cropFactor 1.5 give 150.
int workSide(int faceSize, float cropFactor)
{
    const double side = faceSize * static_cast<double>(cropFactor);
    return std::isfinite(side) && side >= 1 && side <= 1 << 16 ? static_cast<int>(std::lrint(side)) : 1;
}

}  // namespace

// Starts with no source image, a fresh point set and a face box of all -1 meaning unset. The work
// image is an 8-bit grey square of the workSide size.
AlignmentData::AlignmentData(int faceSize, float cropFactor)
    : sourceImage(nullptr),
      workImage(nullptr),
      featurePoints(new FDP()),
      faceBox(cvRect(-1, -1, -1, -1)),
      roiBox(cvRect(0, 0, 0, 0)),
      faceSize(faceSize),
      cropFactor(cropFactor)
{
    const int side = workSide(faceSize, cropFactor);
    workImage = cvCreateImage(cvSize(side, side), IPL_DEPTH_8U, 1);
}

// Frees what this object owns: the adjustments, the point set and the work image. sourceImage is
// only borrowed from the caller and is not released.
AlignmentData::~AlignmentData()
{
    deleteAdjustments();
    delete featurePoints;
    if (workImage)
        cvReleaseImage(&workImage);
}

void AlignmentData::deleteAdjustments()
{
    while (!adjustments.empty()) {
        delete adjustments.back();
        adjustments.pop_back();
    }
}

// Drops the borrowed source, resets the points, deletes all adjustments and marks the face box
// unset. roiBox and the work image buffer are kept.
void AlignmentData::clear()
{
    sourceImage = nullptr;
    featurePoints->reset();
    deleteAdjustments();
    faceBox = cvRect(-1, -1, -1, -1);
}

// Takes ownership in every case: the adjustment is deleted if apply fails, or stored so that
// revertAdjustments and deleteAdjustments can reach it later.
bool AlignmentData::applyAdjustment(Adjustment* adjustment)
{
    if (!adjustment)
        return false;
    if (!adjustment->apply(this)) {
        delete adjustment;
        return false;
    }
    adjustments.push_back(adjustment);
    return true;
}

void AlignmentData::revertAdjustments()
{
    // Runs in reverse order so each step undoes from the coordinates its own apply produced. The
    // adjustments stay in the list afterwards.
    for (auto it = adjustments.rbegin(); it != adjustments.rend(); ++it)
        (*it)->revert(this);
}

// Makes workImage an 8-bit grey image of width x height, reusing its buffer
// when that is large enough.
bool AlignmentData::prepareWorkImage(int width, int height)
{
    if (width < 1 || height < 1)
        return false;
    // The buffer is reused when each row fits within the existing stride and all rows fit within
    // imageSize; only the header width and height change. Example: a 150x150 buffer with widthStep
    // 152 can host 120x140, because 140 * 152 = 21280 <= 22800.
    const bool reusable = workImage && workImage->depth == IPL_DEPTH_8U && workImage->nChannels == 1 &&
                          workImage->roi == nullptr && width <= workImage->widthStep &&
                          static_cast<long long>(height) * workImage->widthStep <= workImage->imageSize;
    if (!reusable) {
        if (workImage)
            cvReleaseImage(&workImage);
        workImage = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
    }
    workImage->width = width;
    workImage->height = height;
    return true;
}

// On success, sourceImage borrows source, both boxes start as *box, and a crop then a resize are
// pushed that change only geometry. With resample the work image is filled from the source. Every
// failure calls clear(), so a false return leaves no adjustments and a null sourceImage. resample
// requires an 8-bit single-channel source.
bool AlignmentData::doInitAdjustment(IplImage* source, FDP* points, CvRect* box, bool resample)
{
    const bool usable = source && source->imageData && source->width > 0 && source->height > 0 && points && box &&
                        box->width > 0 && box->height > 0 &&
                        (!resample || (source->depth == IPL_DEPTH_8U && source->nChannels == 1));
    if (!usable) {
        clear();
        return false;
    }
    sourceImage = source;
    *featurePoints = *points;
    faceBox = *box;
    roiBox = *box;
    // The source's current ROI is the frame the crop starts from; cvGetImageROI reports the whole
    // image when no ROI is set. Before the crop, roiBox is grown about its centre by cropFactor
    // and floored.
    const CvRect fromRoi = cvGetImageROI(source);
    // The crop fails when the clamped region is empty (the box is off the frame).
    if (!AlignmentUtils::rescaleBB(roiBox, cropFactor, AlignmentUtils::floorToInt) ||
        !applyAdjustment(new CroppingAdjustment(fromRoi, roiBox, false, true))) {
        clear();
        return false;
    }
    // Maps the face width onto faceSize. Example: faceSize 100 and a face 250 wide give 0.4. The
    // resize scales both boxes, so the scaled roiBox sets the work image size.
    const float factor = static_cast<float>(faceSize) / static_cast<float>(faceBox.width);
    if (!applyAdjustment(new ResizingAdjustment(factor, cv::INTER_CUBIC, false, true)) ||
        !prepareWorkImage(roiBox.width, roiBox.height)) {
        clear();
        return false;
    }

    if (resample) {
        // The cropped region, before scaling, is the one the crop step kept.
        const CvRect region = static_cast<CroppingAdjustment*>(adjustments[adjustments.size() - 2])->cropRect;
        // A shallow header copy with roi cleared lets the Mat span the whole frame whatever the
        // source's ROI is.
        IplImage whole = *source;
        whole.roi = nullptr;
        const cv::Mat src = cv::cvarrToMat(&whole)(cv::Rect(region.x, region.y, region.width, region.height));
        cv::Mat dst = cv::cvarrToMat(workImage);
        // Example: with faceSize 100, a box 900 wide takes the two-step path. The first resize
        // goes to twice the target size, and the second halves that.
        if (box->width < 8 * faceSize) {
            cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
        } else {
            // A face far larger than the target: halve the remaining scale step first.
            cv::Mat twice;
            cv::resize(src, twice, cv::Size(2 * dst.cols, 2 * dst.rows), 0, 0, cv::INTER_LINEAR);
            cv::resize(twice, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
        }
        // Clears the ROI on the caller's source image as a side effect.
        cvResetImageROI(source);
    }
    return true;
}

}  // namespace OrlithSDK
