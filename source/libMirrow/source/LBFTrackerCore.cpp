#include "LBFTrackerCore.h"

namespace OrlithSDK {

float LBFTrackerCore::m_minFaceScale = 0.1f;
float LBFTrackerCore::m_maxFaceScale = 1.0f;
float LBFTrackerCore::m_faceFinderThreshold = 4.48f;
bool LBFTrackerCore::m_cnnInitShapesUse = true;

LBFTrackerCore::LBFTrackerCore(OrlithDetector* d)
    : alignment(nullptr), previousAlignment(nullptr), detector(d), initShapeRunner(nullptr), pupilRefiner(nullptr),
      earsRefiner(nullptr), state(0), lastPoints(nullptr), yaw(0.0f), lastBox(cvRect(0, 0, 0, 0))
{
}
LBFTrackerCore::~LBFTrackerCore() {}
bool LBFTrackerCore::getTrackingPoints(IplImage*, IplImage*, FDP*, bool) { return false; }
void LBFTrackerCore::resetTrackerState() { state = 0; }
void LBFTrackerCore::resetEarsRefiner(OrlithDetector*, Candide3Model*, Candide3Model*, Candide3Model*) {}
float LBFTrackerCore::calculateTrackingQuality(FDP*, float) const { return 0.0f; }
int LBFTrackerCore::getFaceScale() const { return lastBox.width; }
bool LBFTrackerCore::refineEars() const { return false; }
bool LBFTrackerCore::findFace(IplImage*, CvRect*, bool) { return false; }
bool LBFTrackerCore::trackFaceFastDetector(IplImage*, CvRect*) { return false; }
bool LBFTrackerCore::trackFaceOpticalFlow(IplImage*, IplImage*, FDP*, FDP*, CvRect*) { return false; }
bool LBFTrackerCore::detectPointsAndYaw(AlignmentData*, AlignmentData*, float&, bool) { return false; }
void LBFTrackerCore::setFaceScaleSearchRange(float, float) {}
void LBFTrackerCore::setFaceDetectorSensitivity(float) {}
void LBFTrackerCore::setCNNInitShapesUse(bool) {}
float LBFTrackerCore::searchThreshold(bool) { return 0.0f; }
bool LBFTrackerCore::acceptQuality(int, float) { return false; }
bool LBFTrackerCore::boxesAgree(const CvRect&, const CvRect&) { return false; }
bool LBFTrackerCore::compensateRoll(float) { return false; }

}  // namespace OrlithSDK
