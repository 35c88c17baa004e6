// Network model file ("<path>.bin") loaded by the Zelkor backend's model:
// read, deciphered under a holder's key combined with the engine's mask, and
// opened as a compiled graph; a loaded model also makes a runner, and goes to
// the holders that check its outputs before they make runners of their own:
// the pupil refiner always, and for a keyed file the holder of that key (the
// initial-shape classifier, the face finder or the deep alignment).
// First byte: bits 0-1 pick the holder key (pupil, initial shape, face
// finder, deep alignment); bit 2 takes the rest as a compiled graph and
// enciphers it for that key first, so that the container is reached; bit 3
// loads the rest as a plain (unkeyed) model file; bit 4 makes the deep
// alignment use the file for its second stage too.
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FuzzSupport.h"
#include "InitCNNData.h"
#include "ModelPack.h"
#include "ONNFaceFinder.h"
#include "Oruna/Accelnet.h"
#include "Oruna/INNRunner.h"
#include "PupilRefiner.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/InitShapesWriter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<int> kGroups = {3, 3, 8, 9};
const std::vector<int> kPoints = {1, 2, 1, 5};

std::string g_initShapes;   // is.bin for the classifier
std::string g_alignment;    // data directory of the deep alignment

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietOpenCv();
    fixtures::InitShapesDef shapes;
    shapes.ys.assign(OrlithSDK::InitCNNData::CLASS_COUNT, std::vector<float>(kGroups.size(), 0.1f));
    shapes.xs.assign(OrlithSDK::InitCNNData::CLASS_COUNT, std::vector<float>(kGroups.size(), -0.1f));
    g_initShapes = fuzz::scratchDir() + "is.bin";
    fuzz::require(fixtures::writeInitShapes(shapes).save(g_initShapes), "initial shapes");
    fixtures::DeepAlignmentFiles files;
    files.landmarks = fixtures::firstFeaturePoints(6);
    for (int i = 0; i < 6; ++i)
        files.initShape.push_back({30.0f + 6.0f * float(i), 40.0f});
    g_alignment = fuzz::scratchDir() + "alignment";
    fuzz::require(files.write(g_alignment), "deep alignment files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzz::takeMode(data, size, mode))
        return 0;
    static const modelpack::Holder holders[4] = {modelpack::Holder::Pupil, modelpack::Holder::InitShape,
                                                 modelpack::Holder::FaceFinder, modelpack::Holder::DeepAlign};
    const modelpack::Holder holder = holders[mode & 3];
    unsigned char key[16];
    fuzz::require(modelpack::holderKey(holder, key), "holder key");
    const bool plain = mode & 8;
    const bool refinement = mode & 16;
    std::vector<uint8_t> file(data, data + size);
    if (!plain && (mode & 4)) {
        std::vector<uint8_t> cipher;
        if (!modelpack::encipher(file, key, &cipher))
            return 0;
        file.swap(cipher);
    }
    // The deep alignment finds its networks under its data directory.
    const bool alignment = holder == modelpack::Holder::DeepAlign;
    const std::string name = alignment ? "alignment/NN/onn/d1qy" : "net";
    const std::string path = fuzz::scratchDir() + name;
    fuzz::writeInput(name + ".bin", file.data(), file.size());
    if (alignment)
        fuzz::writeInput("alignment/NN/onn/d2.bin", file.data(), file.size());

    ONN::ModelParams params;
    params.path = path.c_str();
    params.key = plain ? nullptr : key;
    params.keyLength = plain ? 0 : 16;
    std::unique_ptr<ONN::INNModel> model(ONN::CreateModel(params));
    if (!model->IsLoaded())
        return 0;
    model->GetOutputSize();
    {
        std::unique_ptr<ONN::INNRunner> runner(model->CreateRunner());
        runner->IsInitialized();
    }
    {
        OrlithSDK::PupilRefiner refiner(model.get());
    }
    if (plain)
        return 0;

    // The same file through its holder's own loading (it loads: the model did).
    if (holder == modelpack::Holder::InitShape) {
        OrlithSDK::InitCNNData classifier(path + ".bin", g_initShapes, kGroups, kPoints);
        if (classifier.loaded) {
            std::unique_ptr<ONN::INNRunner> runner(classifier.getModel()->CreateRunner());
            runner->IsInitialized();
        }
    } else if (holder == modelpack::Holder::FaceFinder) {
        OrlithSDK::ONNFaceFinderData finderData(path);
        OrlithSDK::ONNFaceFinder finder(&finderData);
        if (!finderData.loaded && finder.runner)
            __builtin_trap();
    } else if (alignment) {
        OrlithSDK::DeepAlignmentData alignmentData(g_alignment, refinement);
        OrlithSDK::DeepAlignmentRuntime runtime(&alignmentData);
        if (!alignmentData.m_loaded && (runtime.m_stage1Runner || runtime.m_stage2Runner))
            __builtin_trap();
    }
    return 0;
}
