#pragma once
// Initial-shape classifier: a small network that sorts a 32 x 32 equalised
// crop of the face into 13 head-pose classes; the class scores give the yaw
// and weight a blend of 13 stored start shapes for the landmark regression.

#include <string>
#include <vector>

#include <opencv2/core/core_c.h>

#include "FDP.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"

namespace OrlithSDK {

class InitCNNData {
public:
    static const int CLASS_COUNT = 13;
    // Class -> yaw in degrees.
    static const float YAW_TABLE[CLASS_COUNT];

    // Creates the network from modelPath (".bin" dropped; the engine adds it
    // back) and reads the initial shapes. A network that cannot be created
    // ends the process.
    InitCNNData(const std::string& modelPath, const std::string& initShapesPath, std::vector<int> groups,
                std::vector<int> points);
    ~InitCNNData();
    InitCNNData(const InitCNNData&) = delete;
    InitCNNData& operator=(const InitCNNData&) = delete;

    void clear();
    // The frontend's model; a runner made from it must be deleted before this object.
    ONN::INNModel* getModel() const;
    bool loadInitShapes(const std::string& path);

    // Classifies the face in box (pixels of the grey frame) with the caller's
    // runner: startShape receives the blended start shape (relative to the box
    // centre, in box sizes) for the landmark list, yaw the yaw in degrees.
    void doInitStage(IplImage* frame, CvRect box, ONN::INNRunner* runner, FDP* startShape, float& yaw) const;

    ONN::IInfergate* frontend = nullptr;
    float** initShapesY = nullptr;
    float** initShapesX = nullptr;
    int shapeCount = 0;
    int pointCount = 0;
    std::vector<int> groups;
    std::vector<int> points;
    // Network loaded with at least one output value per class, and the shapes read.
    bool loaded = false;
    int inputSize = 32;
};

}  // namespace OrlithSDK
