#pragma once
// Eye measures of one face: pupil positions on the fitting plane and the
// per-eye opening estimates with their open/closed decision.

#include <opencv2/core/types_c.h>

namespace OrlithSDK {

class FDP;

// The four floats of out (a 4 x 1 float matrix): pupils 3.5 and 3.6 of
// points (normalised, y from the top edge) on the fitting plane of a
// width x height image.
void GetPupilCoords(FDP* points, CvMat* out, int width, int height);

// Per-eye opening of points (normalised, y from the top edge) in the pixels of
// image's region of interest (the whole image without one): the eyelid gap
// relative to the pupil distance; the open value 1.08 when it cannot be
// measured or the head is turned away on that eye's side.
void processEyesClosure(IplImage* image, FDP* points, float* translation, float* rotation, float* out);

// The same on a W x H pixel frame.
void eyeClosureEstimates(const FDP* points, int W, int H, const float* translation, const float* rotation,
                         float* out);

// The value reported when an eye's opening cannot be measured: open.
float eyeOpenValue();

// An eye whose estimate is at or below the threshold (0.08) is closed.
bool eyeIsOpen(float estimate);

}  // namespace OrlithSDK
