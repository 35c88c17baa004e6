#pragma once
// Writing the world to disk: the head-model files, image sets, videos with
// their label files, and contact sheets. Rendering runs on several threads;
// what is written does not depend on their number.

#include "FaceWorld/Renderer.h"
#include "FaceWorld/World.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace faceworld {

// Renders the scenes on up to threads threads (0: one per core); the
// results are in scene order. A render that throws (an image too large for
// the memory, ...) stops the others; its exception is rethrown here.
std::vector<RenderResult> renderAll(const std::vector<Scene>& scenes, int threads);

// <dir>/<name>.wfm and .fdp (the whole head), <dir>/<name>-pose.wfm and
// -pose.fdp (the pose model).
bool writeModelFiles(const std::string& dir, const std::string& name, std::string& error);

struct ImageSetOptions {
    std::string dir;       // images go to <dir>/images/, labels to <dir>/labels.csv
    int count = 100;
    uint64_t seed = 1;
    int threads = 0;
    std::string extension = ".png";
    WorldOptions world;
};
bool writeImageSet(const ImageSetOptions& o, std::string& error);

struct VideoOptions {
    std::string path;
    std::string labelsPath;  // empty: the video path with .csv in place of its extension
    uint64_t seed = 1;
    int threads = 0;
    std::string fourcc = "mp4v";
    SequenceOptions sequence;
    WorldOptions world;
};
bool writeVideo(const VideoOptions& o, std::string& error);

// A grid of renders cropped around their first face, tile pixels square;
// the last row shows the labelled points (visible green, covered yellow,
// hidden red).
cv::Mat contactSheet(uint64_t seed, int cols, int rows, int tile, int threads, const WorldOptions& o);

// Draws a face's labelled points onto a BGR image.
void drawLabel(cv::Mat& image, const FaceLabel& label, double scale = 1.0, cv::Point2d offset = {0, 0});

}  // namespace faceworld
