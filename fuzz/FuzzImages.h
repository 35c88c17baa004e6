#pragma once
// Small deterministic grey frames for the targets that run what they loaded.

#include <opencv2/core/core_c.h>

namespace fuzz {

// side x side, 8-bit grey: a smooth gradient with a dark square in the middle.
// Owned by the caller (cvReleaseImage).
inline IplImage* testFrame(int width, int height)
{
    IplImage* frame = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const bool square = r >= height / 4 && r < 3 * height / 4 && c >= width / 4 && c < 3 * width / 4;
            frame->imageData[r * frame->widthStep + c] = char(square ? 20 + (r + c) % 16 : 120 + (3 * r + c) % 120);
        }
    return frame;
}

}  // namespace fuzz
