// Landmark verifier (LBF/lv) loaded by LandmarkVerifier, then the quality of a
// full point set estimated with it. First byte: bit 0 reads the trees'
// thresholds.
#include "FDP.h"
#include "FuzzImages.h"
#include "FuzzSupport.h"
#include "LandmarkVerifier.h"

#include <cstdint>
#include <string>

using OrlithSDK::FDP;
using OrlithSDK::LandmarkVerifier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzz::takeMode(data, size, mode))
        return 0;
    const std::string path = fuzz::writeInput("lv", data, size);
    LandmarkVerifier verifier(path, true, mode & 1);
    if (!verifier.loaded)
        return 0;
    FDP points;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            points.setFPPos(g, i, 0.3f + 0.02f * float(i % 20), 0.3f + 0.03f * float(g), 0.0f);
    verifier.estimate(fuzz::sharedFrame(), &points, 30.0f);
    verifier.calculateTrackingQuality(&points, 10.0f);
    return 0;
}
