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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzz::takeMode(data, size, mode))
        return 0;
    const std::string path = fuzz::writeInput("model.lbf", data, size);
    AlignmentRuntime aligner(path, true, mode & 1);
    if (!aligner.loaded)
        return 0;
    IplImage* frame = fuzz::sharedFrame();
    std::vector<float> rows(size_t(aligner.landmarkCount)), columns(size_t(aligner.landmarkCount));
    aligner.findLandmarkPoints_clean(frame, rows.data(), columns.data(), cvRect(8, 8, 48, 48), false);
    if (aligner.hasMirrorPartners())
        aligner.findLandmarkPoints_clean(frame, rows.data(), columns.data(), cvRect(8, 8, 48, 48), true);
    if (aligner.landmarkCount == 1) {
        float row = 32.0f, column = 32.0f;
        aligner.findPupil(frame, row, column, 20.0f);
    }
    return 0;
}
