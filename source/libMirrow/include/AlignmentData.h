#pragma once
// Working record for aligning one face in one frame: the borrowed frame, an
// owned working image with the points and boxes in its frame, and the stack of
// adjustments that lead there from the frame.

#include "Adjustment.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

#include <vector>

namespace OrlithSDK {

class FDP;

class AlignmentData {
public:
    AlignmentData(int faceSize, float cropFactor);
    ~AlignmentData();
    AlignmentData(const AlignmentData&) = delete;
    AlignmentData& operator=(const AlignmentData&) = delete;

    // Forgets the frame, the points, the face box and the adjustments; the
    // working image and roiBox stay.
    void clear();
    // Takes ownership of adjustment and applies it. When it cannot be applied
    // it is deleted at once (not kept for reverting) and false is returned.
    bool applyAdjustment(Adjustment* adjustment);
    // Reverts every adjustment, last applied first; the list stays.
    void revertAdjustments();
    // Starts an alignment: points normalised to source, box in source pixels.
    // Crops cropFactor times the box around it and scales it so the face is
    // faceSize pixels wide; with resample the working image receives that
    // region of the source. false, with the record cleared, when the box is
    // empty, does not touch the source, or the source cannot be resampled.
    bool doInitAdjustment(IplImage* source, FDP* points, CvRect* box, bool resample);

    IplImage* sourceImage;  // borrowed
    IplImage* workImage;    // owned, 8-bit grey
    FDP* featurePoints;     // owned, normalised to the region reached
    CvRect faceBox;
    CvRect roiBox;
    int faceSize;
    float cropFactor;
    std::vector<Adjustment*> adjustments;  // owned, in the order applied

private:
    void deleteAdjustments();
    bool prepareWorkImage(int width, int height);
};

}  // namespace OrlithSDK
