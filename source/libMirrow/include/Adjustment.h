#pragma once
// Steps that take a face from the frame into the working frame of an
// AlignmentData (crop, rotation, resize) and take its points and face box
// back again.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace OrlithSDK {

class AlignmentData;

class Adjustment {
public:
    Adjustment(bool transformImage, bool fromSource);
    virtual ~Adjustment() = 0;
    // Applies the step to data. false when it cannot be applied (missing
    // image, empty region, factor or angle that is not finite); data is then
    // left as it was.
    virtual bool apply(AlignmentData* data) = 0;
    // Undoes the step's effect on the points and the face box.
    virtual void revert(AlignmentData* data) = 0;

    bool transformImage;  // the step changes the working image too
    bool fromSource;      // the image part reads the source image instead of the working image
};

class CroppingAdjustment : public Adjustment {
public:
    CroppingAdjustment(CvRect fromRoi, CvRect cropRect, bool transformImage, bool fromSource);
    ~CroppingAdjustment() override;
    bool apply(AlignmentData* data) override;
    void revert(AlignmentData* data) override;

    CvRect fromRoi;   // region the coordinates refer to before the step
    CvRect cropRect;  // the crop in the same pixel frame, clamped to the image when applied
};

class RotationAdjustment : public Adjustment {
public:
    RotationAdjustment(CvPoint2D32f centre, float angle, CvRect roi, bool transformImage, bool fromSource);
    ~RotationAdjustment() override;
    bool apply(AlignmentData* data) override;
    void revert(AlignmentData* data) override;

    CvPoint2D32f centre;  // pixels of the working frame
    float angle;          // degrees, counter-clockwise
    CvRect roi;           // its width and height normalise the points on revert
};

class ResizingAdjustment : public Adjustment {
public:
    ResizingAdjustment(float resizeFactor, int interpolation, bool transformImage, bool fromSource);
    ~ResizingAdjustment() override;
    bool apply(AlignmentData* data) override;
    void revert(AlignmentData* data) override;

    float resizeFactor;
    int interpolation;  // OpenCV interpolation code
};

}  // namespace OrlithSDK
