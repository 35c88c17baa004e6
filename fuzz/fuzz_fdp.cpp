// Feature-point file read into an FDP, then copied and walked point by point.
#include "FDP.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <string>

using OrlithSDK::FDP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput("points.fdp", data, size);
    FDP points;
    if (points.readFromFile(path.c_str()) == 0)
        return 0;
    FDP copy(points);
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            std::string surf;
            int vert = 0;
            copy.getFPSurfVert(g, i, surf, vert);
            (void)copy.getFPPos(g, i)[2];
        }
    return 0;
}
