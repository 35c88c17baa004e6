/*
 * Runs one frame of the Kelvane loop. runFrame reads a frame, toBgr brings it to 8-bit BGR, track
 * is timed with currentTimeMs, the status line is printed, and the drawn frame is written. The
 * caller owns the tracker, capture, writer, frame buffer and the single FaceData record, and
 * runFrame reuses them on every call. After a failed read, the frame buffer and the record
 * therefore hold whatever the read and the tracker left in them.
 */
#include "KelvaneLoop.h"

#include <ctime>

#include <opencv2/imgproc.hpp>

#include "FaceData.h"
#include "KelvaneFrames.h"
#include "OrlithDrawing.h"
#include "OrlithTracker.h"

namespace kelvane {

int outputCodec() { return cv::VideoWriter::fourcc('M', 'P', '4', '2'); }

long currentTimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds in milliseconds plus the nanoseconds truncated to whole milliseconds: 12 s and
    // 345678901 ns give 12345.
    return static_cast<long>(now.tv_sec) * 1000 + static_cast<long>(now.tv_nsec / 1000000);
}

void toBgr(cv::Mat& frame)
{
    if (frame.empty() || frame.type() == CV_8UC3)
        return;
    // Only 8-bit data is converted. Other depths are emptied, and runFrame then neither draws nor
    // writes the frame.
    if (frame.depth() != CV_8U) {
        frame.release();
        return;
    }
    cv::Mat bgr;
    switch (frame.channels()) {
    case 1:
        cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
        break;
    case 4:
        cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
        break;
    default:
        frame.release();
        return;
    }
    frame = bgr;
}

FrameResult runFrame(OrlithSDK::OrlithTracker& tracker, cv::VideoCapture& capture, cv::VideoWriter& writer,
                     cv::Mat& frame, OrlithSDK::FaceData* data, unsigned index, unsigned frameCount, double fps,
                     std::FILE* out)
{
    if (!capture.read(frame))
        std::fprintf(out, "Failed to read frame %u!\n", index);
    toBgr(frame);

    FrameResult result{};
    const long start = currentTimeMs();
    // An emptied frame is still handed to track, as 0 x 0 with the Mat's data pointer. The timed
    // span covers only this call.
    result.status = tracker.track(frame.cols, frame.rows, reinterpret_cast<const char*>(frame.data), data, 1, 0, 0,
                                  frameTimeStamp(index, fps), 1);
    result.trackingTime = currentTimeMs() - start;

    std::fprintf(out, "[FRAME %u/%u] Tracker status: %s, tracking time: %ld (%f FPS)\n", index + 1, frameCount,
                 statusText(result.status ? result.status[0] : 0), result.trackingTime,
                 callRate(result.trackingTime));

    // A frame that could not be read is neither drawn nor written.
    if (frame.empty())
        return result;
    // A second header over the same pixels. drawResults takes its Mat by value and draws into the
    // shared buffer, so the write below sees the overlay.
    cv::Mat header(frame.rows, frame.cols, frame.type(), frame.data, frame.step);
    OrlithSDK::OrlithDrawing::drawResults(header, data, false);
    writer.write(frame);
    return result;
}

}  // namespace kelvane
