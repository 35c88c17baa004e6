// Network model file ("<path>.bin") loaded by the Zelkor backend's model:
// read, deciphered under a holder's key combined with the engine's mask, and
// opened as a compiled graph; a loaded model also makes a runner.
// First byte: bits 0-1 pick the holder key (pupil, initial shape, face
// finder, deep alignment); bit 2 takes the rest as a compiled graph and
// enciphers it for that key first, so that the container is reached; bit 3
// loads the rest as a plain (unkeyed) model file.
#include "FuzzSupport.h"
#include "ModelPack.h"
#include "Oruna/Accelnet.h"
#include "Oruna/INNRunner.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietOpenCv();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzz::takeMode(data, size, mode))
        return 0;
    static const modelpack::Holder holders[4] = {modelpack::Holder::Pupil, modelpack::Holder::InitShape,
                                                 modelpack::Holder::FaceFinder, modelpack::Holder::DeepAlign};
    unsigned char key[16];
    fuzz::require(modelpack::holderKey(holders[mode & 3], key), "holder key");
    const bool plain = mode & 8;
    std::vector<uint8_t> file(data, data + size);
    if (!plain && (mode & 4)) {
        std::vector<uint8_t> cipher;
        if (!modelpack::encipher(file, key, &cipher))
            return 0;
        file.swap(cipher);
    }
    const std::string path = fuzz::scratchDir() + "net";
    fuzz::writeInput("net.bin", file.data(), file.size());

    ONN::ModelParams params;
    params.path = path.c_str();
    params.key = plain ? nullptr : key;
    params.keyLength = plain ? 0 : 16;
    std::unique_ptr<ONN::INNModel> model(ONN::CreateModel(params));
    if (model->IsLoaded()) {
        model->GetOutputSize();
        std::unique_ptr<ONN::INNRunner> runner(model->CreateRunner());
        runner->IsInitialized();
    }
    return 0;
}
