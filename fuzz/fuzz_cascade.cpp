// Face-finder cascade (FF/ff.dat) loaded into the process-wide tables, then
// run on a few windows of a small frame.
//
// The file has a fixed size of about 200 KB; whole files of that size as
// inputs run at a few dozen per second under the sanitizers. So an input
// describes the file as changes to one of two valid cascades (written by the
// test fixtures):
//   byte 0      bit 0 picks the cascade; bit 1 sets the file length
//   bytes 1-4   (bit 1 only) little-endian length, taken modulo the cascade's
//               size + 64: shorter files are cut, longer ones end in zeros
//   then edits  little-endian 32-bit offset (modulo the length), a count n
//               (1 to 32) and n bytes written from the offset on (cut at the end)
#include "FuzzImages.h"
#include "FuzzSupport.h"
#include "N3FaceFinder.h"
#include "fixtures/FaceFinderCascadeWriter.h"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using OrlithSDK::N3FaceFinder;

namespace {

std::vector<uint8_t> g_cascades[2];

uint32_t readWord(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The file an input describes (see above), in a buffer kept between inputs.
const std::vector<uint8_t>& cascadeFile(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> file(g_cascades[0].size() + 64);
    const uint8_t mode = size > 0 ? data[0] : 0;
    file = g_cascades[mode & 1];
    size_t pos = 1;
    if ((mode & 2) && size >= 5) {
        file.resize(readWord(data + 1) % (file.size() + 65), 0);
        pos = 5;
    }
    while (!file.empty() && pos + 5 <= size) {
        const size_t offset = readWord(data + pos) % file.size();
        const size_t n = std::min<size_t>(size - pos - 5, size_t(data[pos + 4] % 32) + 1);
        const size_t fit = std::min(n, file.size() - offset);
        std::copy(data + pos + 5, data + pos + 5 + fit, file.begin() + long(offset));
        pos += 5 + n;
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::vector<float> thresholds;
    for (int k = 1; k <= 21; ++k)
        thresholds.push_back(0.5f * float(k));
    g_cascades[0] = fixtures::constantCascade(1.0f, thresholds).serialize().data();
    g_cascades[1] = fixtures::darkSquareCascade(3).serialize().data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t>& file = cascadeFile(data, size);
    const std::string path = fuzz::writeInput("ff.dat", file.data(), file.size());
    N3FaceFinder::m_cascadeLoaded = false;
    if (!N3FaceFinder::loadCascadeData(path.c_str()))
        return 0;
    IplImage* frame = fuzz::sharedFrame();
    unsigned char* pixels = reinterpret_cast<unsigned char*>(frame->imageData);
    for (int side : {9, 24, 47})
        for (int r = side / 2; r + side / 2 < frame->height; r += 19)
            for (int c = side / 2; c + side / 2 < frame->width; c += 23) {
                float score = 0.0f;
                N3FaceFinder::runFaceFinder(&score, r, c, side, pixels, frame->height, frame->width,
                                            frame->widthStep);
            }
    return 0;
}
