#pragma once
// Small steps that both tracker cores share.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

#include "AlignmentData.h"
#include "Common.h"
#include "EarsRefiner.h"
#include "FDP.h"
#include "OrlithDetector.h"
#include "PupilRefiner.h"

#include "Oruna/IInfergate.h"

namespace OrlithSDK {
namespace TrackerCoreSupport {

// An 8-bit one-channel frame with pixels.
inline bool usableFrame(const IplImage* image)
{
    return image && image->imageData && image->width > 0 && image->height > 0 && image->depth == IPL_DEPTH_8U &&
           image->nChannels == 1;
}

// A box that the next frame can start from: both sides at least 1 and some
// part of it inside the frame.
inline bool usableBox(const CvRect& box, const IplImage* frame)
{
    if (box.width < 1 || box.height < 1)
        return false;
    const long long right = static_cast<long long>(box.x) + box.width;
    const long long bottom = static_cast<long long>(box.y) + box.height;
    return right > 0 && bottom > 0 && box.x < frame->width && box.y < frame->height;
}

// out = the points with y counted from the bottom edge; the record is
// cleared for the next frame.
inline void reportPoints(AlignmentData* data, FDP* out)
{
    *out = *data->featurePoints;
    Common::verticalFlip(out);
    data->clear();
}

// A pupil refiner on the detector's pupil network when pupil refinement is on
// and the network is there; null otherwise.
inline PupilRefiner* makePupilRefiner(OrlithDetector* detector)
{
    if (!detector || !detector->refinePupils || !detector->pupilFrontend)
        return nullptr;
    return new PupilRefiner(detector->pupilFrontend->GetModel());
}

// Deletes refiner and makes a new one on the detector's ear regressions over
// the given models (tracking fit); null without a detector.
inline void replaceEarsRefiner(EarsRefiner*& refiner, OrlithDetector* detector, Candide3Model* pose,
                               Candide3Model* au, Candide3Model* mesh)
{
    delete refiner;
    refiner = nullptr;
    if (detector)
        refiner = new EarsRefiner(detector->frontalEarAligner, detector->profileEarAligner, pose, au, mesh,
                                  UPDATE_FITTING_METHOD);
}

}  // namespace TrackerCoreSupport
}  // namespace OrlithSDK
