#pragma once
// A small deterministic grey frame for the targets that run what they loaded.

#include <opencv2/core/core_c.h>

namespace fuzz {

// 64 x 64, 8-bit grey: a textured light background with a darker textured
// square in the middle. Made on first use and kept.
inline IplImage* sharedFrame()
{
    static IplImage* frame = [] {
        const int side = 64;
        IplImage* f = cvCreateImage(cvSize(side, side), IPL_DEPTH_8U, 1);
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                const bool square = r >= side / 4 && r < 3 * side / 4 && c >= side / 4 && c < 3 * side / 4;
                f->imageData[r * f->widthStep + c] = char(square ? 20 + (r + c) % 16 : 120 + (3 * r + c) % 120);
            }
        return f;
    }();
    return frame;
}

}  // namespace fuzz
