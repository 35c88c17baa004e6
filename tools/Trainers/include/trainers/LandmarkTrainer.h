#pragma once
// Trains a cascaded landmark regression on local binary features (.lbf): per
// stage and landmark a random forest of pixel-difference trees (split tests
// compare two pixels around the landmark, placed in 1/256 of the stage's
// scaled box size, threshold 0), then one global linear regression from all
// landmarks' leaves to every landmark's increment, solved by ridge
// regression block by block (the leaves of one tree exclude each other). The
// shapes advance by the increments the runtime computes from the quantised
// weights, so every stage trains on the shapes it will really be given.

#include <cstdint>
#include <memory>
#include <vector>

#include "datafiles/LbfModelFile.h"
#include "trainers/Landmarks.h"

namespace cv {
class Mat;
}

namespace trainers {

// One training run of the regression: a working image, the box it is started
// in, a start shape and the true shape, in the image's pixels.
struct LbfExample {
    std::shared_ptr<const cv::Mat> image;  // 8-bit, one channel
    float centreRow = 0.0f, centreColumn = 0.0f;  // box centre
    float size = 0.0f;                            // box side given to the regression
    std::vector<float> rows, columns;             // current shape (start shape before training)
    std::vector<float> trueRows, trueColumns;     // NaN where unlabelled
};

struct LbfOptions {
    uint64_t seed = 1;
    int threads = 4;
    int stages = 6;
    int treesPerLandmark = 10;  // below 128
    int depth = 4;              // 1 .. 8
    // Box-size factor of every stage (codes reach half of it); empty for the
    // default, shrinking from 0.6 to 0.14 of the box.
    std::vector<float> stageFactors;
    int candidatePoints = 200;  // pixel positions drawn around a landmark per stage
    int candidates = 100;       // pixel pairs tried at each node
    float treeShare = 0.5f;     // share of the examples each tree is grown on
    float ridge = 0.5f;         // ridge penalty per example
    int epochs = 4;             // passes of the block solver
    int bits = 5;               // code size of the stored first layers (0: floats)
    bool verbose = false;
    const char* name = "landmarks";  // for the progress lines
};

struct LbfReport {
    double startError = 0.0;          // mean point error over the examples, in box sides
    std::vector<double> stageError;   // after every stage
};

std::vector<float> defaultStageFactors(int stages);

// Mean distance between the examples' current and true shapes, in box sides.
double meanShapeError(const std::vector<LbfExample>& examples);

// Trains on the examples, whose current shapes advance stage by stage (they
// end where the trained model leaves them). Throws std::runtime_error on bad
// options or an empty set.
datafiles::LbfModelDef trainLandmarkRegression(const std::vector<Landmark>& landmarks,
                                               std::vector<LbfExample>& examples, const LbfOptions& options,
                                               LbfReport* report = nullptr);

}  // namespace trainers
