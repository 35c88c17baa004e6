// The public face tracker: frame intake, per-face masked images, the per-face
// trackers' updates, duplicate faces, the settings exchange and the small
// public helpers. The (re)initialisation lives in OrlithTrackerInit.cpp.
#include "OrlithTracker.h"

#include "Candide3Model.h"
#include "Common.h"
#include "EyeMeasures.h"
#include "FDP.h"
#include "FaceData.h"
#include "ONNInit.h"
#include "OrlithDetector.h"
#include "OrlithSettings.h"
#include "OrlithTrackerInternal.h"
#include "TrackerGUIInterface.h"

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace OrlithSDK {

namespace {

// Channels of the frame formats 0 RGB, 1 BGR, 2 luminance, 3 RGBA, 4 BGRA.
const int kFormatChannels[5] = {3, 3, 1, 4, 4};
// Formats outside 0..4 are rejected in track by a single unsigned comparison, which also catches
// negative values.
const int kFormatCount = 5;

// The rectangle stored for a face with no usable track this frame.
const CvRect kNoRect = {0, 0, 1, 1};

// The pointer is nulled, so a second call does nothing.
void releaseImage(IplImage*& image)
{
    if (image)
        cvReleaseImage(&image);
    image = nullptr;
}

}  // namespace

// NaN is the only value that fails v == v, and it maps to 0. 2147483520 is the largest float below
// 2^31, so it and anything above saturate to INT_MAX, and values at or below -2^31 saturate to
// INT_MIN. Other values truncate toward zero: 3.9 gives 3 and -3.9 gives -3.
int OrlithTracker::saturatingInt(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483520.0f)
        return std::numeric_limits<int>::max();
    if (v <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return int(v);
}

// Keeps the text up to and including the last slash or backslash, reading at most 1023 characters.
// "cfg/tracker.cfg" gives "cfg/", while a bare file name or null gives an empty directory.
void Common::setCfgDirPath(const char* path, std::string& dir)
{
    dir.clear();
    if (!path)
        return;
    const std::string p(path, strnlen(path, 1023));
    const size_t slash = p.find_last_of("/\\");
    if (slash != std::string::npos)
        dir = p.substr(0, slash + 1);
}

// The configuration directory is derived before ONNInit and before the settings are read. The
// pending settings start as a copy of the active ones.
OrlithTracker::OrlithTracker(const char* configurationFile)
    : messageInterface(nullptr), recoveryTimeout(0.0f), grayFrame(nullptr), smoothingFactors(nullptr),
      frameHeader(nullptr), frameTime(0), timeBase(0), frameTimes{}, ringIndex(0), ready(false),
      activeSettings(nullptr), pendingSettings(nullptr), measuredFrameRate(1000.0f), frameWidth(0),
      frameHeight(0), frameFormat(0), ipd(0.065f), detector(nullptr), poseModel(nullptr), auModel(nullptr),
      meshModel(nullptr), genericLoaded(false), poseLoaded(false), auLoaded(false), meshLoaded(false),
      auDisabled(false), meshDisabled(false), callerTimeStamp(-1), changes(0), faceCount(0), faceTrackers{},
      trackingStatus{}, faceImages{}, previousFaceImages{}, faceRects{}, seedFaceImages(false)
{
    Common::setCfgDirPath(configurationFile, cfgDir);
    ONNInit(cfgDir);
    messageInterface = new TrackerInternalInterface();
    activeSettings = new OrlithSettings(configurationFile);
    pendingSettings = new OrlithSettings(*activeSettings);
}

OrlithTracker::~OrlithTracker()
{
    ready = false;
    // The per-face trackers go first: their cores hold runners made from the
    // detector's networks.
    for (int i = 0; i < kMaxFaces; ++i) {
        delete faceTrackers[i];
        faceTrackers[i] = nullptr;
    }
    releaseFaceImages();
    delete detector;
    detector = nullptr;
    delete messageInterface;
    messageInterface = nullptr;
    releaseImage(grayFrame);
    if (frameHeader)
        cvReleaseImageHeader(&frameHeader);
    if (smoothingFactors)
        cvReleaseMat(&smoothingFactors);
    releaseModels();
    delete activeSettings;
    delete pendingSettings;
}

void OrlithTracker::releaseFaceImages()
{
    for (int i = 0; i < kMaxFaces; ++i) {
        releaseImage(faceImages[i]);
        releaseImage(previousFaceImages[i]);
    }
}

void OrlithTracker::releaseModels()
{
    deleteModelRoles(poseModel, auModel, meshModel);
}

// Zero or a negative count gives 1, and counts above kMaxFaces are capped. For example, -3 gives
// 1.
int OrlithTracker::clampFaceCount(int maxFaces)
{
    if (maxFaces > kMaxFaces)
        return kMaxFaces;
    return maxFaces <= 0 ? 1 : maxFaces;
}

// The whole call holds trackMutex. It validates the frame, applies pending settings, sets up again
// on any change, builds the masked per-face images, updates the faces and then computes the masks
// for the next frame. The returned array is the member trackingStatus, which the next call
// overwrites.
int* OrlithTracker::track(int width, int height, const char* pixels, FaceData* out, int format, int /*origin*/,
                          int widthStep, int64_t timeStamp, int maxFaces)
{
    std::lock_guard<std::mutex> lock(trackMutex);
    const int faces = clampFaceCount(maxFaces);

    // A row the header cannot describe (too long for an int, or a stride
    // shorter than the row) is as invalid as a missing one.
    bool valid = unsigned(format) < unsigned(kFormatCount) && pixels && width > 0 && height > 0;
    int64_t rowBytes = 0;
    if (valid) {
        rowBytes = int64_t(width) * kFormatChannels[format];
        valid = rowBytes <= std::numeric_limits<int>::max() && (widthStep <= 0 || widthStep >= rowBytes);
    }
    // Clearing the geometry makes the next valid frame take the full set-up.
    if (!valid) {
        ready = false;
        frameWidth = frameHeight = frameFormat = 0;
        faceCount = 0;
        return terminateMT();
    }

    {
        // The settings are copied under settingsMutex, so a concurrent setTrackerConfiguration is
        // never seen half applied.
        std::lock_guard<std::mutex> settingsLock(settingsMutex);
        changes = pendingSettings->getChanges();
        if (changes)
            *activeSettings = *pendingSettings;
    }

    if (changes)
        ready = false;
    // Any change of size, format or face count rebuilds everything, whatever settings bits are
    // pending.
    if (width != frameWidth || height != frameHeight || format != frameFormat || faces != faceCount) {
        ready = false;
        changes = OrlithSettings::CHANGE_ALL;
    }
    if (!ready) {
        frameWidth = width;
        frameHeight = height;
        frameFormat = format;
        faceCount = faces;
        if (frameHeader)
            cvReleaseImageHeader(&frameHeader);
        // The header owns no pixels. It is recreated only at set-up, and cvSetData below points it
        // at the caller's buffer on every frame.
        frameHeader = cvCreateImageHeader(cvSize(width, height), IPL_DEPTH_8U, kFormatChannels[format]);
        Init();
        ready = true;
    }
    if (!ready)
        return terminateMT();

    // A caller time stamp of -1 makes grabFrame use the clock instead.
    callerTimeStamp = timeStamp;
    cvSetData(frameHeader, const_cast<char*>(pixels), widthStep > 0 ? widthStep : int(rowBytes));

    grabFrame(false);
    prepareFramesForMT();

    // lowest is the first face not tracking, or 0 when every face is tracking. Only that face and
    // the tracking faces are updated. For example, statuses {1, 0, 0} update faces 0 and 1, with
    // face 1 passing true because another face is tracking. Face 2 waits for a later frame.
    int lowest = 0;
    while (lowest < faceCount && trackingStatus[lowest] == 1)
        ++lowest;
    if (lowest == faceCount)
        lowest = 0;
    bool anyOK = false;
    for (int i = 0; i < faceCount; ++i)
        anyOK = anyOK || trackingStatus[i] == 1;

    for (int i = 0; i < faceCount; ++i) {
        // A change of models reinitialises the output of every face, including faces that are not
        // updated this frame.
        if ((changes & OrlithSettings::CHANGE_MODELS) && out)
            out[i].reinit();
        if (i == lowest || trackingStatus[i] == 1) {
            trackingStatus[i] = faceTrackers[i]->update(faceImages[i], previousFaceImages[i], frameTime,
                                                        measuredFrameRate, i == lowest && anyOK);
            if (out)
                faceTrackers[i]->getTrackingData(&out[i]);
        }
    }

    // Runs after the updates, so the rectangles it stores mask the images of the next frame.
    calculateOccludeForMT();
    return trackingStatus;
}

int* OrlithTracker::terminateMT()
{
    for (int i = 0; i < kMaxFaces; ++i)
        trackingStatus[i] = 0;
    return trackingStatus;
}

// An injected clock replaces the steady clock. A restart stores the base and returns 0, and
// readings before the base give 0.
uint64_t OrlithTracker::getCurrentTimeMs(bool restart)
{
    uint64_t now;
    if (clock) {
        now = clock();
    } else {
        now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    }
    if (restart) {
        timeBase = now;
        return 0;
    }
    return now >= timeBase ? now - timeBase : 0;
}

// Ten time stamps sit in a ring. After the index advances, the slot it points to holds the stamp
// from ten frames earlier, or 0 after a restart. For example, a slot holding 1000 and a new t of
// 1330 give 10000 / 330, about 30.3 frames per second.
void OrlithTracker::grabFrame(bool restartRing)
{
    if (restartRing)
        ringIndex = -1;
    const uint64_t t = getCurrentTimeMs(false);

    if (ringIndex == -1) {
        for (uint64_t& slot : frameTimes)
            slot = 0;
        ringIndex = 1;
    } else {
        ringIndex = (ringIndex + 1) % 10;
    }
    // Ten frames over the time they took. Two frames within the same
    // millisecond give no measurement; the last one is kept.
    if (t == 0)
        measuredFrameRate = 1.0f;
    else if (t != frameTimes[ringIndex])
        measuredFrameRate = 10000.0f / float(t - frameTimes[ringIndex]);
    frameTimes[ringIndex] = t;

    // frameTime is the caller's stamp when one was given, otherwise the clock reading in
    // milliseconds.
    frameTime = callerTimeStamp == -1 ? int64_t(t) : callerTimeStamp;

    // Init releases grayFrame before calling grabFrame(true), so the image is recreated at the
    // current size.
    if (!grayFrame)
        grayFrame = cvCreateImage(cvSize(frameWidth, frameHeight), IPL_DEPTH_8U, 1);

    // A restart returns before any conversion. grayFrame is filled by the grabFrame(false) that
    // track makes right after set-up.
    if (restartRing) {
        // Fresh images are black; the first frame copies itself into them as
        // the previous frame (see prepareFramesForMT).
        releaseFaceImages();
        for (int i = 0; i < faceCount; ++i) {
            faceImages[i] = cvCreateImage(cvSize(frameWidth, frameHeight), IPL_DEPTH_8U, 1);
            previousFaceImages[i] = cvCreateImage(cvSize(frameWidth, frameHeight), IPL_DEPTH_8U, 1);
            cvZero(faceImages[i]);
            cvZero(previousFaceImages[i]);
        }
        seedFaceImages = true;
        return;
    }

    const cv::Mat src = cv::cvarrToMat(frameHeader);
    cv::Mat grey = cv::cvarrToMat(grayFrame);
    // The default case is format 4 (BGRA), because track rejects every format outside 0..4.
    switch (frameFormat) {
    case 0:
        cv::cvtColor(src, grey, cv::COLOR_RGB2GRAY);
        break;
    case 1:
        cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
        break;
    case 2:
        src.copyTo(grey);
        break;
    case 3:
        cv::cvtColor(src, grey, cv::COLOR_RGBA2GRAY);
        break;
    default:
        cv::cvtColor(src, grey, cv::COLOR_BGRA2GRAY);
        break;
    }
}

// 64-bit arithmetic keeps x + width from overflowing, and a negative width or height counts as 0.
// An empty result is a 0 x 0 rectangle at the clamped corner. For example, (-10, 5, 30, 20) in a
// 640 x 480 frame gives (0, 5, 20, 20).
CvRect OrlithTracker::clipToImage(const CvRect& r, int width, int height)
{
    const int64_t x0 = std::max<int64_t>(r.x, 0);
    const int64_t y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + std::max(r.width, 0), std::max(width, 0));
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + std::max(r.height, 0), std::max(height, 0));
    if (x1 <= x0 || y1 <= y0)
        return cvRect(int(std::min<int64_t>(x0, std::max(width, 0))), int(std::min<int64_t>(y0, std::max(height, 0))),
                      0, 0);
    return cvRect(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
}

// Each face's image is the grey frame with every other face's rectangle zeroed, so a tracker does
// not find a face that another face already holds. Swapping reuses the two buffers instead of
// allocating new ones.
void OrlithTracker::prepareFramesForMT()
{
    const bool seed = seedFaceImages;
    seedFaceImages = false;
    for (int i = 0; i < faceCount; ++i) {
        // The last frame's image becomes the previous one; after a set-up the
        // current frame stands in for it.
        std::swap(faceImages[i], previousFaceImages[i]);
        if (seed)
            cvCopy(grayFrame, previousFaceImages[i]);
        cvCopy(grayFrame, faceImages[i]);
        for (int j = 0; j < faceCount; ++j) {
            if (j == i)
                continue;
            const CvRect r = clipToImage(faceRects[j], frameWidth, frameHeight);
            if (r.width <= 0 || r.height <= 0)
                continue;
            cvSetImageROI(faceImages[i], r);
            cvSetZero(faceImages[i]);
            cvResetImageROI(faceImages[i]);
        }
    }
}

// With L = 1.2 * faceScale the rectangle is L / 1.5 wide and L high, centred on px horizontally.
// py is flipped to a row and then scaled by 1.1. For example, faceScale 100 at (0.5, 0.5) in 640 x
// 480 gives L 120, x 320 - 40 = 280, y (240 - 60) * 1.1 = 198, and a size of 80 x 120.
CvRect OrlithTracker::faceMaskRect(float px, float py, int faceScale, int width, int height)
{
    const float L = 1.2f * float(faceScale);
    float x = float(width) * px - (L / 1.5f) * 0.5f;
    float y = ((1.0f - py) * float(height) - L * 0.5f) * 1.1f;
    const float maxX = float(std::max(0, width - 10));
    const float maxY = float(std::max(0, height - 10));
    // A NaN fails x == x and gives 0. Other values are clamped to [0, width - 10].
    x = (x == x) ? std::min(std::max(x, 0.0f), maxX) : 0.0f;
    y = (y == y) ? std::min(std::max(y, 0.0f), maxY) : 0.0f;
    // Beyond the frame's size a rectangle covers no more of the frame.
    const float w = std::min(std::max(L / 1.5f, 0.0f), float(std::max(width, 0)));
    const float h = std::min(std::max(L, 0.0f), float(std::max(height, 0)));
    return cvRect(int(x), int(y), saturatingInt(w), saturatingInt(h));
}

// Two faces count as one when their points 12.1 lie closer than L / 10 pixels. For example,
// faceScale 100 gives L 120 and a threshold of 12 pixels.
bool OrlithTracker::isDuplicateFace(float px, float py, float qx, float qy, int faceScale, int width, int height)
{
    const float L = 1.2f * float(faceScale);
    const float dx = float(width) * px - float(width) * qx;
    const float dy = (1.0f - py) * float(height) - (1.0f - qy) * float(height);
    const float d = std::sqrt(dx * dx + dy * dy);
    return d < L / 10.0f;
}

// A face is compared only with the lower-indexed faces still tracking, so the lower index keeps a
// shared face. A face dropped here is skipped when later faces are checked.
void OrlithTracker::calculateOccludeForMT()
{
    for (int i = 0; i < faceCount; ++i) {
        if (trackingStatus[i] != 1) {
            faceRects[i] = kNoRect;
            continue;
        }
        const FaceData* r = faceTrackers[i]->result;
        if (!r || !r->points2D) {
            faceRects[i] = kNoRect;
            continue;
        }
        const float* p = r->points2D->getFPPos(12, 1);
        faceRects[i] = faceMaskRect(p[0], p[1], r->faceScale, frameWidth, frameHeight);
        for (int j = 0; j < i; ++j) {
            if (trackingStatus[j] != 1)
                continue;
            const FaceData* rj = faceTrackers[j]->result;
            if (!rj || !rj->points2D)
                continue;
            const float* q = rj->points2D->getFPPos(12, 1);
            if (isDuplicateFace(p[0], p[1], q[0], q[1], r->faceScale, frameWidth, frameHeight)) {
                // The duplicate forgets the face, so its next search can find
                // another one.
                trackingStatus[i] = 0;
                faceRects[i] = kNoRect;
                faceTrackers[i]->drop();
                break;
            }
        }
    }
}

void OrlithTracker::Finish()
{
    for (int i = 0; i < faceCount; ++i)
        if (faceTrackers[i])
            faceTrackers[i]->swapTrackingData();
}

// Clearing the geometry makes the next track take the full set-up.
void OrlithTracker::stop()
{
    std::lock_guard<std::mutex> lock(trackMutex);
    if (!ready)
        return;
    ready = false;
    Finish();
    frameWidth = frameHeight = frameFormat = 0;
    faceCount = 0;
}

void OrlithTracker::reset()
{
    std::lock_guard<std::mutex> lock(trackMutex);
    resetLocked();
}

// The caller must hold trackMutex. Zeroing the geometry makes the next frame's comparison force
// CHANGE_ALL.
void OrlithTracker::resetLocked()
{
    frameWidth = frameHeight = frameFormat = 0;
    ready = false;
    faceCount = 0;
}

// Bad values are rejected before locking. A new value is always stored, and while not ready,
// loadModel and initTrackerInternal apply it at the next set-up. Otherwise it goes to every
// tracker and once to each distinct model object, compared by pointer, and the reset forces a full
// set-up.
bool OrlithTracker::setIPD(float value)
{
    if (!std::isfinite(value) || value <= 0.0f)
        return false;
    std::lock_guard<std::mutex> lock(trackMutex);
    ipd = value;
    if (!ready)
        return true;
    for (int i = 0; i < kMaxFaces; ++i)
        if (faceTrackers[i])
            faceTrackers[i]->setIPD(value);
    if (poseModel)
        poseModel->setIPD(value);
    if (auLoaded && auModel && auModel != poseModel)
        auModel->setIPD(value);
    if (meshLoaded && meshModel && meshModel != poseModel && meshModel != auModel)
        meshModel->setIPD(value);
    resetLocked();
    return true;
}

float OrlithTracker::getIPD() const
{
    return ipd;
}

// Returns a copy of the pending settings, so edits not yet applied by track show up here.
OrlithSettings OrlithTracker::getTrackerConfiguration()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return OrlithSettings(*pendingSettings);
}

// The change bits already pending are ORed with the new ones, so two calls between frames lose
// neither set.
void OrlithTracker::setTrackerConfiguration(OrlithSettings& settings)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    const unsigned before = pendingSettings->getChanges();
    *pendingSettings = settings;
    const unsigned given = settings.getChanges();
    pendingSettings->changeFlags = before | given;
}

// The file is read before the lock is taken, so the lock is held only for the assignment. Both
// switches are set explicitly whichever way they go.
void OrlithTracker::setTrackerConfiguration(const char* configurationFile, bool disableAu, bool disableMesh)
{
    OrlithSettings fresh(configurationFile);
    std::lock_guard<std::mutex> lock(settingsMutex);
    *pendingSettings = std::move(fresh);
    if (disableAu)
        pendingSettings->disableAuModel();
    else
        pendingSettings->enableAuModel();
    if (disableMesh)
        pendingSettings->disableMeshModel();
    else
        pendingSettings->enableMeshModel();
}

const char* OrlithTracker::getSDKVersion()
{
    return "8.7.0";
}

// Rotation fills pose6[0..2] and translation fills pose6[3..5].
void OrlithTracker::setPose(float* pose6, float* translation3, float* rotation3)
{
    for (int k = 0; k < 3; ++k) {
        pose6[k] = rotation3[k];
        pose6[3 + k] = translation3[k];
    }
}

// Averages over defined points with quality above -1. With no such point the result is NaN.
float OrlithTracker::getAvgQuality(const FDP& points)
{
    float sum = 0.0f;
    int n = 0;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            const FeaturePoint& p = points.getFP(g, i);
            if (p.defined && p.quality > -1.0f) {
                sum += p.quality;
                ++n;
            }
        }
    return n > 0 ? sum / float(n) : std::numeric_limits<float>::quiet_NaN();
}

void OrlithTracker::unProjectStuff(FDP* points2D, FDP* points3D, int width, int height, float focus)
{
    float ax = 1.0f, ay = 1.0f;
    fittingPlaneAspect(width, height, ax, ay);
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            if (!points2D->FPIsDefined(g, i) || !points3D->FPIsDefined(g, i))
                continue;
            const float* p2 = points2D->getFPPos(g, i);
            float* p3 = points3D->getFPPos(g, i);
            const float scale = focus / p3[2];
            p3[0] = (p2[0] - 0.5f) * ax * -2.0f / scale;
            p3[1] = (p2[1] - 0.5f) * ay * 2.0f / scale;
        }
}

// Translation is removed first. Each output element r takes column r of R in row-major order.
// Points are copied before writing, and points undefined in `in` leave `out` untouched.
void OrlithTracker::removeTransform(FDP* in, FDP* out, const float* rotation3, const float* translation3)
{
    // The pose rotation R = Ry Rx Rz is orthonormal: its inverse
    // Rz(-z) Rx(-x) Ry(-y) is its transpose.
    float R[9];
    Candide3Model::rotationMatrix(rotation3, R);
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            if (!in->FPIsDefined(g, i))
                continue;
            FeaturePoint p = in->getFP(g, i);
            const float v[3] = {p.pos[0] - translation3[0], p.pos[1] - translation3[1], p.pos[2] - translation3[2]};
            for (int r = 0; r < 3; ++r)
                p.pos[r] = R[r] * v[0] + R[3 + r] * v[1] + R[6 + r] * v[2];
            out->setFP(g, i, p);
        }
}

// Only points missing from `to` are filled; points it already defines are kept.
void OrlithTracker::AugmentFDP(FDP* from, FDP* to)
{
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            if (from->FPIsDefined(g, i) && !to->FPIsDefined(g, i))
                to->setFP(g, i, from->getFP(g, i));
}

void OrlithTracker::processEyesClosure(IplImage* image, FDP* points, float* translation, float* rotation, float* out)
{
    OrlithSDK::processEyesClosure(image, points, translation, rotation, out);
}

void OrlithTracker::GetPupilCoords(FDP* points, CvMat* out, int width, int height)
{
    OrlithSDK::GetPupilCoords(points, out, width, height);
}

void OrlithTracker::setCoreFactory(CoreFactory factory)
{
    coreFactory = std::move(factory);
}

void OrlithTracker::setClock(Clock c)
{
    clock = std::move(c);
}

// Rounds down to a multiple of 4 by clearing the low two bits, so 643 gives 640.
void adjustRes(unsigned& v)
{
    v &= ~3u;
}

void adjustRes(int& v)
{
    // Integer division truncates toward zero, so -6 gives -4 here.
    v = (v / 4) * 4;
}

}  // namespace OrlithSDK
