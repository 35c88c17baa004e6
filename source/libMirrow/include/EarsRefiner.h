#pragma once
// Ear refinement: fits its own copies of the face models to the known
// feature points for a starting position of every ear point (group 10), then
// refines the ear points with the detector's frontal ear regression (faces
// turned less than 15 degrees) or its profile one (mirrored for positive yaw).

#include <opencv2/core/core_c.h>

#include "OrlithModelFitter.h"

namespace OrlithSDK {

class AlignmentRuntime;
class Candide3Model;
class FaceData;
class FDP;

class EarsRefiner {
public:
    // The two regressions are borrowed from the detector; the models are
    // copied by the fitter.
    EarsRefiner(AlignmentRuntime* frontal, AlignmentRuntime* profile, Candide3Model* poseModel,
                Candide3Model* auModel, Candide3Model* meshModel, FittingMethod method);
    ~EarsRefiner();
    EarsRefiner(const EarsRefiner&) = delete;
    EarsRefiner& operator=(const EarsRefiner&) = delete;

    // New empty point sets in faceData and its camera focus.
    void initTrackingData(float focus);
    // The next fit starts afresh.
    void reset();

    // Ear points of points (normalised to the image, y growing downward)
    // refined in place; faceSize in pixels, yaw in degrees. false, points
    // unchanged, when the fit fails or the regressions are not usable; false
    // with the fitted ear positions when the regression refuses the image.
    bool refine(IplImage* image, FDP* points, float faceSize, float yaw);
    // The regression step alone, from the ear points as they are.
    bool detectEarPoints(IplImage* image, FDP* points, float faceSize, float yaw);

    // Both regressions loaded with the same landmark list.
    bool ready = false;
    int landmarkCount = 0;
    AlignmentRuntime* frontalEarAligner = nullptr;
    AlignmentRuntime* profileEarAligner = nullptr;
    OrlithModelFitter* fitter = nullptr;
    FaceData* faceData = nullptr;
};

}  // namespace OrlithSDK
