#pragma once
// Tracker core of the classical path: the tree-cascade face finder, optical
// flow box tracking, roll compensation, local re-detection and cascaded
// landmark regression started from the initial-shape network.
//
// The search values below (and the cascade finder's clustering values that
// findFace writes) are process-wide and read without a lock: the tracker
// writes them between frames from the thread that drives it, so one tracker
// per process (or one driving thread) is assumed.

#include "OrlithTrackerCore.h"

namespace ONN {
class INNRunner;
}

namespace OrlithSDK {

class AlignmentData;
class EarsRefiner;
class PupilRefiner;

class LBFTrackerCore : public OrlithTrackerCore {
public:
    explicit LBFTrackerCore(OrlithDetector* detector);
    ~LBFTrackerCore() override;
    LBFTrackerCore(const LBFTrackerCore&) = delete;
    LBFTrackerCore& operator=(const LBFTrackerCore&) = delete;

    // A frame whose points give no face box is rejected; a last box that left
    // the frame or has no extent sends the core back to the whole-frame
    // search in the same frame.
    bool getTrackingPoints(IplImage* current, IplImage* previous, FDP* out, bool additionalFace) override;
    void resetTrackerState() override;
    void resetEarsRefiner(OrlithDetector* detector, Candide3Model* pose, Candide3Model* au,
                          Candide3Model* mesh) override;
    float calculateTrackingQuality(FDP* points, float yawDegrees) const override;
    int getFaceScale() const override;
    bool refineEars() const override;

    bool findFace(IplImage* image, CvRect* box, bool additionalFace);
    bool trackFaceFastDetector(IplImage* image, CvRect* box);
    bool trackFaceOpticalFlow(IplImage* previousImage, IplImage* currentImage, FDP* previousPoints,
                              FDP* currentPoints, CvRect* box);
    // Detection in current's working image, accepted by the quality gate of
    // the current state; false also when the detection itself fails.
    bool detectPointsAndYaw(AlignmentData* current, AlignmentData* previous, float& yaw, bool flag);

    static void setFaceScaleSearchRange(float min, float max);
    // Threshold = exp((1 - s) * 6) with s clamped to 0..1.
    static void setFaceDetectorSensitivity(float s);
    static void setCNNInitShapesUse(bool use);

    // Full-search threshold, 2.75 times higher for an additional face.
    static float searchThreshold(bool additionalFace);
    static bool acceptQuality(int state, float quality);
    // Whether the box tracked this frame agrees with the box of the new points.
    static bool boxesAgree(const CvRect& tracked, const CvRect& fresh);
    // Roll beyond this many degrees is compensated by rotating the crop.
    static bool compensateRoll(float angleDegrees);

    static float m_minFaceScale;
    static float m_maxFaceScale;
    static float m_faceFinderThreshold;
    static bool m_cnnInitShapesUse;

    AlignmentData* alignment;
    AlignmentData* previousAlignment;
    OrlithDetector* detector;  // borrowed
    ONN::INNRunner* initShapeRunner;
    PupilRefiner* pupilRefiner;
    EarsRefiner* earsRefiner;
    int state;  // 0 search, 1 re-detect near lastBox, 2 tracking
    FDP* lastPoints;
    float yaw;
    CvRect lastBox;
};

}  // namespace OrlithSDK
