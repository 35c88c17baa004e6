#include "OrlithTrackerInternal.h"

#include "OrlithTrackerCore.h"

namespace OrlithSDK {

OrlithTrackerInternal::OrlithTrackerInternal()
    : core(nullptr), result(nullptr), status(0), smoothing(nullptr), fitter(nullptr), poseModel(nullptr),
      auModel(nullptr), meshModel(nullptr), trackedPoints(nullptr), fittingPoints(nullptr), smoothingStart(0),
      recoveryStart(0), irisBase0(-1), irisBase1(-1), hasAu(false), hasMesh(false), modelsGiven(true),
      recoveryTimeout(0), width(0), height(0), ipd(0.065f), frameTime(0), frameRate(0.0f), changes(0) {}

OrlithTrackerInternal::~OrlithTrackerInternal() {}

int OrlithTrackerInternal::init(IplImage*, OrlithDetector*, Candide3Model*, Candide3Model*, Candide3Model*, CvMat*,
                                int) {
    return 1;
}
int OrlithTrackerInternal::update(IplImage*, IplImage*, int64_t, float, bool) { return status; }
int OrlithTrackerInternal::getTrackingData(FaceData*) { return 0; }
void OrlithTrackerInternal::swapTrackingData() {}
void OrlithTrackerInternal::initTrackingData() {}
bool OrlithTrackerInternal::do_fitting(bool, IplImage*) { return false; }
bool OrlithTrackerInternal::setIPD(float) { return false; }
float OrlithTrackerInternal::getIPD() const { return ipd; }
bool OrlithTrackerInternal::shouldReset(int bits) const {
    return bits == 511 ? changes == 511 : (changes & bits) != 0;
}
OrlithTrackerCore* OrlithTrackerInternal::createTrackerCore(unsigned, OrlithDetector*) const { return nullptr; }
void OrlithTrackerInternal::releaseCore() {}
void OrlithTrackerInternal::drop() {}
void OrlithTrackerInternal::setCoreFactory(CoreFactory factory) { coreFactory = std::move(factory); }
void OrlithTrackerInternal::setRecoveryTimeout(int milliseconds) { recoveryTimeout = milliseconds; }
int OrlithTrackerInternal::getStatus() const { return status; }

}  // namespace OrlithSDK
