#pragma once
// Tracker core of the neural path: the neural face finder, re-detection near
// the last box and the deep alignment, accepted by the points' own
// confidences.
//
// The search values below are process-wide and read without a lock: the
// tracker writes them between frames from the thread that drives it, so one
// tracker per process (or one driving thread) is assumed.

#include "OrlithTrackerCore.h"

namespace OrlithSDK {

class AlignmentData;
class DeepAlignmentRuntime;
class EarsRefiner;
class ONNFaceFinder;
class PupilRefiner;

class ONNTrackerCore : public OrlithTrackerCore {
public:
    explicit ONNTrackerCore(OrlithDetector* detector);
    ~ONNTrackerCore() override;
    ONNTrackerCore(const ONNTrackerCore&) = delete;
    ONNTrackerCore& operator=(const ONNTrackerCore&) = delete;

    // A failed detection, or points that give no face box, reject the frame;
    // a last box that left the frame or has no extent sends the core back to
    // the whole-frame search in the same frame.
    bool getTrackingPoints(IplImage* current, IplImage* previous, FDP* out, bool additionalFace) override;
    void resetTrackerState() override;
    void resetEarsRefiner(OrlithDetector* detector, Candide3Model* pose, Candide3Model* au,
                          Candide3Model* mesh) override;
    float calculateTrackingQuality(FDP* points, float yawDegrees) const override;
    int getFaceScale() const override;
    bool refineEars() const override;

    // Whole-image search; box = a square on the largest detection's width.
    bool findFace(IplImage* image, CvRect& box);
    // Re-detection near box (in image's coordinates).
    bool trackFaceFastDetector(IplImage* image, CvRect* box);

    static void setFaceScaleSearchRange(float min, float max);
    // Clamped to 0..1.
    static void setFaceDetectorSensitivity(float s);

    // Intersection over union with inclusive pixel extents.
    static float inclusiveIoU(const CvRect& a, const CvRect& b);
    // Whether an alignment of this quality is accepted in the given state.
    static bool acceptQuality(int state, float quality);

    static float s_minFaceScale;
    static float s_maxFaceScale;
    static float s_faceFinderSensitivity;

    AlignmentData* alignment;
    OrlithDetector* detector;  // borrowed
    PupilRefiner* pupilRefiner;
    EarsRefiner* earsRefiner;
    DeepAlignmentRuntime* deepAlignment;
    ONNFaceFinder* faceFinder;
    int state;  // 0 search, 1 re-detect near lastBox, 2 tracking
    CvRect lastBox;
};

}  // namespace OrlithSDK
