#pragma once
// Detector facade: loads and holds, for one tracker, every detection and
// alignment model its switches select from one data directory, and runs the
// classical (cascaded regression) and neural (deep alignment) landmark
// detection with their quality checks.
//
// Ownership: every pointer member is owned (created by a load operation,
// deleted by the matching delete operation or the destructor); the classical
// face finder's cascade lives in N3FaceFinder's process-wide tables. Runners
// and refiners that callers make from these models must be deleted before the
// models' delete (or a reload after a delete) runs.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace ONN {
class IInfergate;
class INNRunner;
}  // namespace ONN

namespace OrlithSDK {

class AlignmentRuntime;
class DeepAlignmentData;
class DeepAlignmentRuntime;
class FDP;
class InitCNNData;
class LandmarkVerifier;
class ONNFaceFinderData;

class OrlithDetector {
public:
    // Defaults, the process-wide random generator restarted, the inference
    // engine started (once per process) from dataDirectory + "/../". Loads
    // nothing. dataDirectory must not be null.
    explicit OrlithDetector(const char* dataDirectory);
    ~OrlithDetector();
    OrlithDetector(const OrlithDetector&) = delete;
    OrlithDetector& operator=(const OrlithDetector&) = delete;

    // Every model the switches need is loaded; otherwise prints the status
    // line and returns false.
    bool isInitialized();

    // Each load creates only what is missing and reports nothing; success is
    // seen through isInitialized.
    void loadFaceDetectorData(const char* dir);
    void deleteFaceDetectorData();
    void loadAlignData(const char* dir);
    void deleteAlignData();
    void loadPupilNNModel(const char* dir);
    void deletePupilNNModel();
    void loadEarsCascades(const char* dir);
    void deleteEarsCascades();

    // Detection on an 8-bit one-channel image; boxes in its pixels; points
    // normalised to it with y growing downward; yaw in degrees.
    //
    // Classical: initial shape from initShapeData with the caller's runner of
    // its network, then the yaw-blended regression; refine repeats it once in
    // the box of the result, verify checks the quality. runs or threads <= 0
    // take the tracker's settings.
    bool detectFeaturePointsLBF(IplImage* image, const CvRect& box, ONN::INNRunner* initRunner, FDP* points,
                                float& yaw, bool refine, bool verify, int perturbations, int threads);
    // Neural, with the caller's runtime.
    bool detectFeaturePointsONN(IplImage* image, const CvRect& box, DeepAlignmentRuntime* runtime, FDP* points,
                                float& yaw, bool refine, bool verify);
    // Frontal model below 25 degrees, profile model (mirrored for positive
    // yaw) above 45, a blend of both in between. points hold the initial shape
    // on entry.
    bool detectPointsLBF(IplImage* image, const CvRect& box, FDP* points, float yaw, int perturbations,
                         int threads);
    // One regression model from the initial shape in points; false, points
    // untouched, for a box of no extent.
    bool detectPointsLBFSingleCascade(IplImage* image, AlignmentRuntime* runtime, FDP* points, const CvRect& box,
                                      bool mirrored, int perturbations, int threads);
    bool detectPointsONN(IplImage* image, CvRect box, DeepAlignmentRuntime* runtime, FDP* points, float& yaw);

    // Quality of a point set: the deep alignment's estimate on the neural
    // path, the verifier's on the classical one.
    float estimateAlignmentQuality(FDP* points, float yaw);
    // Mean of the points' own non-negative qualities.
    float estimateAlignmentQualitySimple(FDP* points);
    // Per-point qualities from the verifier, when there is one.
    void verifyLandmarks(IplImage* image, FDP* points, float size);
    bool calculateBoundingBox(int width, int height, FDP* points, CvRect* out, bool flip);

    // Affects only the landmark aligners that exist now (not the ear ones).
    void setLBFStageModifier(int m);
    void setTrackerPerturbationNum(int n);         // n <= 0: 5
    void setTrackerPerturbationThreadsNum(int n);  // n < 0: 1
    void setDetectorPerturbationNum(int n);        // n <= 0: 5
    // s clamped to 0..1; both thresholds follow.
    void setDetectorSensitivity(float s);
    void setRefinePupils(bool on);
    void setRefineEars(bool on);
    void setUseONN(unsigned int mode);

    InitCNNData* initShapeData = nullptr;
    float sensitivity = 0.75f;
    // Kept beside the sensitivity; read by nothing here.
    float cascadeThreshold = 4.48f;
    float qualityThreshold = 0.5125f;
    bool refinePupils = false;
    bool refineEars = false;
    // 0 classical, 1 deep alignment, above 1 with its refinement stage.
    unsigned int useONN = 0;
    AlignmentRuntime* frontalAligner = nullptr;
    // Trained for one side, run mirrored for the other.
    AlignmentRuntime* profileAligner = nullptr;
    AlignmentRuntime* frontalEarAligner = nullptr;
    AlignmentRuntime* profileEarAligner = nullptr;
    DeepAlignmentData* deepAlignmentData = nullptr;
    ONNFaceFinderData* faceFinderData = nullptr;
    // The tracker cores' pupil refiners make their runners from its model.
    ONN::IInfergate* pupilFrontend = nullptr;
    LandmarkVerifier* verifier = nullptr;
    int trackerPerturbationNum = 5;
    int perturbationThreadsNum = 1;
    // Kept; read by nothing here.
    int detectorPerturbationNum = 5;
};

// Suspends the calling thread for the given milliseconds.
void Sleep(int milliseconds);

}  // namespace OrlithSDK
