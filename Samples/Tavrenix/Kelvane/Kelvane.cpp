#include "Kelvane.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "FaceData.h"
#include "KelvaneFrames.h"
#include "OrlithDrawing.h"
#include "OrlithTracker.h"

using OrlithSDK::FaceData;
using OrlithSDK::OrlithDrawing;
using OrlithSDK::OrlithTracker;

namespace {

FaceData trackingData[1];
int* track_stat = nullptr;
long trackingTime = 0;

// Wall clock in milliseconds.
long getCurrentTimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long>(now.tv_sec) * 1000 + static_cast<long>(now.tv_nsec / 1000000);
}

// A file that opens for reading and is not a directory.
bool openConfiguration(const std::string& path, std::ifstream& stream)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return false;
    stream.open(path);
    return stream.is_open();
}

// Brings a decoded frame to 8-bit BGR, the format handed to the tracker. A
// frame that cannot be brought there is emptied.
void toBgr(cv::Mat& frame)
{
    if (frame.empty() || frame.type() == CV_8UC3)
        return;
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

}  // namespace

bool trackFromAVI(const std::string& cfgPath, const std::string& videoPath)
{
    std::printf("Beginning video tracking from file: %s\n", videoPath.c_str());

    // Declared in the reverse of the release order: frame, writer, capture,
    // tracker, configuration stream.
    std::ifstream cfgFile;
    if (!openConfiguration(cfgPath, cfgFile)) {
        std::printf("Failed to open configuration file! Aborting...\n");
        return false;
    }

    std::unique_ptr<OrlithTracker> tracker(new OrlithTracker(cfgPath.c_str()));

    cv::VideoCapture capture;
    if (!capture.open(videoPath, cv::CAP_ANY)) {
        std::printf("Failed to open video! Aborting...\n");
        return false;
    }

    const double fps = capture.get(cv::CAP_PROP_FPS);
    const int width = kelvane::propertyToInt(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = kelvane::propertyToInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    const int frameCount = kelvane::propertyToInt(capture.get(cv::CAP_PROP_FRAME_COUNT));

    cv::VideoWriter writer;
    bool writerOpen = false;
    if (width > 0 && height > 0) {
        writerOpen = writer.open("./output.avi", cv::VideoWriter::fourcc('M', 'P', '4', '2'), fps,
                                 cv::Size(width, height), true);
    }
    if (!writerOpen) {
        std::printf("Failed to open file for video output!\n");
        return false;
    }

    if (frameCount <= 0)
        std::printf("The video does not report its frame count: no frame is processed.\n");

    cv::Mat frame;
    for (int i = 0; i < frameCount; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        if (!capture.read(frame))
            std::printf("Failed to read frame %u!\n", index);
        toBgr(frame);

        const long start = getCurrentTimeMs();
        track_stat = tracker->track(frame.cols, frame.rows, reinterpret_cast<const char*>(frame.data), trackingData,
                                    1, 0, 0, kelvane::frameTimeStamp(index, fps), 1);
        trackingTime = getCurrentTimeMs() - start;

        std::printf("[FRAME %u/%u] Tracker status: %s, tracking time: %ld (%f FPS)\n", index + 1,
                    static_cast<unsigned>(frameCount), kelvane::statusText(track_stat ? track_stat[0] : 0), trackingTime,
                    kelvane::callRate(trackingTime));

        // A frame that could not be read is neither drawn nor written.
        if (frame.empty())
            continue;
        cv::Mat header(frame.rows, frame.cols, frame.type(), frame.data, frame.step);
        OrlithDrawing::drawResults(header, &trackingData[0], false);
        writer.write(frame);
    }
    return true;
}
