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

namespace {

IplImage* g_frame = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_frame = fuzz::testFrame(64, 64);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool thresholds = data[0] & 1;
    const std::string path = fuzz::writeInput("lv", data + 1, size - 1);
    LandmarkVerifier verifier(path, true, thresholds);
    if (!verifier.loaded)
        return 0;
    FDP points;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            points.setFPPos(g, i, 0.3f + 0.02f * float(i % 20), 0.3f + 0.03f * float(g), 0.0f);
    verifier.estimate(g_frame, &points, 30.0f);
    verifier.calculateTrackingQuality(&points, 10.0f);
    return 0;
}
