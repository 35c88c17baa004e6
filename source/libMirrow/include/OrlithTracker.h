#pragma once
// The public face tracker: built from a tracker configuration file, it takes
// one frame per track() call and follows up to kMaxFaces faces.
//
// Everything heavy (detector, face models, per-face trackers) is built at the
// first valid frame and rebuilt in parts when the settings change. One thread
// drives a tracker; track() and stop() are serialised on the track lock and
// the settings exchange on the settings lock (track lock first).

#include "OrlithTrackerInternal.h"

#include <opencv2/core/types_c.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace OrlithSDK {

class Candide3Model;
class FaceData;
class FDP;
class OrlithDetector;
class OrlithSettings;
class OrlithTrackerCore;
class TrackerGUIInterface;

// Lower a value to a multiple of 4 in place.
void adjustRes(unsigned& v);
void adjustRes(int& v);

class OrlithTracker {
public:
    static constexpr int kMaxFaces = 20;

    // Reads the configuration file (a null path reads nothing and keeps the
    // defaults) and starts the inference engine once per process. Nothing is
    // loaded until the first valid frame.
    explicit OrlithTracker(const char* configurationFile);
    virtual ~OrlithTracker();
    OrlithTracker(const OrlithTracker&) = delete;
    OrlithTracker& operator=(const OrlithTracker&) = delete;

    // One frame. Returns the tracker's own array of kMaxFaces statuses
    // (0 OFF, 1 OK, 2 RECOVERING, 3 INIT), valid until the next call.
    // format: 0 RGB, 1 BGR, 2 luminance, 3 RGBA, 4 BGRA. origin is not read.
    // widthStep <= 0 means packed rows. timeStamp in milliseconds, -1 uses the
    // tracker's own clock. maxFaces is clamped to 1..kMaxFaces. out may be
    // null; otherwise it holds one record per face that maxFaces allows. An
    // invalid frame turns every status OFF and leaves out untouched.
    virtual int* track(int width, int height, const char* pixels, FaceData* out, int format, int origin,
                       int widthStep, int64_t timeStamp, int maxFaces);

    // Ends tracking: each face's result is finalised and the next frame sets
    // everything up again.
    void stop();
    // The next frame sets everything up again.
    void reset();
    // Inter-pupillary distance of the face models (metres). Refuses values
    // that are not positive and finite (returns false, changes nothing).
    bool setIPD(float value);
    float getIPD() const;

    // A copy of the pending settings.
    OrlithSettings getTrackerConfiguration();
    // Replaces the pending settings; they take effect at the next frame.
    // Change bits still pending are kept (the union of both).
    void setTrackerConfiguration(OrlithSettings& settings);
    // Reads a configuration file into the pending settings and switches the
    // action-unit and mesh models.
    void setTrackerConfiguration(const char* configurationFile, bool disableAu, bool disableMesh);

    static const char* getSDKVersion();

    // pose6 = rotation x, y, z, then translation x, y, z.
    static void setPose(float* pose6, float* translation3, float* rotation3);
    // Mean quality of the defined points whose quality is above -1 (NaN when none).
    static float getAvgQuality(const FDP& points);
    static void unProjectStuff(FDP* points2D, FDP* points3D, int width, int height, float focus);
    // Undoes the face model's pose (translation, then the inverse rotation).
    static void removeTransform(FDP* in, FDP* out, const float* rotation3, const float* translation3);
    // Copies every point defined in from and not in to.
    static void AugmentFDP(FDP* from, FDP* to);
    static void processEyesClosure(IplImage* image, FDP* points, float* translation, float* rotation, float* out);
    static void GetPupilCoords(FDP* points, CvMat* out, int width, int height);

    // Pure pieces of the frame road.
    // maxFaces clamped to 1..kMaxFaces.
    static int clampFaceCount(int maxFaces);
    // The area blacked out in the other faces' images for a face whose point
    // 12.1 lies at (px, py) (normalised, y up) with face box width faceScale,
    // in a width x height frame. x and y are clamped to
    // [0, max(0, width - 10)] and [0, max(0, height - 10)].
    static CvRect faceMaskRect(float px, float py, int faceScale, int width, int height);
    // Whether a face at (px, py) duplicates one at (qx, qy): their pixel
    // distance is below L / 10, L = 1.2 x the face's faceScale.
    static bool isDuplicateFace(float px, float py, float qx, float qy, int faceScale, int width, int height);
    // The part of r inside a width x height image; width or height 0 when
    // nothing is inside.
    static CvRect clipToImage(const CvRect& r, int width, int height);

    // Seams for tests and embedders.
    // Makes the tracker core of face `face` for every per-face tracker
    // created from now on; null means the real cores.
    using CoreFactory = std::function<OrlithTrackerCore*(int face, unsigned useONN, OrlithDetector* detector)>;
    void setCoreFactory(CoreFactory factory);
    // Milliseconds of a monotonic clock; null means std::chrono::steady_clock.
    using Clock = std::function<uint64_t()>;
    void setClock(Clock clock);

    // What the set-ups have built so far.
    struct SetupCounts {
        int detectorsBuilt = 0;
        int alignDataLoads = 0;
        int faceDetectorLoads = 0;
        int pupilLoads = 0;
        int earLoads = 0;
        int modelLoads = 0;         // model files read
        int trackersCreated = 0;    // per-face trackers
        int setups = 0;             // Init runs
    };
    const SetupCounts& setupCounts() const { return counts; }

protected:
    bool Init();
    void initDetector();
    void initModels();
    bool loadModel(Candide3Model** slot, int type);
    void initTrackerInternal();
    bool shouldReset(int bits) const;
    void grabFrame(bool restartRing);
    uint64_t getCurrentTimeMs(bool restart);
    void prepareFramesForMT();
    void calculateOccludeForMT();
    int* terminateMT();
    void Finish();
    void resetLocked();
    void releaseModels();
    void releaseFaceImages();
    // Truncation to int that saturates; NaN gives 0.
    static int saturatingInt(float v);

    TrackerGUIInterface* messageInterface;
    float recoveryTimeout;
    IplImage* grayFrame;
    CvMat* smoothingFactors;  // 8 x 1, 32-bit float
    IplImage* frameHeader;    // header over the caller's pixels
    int64_t frameTime;
    uint64_t timeBase;        // own clock's zero, monotonic milliseconds
    uint64_t frameTimes[10];  // own-clock times of the last 10 frames
    int ringIndex;            // -1: ring to be cleared
    bool ready;
    OrlithSettings* activeSettings;
    OrlithSettings* pendingSettings;
    float measuredFrameRate;
    int frameWidth;
    int frameHeight;
    int frameFormat;
    float ipd;
    std::mutex trackMutex;
    std::mutex settingsMutex;
    std::string detectorPath;
    OrlithDetector* detector;
    Candide3Model* poseModel;
    Candide3Model* auModel;
    Candide3Model* meshModel;
    bool genericLoaded;
    bool poseLoaded;
    bool auLoaded;
    bool meshLoaded;
    bool auDisabled;
    bool meshDisabled;
    int64_t callerTimeStamp;  // -1: own clock
    unsigned changes;
    std::string cfgDir;       // through the last separator, at most 1023 characters
    int faceCount;
    OrlithTrackerInternal* faceTrackers[kMaxFaces];
    int trackingStatus[kMaxFaces];
    IplImage* faceImages[kMaxFaces];
    IplImage* previousFaceImages[kMaxFaces];
    CvRect faceRects[kMaxFaces];
    bool seedFaceImages;      // the face images are fresh: the next frame is also their previous one

    CoreFactory coreFactory;
    Clock clock;
    SetupCounts counts;
};

}  // namespace OrlithSDK
