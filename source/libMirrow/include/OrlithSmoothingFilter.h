#pragma once
// Temporal smoothing of one face's feature points (positions and qualities)
// and iris radii, laid out over the channels of three SmoothingFilters.

#include <opencv2/core/core_c.h>

#include "SmoothingFilter.h"

namespace OrlithSDK {

class FDP;

// Accepted for the interface; every method smooths the same way.
enum SmoothingMethod { SMOOTHING_METHOD_DEFAULT = 0, SMOOTHING_METHOD_SG = 1 };

class OrlithSmoothingFilter {
public:
    // Keeps a copy of the 8 x 1 float factor matrix (slot k = element k); a
    // missing matrix or slot reads as -1 (no coordinate smoothing).
    OrlithSmoothingFilter(CvMat* smoothingFactors, SmoothingMethod method);
    ~OrlithSmoothingFilter();

    OrlithSmoothingFilter(const OrlithSmoothingFilter&) = delete;
    OrlithSmoothingFilter& operator=(const OrlithSmoothingFilter&) = delete;

    void setSmoothingFactors(CvMat* m);
    void enable();
    void disable();
    void startFrame();
    void reset();

    // Positions of the main regions, then the qualities of all points.
    void do_smoothing(FDP* points, long time);
    // Positions of the ear points, then the qualities of all points again.
    void do_smoothingEars(FDP* points, long time);
    // Rows of (group, first index, last index, factor value).
    void smooth(FDP* points, long time, const float rows[][4], int rowCount);
    void smoothIrisValue(SmoothingFilter* filter, float* value, long* base, long now);
    void do_smoothingIris(float* iris, long* base0, long* base1, long now);

    // Factor slot k, -1 when the matrix lacks it.
    float factor(int slot) const;

private:
    CvMat* smoothingFactors;
    SmoothingFilter* pointFilter;
    SmoothingFilter* irisFilters[2];
};

}  // namespace OrlithSDK
