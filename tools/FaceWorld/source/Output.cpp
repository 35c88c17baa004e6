// Files of the face world.

#include "FaceWorld/Output.h"

#include "FaceWorld/Labels.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace faceworld {

namespace {

// Uses the requested count if it is positive, otherwise the hardware concurrency, which may report
// 0, hence the floor of 1. The result is capped at the number of jobs. For example, a request of 0
// on an 8-thread machine with 3 jobs gives 3.
int threadCount(int requested, size_t jobs)
{
    int n = requested > 0 ? requested : int(std::thread::hardware_concurrency());
    n = std::max(1, n);
    return int(std::min<size_t>(size_t(n), std::max<size_t>(1, jobs)));
}

// Creates each prefix ending at a '/' and then the whole path, so nested directories are made in
// order. A prefix that already exists is accepted through EEXIST, and the empty prefix before a
// leading '/' is skipped.
bool makeDir(const std::string& path, std::string& error)
{
    if (path.empty())
        return true;
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            partial = path.substr(0, i);
            if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
                error = "cannot create directory " + partial + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

bool writeText(const std::string& path, const std::string& text, std::string& error)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    // Closing before the check makes a failed final flush show up in the stream state.
    f.close();
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

// Threads claim scene indices from a shared atomic counter, so each scene is rendered once and
// each result lands at its scene's index. The calling thread works too, so only n-1 threads are
// spawned.
std::vector<RenderResult> renderAll(const std::vector<Scene>& scenes, int threads)
{
    std::vector<RenderResult> out(scenes.size());
    std::atomic<size_t> next(0);
    std::mutex failedLock;
    std::exception_ptr failed;
    auto work = [&] {
        try {
            // next++ returns the claimed index. Once next is pushed to the end, other threads stop
            // at their next claim, but renders already running finish.
            for (size_t i; (i = next++) < scenes.size();)
                out[i] = render(scenes[i]);
        } catch (...) {
            // The first failure stops every thread and goes to the caller.
            next = scenes.size();
            const std::lock_guard<std::mutex> lock(failedLock);
            if (!failed)
                failed = std::current_exception();
        }
    };
    const int n = threadCount(threads, scenes.size());
    std::vector<std::thread> pool;
    for (int k = 1; k < n; ++k)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    // Only the first exception is kept, and it is rethrown only after every thread has joined.
    if (failed)
        std::rethrow_exception(failed);
    return out;
}

bool writeModelFiles(const std::string& dir, const std::string& name, std::string& error)
{
    if (!makeDir(dir, error))
        return false;
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    const HeadModel& m = headModel();
    // The four files are written in order, stopping at the first failure; the .fdp writers receive
    // the bare file name rather than the full path.
    return writeText(base + name + ".wfm", m.modelFileText(), error) &&
           writeText(base + name + ".fdp", m.featurePointFileText(name + ".fdp"), error) &&
           writeText(base + name + "-pose.wfm", m.poseModelFileText(), error) &&
           writeText(base + name + "-pose.fdp", m.poseFeaturePointFileText(name + "-pose.fdp"), error);
}

bool writeImageSet(const ImageSetOptions& o, std::string& error)
{
    const std::string base = o.dir.empty() || o.dir.back() == '/' ? o.dir : o.dir + "/";
    if (!makeDir(base + "images", error))
        return false;
    std::ofstream labels(base + "labels.csv", std::ios::binary);
    if (!labels) {
        error = "cannot write " + base + "labels.csv";
        return false;
    }
    labels << labelHeader();
    // Batches of four times the thread count bound how many rendered images are held at once; for
    // example, 8 threads give 32 scenes per batch. Each scene is built from the seed and its
    // overall index.
    const int batch = threadCount(o.threads, size_t(o.count)) * 4;
    for (int first = 0; first < o.count; first += batch) {
        std::vector<Scene> scenes;
        for (int i = first; i < std::min(o.count, first + batch); ++i)
            scenes.push_back(randomScene(o.seed, uint64_t(i), o.world));
        const std::vector<RenderResult> results = renderAll(scenes, o.threads);
        for (size_t k = 0; k < results.size(); ++k) {
            char name[64];
            // A six-digit zero-padded index, such as images/000042.png for index 42 with ".png";
            // this relative name is also the row's file cell.
            std::snprintf(name, sizeof name, "images/%06d%s", first + int(k), o.extension.c_str());
            if (!cv::imwrite(base + name, results[k].image)) {
                error = std::string("cannot write ") + base + name;
                return false;
            }
            for (size_t f = 0; f < results[k].labels.size(); ++f)
                labels << labelRow(name, first + int(k), 0, int(f), scenes[k], results[k].labels[f]);
        }
    }
    labels.close();
    if (!labels) {
        error = "cannot write " + base + "labels.csv";
        return false;
    }
    return true;
}

bool writeVideo(const VideoOptions& o, std::string& error)
{
    if (o.fourcc.size() != 4) {
        error = "a codec is four characters";
        return false;
    }
    const size_t slash = o.path.find_last_of('/');
    std::string labelsPath = o.labelsPath;
    if (labelsPath.empty()) {
        const size_t dot = o.path.find_last_of('.');
        // Replaces the extension after the last slash with .csv, so out/a.b/clip.mp4 becomes
        // out/a.b/clip.csv, while out/a.b/clip, whose only dot is before the slash, becomes
        // out/a.b/clip.csv by appending.
        labelsPath = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? o.path.substr(0, dot) : o.path) + ".csv";
    }
    // The label rows name the video in their first cell.
    const std::string file = o.path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Cells are not quoted, so these characters would break the row structure.
    if (file.find_first_of(",\r\n") != std::string::npos) {
        error = "a video named with a comma or a line break cannot be labelled: " + o.path;
        return false;
    }
    const std::vector<Scene> scenes = randomSequence(o.seed, o.sequence, o.world);
    cv::VideoWriter writer;
    const int fourcc = cv::VideoWriter::fourcc(o.fourcc[0], o.fourcc[1], o.fourcc[2], o.fourcc[3]);
    // The writer is opened before the label file is created, so the video file exists when the
    // equivalence check below runs.
    if (!writer.open(o.path, cv::CAP_FFMPEG, fourcc, o.sequence.fps, cv::Size(o.world.width, o.world.height), true)) {
        error = "cannot open video " + o.path + " for writing";
        return false;
    }
    // Labels written into the video file itself would leave neither readable.
    std::error_code sameError;
    // The error_code overload returns false rather than throwing when the label file does not
    // exist yet.
    if (std::filesystem::equivalent(o.path, labelsPath, sameError)) {
        writer.release();
        error = "the label file " + labelsPath + " is the video itself";
        return false;
    }
    std::ofstream labels(labelsPath, std::ios::binary);
    if (!labels) {
        error = "cannot write " + labelsPath;
        return false;
    }
    labels << labelHeader();
    const size_t batch = size_t(threadCount(o.threads, scenes.size())) * 4;
    for (size_t first = 0; first < scenes.size(); first += batch) {
        const std::vector<Scene> part(scenes.begin() + long(first), scenes.begin() + long(std::min(scenes.size(), first + batch)));
        const std::vector<RenderResult> results = renderAll(part, o.threads);
        for (size_t k = 0; k < results.size(); ++k) {
            cv::Mat frame = results[k].image;
            // The writer was opened for colour frames, so single-channel renders are expanded to
            // BGR first.
            if (frame.channels() == 1)
                cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
            writer.write(frame);
            const int index = int(first + k);
            // Time stamps as the application computes them: frame * 1000 / fps.
            const double ms = index * 1000.0 / o.sequence.fps;
            for (size_t f = 0; f < results[k].labels.size(); ++f)
                labels << labelRow(file, index, ms, int(f), part[k], results[k].labels[f]);
        }
    }
    writer.release();
    labels.close();
    if (!labels) {
        error = "cannot write " + labelsPath;
        return false;
    }
    return true;
}

void drawLabel(cv::Mat& image, const FaceLabel& label, double scale, cv::Point2d offset)
{
    // The radius grows with scale but never drops below 1.5 before rounding: scale 1 gives 2, and
    // scale 4 gives lround(4.8) = 5.
    const int r = std::max(1, int(std::lround(1.5 * std::max(1.0, scale * 0.8))));
    for (const PointLabel& p : label.points) {
        // Points of group 7 are never drawn.
        if (p.group == 7)
            continue;
        // BGR colours: green for visible, orange for covered, and red for every other visibility.
        const cv::Scalar colour = p.visibility == VISIBLE ? cv::Scalar(60, 220, 60)
                                  : p.visibility == COVERED ? cv::Scalar(0, 220, 255)
                                                            : cv::Scalar(60, 60, 230);
        // Maps source-image coordinates to tile coordinates with the same shift and scale as the
        // warp in contactSheet.
        const cv::Point c(int(std::lround((p.x - offset.x) * scale)), int(std::lround((p.y - offset.y) * scale)));
        cv::circle(image, c, r, colour, cv::FILLED, cv::LINE_AA);
    }
}

// Renders cols*rows scenes and crops each one to a square around its first face. Only the bottom
// row gets the point overlay. Each result must have at least one label.
cv::Mat contactSheet(uint64_t seed, int cols, int rows, int tile, int threads, const WorldOptions& o)
{
    std::vector<Scene> scenes;
    for (int i = 0; i < cols * rows; ++i)
        scenes.push_back(randomScene(seed, uint64_t(i), o));
    const std::vector<RenderResult> results = renderAll(scenes, threads);
    cv::Mat sheet(rows * tile, cols * tile, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < cols * rows; ++i) {
        cv::Mat img = results[size_t(i)].image;
        if (img.channels() == 1)
            cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
        const FaceLabel& l = results[size_t(i)].labels[0];
        // The crop side is twice the box width, with a floor of 1; for example, a 50-pixel box in
        // a 200-pixel tile gives side 100 and scale 2.
        const double side = std::max(l.box[2], 1.0) * 2.0;
        const double cx = l.box[0] + 0.5 * l.box[2], cy = l.box[1] + 0.5 * l.box[3];
        const double s = tile / side;
        const cv::Point2d origin(cx - 0.5 * side, cy - 0.5 * side);
        // Maps x to s*(x - origin.x) and y to s*(y - origin.y), putting the crop's corner at the
        // tile's top-left.
        cv::Mat M = (cv::Mat_<double>(2, 3) << s, 0, -origin.x * s, 0, s, -origin.y * s);
        cv::Mat t;
        // Parts of the crop outside the image are filled with mid grey.
        cv::warpAffine(img, t, M, cv::Size(tile, tile), cv::INTER_AREA, cv::BORDER_CONSTANT, cv::Scalar(128, 128, 128));
        if (i / cols == rows - 1)
            drawLabel(t, l, s, origin);
        // Tile i goes to column i % cols and row i / cols.
        t.copyTo(sheet(cv::Rect((i % cols) * tile, (i / cols) * tile, tile, tile)));
    }
    return sheet;
}

}  // namespace faceworld
