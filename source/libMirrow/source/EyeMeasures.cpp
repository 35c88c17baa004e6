/*
 * Derives eye measures from the group 3 feature points. It maps the pupil positions into the
 * fitting plane and gives a per-eye openness, the lid gap divided by the pupil distance in pixels.
 * processEyesClosure is the image-level entry and passes the image size to eyeClosureEstimates.
 * eyeClosureEstimates uses an open value for each eye it cannot measure, and eyeIsOpen compares an
 * estimate with the model's open threshold.
 */
#include "EyeMeasures.h"

#include "Candide3Model.h"
#include "FDP.h"
#include "MathUtils.h"

#include <cmath>

namespace OrlithSDK {

void GetPupilCoords(FDP* points, CvMat* out, int width, int height)
{
    // Needs a float matrix with at least four elements and a positive width and height; otherwise
    // out is left as it is.
    if (!points || !out || CV_MAT_TYPE(out->type) != CV_32FC1 || out->rows * out->cols < 4 || width < 1 ||
        height < 1)
        return;
    float ax, ay;
    fittingPlaneAspect(width, height, ax, ay);
    const float* left = points->getFPPos(3, 5);
    const float* right = points->getFPPos(3, 6);
    // Each 0 to 1 coordinate u maps to 1 - 2u scaled by an aspect factor, so u 0.5 gives 0 and u
    // 0.25 gives 0.5 times ax. The order is left x, left y, right x, right y.
    const float v[4] = {(1.0f - 2.0f * left[0]) * ax, (1.0f - 2.0f * left[1]) * ay, (1.0f - 2.0f * right[0]) * ax,
                        (1.0f - 2.0f * right[1]) * ay};
    for (int k = 0; k < 4; ++k)
        cvSetReal1D(out, k, v[k]);
}

float eyeOpenValue()
{
    // One above the threshold, so eyeIsOpen accepts it.
    return Candide3Model::EYE_OPEN_THRESHOLD + 1.0f;
}

bool eyeIsOpen(float estimate)
{
    return estimate > Candide3Model::EYE_OPEN_THRESHOLD;
}

void eyeClosureEstimates(const FDP* points, int W, int H, const float* translation, const float* rotation,
                         float* out)
{
    if (!out)
        return;
    // Both eyes default to open, and every early return keeps that.
    out[0] = out[1] = eyeOpenValue();
    if (!points || !translation || !rotation)
        return;
    for (int k = 1; k <= 4; ++k)
        if (!points->FPIsDefined(3, k))
            return;
    // Without two distinct pupils there is nothing to measure the lids against.
    if (!points->FPIsDefined(3, 5) || !points->FPIsDefined(3, 6))
        return;

    float P[5][2];
    for (int k = 1; k <= 4; ++k) {
        const float* p = points->getFPPos(3, k);
        P[k][0] = float(W) * p[0];
        // Converted to pixels with y measured from the bottom; the distances below do not change
        // with this flip.
        P[k][1] = (1.0f - p[1]) * float(H);
    }
    const float* a = points->getFPPos(3, 5);
    const float* b = points->getFPPos(3, 6);
    const float pupilDistance = std::hypot(float(W) * (a[0] - b[0]), float(H) * (a[1] - b[1]));
    if (!(pupilDistance > 0.0f) || !std::isfinite(pupilDistance))
        return;

    const float PI = MathUtils::PI;
    // e0 is kept when turn is below 1.5 pi, and e1 when turn is above 0.5 pi. For example, turn
    // 0.3 keeps only e0 and turn pi keeps both.
    const float turn = rotation[1] - std::atan2(translation[0], translation[2]);
    // e0 is the gap between points 3.1 and 3.3, and e1 the gap between 3.2 and 3.4, each divided
    // by the pupil distance.
    const float e0 = std::hypot(P[1][0] - P[3][0], P[1][1] - P[3][1]) / pupilDistance;
    const float e1 = std::hypot(P[2][0] - P[4][0], P[2][1] - P[4][1]) / pupilDistance;
    if (turn < PI + PI * 0.5f && std::isfinite(e0))
        out[0] = e0;
    if (turn > PI - PI * 0.5f && std::isfinite(e1))
        out[1] = e1;
}

void processEyesClosure(IplImage* image, FDP* points, float* translation, float* rotation, float* out)
{
    if (!out)
        return;
    if (!image) {
        out[0] = out[1] = eyeOpenValue();
        return;
    }
    const CvSize size = cvGetSize(image);  // the region of interest when there is one
    eyeClosureEstimates(points, size.width, size.height, translation, rotation, out);
}

}  // namespace OrlithSDK
