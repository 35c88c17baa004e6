// Action-unit and shape-unit counts of a face-model file, as the
// configuration reader takes them to size its lists.
#include "FuzzSupport.h"
#include "OrlithSettings.h"

#include <cstdint>
#include <string>

using OrlithSDK::OrlithSettings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::writeInput("units.wfm", data, size);
    int counts[2] = {-1, -1};
    OrlithSettings::getAuSuFromWfm("units.wfm", fuzz::scratchDir().c_str(), counts);
    for (int c : counts)
        if (c < 0 || c > OrlithSettings::MAX_UNIT_COUNT)
            __builtin_trap();
    return 0;
}
