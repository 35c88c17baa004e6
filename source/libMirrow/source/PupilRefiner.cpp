#include "PupilRefiner.h"

#include "FDP.h"

namespace OrlithSDK {

PupilRefiner::PupilRefiner(ONN::INNModel* m) : model(m) {}
PupilRefiner::~PupilRefiner() {}
void PupilRefiner::refine(IplImage*, FDP*, float) {}
IplImage* PupilRefiner::getResizedEyeImage(IplImage*, FeaturePoint, FeaturePoint, CvRect&) { return nullptr; }
void PupilRefiner::refineSingleEye(IplImage*, IplImage*, CvRect&, FDP*, ONN::INNRunner*, EyeType) {}
void PupilRefiner::setAverageIrisRadius(FDP*, EyeType) {}

}  // namespace OrlithSDK
