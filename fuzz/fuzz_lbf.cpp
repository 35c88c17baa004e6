// Landmark regression (.lbf) loaded by AlignmentRuntime, then one run of the
// loaded model on a small frame (mirrored too when the model allows it).
// First byte: bit 0 reads the trees' thresholds (the ear models' form).
#include "AlignmentRuntime.h"
#include "FuzzImages.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <string>
#include <vector>

using OrlithSDK::AlignmentRuntime;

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
    const std::string path = fuzz::writeInput("model.lbf", data + 1, size - 1);
    AlignmentRuntime aligner(path, true, thresholds);
    if (!aligner.loaded)
        return 0;
    std::vector<float> rows(size_t(aligner.landmarkCount)), columns(size_t(aligner.landmarkCount));
    aligner.findLandmarkPoints_clean(g_frame, rows.data(), columns.data(), cvRect(8, 8, 48, 48), false);
    if (aligner.hasMirrorPartners())
        aligner.findLandmarkPoints_clean(g_frame, rows.data(), columns.data(), cvRect(8, 8, 48, 48), true);
    if (aligner.landmarkCount == 1) {
        float row = 32.0f, column = 32.0f;
        aligner.findPupil(g_frame, row, column, 20.0f);
    }
    return 0;
}
