// Engine configuration NeuralNet.cfg read into an ONN::Config.
#include "FuzzSupport.h"
#include "Oruna/Config.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput("NeuralNet.cfg", data, size);
    ONN::Config config;
    // A configuration that reads must report at least one thread and a backend with a name;
    // anything else traps.
    if (config.Read(path.c_str())) {
        const char* name = config.GetBackend()._to_string();
        if (config.GetThreadCount() < 1 || !name)
            __builtin_trap();
    }
    return 0;
}
