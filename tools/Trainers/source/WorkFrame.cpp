/*
 * Builds a training work frame from a labelled greyscale sample. The sample's labels become
 * feature points, and the alignment data crops and scales the face box. A nonzero roll is then
 * undone by rotating about the adjusted box centre. Finally the work image is copied out, and each
 * requested landmark is mapped into its pixel coordinates.
 */
#include "trainers/WorkFrame.h"

#include <cmath>
#include <limits>

#include <opencv2/core/core_c.h>

#include "Adjustment.h"
#include "AlignmentData.h"
#include "FDP.h"

namespace trainers {

bool makeWorkFrame(const Sample& sample, const cv::Rect& box, float roll, const std::vector<Landmark>& landmarks,
                   WorkFrame* out)
{
    if (sample.image.empty() || sample.image.type() != CV_8UC1 || box.width <= 0)
        return false;
    OrlithSDK::AlignmentData ad(100, 2.5f);
    OrlithSDK::FDP points;
    toFdp(sample, &points);
    cv::Mat frame = sample.image;  // the header is shared; resampling only sets and resets its region of interest
    IplImage source = cvIplImage(frame);
    // The height is ignored, so the box is always square in the box's width.
    CvRect faceBox = cvRect(box.x, box.y, box.width, box.width);
    if (!ad.doInitAdjustment(&source, &points, &faceBox, true))
        return false;
    if (roll != 0.0f) {
        const CvPoint2D32f centre = cvPoint2D32f(ad.faceBox.x + ad.faceBox.width * 0.5f,
                                                 ad.faceBox.y + ad.faceBox.height * 0.5f);
        // The rotation acts only within the work image's current region of interest.
        if (!ad.applyAdjustment(
                new OrlithSDK::RotationAdjustment(centre, roll, cvGetImageROI(ad.workImage), true, false)))
            return false;
    }
    const IplImage* work = ad.workImage;
    if (!work || work->width <= 0 || work->height <= 0)
        return false;
    out->image = cv::cvarrToMat(work).clone();
    out->size = float(ad.faceBox.width);
    out->centreRow = ad.faceBox.y + out->size * 0.5f;
    out->centreColumn = ad.faceBox.x + out->size * 0.5f;
    // Landmarks that the sample lacks, or that are undefined after alignment, keep NaN coordinates
    // and visibility 0.
    out->rows.assign(landmarks.size(), std::numeric_limits<float>::quiet_NaN());
    out->columns.assign(landmarks.size(), std::numeric_limits<float>::quiet_NaN());
    out->visible.assign(landmarks.size(), 0);
    for (size_t j = 0; j < landmarks.size(); ++j) {
        const auto [g, i] = landmarks[j];
        const PointLabel* label = sample.find(g, i);
        if (!label || !ad.featurePoints->FPIsDefined(g, i))
            continue;
        const float* p = ad.featurePoints->getFPPos(g, i);
        // Feature point positions are fractions of the work image, so 0.5 on a 200-pixel-wide
        // image gives column 100.
        out->columns[j] = p[0] * float(work->width);
        out->rows[j] = p[1] * float(work->height);
        out->visible[j] = label->visible ? 1 : 0;
    }
    return true;
}

}  // namespace trainers
