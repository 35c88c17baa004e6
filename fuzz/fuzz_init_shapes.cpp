// Initial shapes (is.bin) read by the initial-shape classifier, then one
// classification with the shapes read (fixed class scores in place of the
// network).
#include "FDP.h"
#include "FuzzImages.h"
#include "FuzzSupport.h"
#include "InitCNNData.h"
#include "ModelPack.h"
#include "fixtures/InitShapesWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/NetworkFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using OrlithSDK::FDP;
using OrlithSDK::InitCNNData;

namespace {

// Replaces the network in doInitStage. The byte-input Forward returns the fixed score array, and
// the float-input Forward returns null.
class ScoresRunner : public ONN::INNRunner {
public:
    const void* Forward(ONN::ForwardParams<float>) override { return nullptr; }
    const void* Forward(ONN::ForwardParams<unsigned char>) override { return scores; }
    bool IsInitialized() const override { return true; }
    // The thirteen scores sum to 1.0; index 4 holds the largest, 0.5.
    float scores[InitCNNData::CLASS_COUNT] = {0.1f, 0, 0, 0.2f, 0.5f, 0, 0, 0.1f, 0.1f, 0, 0, 0, 0};
};

std::unique_ptr<InitCNNData> g_data;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietOpenCv();
    // The initial-shape holder's key, used to encipher the network file written next.
    unsigned char key[16];
    fuzz::require(modelpack::holderKey(modelpack::Holder::InitShape, key), "holder key");
    const std::string model = fuzz::scratchDir() + "model";
    // A 1x32x32 constant graph whose single output is thirteen values of 0.5.
    fuzz::require(
        fixtures::writeNetworkFile(model, fixtures::constantGraph(1, 32, 32, {std::vector<float>(13, 0.5f)}), key),
        "network file");
    // Any valid file will do for the construction; the inputs are read afterwards.
    fixtures::InitShapesDef shapes;
    // Thirteen classes, each with four y values of 0.1 and four x values of -0.1.
    shapes.ys.assign(13, std::vector<float>(4, 0.1f));
    shapes.xs.assign(13, std::vector<float>(4, -0.1f));
    const std::string shapesPath = fuzz::scratchDir() + "start.bin";
    fuzz::require(fixtures::writeInitShapes(shapes).save(shapesPath), "initial shapes");
    std::vector<int> groups, points;
    // Splits the forty (group, point) pairs into the two parallel lists the constructor takes.
    for (const auto& p : fixtures::featurePointList(40)) {
        groups.push_back(p.first);
        points.push_back(p.second);
    }
    g_data.reset(new InitCNNData(model + ".bin", shapesPath, groups, points));
    fuzz::require(g_data->loaded, "classifier loaded");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput("is.bin", data, size);
    // A rejected file ends the run. An accepted one replaces the shapes held by the shared
    // classifier for this run and later ones.
    if (!g_data->loadInitShapes(path))
        return 0;
    ScoresRunner runner;
    FDP start;
    float yaw = 0.0f;
    // One classification on the shared frame, with a 40 by 40 face box at (20, 15); the yaw is an
    // output.
    g_data->doInitStage(fuzz::sharedFrame(), cvRect(20, 15, 40, 40), &runner, &start, yaw);
    return 0;
}
