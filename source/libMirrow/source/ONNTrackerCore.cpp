#include "ONNTrackerCore.h"

namespace OrlithSDK {

float ONNTrackerCore::s_minFaceScale = 0.1f;
float ONNTrackerCore::s_maxFaceScale = 1.0f;
float ONNTrackerCore::s_faceFinderSensitivity = 0.5f;

ONNTrackerCore::ONNTrackerCore(OrlithDetector* d)
    : alignment(nullptr), detector(d), pupilRefiner(nullptr), earsRefiner(nullptr), deepAlignment(nullptr),
      faceFinder(nullptr), state(0), lastBox(cvRect(0, 0, 0, 0))
{
}
ONNTrackerCore::~ONNTrackerCore() {}
bool ONNTrackerCore::getTrackingPoints(IplImage*, IplImage*, FDP*, bool) { return false; }
void ONNTrackerCore::resetTrackerState() { state = 0; }
void ONNTrackerCore::resetEarsRefiner(OrlithDetector*, Candide3Model*, Candide3Model*, Candide3Model*) {}
float ONNTrackerCore::calculateTrackingQuality(FDP*, float) const { return 0.0f; }
int ONNTrackerCore::getFaceScale() const { return lastBox.width; }
bool ONNTrackerCore::refineEars() const { return false; }
bool ONNTrackerCore::findFace(IplImage*, CvRect&) { return false; }
bool ONNTrackerCore::trackFaceFastDetector(IplImage*, CvRect*) { return false; }
void ONNTrackerCore::setFaceScaleSearchRange(float, float) {}
void ONNTrackerCore::setFaceDetectorSensitivity(float) {}
float ONNTrackerCore::inclusiveIoU(const CvRect&, const CvRect&) { return 0.0f; }
bool ONNTrackerCore::acceptQuality(int, float) { return false; }

}  // namespace OrlithSDK
