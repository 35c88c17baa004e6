// Face-model file read by Candide3Model, then copied.
#include "Candide3Model.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <string>

using OrlithSDK::Candide3Model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::writeInput("model.wfm", data, size);
    Candide3Model model;
    // A file the reader rejects ends the run. A read model is copy-constructed, then assigned into
    // a default-constructed one.
    if (!model.read_gSuAu_wfm("model.wfm", fuzz::scratchDir().c_str()))
        return 0;
    Candide3Model copy(model);
    Candide3Model assigned;
    assigned = copy;
    return 0;
}
