// Face-finder cascade (FF/ff.dat) loaded into the process-wide tables, then
// one image-pyramid search with what was loaded.
#include "FuzzImages.h"
#include "FuzzSupport.h"
#include "N3FaceFinder.h"

#include <opencv2/core/core_c.h>

#include <cstdint>
#include <string>

using OrlithSDK::N3FaceFinder;

namespace {

IplImage* g_frame = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_frame = fuzz::testFrame(64, 48);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput("ff.dat", data, size);
    N3FaceFinder::m_cascadeLoaded = false;
    if (!N3FaceFinder::loadCascadeData(path.c_str()))
        return 0;
    CvRect boxes[4];
    N3FaceFinder::findFaces(g_frame, boxes, 4, 0.5f);
    return 0;
}
