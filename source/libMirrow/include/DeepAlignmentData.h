#pragma once
// Everything the two-stage deep alignment needs that does not change from
// frame to frame: the stage networks, the normalisation images, the list of
// feature points the networks produce and the initial shape. Also the tracking
// quality of a point set from the points' confidences.

#include <opencv2/core/core_c.h>

#include <string>
#include <vector>

namespace ONN {
class IInfergate;
class INNRunner;
}  // namespace ONN

namespace OrlithSDK {

class FDP;

enum DanModelIdentifier { DAN_STAGE1 = 0, DAN_STAGE2 = 1 };

class DeepAlignmentData {
public:
    // Reads the files under directory + "/NN/onn/" and creates the stage
    // networks ("d1qy" and, with the refinement stage, "d2"). A network that
    // cannot be created ends the process; any other failure leaves m_loaded
    // false.
    DeepAlignmentData(const std::string& directory, bool useRefinementStage);
    ~DeepAlignmentData();
    DeepAlignmentData(const DeepAlignmentData&) = delete;
    DeepAlignmentData& operator=(const DeepAlignmentData&) = delete;

    // A new runner of the stage's network, owned by its frontend; null for an
    // identifier without a network.
    ONN::INNRunner* getRunner(DanModelIdentifier id);

    // Mean confidence over mouth, nose, odd-index eye and even-index eye points
    // of the network's list (side points facing away at |yaw| > 20 degrees do
    // not count). NaN when no point counts.
    float calculateTrackingQuality(FDP* points, float yaw) const;

    // File readers; each prints its message and returns false on failure,
    // leaving *out (or the point list) empty. An image must hold finite values
    // only, all above 0 when positive is set.
    bool loadBinImage(const std::string& path, int size, CvMat** out, bool positive = false);
    bool loadBinLandmarks(const std::string& path);
    bool loadInitShape(const std::string& path, CvMat** out);

    // Number of output floats each stage's decoder reads for n points.
    static int stage1OutputValues(int n) { return 3 * n + 1; }
    static int stage2OutputValues(int n) { return 2 * n; }

    bool m_loaded = false;
    bool m_useRefinementStage = false;
    int m_imageSize = 96;
    int m_channels = 1;
    int m_patchSize = 16;
    int m_numLandmarks = 0;
    std::vector<int> m_landmarkGroups;
    std::vector<int> m_landmarkIndices;
    CvMat* m_meanImage = nullptr;
    CvMat* m_stdDevImage = nullptr;
    CvMat* m_initShape = nullptr;
    ONN::IInfergate* m_stage1 = nullptr;
    ONN::IInfergate* m_stage2 = nullptr;
};

}  // namespace OrlithSDK
