#pragma once
// Per-point quality of the landmarks that the classical alignment found: one
// local-binary-feature extractor and one single-output regressor per verified
// landmark, the output mapped through the logistic function.

#include <string>
#include <vector>

#include <opencv2/core/core_c.h>

#include "FDP.h"
#include "LBF.h"
#include "Predictor.h"

namespace OrlithSDK {

class LandmarkVerifier {
public:
    LandmarkVerifier(const std::string& path, bool packed = true, bool readThresholds = false);
    ~LandmarkVerifier();
    LandmarkVerifier(const LandmarkVerifier&) = delete;
    LandmarkVerifier& operator=(const LandmarkVerifier&) = delete;

    void clear();
    bool loadPacked(const std::string& path, bool readThresholds);
    bool load(const std::string& directory, bool readThresholds);

    // Sets the quality of every verified point (and the mirror point of each
    // right-side one), the interpolated qualities and the out-of-image ones.
    void estimate(IplImage* image, FDP* points, float size) const;
    void estimateForLandmark(IplImage* image, const LBF* lbf, const Predictor* predictor, FeaturePoint& point,
                             float size, bool mirrored) const;
    void interpolateQualityValues(FDP* points) const;
    void setOutOfBoundsQualityValues(FDP* points) const;
    // The face's tracking quality from the points' qualities; yaw in degrees.
    float calculateTrackingQuality(FDP* points, float yaw) const;

    std::vector<LBF*> m_lbfs;
    std::vector<Predictor*> m_predictors;
    std::vector<int> m_groupInds;
    std::vector<int> m_pointInds;
    bool loaded = false;

private:
    bool modelFits(const LBF* lbf, const Predictor* predictor) const;
};

}  // namespace OrlithSDK
