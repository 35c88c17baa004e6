#include "OrlithDetector.h"

namespace OrlithSDK {

OrlithDetector::OrlithDetector(const char*) {}
OrlithDetector::~OrlithDetector() {}
bool OrlithDetector::isInitialized() { return false; }
void OrlithDetector::loadFaceDetectorData(const char*) {}
void OrlithDetector::deleteFaceDetectorData() {}
void OrlithDetector::loadAlignData(const char*) {}
void OrlithDetector::deleteAlignData() {}
void OrlithDetector::loadPupilNNModel(const char*) {}
void OrlithDetector::deletePupilNNModel() {}
void OrlithDetector::loadEarsCascades(const char*) {}
void OrlithDetector::deleteEarsCascades() {}
bool OrlithDetector::detectFeaturePointsLBF(IplImage*, const CvRect&, ONN::INNRunner*, FDP*, float&, bool, bool, int,
                                            int)
{
    return false;
}
bool OrlithDetector::detectFeaturePointsONN(IplImage*, const CvRect&, DeepAlignmentRuntime*, FDP*, float&, bool, bool)
{
    return false;
}
bool OrlithDetector::detectPointsLBF(IplImage*, const CvRect&, FDP*, float, int, int) { return false; }
bool OrlithDetector::detectPointsLBFSingleCascade(IplImage*, AlignmentRuntime*, FDP*, const CvRect&, bool, int, int)
{
    return false;
}
bool OrlithDetector::detectPointsONN(IplImage*, CvRect, DeepAlignmentRuntime*, FDP*, float&) { return false; }
float OrlithDetector::estimateAlignmentQuality(FDP*, float) { return 0.0f; }
float OrlithDetector::estimateAlignmentQualitySimple(FDP*) { return 0.0f; }
void OrlithDetector::verifyLandmarks(IplImage*, FDP*, float) {}
bool OrlithDetector::calculateBoundingBox(int, int, FDP*, CvRect*, bool) { return false; }
void OrlithDetector::setLBFStageModifier(int) {}
void OrlithDetector::setTrackerPerturbationNum(int) {}
void OrlithDetector::setTrackerPerturbationThreadsNum(int) {}
void OrlithDetector::setDetectorPerturbationNum(int) {}
void OrlithDetector::setDetectorSensitivity(float) {}
void OrlithDetector::setRefinePupils(bool) {}
void OrlithDetector::setRefineEars(bool) {}
void OrlithDetector::setUseONN(unsigned int) {}
void Sleep(int) {}

}  // namespace OrlithSDK
