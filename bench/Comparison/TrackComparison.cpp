// Per-frame costs side by side, in one run, on the same decoded frames of one
// video: Kelvane's track on the classical path (one thread, then the
// configured threads), the neural path the same way when its data exist,
// OpenCV's cascade classifier (what a user of OpenCV would run instead), the
// decode and the MP42 encode of a frame (the floor under the application) and
// Kelvane's whole per-frame step; then the ratios, peak resident memory and
// the targets.
//
//   TrackComparison [options] [[configuration] video]
//
// No argument: the classical configuration (the speed targets are the
// classical path's) and the default video; one: the video; two: the
// configuration and the video. Options:
//   --passes N      timed passes over the frames in each column (default 3)
//   --warmup N      untimed calls at the start of each column (default 25)
//   --frames N      frames used at most (default 300)
//   --cascade FILE  the cascade classifier's file (default: the frontal face
//                   cascade of Debian's opencv-data)
//   --kelvane FILE  the Kelvane binary whose peak memory is measured (default:
//                   the one built with this program)
//
// "1 thread" means one thread for OpenCV (cv::setNumThreads(1)) and, for the
// tracker, lbf_nperturb_threads 1; otherwise OpenCV keeps its default threads
// and the tracker its configured ones.

#include "FaceData.h"
#include "KelvaneFrames.h"
#include "KelvaneLoop.h"
#include "OrlithSettings.h"
#include "OrlithTracker.h"
#include "evaluation/Evaluation.h"
#include "fixtures/Subprocess.h"
#include "fixtures/TempDir.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using OrlithSDK::FaceData;
using OrlithSDK::OrlithSettings;
using OrlithSDK::OrlithTracker;

namespace fs = std::filesystem;

namespace {

const int kWidth = 640, kHeight = 480;
const double kTrackTargetMs = 3.0, kCascadeTargetRatio = 10.0, kFloorTargetRatio = 1.5, kMemoryTargetMB = 150.0;

struct Options {
    std::string configuration =
        std::string(KELVANE_SOURCE_DIR) + "/Samples/data/Facial Features Tracker - Classical.cfg";
    std::string video = std::string(KELVANE_SOURCE_DIR) + "/Samples/Tavrenix/data/videos/driver_monitoring_1.mp4";
    std::string cascade = KELVANE_CASCADE;
    std::string kelvane = KELVANE_EXE;
    int passes = 3;
    int warmup = 25;
    int frames = 300;
};

bool parseCount(const char* text, int minimum, int* out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < minimum || v > 1000000)
        return false;
    *out = int(v);
    return true;
}

bool parseOptions(int argc, char** argv, Options* o)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--passes" && hasValue) {
            if (!parseCount(argv[++i], 1, &o->passes))
                return false;
        } else if (a == "--warmup" && hasValue) {
            if (!parseCount(argv[++i], 0, &o->warmup))
                return false;
        } else if (a == "--frames" && hasValue) {
            if (!parseCount(argv[++i], 1, &o->frames))
                return false;
        } else if (a == "--cascade" && hasValue) {
            o->cascade = argv[++i];
        } else if (a == "--kelvane" && hasValue) {
            o->kelvane = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() == 1) {
        o->video = positional[0];
    } else if (positional.size() == 2) {
        o->configuration = positional[0];
        o->video = positional[1];
    } else if (positional.size() > 2) {
        return false;
    }
    return true;
}

std::string firstLineWith(const char* path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                return line;
            const size_t value = line.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? "unknown" : line.substr(value);
        }
    }
    return "unknown";
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double peakMB(long kib) { return double(kib) * 1024.0 / 1e6; }

struct ChildRun {
    bool ran = false;
    int status = -1;
    int statusLines = 0;
    double seconds = 0.0;
    long peakKiB = 0;
};

// Runs the Kelvane binary on the video in a scratch directory (it writes
// ./output.avi) and reads its peak resident memory from that child's own
// rusage (this process's children's figure also holds whatever its shell ran
// before exec'ing it, a compiler for one). Run before this program holds any
// frames: a child's figure also counts what it held at the fork.
ChildRun runKelvane(const Options& o)
{
    ChildRun run;
    std::error_code error;
    if (!fs::is_regular_file(o.kelvane, error))
        return run;
    fixtures::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const fixtures::ProcessResult r = fixtures::runProcess(
        o.kelvane, {fs::absolute(o.configuration).string(), fs::absolute(o.video).string()}, dir.path());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ran = true;
    run.status = r.status;
    for (const std::string& line : r.outLines())
        run.statusLines += line.rfind("[FRAME ", 0) == 0;
    run.peakKiB = r.peakKiB;
    return run;
}

struct Video {
    std::vector<cv::Mat> frames;  // BGR, kWidth x kHeight
    double fps = 0.0;
    cv::Size size;                // as decoded
};

bool decodeVideo(const Options& o, Video* v)
{
    cv::VideoCapture capture(o.video);
    if (!capture.isOpened())
        return false;
    v->fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (int(v->frames.size()) < o.frames && capture.read(frame)) {
        kelvane::toBgr(frame);
        if (frame.empty())
            continue;
        v->size = frame.size();
        cv::Mat sized;
        if (frame.cols == kWidth && frame.rows == kHeight)
            sized = frame.clone();
        else
            cv::resize(frame, sized, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
        v->frames.push_back(sized);
    }
    return !v->frames.empty();
}

// Calls step(k) for k = 0 .. warmup + passes x frames - 1 and returns the
// milliseconds of each call after the warm-up. between(k), untimed, runs
// before each call.
std::vector<double> timeCalls(size_t frames, const Options& o, const std::function<void(size_t)>& step,
                              const std::function<void(size_t)>& between = nullptr)
{
    const size_t total = size_t(o.warmup) + size_t(o.passes) * frames;
    std::vector<double> ms;
    ms.reserve(total);
    for (size_t k = 0; k < total; ++k) {
        if (between)
            between(k);
        const auto t0 = std::chrono::steady_clock::now();
        step(k);
        const double dt = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (k >= size_t(o.warmup))
            ms.push_back(dt);
    }
    return ms;
}

struct Column {
    std::string name;
    std::vector<double> ms;  // empty: skipped
    std::string note;        // why it was skipped, or what it found
    double median() const { return evaluation::median(ms); }
    double p90() const { return evaluation::percentile90(ms); }
};

// The tracker on the frames; change adjusts the configured settings.
Column trackColumn(const std::string& name, const Options& o, const Video& v, int openCvThreads,
                   const std::function<void(OrlithSettings&)>& change)
{
    cv::setNumThreads(openCvThreads);
    OrlithTracker tracker(o.configuration.c_str());
    OrlithSettings settings = tracker.getTrackerConfiguration();
    change(settings);
    tracker.setTrackerConfiguration(settings);
    FaceData data;
    size_t ok = 0;
    Column c{name, {}, ""};
    c.ms = timeCalls(v.frames.size(), o, [&](size_t k) {
        const cv::Mat& f = v.frames[k % v.frames.size()];
        const int* status = tracker.track(f.cols, f.rows, reinterpret_cast<const char*>(f.data), &data, 1, 0, 0,
                                          kelvane::frameTimeStamp(unsigned(k), v.fps), 1);
        ok += k >= size_t(o.warmup) && status[0] == 1;
    });
    c.note = std::to_string(int(100.0 * double(ok) / double(c.ms.size()) + 0.5)) + "% OK";
    return c;
}

Column cascadeColumn(const std::string& name, const Options& o, const Video& v, cv::CascadeClassifier& cascade,
                     int openCvThreads)
{
    cv::setNumThreads(openCvThreads);
    cv::Mat grey;
    std::vector<cv::Rect> faces;
    size_t found = 0;
    Column c{name, {}, ""};
    c.ms = timeCalls(v.frames.size(), o, [&](size_t k) {
        cv::cvtColor(v.frames[k % v.frames.size()], grey, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(grey, grey);
        cascade.detectMultiScale(grey, faces);
        found += k >= size_t(o.warmup) && !faces.empty();
    });
    c.note = std::to_string(int(100.0 * double(found) / double(c.ms.size()) + 0.5)) + "% found";
    return c;
}

// Reopens the video whenever the frames in use have all been read once.
std::function<void(size_t)> rewind(cv::VideoCapture& capture, const std::string& video, size_t frames)
{
    return [&capture, video, frames](size_t k) {
        if (k > 0 && k % frames == 0)
            capture.open(video);
    };
}

// Which data files the neural path needs are missing ("" when none).
std::string missingNeuralData(const Options& o, unsigned useOnn)
{
    const std::string dir = OrlithSettings(o.configuration.c_str()).getBdtsDataPath();
    std::vector<std::string> needed = {"/FF/onn/ff.bin",          "/NN/onn/d1qy.bin",    "/NN/onn/mean_image.bin",
                                       "/NN/onn/std_dev_image.bin", "/NN/onn/landmarks.bin", "/NN/onn/init_shape.bin"};
    if (useOnn > 1)
        needed.push_back("/NN/onn/d2.bin");
    std::error_code error;
    for (const std::string& f : needed)
        if (!fs::is_regular_file(dir + f, error))
            return dir + f;
    return "";
}

void printRow(const Column& c)
{
    if (c.ms.empty())
        std::printf("  %-48s  %s\n", c.name.c_str(), c.note.c_str());
    else
        std::printf("  %-48s %9.3f %9.3f   %s\n", c.name.c_str(), c.median(), c.p90(), c.note.c_str());
}

void printRatio(const char* what, const Column& kelvane, const Column& cascade)
{
    if (kelvane.ms.empty() || cascade.ms.empty())
        return;
    const double r = kelvane.median() / cascade.median();
    std::printf("  %-48s %9.3f   (%.1fx faster)\n", what, r, 1.0 / r);
}

void printTarget(const char* what, bool known, bool met, const std::string& figure)
{
    std::printf("  %-58s %s%s\n", what, known ? (met ? "met, " : "NOT met, ") : "not measured",
                known ? figure.c_str() : "");
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: TrackComparison [--passes N] [--warmup N] [--frames N] [--cascade FILE] "
                     "[--kelvane FILE] [[configuration] video]\n");
        return 2;
    }
    std::error_code error;
    if (!fs::is_regular_file(o.configuration, error)) {
        std::fprintf(stderr, "cannot open the configuration %s\n", o.configuration.c_str());
        return 1;
    }
    const int defaultThreads = cv::getNumThreads();
    const std::string loadAtStart = loadAverage();

    // First, while this process is small: the Kelvane binary's own run.
    const ChildRun child = runKelvane(o);

    Video v;
    if (!decodeVideo(o, &v)) {
        std::fprintf(stderr, "cannot read frames from %s\n", o.video.c_str());
        return 1;
    }
    const size_t n = v.frames.size();

    std::printf("Kelvane and OpenCV's cascade classifier, per frame\n");
    std::printf("  machine: %s, %u logical CPUs, load average %s at the start\n",
                firstLineWith("/proc/cpuinfo", "model name").c_str(), std::thread::hardware_concurrency(),
                loadAtStart.c_str());
    std::printf("  configuration: %s\n", o.configuration.c_str());
    std::printf("  video: %s: %zu frames of %dx%d at %.2f fps%s\n", o.video.c_str(), n, v.size.width,
                v.size.height, v.fps, v.size == cv::Size(kWidth, kHeight) ? "" : ", resized to 640x480");
    std::printf("  each row: %d untimed calls, then %d passes over the frames (%zu timed calls)\n", o.warmup,
                o.passes, size_t(o.passes) * n);

    const OrlithSettings configured(o.configuration.c_str());
    const unsigned lbfThreads = configured.getLbfNperturbThreads();
    // A neural configuration is timed as it is; with the classical one, the
    // neural rows use both alignment stages when their data exist.
    unsigned neuralPath = configured.getUseONN();
    if (neuralPath == 0)
        neuralPath = missingNeuralData(o, 2).empty() ? 2u : 1u;
    std::printf("  1 thread: lbf_nperturb_threads 1 and OpenCV 1; configured threads: lbf_nperturb_threads %u and "
                "OpenCV's default %d\n",
                lbfThreads, defaultThreads);
    std::printf("  neural path: use_onn %u (%s)\n\n", neuralPath,
                neuralPath > 1 ? "both alignment stages" : "first alignment stage");

    std::vector<Column> rows;
    const auto row = [&rows](Column c) -> const Column& {
        rows.push_back(std::move(c));
        return rows.back();
    };

    // The floor: decode and encode.
    cv::setNumThreads(defaultThreads);
    Column decode{"decode (VideoCapture::read)", {}, ""};
    {
        cv::VideoCapture capture(o.video);
        cv::Mat frame;
        decode.ms = timeCalls(n, o, [&](size_t) { capture.read(frame); }, rewind(capture, o.video, n));
    }
    Column encode{"encode (VideoWriter::write, MP42)", {}, ""};
    {
        fixtures::TempDir dir;
        cv::VideoWriter writer(dir.file("encode.avi"), kelvane::outputCodec(), v.fps > 0 ? v.fps : 25.0,
                               cv::Size(kWidth, kHeight), true);
        encode.ms = timeCalls(n, o, [&](size_t k) { writer.write(v.frames[k % n]); });
    }
    Column floor{"decode + encode: the floor", {}, ""};
    for (size_t i = 0; i < decode.ms.size() && i < encode.ms.size(); ++i)
        floor.ms.push_back(decode.ms[i] + encode.ms[i]);
    row(decode);
    row(encode);
    const Column floorRow = row(floor);

    const auto classical = [](unsigned threads) {
        return [threads](OrlithSettings& s) {
            s.setUseONN(0);
            if (threads)
                s.setLbfNperturbThreads(threads);
        };
    };
    const Column classical1 = row(trackColumn("track, classical path, 1 thread", o, v, 1, classical(1)));
    const Column classicalN =
        row(trackColumn("track, classical path, configured threads", o, v, defaultThreads, classical(0)));

    const std::string missing = missingNeuralData(o, neuralPath);
    Column neural1{"track, neural path, 1 thread", {}, ""}, neuralN{"track, neural path, configured threads", {}, ""};
    if (missing.empty()) {
        const auto neural = [neuralPath](OrlithSettings& s) { s.setUseONN(neuralPath); };
        neural1 = trackColumn(neural1.name, o, v, 1, neural);
        neuralN = trackColumn(neuralN.name, o, v, defaultThreads, neural);
    } else {
        neural1.note = neuralN.note = "skipped: no " + missing;
    }
    row(neural1);
    row(neuralN);

    Column cascade1{"cascade classifier, 1 thread", {}, ""};
    Column cascadeN{"cascade classifier, OpenCV's default threads", {}, ""};
    cv::CascadeClassifier cascade;
    if (fs::is_regular_file(o.cascade, error) && cascade.load(o.cascade)) {
        cascade1 = cascadeColumn(cascade1.name, o, v, cascade, 1);
        cascadeN = cascadeColumn(cascadeN.name, o, v, cascade, defaultThreads);
    } else {
        cascade1.note = cascadeN.note = "skipped: cannot load " + o.cascade + " (Debian package opencv-data)";
    }
    row(cascade1);
    row(cascadeN);

    // Kelvane's own per-frame step on the video: decode, track, status line,
    // drawing, encode; the configured settings and OpenCV's default threads.
    cv::setNumThreads(defaultThreads);
    Column app{"Kelvane per frame: decode, track, draw, encode", {}, ""};
    {
        fixtures::TempDir dir;
        OrlithTracker tracker(o.configuration.c_str());
        cv::VideoCapture capture(o.video);
        cv::VideoWriter writer(dir.file("output.avi"), kelvane::outputCodec(), v.fps > 0 ? v.fps : 25.0, v.size,
                               true);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> lines(std::fopen("/dev/null", "w"), std::fclose);
        FaceData data;
        cv::Mat frame;
        const unsigned total = unsigned(o.warmup) + unsigned(o.passes) * unsigned(n);
        app.ms = timeCalls(
            n, o,
            [&](size_t k) {
                kelvane::runFrame(tracker, capture, writer, frame, &data, unsigned(k), total, v.fps, lines.get());
            },
            rewind(capture, o.video, n));
        if (v.size != cv::Size(kWidth, kHeight))
            app.note = "at the video's own size";
    }
    const Column appRow = row(app);

    std::printf("  %-48s %9s %9s\n", "milliseconds per frame", "median", "p90");
    for (const Column& c : rows)
        printRow(c);

    std::printf("\nKelvane / cascade classifier (medians)\n");
    printRatio("classical path, 1 thread", classical1, cascade1);
    printRatio("classical path, configured threads", classicalN, cascadeN);
    printRatio("neural path, 1 thread", neural1, cascade1);
    printRatio("neural path, configured threads", neuralN, cascadeN);
    if (!appRow.ms.empty() && !floorRow.ms.empty())
        std::printf("  %-48s %9.3f\n", "Kelvane per frame / (decode + encode)", appRow.median() / floorRow.median());

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("\nPeak resident memory\n");
    if (child.ran) {
        std::printf("  Kelvane on this video: %.1f MB (%.1f MiB); exit status %d, %d frames in %.2f s\n",
                    peakMB(child.peakKiB), double(child.peakKiB) / 1024.0, child.status, child.statusLines,
                    child.seconds);
    } else {
        std::printf("  Kelvane: not measured, no binary at %s\n", o.kelvane.c_str());
    }
    std::printf("  this program (holds the decoded frames): %.1f MB\n", peakMB(self.ru_maxrss));
    std::printf("  load average at the end: %s\n", loadAverage().c_str());

    std::printf("\nTargets\n");
    printTarget("track, classical path, 1 thread: median <= 3 ms", !classical1.ms.empty(),
                classical1.median() <= kTrackTargetMs, format("%.3f ms", classical1.median()));
    const bool cascadeKnown = !classical1.ms.empty() && !cascade1.ms.empty();
    const double speedup = cascadeKnown ? cascade1.median() / classical1.median() : 0.0;
    printTarget("the same, at least 10x faster than the cascade classifier", cascadeKnown,
                speedup >= kCascadeTargetRatio, format("%.1fx", speedup));
    const double overFloor = floorRow.ms.empty() ? 0.0 : appRow.median() / floorRow.median();
    printTarget("Kelvane per frame within 1.5x of decode + encode", !floorRow.ms.empty(),
                overFloor <= kFloorTargetRatio, format("%.2fx", overFloor));
    printTarget("Kelvane peak resident memory under 150 MB", child.ran && child.status == 0,
                peakMB(child.peakKiB) < kMemoryTargetMB, format("%.1f MB", peakMB(child.peakKiB)));
    return 0;
}
