#pragma once
// Pupil refinement: for each eye turned enough towards the camera, a square
// crop around the eye corners, resized to 32 x 32, goes through the pupil
// network, which returns the pupil centre and the iris radius within the
// crop. An eye that cannot be refined keeps its pupil position and gets an
// average iris radius from its width. The radius, normalised by the image
// width, is stored in the pupil point's z.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

#include "FDP.h"

namespace ONN {
class INNModel;
class INNRunner;
}  // namespace ONN

namespace OrlithSDK {

// 0: pupil 3.6, corners 3.12 and 3.8, lids 3.14 and 3.10;
// 1: pupil 3.5, corners 3.11 and 3.7, lids 3.13 and 3.9.
enum EyeType : int { EYE_TYPE_0 = 0, EYE_TYPE_1 = 1 };

class PupilRefiner {
public:
    // Side of the network input.
    static const int kInputSide = 32;

    // Makes its own runner from model (borrowed: the detector's pupil network,
    // which must outlive this refiner).
    explicit PupilRefiner(ONN::INNModel* model);
    ~PupilRefiner();
    PupilRefiner(const PupilRefiner&) = delete;
    PupilRefiner& operator=(const PupilRefiner&) = delete;

    // Refines the pupils of points (normalised to the 8-bit grey image, y
    // growing downward) in place; yaw in degrees.
    void refine(IplImage* image, FDP* points, float yaw);

    // A new 32 x 32 crop around the two corners (rect receives the region of
    // image it came from), or null when the crop does not fit well enough.
    static IplImage* getResizedEyeImage(IplImage* image, FeaturePoint corner1, FeaturePoint corner2,
                                        CvRect& rect);
    // Runs the network on eyeImage and writes the pupil and iris radius of
    // the eye; an eye for which the network gives no output gets the average
    // radius.
    static void refineSingleEye(IplImage* image, IplImage* eyeImage, CvRect& rect, FDP* points,
                                ONN::INNRunner* runner, EyeType eye);
    // Keeps the pupil position; z = corner distance / 5 (normalised units).
    static void setAverageIrisRadius(FDP* points, EyeType eye);

    // The model is loaded and the runner initialised.
    bool ready = false;
    ONN::INNModel* model = nullptr;
    ONN::INNRunner* runner = nullptr;
};

}  // namespace OrlithSDK
