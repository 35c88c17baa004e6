// The public face tracker.
#include "OrlithTracker.h"

#include "OrlithSettings.h"

namespace OrlithSDK {

OrlithTracker::OrlithTracker(const char*)
    : messageInterface(nullptr), recoveryTimeout(0.0f), grayFrame(nullptr), smoothingFactors(nullptr),
      frameHeader(nullptr), frameTime(0), timeBase(0), frameTimes{}, ringIndex(0), ready(false),
      activeSettings(nullptr), pendingSettings(nullptr), measuredFrameRate(1000.0f), frameWidth(0),
      frameHeight(0), frameFormat(0), ipd(0.065f), detector(nullptr), poseModel(nullptr), auModel(nullptr),
      meshModel(nullptr), genericLoaded(false), poseLoaded(false), auLoaded(false), meshLoaded(false),
      auDisabled(false), meshDisabled(false), callerTimeStamp(-1), changes(0), faceCount(0), faceTrackers{},
      trackingStatus{}, faceImages{}, previousFaceImages{}, faceRects{}
{
}

OrlithTracker::~OrlithTracker() {}

int* OrlithTracker::track(int, int, const char*, FaceData*, int, int, int, int64_t, int)
{
    return trackingStatus;
}

void OrlithTracker::stop() {}
void OrlithTracker::reset() {}
bool OrlithTracker::setIPD(float) { return false; }
float OrlithTracker::getIPD() const { return ipd; }
OrlithSettings OrlithTracker::getTrackerConfiguration() { return OrlithSettings(); }
void OrlithTracker::setTrackerConfiguration(OrlithSettings&) {}
void OrlithTracker::setTrackerConfiguration(const char*, bool, bool) {}
const char* OrlithTracker::getSDKVersion() { return "8.7.0"; }
void OrlithTracker::setPose(float*, float*, float*) {}
float OrlithTracker::getAvgQuality(const FDP&) { return 0.0f; }
void OrlithTracker::unProjectStuff(FDP*, FDP*, int, int, float) {}
void OrlithTracker::removeTransform(FDP*, FDP*, const float*, const float*) {}
void OrlithTracker::AugmentFDP(FDP*, FDP*) {}
void OrlithTracker::processEyesClosure(IplImage*, FDP*, float*, float*, float*) {}
void OrlithTracker::GetPupilCoords(FDP*, CvMat*, int, int) {}
int OrlithTracker::clampFaceCount(int maxFaces) { return maxFaces < 1 ? 1 : (maxFaces > kMaxFaces ? kMaxFaces : maxFaces); }
CvRect OrlithTracker::faceMaskRect(float, float, int, int, int) { return cvRect(0, 0, 1, 1); }
bool OrlithTracker::isDuplicateFace(float, float, float, float, int, int, int) { return false; }
CvRect OrlithTracker::clipToImage(const CvRect& r, int, int) { return r; }
void OrlithTracker::setCoreFactory(OrlithTrackerInternal::CoreFactory factory) { coreFactory = std::move(factory); }
void OrlithTracker::setClock(Clock c) { clock = std::move(c); }

void adjustRes(unsigned& v) { v &= ~3u; }
void adjustRes(int& v) { v = (v / 4) * 4; }

}  // namespace OrlithSDK
