// Deep-alignment data files read by DeepAlignmentData's readers. First byte
// (mod 3): 0 a normalisation image (mean_image.bin, std_dev_image.bin),
// 1 the point list (landmarks.bin), 2 the initial shape (init_shape.bin)
// against a list of six points. The rest is the file.
#include "DeepAlignmentData.h"
#include "FDP.h"
#include "FuzzSupport.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceNetworks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using OrlithSDK::DeepAlignmentData;
using OrlithSDK::FDP;

namespace {

// Built once in LLVMFuzzerInitialize from the fixture directory and shared by every run, so each
// run's loads change the state the next run starts from.
std::unique_ptr<DeepAlignmentData> g_data;
std::string g_landmarks;  // the six-point list

}  // namespace

// Writes six landmarks, a six-point initial shape and a stage network named d1qy with nineteen
// outputs of 0.5. It then builds the shared data with false as its second argument and aborts
// set-up unless m_loaded is set.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietOpenCv();
    const std::string root = fuzz::scratchDir() + "data";
    fixtures::DeepAlignmentFiles files;
    // The landmark list and the initial shape both have six entries, so the six-point list and the
    // shape agree in count.
    files.landmarks = {{4, 1}, {4, 2}, {3, 1}, {3, 2}, {9, 5}, {8, 4}};
    files.initShape = {{68, 22}, {28, 22}, {62, 36}, {34, 36}, {52, 72}, {44, 72}};
    fuzz::require(files.write(root), "data files");
    fuzz::require(fixtures::writeDeepAlignmentNetwork(fixtures::deepAlignmentPath(root, "d1qy"),
                                                      fixtures::pooledConstantGraph(1, 96, std::vector<float>(19, 0.5f))),
                  "stage network");
    g_landmarks = fixtures::deepAlignmentPath(root, "landmarks.bin");
    g_data.reset(new DeepAlignmentData(root, false));
    fuzz::require(g_data->m_loaded, "data loaded");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzz::takeMode(data, size, mode))
        return 0;
    // Reduces any mode byte to one of the three readers; for example 4 selects 1 and 200 selects
    // 2.
    mode %= 3;
    const std::string path = fuzz::writeInput("input.bin", data, size);
    // Reloads the six-point list before every input. Mode 1 replaces it with the input's list, and
    // mode 2 checks the shape's rows against m_numLandmarks, which must be six again.
    fuzz::require(g_data->loadBinLandmarks(g_landmarks), "six-point list");
    CvMat* mat = nullptr;
    // A successful image read must yield an m_imageSize by m_imageSize matrix; any other shape
    // traps.
    if (mode == 0) {
        if (g_data->loadBinImage(path, g_data->m_imageSize, &mat) &&
            (mat->rows != g_data->m_imageSize || mat->cols != g_data->m_imageSize))
            __builtin_trap();
    } else if (mode == 1) {
        if (g_data->loadBinLandmarks(path)) {
            FDP points;
            // Walks the count taken from the list just read, giving every point position (0.5,
            // 0.5) and quality 0.7, so the quality calculation sees a fully set point list.
            for (int k = 0; k < g_data->m_numLandmarks; ++k) {
                points.setFPPos(g_data->m_landmarkGroups[size_t(k)], g_data->m_landmarkIndices[size_t(k)], 0.5f,
                                0.5f, 0.0f);
                points.setFPQuality(g_data->m_landmarkGroups[size_t(k)], g_data->m_landmarkIndices[size_t(k)], 0.7f);
            }
            g_data->calculateTrackingQuality(&points, 25.0f);
        }
    } else {
        // A successful read must give one row per landmark (six after the reload above) and two
        // columns; anything else traps.
        if (g_data->loadInitShape(path, &mat) && (mat->rows != g_data->m_numLandmarks || mat->cols != 2))
            __builtin_trap();
    }
    // A single release point covers all three modes.
    cvReleaseMat(&mat);
    return 0;
}
