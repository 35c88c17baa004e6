// The network holders check the output they read, the first one, by its own
// element count before they make a runner: a network whose outputs together
// are large enough but whose first output is too small is not loaded.
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "InitCNNData.h"
#include "LBFTrackerCore.h"
#include "ONNFaceFinder.h"
#include "OrlithDetector.h"
#include "PupilRefiner.h"

#include "ModelPack.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/OrunaSelector.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/InitShapesWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;

namespace {

// What a holder made of the network: whether it took it, and whether it made
// a runner on it.
struct Outcome {
    bool loaded = false;
    bool runner = false;
};

// A network holder: the values its reader takes from the first output, its
// input, and how it is built on a network written into dir.
struct Owner {
    const char* name;
    int values;
    int channels, side;
    std::function<Outcome(fixtures::TempDir& dir, const std::vector<uint8_t>& graph)> load;
};

// Six points: the deep alignment reads 3 x 6 + 1 values from its first stage
// and 2 x 6 from its second.
fixtures::DeepAlignmentFiles alignmentFiles()
{
    fixtures::DeepAlignmentFiles files;
    files.landmarks = fixtures::firstFeaturePoints(6);
    for (int i = 0; i < 6; ++i)
        files.initShape.push_back({30.0f + 6.0f * float(i), 40.0f});
    return files;
}

Outcome deepAlignment(fixtures::TempDir& dir, const std::vector<uint8_t>& stage1, const std::vector<uint8_t>& stage2,
                      bool refinement)
{
    const std::string root = dir.path() + "data";
    EXPECT_TRUE(alignmentFiles().write(root));
    EXPECT_TRUE(fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d1qy"), stage1));
    if (refinement) {
        EXPECT_TRUE(fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d2"), stage2));
    }
    DeepAlignmentData data(root, refinement);
    DeepAlignmentRuntime runtime(&data);
    return {data.m_loaded, runtime.m_stage1Runner != nullptr || runtime.m_stage2Runner != nullptr};
}

const std::vector<Owner>& owners()
{
    static const std::vector<Owner> list = {
        {"pupil refiner", 3, 1, 32,
         [](fixtures::TempDir& dir, const std::vector<uint8_t>& graph) {
             const std::string path = dir.file("NN/pr");
             EXPECT_TRUE(modelpack::writeModelFile(path, graph, modelpack::Holder::Pupil));
             unsigned char key[16];
             EXPECT_TRUE(modelpack::holderKey(modelpack::Holder::Pupil, key));
             ONN::OrunaSelector selector;
             std::unique_ptr<ONN::IInfergate> frontend(selector.Create(path.c_str(), key, 16));
             if (!frontend)
                 return Outcome{};
             PupilRefiner refiner(frontend->GetModel());
             return Outcome{refiner.ready, refiner.runner != nullptr};
         }},
        {"initial-shape classifier", InitCNNData::CLASS_COUNT, 1, 32,
         [](fixtures::TempDir& dir, const std::vector<uint8_t>& graph) {
             EXPECT_TRUE(modelpack::writeModelFile(dir.file("NN/model"), graph, modelpack::Holder::InitShape));
             fixtures::InitShapesDef shapes;
             shapes.ys.assign(InitCNNData::CLASS_COUNT, std::vector<float>(2, 0.1f));
             shapes.xs.assign(InitCNNData::CLASS_COUNT, std::vector<float>(2, -0.1f));
             EXPECT_TRUE(fixtures::writeInitShapes(shapes).save(dir.file("NN/is.bin")));
             // The classical core makes the classifier's runner from the detector's data.
             OrlithDetector detector(dir.path().c_str());
             detector.initShapeData =
                 new InitCNNData(dir.file("NN/model.bin"), dir.file("NN/is.bin"), {3, 3}, {1, 2});
             LBFTrackerCore core(&detector);
             return Outcome{detector.initShapeData->loaded, core.initShapeRunner != nullptr};
         }},
        {"neural face finder", ONNFaceFinder::kOutputValues, 1, ONNFaceFinder::kInputSize,
         [](fixtures::TempDir& dir, const std::vector<uint8_t>& graph) {
             const std::string path = dir.file("FF/onn/ff");
             EXPECT_TRUE(fixtures::writeFaceFinderNetwork(path, graph));
             ONNFaceFinderData data(path);
             ONNFaceFinder finder(&data);
             return Outcome{data.loaded, finder.runner != nullptr};
         }},
        {"deep alignment, first stage", 3 * 6 + 1, 1, 96,
         [](fixtures::TempDir& dir, const std::vector<uint8_t>& graph) {
             return deepAlignment(dir, graph, {}, false);
         }},
        {"deep alignment, second stage", 2 * 6, 2, 96,
         [](fixtures::TempDir& dir, const std::vector<uint8_t>& graph) {
             const std::vector<uint8_t> stage1 =
                 fixtures::pooledConstantGraph(1, 96, std::vector<float>(3 * 6 + 1, 0.5f));
             return deepAlignment(dir, stage1, graph, true);
         }},
    };
    return list;
}

}  // namespace

TEST(NetworkOutputChecks, EachHolderReadsTheSizeOfItsOwnOutput)
{
    // Output value counts, with n the count a holder reads.
    struct Case {
        const char* name;
        std::function<std::vector<int>(int n)> outputs;
        bool loaded;
    };
    const Case cases[] = {
        {"one output of the right size", [](int n) { return std::vector<int>{n}; }, true},
        {"one output, larger", [](int n) { return std::vector<int>{n + 5}; }, true},
        {"one output, one value short", [](int n) { return std::vector<int>{n - 1}; }, false},
        // The byte sizes multiplied pass for all of these: 4 x 4n, and more.
        {"two outputs, the first of one value", [](int n) { return std::vector<int>{1, n}; }, false},
        {"two outputs, the first one value short", [](int n) { return std::vector<int>{n - 1, n}; }, false},
        {"two outputs, the first of the right size", [](int n) { return std::vector<int>{n, 1}; }, true},
    };
    for (const Owner& owner : owners()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(owner.name) + ": " + c.name);
            std::vector<std::vector<float>> outputs;
            for (int n : c.outputs(owner.values))
                outputs.push_back(std::vector<float>(size_t(n), 0.25f));
            fixtures::TempDir dir;
            const Outcome got = owner.load(dir, fixtures::pooledConstantGraph(owner.channels, owner.side, outputs));
            EXPECT_EQ(got.loaded, c.loaded);
            EXPECT_EQ(got.runner, c.loaded) << "a runner only on a network that was taken";
        }
    }
}
