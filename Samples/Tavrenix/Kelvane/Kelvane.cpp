/*
 * Reads a video frame by frame, hands each frame to kelvane::runFrame with the face tracker and
 * the writer, and writes the output to ./output.avi. Before any frame it needs a readable
 * non-directory configuration file, an openable video, known frame dimensions and an output path
 * that is not the input file. The file-level globals hold the status and tracking time of the last
 * frame processed.
 */
#include "Kelvane.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <opencv2/videoio.hpp>

#include "FaceData.h"
#include "KelvaneFrames.h"
#include "KelvaneLoop.h"
#include "OrlithTracker.h"

using OrlithSDK::FaceData;
using OrlithSDK::OrlithTracker;

namespace {

FaceData trackingData[1];
int* track_stat = nullptr;
long trackingTime = 0;

// A file that opens for reading and is not a directory.
bool openConfiguration(const std::string& path, std::ifstream& stream)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return false;
    stream.open(path);
    return stream.is_open();
}

const char* const kOutputPath = "./output.avi";

// The video being read is the output file itself (by any name): opening the
// output would empty it.
bool isOutputFile(const std::string& videoPath)
{
    std::error_code error;
    // With an error_code this gives false when either path does not exist yet, such as before the
    // first output file is written.
    return std::filesystem::equivalent(videoPath, kOutputPath, error);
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

    // The configuration stream is only checked for readability; the tracker receives the path
    // itself.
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
    if (width > 0 && height > 0 && !isOutputFile(videoPath)) {
        writerOpen = writer.open(kOutputPath, kelvane::outputCodec(), fps, cv::Size(width, height), true);
    }
    if (!writerOpen) {
        std::printf("Failed to open file for video output!\n");
        return false;
    }

    // With no frame count the loop does not run, and the function still returns true after
    // creating the output file.
    if (frameCount <= 0)
        std::printf("The video does not report its frame count: no frame is processed.\n");

    cv::Mat frame;
    // The same frame buffer is reused across iterations, and the globals are overwritten each
    // time, so they end with the last frame's values.
    for (int i = 0; i < frameCount; ++i) {
        const kelvane::FrameResult r = kelvane::runFrame(*tracker, capture, writer, frame, &trackingData[0],
                                                         static_cast<unsigned>(i), static_cast<unsigned>(frameCount),
                                                         fps, stdout);
        track_stat = r.status;
        trackingTime = r.trackingTime;
    }
    return true;
}
