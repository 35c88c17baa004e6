#pragma once
// Local binary features: per landmark a cascade of pixel-difference tree
// ensembles (one per regression stage) whose reached leaves form a sparse
// binary feature vector, given as the list of the indices of its set elements.

#include <cstdio>
#include <string>
#include <vector>

#include "TreesRuntime.h"

namespace OrlithSDK {

class LBF {
public:
    static const int MAX_NUM_TREES = 128;

    LBF();
    ~LBF();
    LBF(const LBF&) = delete;
    LBF& operator=(const LBF&) = delete;

    void clear();

    // Writes one feature index per tree of every landmark with a cascade into
    // out (getSparseNumOfFeatures entries) and multiplies *size by the stage
    // factor of the first landmark that has a cascade.
    void extractFeatures(int* out, int stage, const float* rows, const float* columns, float* size,
                         const unsigned char* pixels, int imageRows, int imageColumns, int step,
                         bool mirrored) const;

    int getSparseNumOfFeatures() const;
    int getTotalNumOfFeatures() const;
    int getFeatureLandmarksCnt() const;

    // Reads landmarkCount packed landmark records. On failure the object is
    // left empty.
    bool loadPacked(FILE* f, int landmarkCount, float* meanRows, float* meanColumns, bool singleEnsemble,
                    bool readThresholds, bool readMeans);
    bool loadPackedCascade(Cascade* cascade, FILE* f, bool singleEnsemble, bool readThresholds) const;
    bool loadCascade(Cascade* cascade, const std::string& path, bool singleEnsemble, bool readThresholds) const;
    // Directory form: landmarks.txt and one cascade file per landmark.
    bool load(const std::string& directory, bool singleEnsemble, bool readThresholds);

    // Whether the model can be evaluated for stages 0 .. stageCount - 1: some
    // landmark has a cascade, each cascade has an ensemble for every stage,
    // every stage of a landmark has as many trees as its stage 0 (1 to 127),
    // all trees share one depth, and the feature index space fits an int.
    bool isConsistent(int stageCount) const;
    // Whether every landmark has a mirror partner in the feature-point scheme
    // (required of a model that is run mirrored).
    bool hasMirrorPartners() const;

    // Group and index of a name such as 3.5; -1 when out of range.
    static int getGroupIndFromName(const std::string& name);
    static int getPointIndFromName(const std::string& name);

    std::vector<Cascade*> cascades;
    std::vector<int> groups;
    std::vector<int> points;

    static const char* const LANDMARKS_FILE_NAME;
    static const char* const CASCADE_EXTENSION;

private:
    const Cascade* firstCascade() const;
};

}  // namespace OrlithSDK
