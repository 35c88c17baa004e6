/*
 * Holds the models that locate a face's landmarks in an image and runs them on a face box. There
 * are two paths, chosen by useONN. With useONN == 0, detectFeaturePointsLBF gets a start shape
 * from initShapeData, and detectPointsLBF picks the frontal cascade, the profile cascade or a
 * blend of both by yaw. Each cascade pass goes through detectPointsLBFSingleCascade. Otherwise the
 * deep alignment runtime does the work. Both paths can re-run on a recomputed box, and they finish
 * with verifyLandmarks and a quality test against qualityThreshold, which setDetectorSensitivity
 * sets. The load functions read useONN, so set the mode before loading; isInitialized checks what
 * that mode needs.
 */
#include "OrlithDetector.h"

#include <openssl/crypto.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AlignmentRuntime.h"
#include "AlignmentUtils.h"
#include "Common.h"
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "InitCNNData.h"
#include "LandmarkVerifier.h"
#include "MathUtils.h"
#include "N3FaceFinder.h"
#include "ONNFaceFinder.h"
#include "ONNInit.h"
#include "Oruna/OrunaSelector.h"
#include "kelvane/NetworkKeys.h"

namespace OrlithSDK {

namespace {

// The two halves of the pupil network's key; the key is their byte-wise
// exclusive or.
namespace Key {
const unsigned char* const encKey = kelvane::keys::kPupilEncKey;
const unsigned char* const encXORKey = kelvane::keys::kPupilEncXORKey;
}  // namespace Key

// Nulling the pointer lets the load functions, which only create missing objects, build a fresh
// one later, and makes a second delete harmless.
template <typename T>
void deleteAndClear(T*& p)
{
    delete p;
    p = nullptr;
}

bool isLoaded(const AlignmentRuntime* a) { return a && a->loaded; }

bool modelLoaded(ONN::INNModel* model) { return model && model->IsLoaded(); }

// The pairs (group, index) that a regression model places, with its mirror
// targets when run mirrored.
bool targetOf(const AlignmentRuntime& runtime, size_t j, bool mirrored, int& group, int& index)
{
    group = runtime.lbf->groups[j];
    // In a mirrored run each landmark is written to its left/right partner from
    // FDP::getMirrorPointIndex. The pair is rejected when FDP::FPIsValid refuses it.
    index = mirrored ? FDP::getMirrorPointIndex(group, runtime.lbf->points[j]) : runtime.lbf->points[j];
    return FDP::FPIsValid(group, index);
}

}  // namespace

OrlithDetector::OrlithDetector(const char* dataDirectory)
{
    MathUtils::smwcrand(124243, 143556);
    // ONNInit gets the parent of the data directory: "data" becomes "data/../", and a null
    // directory gives "/../".
    ONNInit(std::string(dataDirectory ? dataDirectory : "") + "/../");
}

OrlithDetector::~OrlithDetector()
{
    deleteAlignData();
    deleteFaceDetectorData();
    deletePupilNNModel();
    deleteEarsCascades();
}

bool OrlithDetector::isInitialized()
{
    // The printed values stay 0 for the parts this mode does not check, so only the relevant
    // columns can be non-zero.
    int ff = 0, da = 0, fa = 0, fc = 0, ic = 0, lv = 0, pr = 0, era = 0, erc = 0;
    bool ready;
    if (useONN == 0) {
        ff = N3FaceFinder::m_cascadeLoaded;
        fa = isLoaded(frontalAligner);
        fc = isLoaded(profileAligner);
        ic = initShapeData && modelLoaded(initShapeData->getModel());
        lv = verifier && verifier->loaded;
        // The initial shapes count for readiness but not for the printed value.
        ready = ff && fa && fc && initShapeData && initShapeData->loaded && lv;
    } else {
        ff = faceFinderData && faceFinderData->loaded;
        da = deepAlignmentData && deepAlignmentData->m_loaded;
        ready = ff && da;
    }
    if (refinePupils) {
        pr = pupilFrontend && modelLoaded(pupilFrontend->GetModel());
        ready = ready && pr;
    }
    if (refineEars) {
        era = isLoaded(frontalEarAligner);
        erc = isLoaded(profileEarAligner);
        ready = ready && era && erc;
    }
    if (ready)
        return true;
    std::printf("ff: %d\t da: %d\t fa: %d\t fc: %d\t ic: %d\t lv: %d\t pr: %d\t era: %d\t erc: %d\n", ff, da, fa, fc,
                ic, lv, pr, era, erc);
    return false;
}

void OrlithDetector::loadFaceDetectorData(const char* dir)
{
    const std::string base(dir ? dir : "");
    // Only the ONN face-finder object is kept per detector. If one already exists, a new directory
    // is ignored until deleteFaceDetectorData clears it.
    if (useONN != 0) {
        if (!faceFinderData)
            faceFinderData = new ONNFaceFinderData(base + "/FF/onn/ff");
        return;
    }
    // The flag must describe this directory's file, not one read before.
    N3FaceFinder::m_cascadeLoaded = false;
    N3FaceFinder::loadCascadeData((base + "/FF/ff.dat").c_str());
}

void OrlithDetector::deleteFaceDetectorData() { deleteAndClear(faceFinderData); }

void OrlithDetector::loadAlignData(const char* dir)
{
    const std::string base(dir ? dir : "");
    if (useONN != 0) {
        if (!deepAlignmentData)
            deepAlignmentData = new DeepAlignmentData(base, useONN > 1);
        return;
    }
    // Each model is created only when missing, so loading again from another directory keeps the
    // old models. Call deleteAlignData first to switch.
    if (!frontalAligner)
        frontalAligner = new AlignmentRuntime(base + "/NN/" + "fa.lbf", true, false);
    if (!profileAligner)
        profileAligner = new AlignmentRuntime(base + "/NN/" + "fc.lbf", true, false);
    if (!verifier)
        verifier = new LandmarkVerifier(base + "/LBF/lv", true, false);
    // The initial-shape model takes its landmark groups and points from frontalAligner, which must
    // be created before it, as the lines above ensure.
    if (!initShapeData)
        initShapeData = new InitCNNData(base + "/NN/" + "model.bin", base + "/NN/" + "is.bin",
                                        frontalAligner->lbf->groups, frontalAligner->lbf->points);
}

void OrlithDetector::deleteAlignData()
{
    deleteAndClear(deepAlignmentData);
    deleteAndClear(frontalAligner);
    deleteAndClear(profileAligner);
    deleteAndClear(initShapeData);
    deleteAndClear(verifier);
}

void OrlithDetector::loadPupilNNModel(const char* dir)
{
    if (pupilFrontend)
        return;
    const std::string path = std::string(dir ? dir : "") + "/NN/pr";
    // The 16-byte key lives only on the stack. It is built from the two halves, passed with its
    // length to the selector, then wiped.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(Key::encKey[i] ^ Key::encXORKey[i]);
    ONN::OrunaSelector selector;
    pupilFrontend = selector.Create(path.c_str(), key, 16);
    // OPENSSL_cleanse clears the key in a way the compiler may not drop as a dead store. It runs
    // whether or not Create succeeded.
    OPENSSL_cleanse(key, sizeof key);
    // A null model hands the selector and the path to the error handler.
    if (!pupilFrontend)
        Common::displayErrorMessageAndExit(&selector, path);
}

void OrlithDetector::deletePupilNNModel() { deleteAndClear(pupilFrontend); }

void OrlithDetector::loadEarsCascades(const char* dir)
{
    const std::string base(dir ? dir : "");
    // Same once-only rule as the face aligners: existing ear cascades are kept until
    // deleteEarsCascades.
    if (!frontalEarAligner)
        frontalEarAligner = new AlignmentRuntime(base + "/NN/" + "efa.lbf", true, false);
    if (!profileEarAligner)
        profileEarAligner = new AlignmentRuntime(base + "/NN/" + "efc.lbf", true, false);
}

void OrlithDetector::deleteEarsCascades()
{
    deleteAndClear(frontalEarAligner);
    deleteAndClear(profileEarAligner);
}

bool OrlithDetector::detectPointsLBFSingleCascade(IplImage* image, AlignmentRuntime* runtime, FDP* points,
                                                  const CvRect& box, bool mirrored, int perturbations, int threads)
{
    // The box is treated as a square: its width gives the size and both centre offsets, and its
    // height is never read. A non-positive or NaN width fails the test below.
    const float size = static_cast<float>(box.width);
    if (!(size > 0.0f) || !image || !points || !isLoaded(runtime))
        return false;
    const size_t n = static_cast<size_t>(runtime->landmarkCount);
    if (runtime->lbf->groups.size() != n || runtime->lbf->points.size() != n)
        return false;
    // A mirrored run needs every landmark's partner (the model refuses it
    // otherwise, before anything below is read).
    if (mirrored && !runtime->hasMirrorPartners())
        return false;
    // For box x=100, y=50, width 200 the centre is row 150, column 200.
    const float centreRow = static_cast<float>(box.y) + size * 0.5f;
    const float centreColumn = static_cast<float>(box.x) + size * 0.5f;

    std::vector<float> rows(n), columns(n);
    for (size_t j = 0; j < n; ++j) {
        int g, i;
        if (!targetOf(*runtime, j, mirrored, g, i))
            return false;
        // The start shape comes from the current points: rows take y and columns take x. Mirrored
        // runs negate x so the profile model sees the face flipped.
        const float* p = points->getFPPos(g, i);
        rows[j] = p[1];
        columns[j] = mirrored ? -p[0] : p[0];
    }
    // On success, rows and columns hold the results, which are then divided by the image size to
    // store them as fractions of width and height.
    if (!runtime->findLandmarkPoints(image, centreRow, centreColumn, size, rows.data(), columns.data(), nullptr,
                                     nullptr, nullptr, perturbations, mirrored, threads))
        return false;

    const float W = static_cast<float>(image->width);
    const float H = static_cast<float>(image->height);
    for (size_t j = 0; j < n; ++j) {
        int g, i;
        // The result can be ignored here: the first loop already checked each j with the same
        // arguments and returned on failure.
        targetOf(*runtime, j, mirrored, g, i);
        points->setFPPos(g, i, columns[j] / W, rows[j] / H, -1.0f);
        points->getFP(g, i).detected = 1;
    }
    return true;
}

bool OrlithDetector::detectPointsLBF(IplImage* image, const CvRect& box, FDP* points, float yaw, int perturbations,
                                     int threads)
{
    if (!points)
        return false;
    // A yaw that is not a number counts as frontal.
    const float a = std::isfinite(yaw) ? std::fabs(yaw) : 0.0f;
    bool ok;
    // Below 25 only the frontal cascade runs, above 45 only the profile one, mirrored for positive
    // yaw. Between the two limits both run and are blended.
    if (a < 25.0f) {
        ok = detectPointsLBFSingleCascade(image, frontalAligner, points, box, false, perturbations, threads);
    } else if (a > 45.0f) {
        ok = detectPointsLBFSingleCascade(image, profileAligner, points, box, yaw > 0.0f, perturbations, threads);
    } else {
        // The profile pass regresses from a copy taken before the frontal pass, so both passes
        // start from the same initial shape.
        FDP start(*points);
        // The weight rises linearly from 0 at 25 to 1 at 45. For yaw 35, w = 0.5; with 5
        // perturbations, lrint(2.5) = 2 profile runs and 3 frontal runs. Each pass gets at least
        // one run.
        const float w = (a - 25.0f) / 20.0f;
        const int profileRuns = std::max(1, static_cast<int>(std::lrint(static_cast<float>(perturbations) * w)));
        const int frontalRuns = std::max(1, perturbations - profileRuns);
        const bool mirrored = yaw > 0.0f;
        // If the frontal pass fails, && skips the profile pass and no blending happens.
        ok = detectPointsLBFSingleCascade(image, frontalAligner, points, box, false, frontalRuns, threads) &&
             detectPointsLBFSingleCascade(image, profileAligner, &start, box, mirrored, profileRuns, threads);
        if (ok) {
            // Blend only the points that the profile pass placed: the start
            // copy holds the initial shape everywhere else.
            FDP placed;
            for (size_t j = 0; j < profileAligner->lbf->groups.size(); ++j) {
                int g, i;
                if (targetOf(*profileAligner, j, mirrored, g, i))
                    placed.getFP(g, i).defined = 1;
            }
            for (size_t j = 0; j < frontalAligner->lbf->groups.size(); ++j) {
                const int g = frontalAligner->lbf->groups[j];
                const int i = frontalAligner->lbf->points[j];
                if (!placed.FPIsDefined(g, i))
                    continue;
                float* p = points->getFPPos(g, i);
                const float* q = start.getFPPos(g, i);
                p[0] = (1.0f - w) * p[0] + w * q[0];
                p[1] = (1.0f - w) * p[1] + w * q[1];
            }
        }
    }
    // Verification and the copy of point 13.17 into 2.1 happen even when regression failed, so
    // points always leave in the same layout.
    verifyLandmarks(image, points, static_cast<float>(box.width));
    points->setFP(2, 1, points->getFP(13, 17));
    return ok;
}

bool OrlithDetector::detectFeaturePointsLBF(IplImage* image, const CvRect& box, ONN::INNRunner* initRunner,
                                            FDP* points, float& yaw, bool refine, bool verify, int perturbations,
                                            int threads)
{
    if (!image || !points || !initShapeData || !frontalAligner || box.width <= 0 || box.height <= 0)
        return false;
    // Non-positive counts fall back to the tracker settings.
    if (perturbations <= 0)
        perturbations = trackerPerturbationNum;
    if (threads <= 0)
        threads = perturbationThreadsNum;

    // doInitStage writes the start shape into points and may update yaw, which then steers
    // detectPointsLBF.
    initShapeData->doInitStage(image, box, initRunner, points, yaw);
    // No start shape (the network gave no output, or the box could not be
    // cropped): nothing to regress from.
    bool started = false;
    for (size_t j = 0; j < frontalAligner->lbf->groups.size() && !started; ++j)
        started = points->FPIsDefined(frontalAligner->lbf->groups[j], frontalAligner->lbf->points[j]);
    if (!started)
        return false;

    // The copy holds the initial shape for the refinement pass below, which must regress from it
    // rather than from the first result.
    FDP start(*points);
    if (!detectPointsLBF(image, box, points, yaw, perturbations, threads))
        return false;
    if (refine) {
        CvRect box2;
        // A pass that cannot run leaves the initial shape in start: the
        // first result stays.
        if (calculateBoundingBox(image->width, image->height, points, &box2, false) &&
            detectPointsLBF(image, box2, &start, yaw, 1, threads))
            *points = start;
    }
    if (!verify)
        return true;
    // The original box width sets the verifier's scale even when the refined box was used.
    verifyLandmarks(image, points, static_cast<float>(box.width));
    // A quality that is not a number does not pass.
    return estimateAlignmentQuality(points, yaw) >= qualityThreshold;
}

bool OrlithDetector::detectPointsONN(IplImage* image, CvRect box, DeepAlignmentRuntime* runtime, FDP* points,
                                     float& yaw)
{
    if (!points || !runtime)
        return false;
    // Reset clears any earlier result, so points left by a failed run do not look like detected
    // landmarks.
    points->reset();
    if (!runtime->findLandmarkPoints(image, box, points, yaw))
        return false;
    points->setFP(2, 1, points->getFP(13, 17));
    return true;
}

bool OrlithDetector::detectFeaturePointsONN(IplImage* image, const CvRect& box, DeepAlignmentRuntime* runtime,
                                            FDP* points, float& yaw, bool refine, bool verify)
{
    if (!detectPointsONN(image, box, runtime, points, yaw))
        return false;
    if (refine) {
        // The second pass starts from a reset set: it replaces the first
        // result only when it succeeds.
        CvRect box2;
        // The refined box comes from the min/max extent of the detected points, not from
        // calculateBoundingBox as in the LBF path.
        if (AlignmentUtils::calculateMinMaxBoundingBox(image->width, image->height, points, &box2)) {
            FDP second(*points);
            float secondYaw = yaw;
            if (detectPointsONN(image, box2, runtime, &second, secondYaw)) {
                *points = second;
                yaw = secondYaw;
            }
        }
    }
    if (!verify)
        return true;
    // The simple quality takes no yaw, unlike estimateAlignmentQuality.
    verifyLandmarks(image, points, static_cast<float>(box.width));
    return estimateAlignmentQualitySimple(points) >= qualityThreshold;
}

float OrlithDetector::estimateAlignmentQuality(FDP* points, float yaw)
{
    // A missing model gives quality 0, which is below any threshold that setDetectorSensitivity
    // can set (at least 0.35).
    if (useONN != 0)
        return deepAlignmentData ? deepAlignmentData->calculateTrackingQuality(points, yaw) : 0.0f;
    return verifier ? verifier->calculateTrackingQuality(points, yaw) : 0.0f;
}

float OrlithDetector::estimateAlignmentQualitySimple(FDP* points)
{
    return AlignmentUtils::calculateTrackingQualitySimple(points);
}

void OrlithDetector::verifyLandmarks(IplImage* image, FDP* points, float size)
{
    if (verifier && verifier->loaded)
        verifier->estimate(image, points, size);
}

bool OrlithDetector::calculateBoundingBox(int width, int height, FDP* points, CvRect* out, bool flip)
{
    return AlignmentUtils::calculateBoundingBox(width, height, points, out, flip, 1.0f);
}

void OrlithDetector::setLBFStageModifier(int m)
{
    if (frontalAligner)
        frontalAligner->setStageModifier(m);
    if (profileAligner)
        profileAligner->setStageModifier(m);
}

// Zero or negative counts are replaced by 5.
void OrlithDetector::setTrackerPerturbationNum(int n) { trackerPerturbationNum = n <= 0 ? 5 : n; }

// Negative thread counts become 1; zero is stored as given.
void OrlithDetector::setTrackerPerturbationThreadsNum(int n) { perturbationThreadsNum = n < 0 ? 1 : n; }

void OrlithDetector::setDetectorPerturbationNum(int n) { detectorPerturbationNum = n <= 0 ? 5 : n; }

void OrlithDetector::setDetectorSensitivity(float s)
{
    if (std::isnan(s))
        return;
    s = std::min(1.0f, std::max(0.0f, s));
    sensitivity = s;
    // The sensitivity is clamped to [0, 1]. At s = 0.5, cascadeThreshold = e^3 ≈ 20.09 and
    // qualityThreshold = 0.675. At s = 1 they are 1 and 0.35; at s = 0 they are e^6 ≈ 403.4 and
    // 1.0. A NaN input above leaves both unchanged.
    cascadeThreshold = std::exp(6.0f * (1.0f - s));
    qualityThreshold = 0.35f + 0.65f * (1.0f - s);
}

void OrlithDetector::setRefinePupils(bool on) { refinePupils = on; }

void OrlithDetector::setRefineEars(bool on) { refineEars = on; }

// useONN is read by the load functions and by isInitialized, so change it before loading data.
void OrlithDetector::setUseONN(unsigned int mode) { useONN = mode; }

void Sleep(int milliseconds)
{
    // The count is widened to 64 bits before the multiplication by 1000, so large millisecond
    // values do not overflow int. Non-positive values return at once.
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(milliseconds) * 1000));
}

}  // namespace OrlithSDK
