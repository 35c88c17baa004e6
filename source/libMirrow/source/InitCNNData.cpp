/*
 * Loads a classifier network and a set of per-class start shapes, then turns one face box into a
 * yaw estimate and a blended start shape. The constructor builds the network from the model path
 * and reads the shapes. loaded is true only if the network's first output holds one value per
 * class and the shape file passed every check. doInitStage crops twice the box and shrinks the
 * crop to inputSize square. It equalises that image and runs it through the caller's runner, then
 * uses the class scores both to weight YAW_TABLE and to blend the shapes into startShape.
 */
#include "InitCNNData.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <new>

#include <opencv2/imgproc.hpp>

#include "AlignmentUtils.h"
#include "BinaryRead.h"
#include "Common.h"
#include "Oruna/ForwardParams.h"
#include "Oruna/OrunaSelector.h"
#include "kelvane/NetworkKeys.h"

namespace OrlithSDK {

namespace {

// The two halves of the network key; the key is their byte-wise exclusive or.
const unsigned char* const encKey = kelvane::keys::kInitShapeEncKey;
const unsigned char* const encXORKey = kelvane::keys::kInitShapeEncXORKey;

// Deletes each row and then the row array. The pointer is left null, so a repeated call does
// nothing.
void freeShapes(float**& shapes, int count)
{
    if (shapes) {
        for (int k = 0; k < count; ++k)
            delete[] shapes[k];
        delete[] shapes;
    }
    shapes = nullptr;
}

}  // namespace

// One yaw in degrees per network class. Classes 0 to 2, 11 and 12 hold zero and count as frontal
// in doInitStage, where their scores are divided by five.
const float InitCNNData::YAW_TABLE[InitCNNData::CLASS_COUNT] = {0.0f,  0.0f,   0.0f,  -32.0f, 32.0f, -44.0f, 44.0f,
                                                                -67.0f, 67.0f, -80.0f, 80.0f,  0.0f,  0.0f};

InitCNNData::InitCNNData(const std::string& modelPath, const std::string& initShapesPath, std::vector<int> groups_,
                         std::vector<int> points_)
    : groups(std::move(groups_)), points(std::move(points_))
{
    inputSize = 32;
    // Drops the last four characters of the model path, so "face.net" becomes "face"; a path
    // shorter than four characters is used whole.
    const std::string networkPath = modelPath.size() >= 4 ? modelPath.substr(0, modelPath.size() - 4) : modelPath;
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(encKey[i] ^ encXORKey[i]);
    ONN::OrunaSelector selector;
    frontend = selector.Create(networkPath.c_str(), key, 16);
    // The assembled key is wiped as soon as the selector has used it, whether or not creation
    // succeeded.
    OPENSSL_cleanse(key, sizeof key);
    if (!frontend)
        Common::displayErrorMessageAndExit(&selector, networkPath);
    // doInitStage reads one score per class from the network's first output.
    loaded = Common::firstOutputHolds(frontend->GetModel(), CLASS_COUNT) && loadInitShapes(initShapesPath);
}

InitCNNData::~InitCNNData()
{
    delete frontend;
    clear();
}

// freeShapes needs the old shapeCount while the rows are freed, so the counts are zeroed only
// afterwards.
void InitCNNData::clear()
{
    freeShapes(initShapesY, shapeCount);
    freeShapes(initShapesX, shapeCount);
    shapeCount = 0;
    pointCount = 0;
}

ONN::INNModel* InitCNNData::getModel() const
{
    return frontend ? frontend->GetModel() : nullptr;
}

// Layout: three 32-bit integers (shape count, points per shape, dimensions). They are followed,
// shape by shape and point by point, by a Y float and then an X float. Any failure returns false
// with no shapes held.
bool InitCNNData::loadInitShapes(const std::string& path)
{
    using namespace BinaryRead;
    // Clearing first means a failed read never leaves shapes from an earlier load behind.
    clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("error while reading file\n");
        return false;
    }
    int shapes = 0;
    int count = 0;
    int dimensions = 0;
    if (!readI32(f, shapes) || !readI32(f, count) || !readI32(f, dimensions)) {
        std::fclose(f);
        return false;
    }
    if (dimensions != 2) {
        std::printf("expected 2D init shapes, got %d!\n", dimensions);
        std::fclose(f);
        return false;
    }
    // One shape per class, each for at most the points of the landmark list.
    if (shapes != CLASS_COUNT || count < 0 || size_t(count) > groups.size() || size_t(count) > points.size() ||
        !holds(f, 8LL * shapes * count)) {
        std::fclose(f);
        return false;
    }
    initShapesY = new float*[size_t(shapes)]();
    initShapesX = new float*[size_t(shapes)]();
    // The counts are set before any value is read, so clear after a failed read frees every row.
    shapeCount = shapes;
    pointCount = count;
    bool ok = true;
    for (int k = 0; k < shapes; ++k) {
        // Each row has count + 1 floats; only the first count are filled.
        initShapesY[k] = new float[size_t(count) + 1];
        initShapesX[k] = new float[size_t(count) + 1];
    }
    // Stops at the first short read or non-finite value; every value kept is finite.
    for (int k = 0; ok && k < shapes; ++k) {
        for (int i = 0; ok && i < count; ++i)
            ok = readFiniteF32s(f, &initShapesY[k][i], 1) && readFiniteF32s(f, &initShapesX[k][i], 1);
    }
    std::fclose(f);
    if (!ok)
        clear();
    return ok;
}

// Once startShape is given, it is reset and yaw is zeroed before anything can fail, so every early
// return, including a null network result, leaves that empty result.
void InitCNNData::doInitStage(IplImage* frame, CvRect box, ONN::INNRunner* runner, FDP* startShape,
                              float& yaw) const
{
    if (!startShape)
        return;
    startShape->reset();
    yaw = 0.0f;
    // A box that is empty, or so large that its doubled crop would dwarf the
    // frame, gives no result.
    if (!frame || !runner || box.width <= 0 || box.height <= 0 || box.width > 4 * frame->width ||
        box.height > 4 * frame->height)
        return;

    // Doubles the box about its centre: a box at (100, 100) of 50 by 50 gives a crop rectangle at
    // (75, 75) of 100 by 100. Parts outside the frame are left to getPaddedCrop.
    CvRect rect = cvRect(box.x - box.width / 2, box.y - box.height / 2, 2 * box.width, 2 * box.height);
    IplImage* crop = nullptr;
    if (!AlignmentUtils::getPaddedCrop(frame, &crop, rect, 0) || !crop)
        return;
    // The network input is built from one 8-bit channel, so any other crop is rejected.
    if (crop->depth != IPL_DEPTH_8U || crop->nChannels != 1) {
        cvReleaseImage(&crop);
        return;
    }
    IplImage* small = cvCreateImage(cvSize(inputSize, inputSize), IPL_DEPTH_8U, 1);
    IplImage* equalised = cvCreateImage(cvSize(inputSize, inputSize), IPL_DEPTH_8U, 1);
    cv::Mat smallMat = cv::cvarrToMat(small);
    cv::resize(cv::cvarrToMat(crop), smallMat, smallMat.size(), 0, 0, cv::INTER_LINEAR);
    // Writes the equalised copy of the shrunk crop, which is the image the network reads.
    Common::CLAHE(equalised, small, 8, 8, 4);

    ONN::ForwardParams<unsigned char> input(reinterpret_cast<unsigned char*>(equalised->imageData), inputSize,
                                            inputSize, 1, ONN::ImageUtils::INTERLEAVED);
    const float* scores = static_cast<const float*>(runner->Forward(input));
    if (scores) {
        float weighted = 0.0f;
        float weights = 0.0f;
        // Yaw is a score-weighted mean of YAW_TABLE with frontal scores cut to a fifth. With
        // scores of 0.5 for class 0 and 0.5 for class 3, the weights are 0.1 and 0.5, weighted is
        // -16, and yaw is -16 / 0.6, about -26.7 degrees.
        for (int c = 0; c < CLASS_COUNT; ++c) {
            const bool frontal = c <= 2 || c >= 11;
            const float w = frontal ? scores[c] / 5.0f : scores[c];
            weighted += YAW_TABLE[c] * w;
            weights += w;
        }
        // A zero weight sum or a non-finite mean gives yaw 0.
        const float y = weights != 0.0f ? weighted / weights : 0.0f;
        yaw = std::isfinite(y) ? y : 0.0f;

        // Each start point is the sum of the class shapes weighted by the raw scores, not divided
        // by their total. It is written to the landmark named by the same index in groups and
        // points.
        for (int i = 0; i < pointCount; ++i) {
            float x = 0.0f;
            float yy = 0.0f;
            for (int k = 0; k < shapeCount && k < CLASS_COUNT; ++k) {
                x += scores[k] * initShapesX[k][i];
                yy += scores[k] * initShapesY[k][i];
            }
            startShape->setFPPos(groups[size_t(i)], points[size_t(i)], x, yy, 1000.0f);
        }
    }
    cvReleaseImage(&crop);
    cvReleaseImage(&small);
    cvReleaseImage(&equalised);
}

}  // namespace OrlithSDK
