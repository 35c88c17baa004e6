#pragma once
// Tracks one face: asks its tracker core for the feature points, smooths
// them, fits its own copies of the face models, estimates the eyes and keeps
// the face's status (0 OFF, 1 OK, 2 RECOVERING, 3 INIT) with a recovery clock.

#include <opencv2/core/types_c.h>

#include <cstdint>
#include <functional>

namespace OrlithSDK {

class Candide3Model;
class FaceData;
class FDP;
class OrlithDetector;
class OrlithModelFitter;
class OrlithSmoothingFilter;
class OrlithTrackerCore;

class OrlithTrackerInternal {
public:
    // Makes the tracker core for a use-ONN value; tests replace it with a
    // scripted core. Null means the real cores.
    using CoreFactory = std::function<OrlithTrackerCore*(unsigned useONN, OrlithDetector* detector)>;

    OrlithTrackerInternal();
    ~OrlithTrackerInternal();
    OrlithTrackerInternal(const OrlithTrackerInternal&) = delete;
    OrlithTrackerInternal& operator=(const OrlithTrackerInternal&) = delete;

    int init(IplImage* frame, OrlithDetector* detector, Candide3Model* pose, Candide3Model* au,
             Candide3Model* mesh, CvMat* smoothingFactors, int changes);
    int update(IplImage* current, IplImage* previous, int64_t frameTime, float frameRate, bool additionalFace);
    int getTrackingData(FaceData* out);
    void swapTrackingData();
    void initTrackingData();
    bool do_fitting(bool found, IplImage* image);
    // Refuses values that are not positive and finite.
    bool setIPD(float value);
    float getIPD() const;
    bool shouldReset(int bits) const;
    OrlithTrackerCore* createTrackerCore(unsigned useONN, OrlithDetector* detector) const;

    // Deletes the tracker core and leaves it null, so nothing made from the
    // detector's networks outlives a reload; init() creates it again.
    void releaseCore();
    // Forgets the face after it was dropped as a duplicate: core search state
    // and fitter reset, status OFF.
    void drop();

    void setCoreFactory(CoreFactory factory);
    void setRecoveryTimeout(int milliseconds);
    int getStatus() const;

    OrlithTrackerCore* core;
    FaceData* result;
    int status;
    OrlithSmoothingFilter* smoothing;
    OrlithModelFitter* fitter;
    Candide3Model* poseModel;
    Candide3Model* auModel;
    Candide3Model* meshModel;
    FDP* trackedPoints;
    FDP* fittingPoints;
    int64_t smoothingStart;
    int64_t recoveryStart;  // -1 when not running
    long irisBase0;
    long irisBase1;
    bool hasAu;
    bool hasMesh;
    bool modelsGiven;
    int recoveryTimeout;
    int width;
    int height;
    float ipd;
    int64_t frameTime;
    float frameRate;
    int changes;

private:
    void deleteModels();
    // A fitter over a pose copy exists.
    bool fitsModels() const;
    // Where the record's mesh data and unit values come from.
    void modelSources(Candide3Model*& meshSource, Candide3Model*& unitSource) const;
    // Sizes the result record's model arrays (and names) for the model copies.
    void allocateRecordArrays();

    CoreFactory coreFactory;
};

}  // namespace OrlithSDK
