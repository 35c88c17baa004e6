#pragma once
// Neural face finder: an anchor-based detection network on a 256 x 256
// letterboxed copy of the grey frame; decoded boxes above a score threshold,
// overlap suppression, square face boxes in frame pixels, largest first.

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

#include <string>
#include <vector>

namespace ONN {
class IInfergate;
class INNModel;
class INNRunner;
}  // namespace ONN

namespace OrlithSDK {

// The face-finder network's frontend.
class ONNFaceFinderData {
public:
    // Creates the network at modelPath (the engine appends its suffix); a
    // network that cannot be created ends the process.
    explicit ONNFaceFinderData(const std::string& modelPath);
    ~ONNFaceFinderData();
    ONNFaceFinderData(const ONNFaceFinderData&) = delete;
    ONNFaceFinderData& operator=(const ONNFaceFinderData&) = delete;

    ONN::INNModel* getModel();
    // A new runner, owned by the frontend.
    ONN::INNRunner* createRunner();

    // The model is loaded and its output holds what the decoder reads.
    bool loaded = false;

private:
    ONN::IInfergate* frontend = nullptr;
};

class ONNFaceFinder {
public:
    static const int kInputSize = 256;
    static const int kPriorCount = 3760;
    // Output 0: 4 box, 2 class and 10 landmark values per prior.
    static const int kOutputValues = 16 * kPriorCount;

    struct Detection {
        float x1 = 0.0f, y1 = 0.0f;  // top-left corner
        float x2 = 0.0f, y2 = 0.0f;  // bottom-right corner
        float score = 0.0f;
        int landmarks[10] = {};  // five x, y pairs in pixels of the network input

        static bool greaterSize(const Detection& a, const Detection& b) { return a.x2 - a.x1 > b.x2 - b.x1; }
        static bool greaterConfidence(const Detection& a, const Detection& b) { return a.score > b.score; }
    };

    // A prior box, normalised to the network input.
    struct CenteredBox {
        float cx, cy, w, h;
    };

    // Where the frame lies in the network input: content rectangle at the
    // offset, frame pixel = (input pixel - offset) x scale.
    struct Letterbox {
        int contentWidth = 0, contentHeight = 0;
        int offsetX = 0, offsetY = 0;
        float scale = 0.0f;
    };

    // model and runner come from data; without a loaded network the finder
    // finds nothing.
    explicit ONNFaceFinder(ONNFaceFinderData* data);
    ~ONNFaceFinder() = default;
    ONNFaceFinder(const ONNFaceFinder&) = delete;
    ONNFaceFinder& operator=(const ONNFaceFinder&) = delete;

    // Faces in an 8-bit one-channel image, square, in its pixels, widest
    // first; sides strictly inside the range that minScale and maxScale give
    // and, with a region, centres strictly inside it. Returns out's size (out
    // is cleared first); 0 when the network gives no output.
    int findFaces(const IplImage* image, std::vector<Detection>& out, float sensitivity, float minScale,
                  float maxScale, const CvRect* region);

    // The priors of the 256 x 256 input, level by level, row, column, anchor.
    static std::vector<CenteredBox> generatePriors();
    // 1 - sensitivity clamped to 0.02..1 (1 when sensitivity is not a number).
    static float scoreThreshold(float sensitivity);
    static Letterbox computeLetterbox(int width, int height);
    // The 256 x 256 8-bit network input of an 8-bit one-channel image: zero
    // border, the image resized bilinearly into the content rectangle.
    static bool letterbox(const IplImage* image, cv::Mat& input, Letterbox& geometry);

    ONN::INNModel* model = nullptr;
    ONN::INNRunner* runner = nullptr;

private:
    bool m_ready = false;
    std::vector<CenteredBox> m_priors;
};

}  // namespace OrlithSDK
