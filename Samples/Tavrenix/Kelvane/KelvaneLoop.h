#pragma once
// One frame of the Kelvane loop, kept apart so that the benchmarks time the
// same code that the application runs.

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace OrlithSDK {
class FaceData;
class OrlithTracker;
}  // namespace OrlithSDK

namespace kelvane {

// Four-character code of the output video: MPEG-4 part 2, Microsoft's
// version 2 ("MP42").
int outputCodec();

// Wall clock in milliseconds.
long currentTimeMs();

// Brings a decoded frame to 8-bit BGR, the format handed to the tracker. A
// frame that cannot be brought there is emptied.
void toBgr(cv::Mat& frame);

struct FrameResult {
    int* status;        // the tracker's status array
    long trackingTime;  // milliseconds spent in track
};

// Frame `index` (from 0) of `frameCount`: reads the next frame of capture into
// frame (a failed read is reported and the frame tracked as the read left
// it), tracks it into data (one record) with the time stamp of the index at
// fps, prints the status line to out, draws data's result on the frame and
// writes the frame. An empty frame is neither drawn nor written.
FrameResult runFrame(OrlithSDK::OrlithTracker& tracker, cv::VideoCapture& capture, cv::VideoWriter& writer,
                     cv::Mat& frame, OrlithSDK::FaceData* data, unsigned index, unsigned frameCount, double fps,
                     std::FILE* out);

}  // namespace kelvane
