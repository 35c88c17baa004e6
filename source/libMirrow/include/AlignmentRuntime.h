#pragma once
// Cascaded shape regression on local binary features, loaded from a packed
// .lbf model: every stage extracts features at the current landmark positions
// and adds the increments its regressor predicts for all landmarks at once.

#include <string>
#include <vector>

#include <opencv2/core/core_c.h>

#include "LBF.h"
#include "Predictor.h"

namespace OrlithSDK {

// The pixels an aligner reads: an 8-bit one-channel image, or its region of
// interest when one is set.
struct ImageRegion {
    const unsigned char* pixels = nullptr;
    int rows = 0;
    int columns = 0;
    int step = 0;

    // False when the image is missing, not 8-bit grey, empty, or its region of
    // interest does not lie inside it.
    bool set(const IplImage* image);
};

class AlignmentRuntime {
public:
    AlignmentRuntime(const std::string& path, bool packed = true, bool readThresholds = false);
    ~AlignmentRuntime();
    AlignmentRuntime(const AlignmentRuntime&) = delete;
    AlignmentRuntime& operator=(const AlignmentRuntime&) = delete;

    void clear();
    void setStageModifier(int m);

    // Runs the stages on the shape (pixel positions) in place.
    void predict(float* rows, float* columns, float size, const unsigned char* pixels, int imageRows,
                 int imageColumns, int step, bool mirrored) const;

    // Perturbed runs from the normalised shape in rows/columns, spread over
    // min(threads, runs) threads (the caller included); their mean replaces
    // the shape, in pixels of the image (its region of interest). False, with
    // the shape untouched, when there is no model, the image is unusable, or
    // a mirrored run is asked of a model with a landmark that has no mirror
    // partner. A run count below 1 counts as 1, one above kMostPerturbationRuns
    // as that many (the count comes from the configuration file and sizes the
    // runs' buffers).
    static constexpr int kMostPerturbationRuns = 1000;
    bool findLandmarkPoints(IplImage* image, float centreRow, float centreColumn, float size, float* rows,
                            float* columns, float* unused1, float* unused2, float* unused3, int runs,
                            bool mirrored, int threads);
    // One unperturbed run from pixel positions; false (shape untouched) when
    // the region of interest does not lie inside the image (or as above).
    bool findLandmarkPoints_noPert(IplImage* image, float* rows, float* columns, float size, bool mirrored);
    // One run from the model's own mean shape placed in the box.
    bool findLandmarkPoints_clean(IplImage* image, float* rows, float* columns, CvRect box, bool mirrored);
    // One unmirrored run from positions normalised to the image.
    bool findLandmarkPoints_prevDet(IplImage* image, float* rows, float* columns, float size);
    // One-landmark model: median of five runs started around (row, column).
    bool findPupil(IplImage* image, float& row, float& column, float size);

    bool loadPacked(const std::string& path, bool readThresholds);
    bool loadPackedPredictors(FILE* f, int layerCount, int bits);
    // Directory form: misc.txt, the landmark cascades and the W<stage> files.
    bool load(const std::string& directory, bool readThresholds);
    bool loadMisc(const std::string& directory, int& layerCount);
    bool loadPredictors(const std::string& directory, int layerCount);

    // Whether every landmark has a mirror partner in the feature-point scheme;
    // a model that is run mirrored must.
    bool hasMirrorPartners() const { return mirrorable; }

    std::vector<Predictor*> m_stagePredictors;
    LBF* lbf;
    int stageCount = 0;
    float* meanRows = nullptr;
    float* meanColumns = nullptr;
    bool loaded = false;
    int stageModifier = 0;
    int landmarkCount = 0;

    // One regression pass with caller-provided scratch: features holds
    // lbf->getSparseNumOfFeatures() ints, increments 2 * landmarkCount floats.
    void predictWithScratch(float* rows, float* columns, float size, const ImageRegion& image, bool mirrored,
                            int* features, float* increments) const;

private:
    bool predictorFits(const Predictor* p) const;
    bool usable(const IplImage* image, bool mirrored, ImageRegion& region) const;

    bool mirrorable = false;
};

}  // namespace OrlithSDK
