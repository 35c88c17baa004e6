/*
 * Runs the neural network library's one-time setup under a mutex. It reads NeuralNet.cfg from the
 * given directory when the file can be opened, and prints a notice when it cannot. It then
 * initialises the library either way, and later calls return at once.
 */
#include "ONNInit.h"

#include "Oruna/Infergate.h"
#include "Oruna/OrunaSelector.h"

#include <cstdio>

namespace OrlithSDK {

std::mutex ONNInitLock;
bool isConfigRead = false;

void ONNInit(std::string directory)
{
    std::lock_guard<std::mutex> lock(ONNInitLock);
    if (isConfigRead)
        return;
    // directory is joined to the file name with no separator added, so a caller must pass it with
    // a trailing one.
    const std::string path = directory + "NeuralNet.cfg";
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        ONN::OrunaSelector selector;
        selector.ReadGlobalConfig(path.c_str());
        std::fclose(file);
    } else {
        std::printf("Missing NeuralNet.cfg file which should be located in: %s.\n", path.c_str());
        std::printf("Continuing to work with the preset values for backend and thread count.\n");
    }
    ONN::Initialize("");
    isConfigRead = true;
}

}  // namespace OrlithSDK
