// The Kelvane executable run as a user runs it: argument rules, the messages
// and exit status of each failure, the status lines and the output video.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "FaceWorld/Output.h"
#include "FaceWorld/World.h"
#include "KelvaneFrames.h"
#include "fixtures/Subprocess.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestVideo.h"

namespace fs = std::filesystem;

namespace {

const std::string kBanner = "orlith|SDK Kelvane for Tavrenix";
const std::string kDefaultVideo = "../Samples/Tavrenix/data/videos/driver_monitoring_1.mp4";
const std::string kConfigFailure = "Failed to open configuration file! Aborting...";
const std::string kVideoFailure = "Failed to open video! Aborting...";
const std::string kOutputFailure = "Failed to open file for video output!";

std::string shippedConfiguration(const std::string& name = "Ultra")
{
    return std::string(KELVANE_SOURCE_DIR) + "/Samples/data/Facial Features Tracker - " + name + ".cfg";
}

fixtures::ProcessResult runKelvane(const std::vector<std::string>& args, const std::string& cwd)
{
    return fixtures::runProcess(KELVANE_EXE, args, cwd);
}

std::string beginning(const std::string& video) { return "Beginning video tracking from file: " + video; }

// Status lines, also where one follows a library message that did not end
// its line.
std::vector<std::string> statusLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> found;
    for (const std::string& l : lines) {
        const size_t at = l.find("[FRAME ");
        if (at != std::string::npos)
            found.push_back(l.substr(at));
    }
    return found;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "[FRAME i/n] Tracker status: s, tracking time: t (r FPS)".
std::regex statusLine(int i, int n, const std::string& status)
{
    return std::regex("\\[FRAME " + std::to_string(i) + "/" + std::to_string(n) + "\\] Tracker status: " + status +
                      ", tracking time: -?[0-9]+ \\((inf|-?[0-9]+\\.[0-9]{6}) FPS\\)");
}

struct VideoInfo {
    bool opened = false;
    int frames = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
};

VideoInfo inspect(const std::string& path)
{
    VideoInfo info;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    info.opened = capture.isOpened();
    if (!info.opened)
        return info;
    info.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        ++info.frames;
        info.width = frame.cols;
        info.height = frame.rows;
    }
    return info;
}

// A working directory one level below a root that holds the default paths:
// root/Samples/data/<default cfg> (empty), the default video, root/other.cfg
// (empty) and run/clip.avi. A directory run/output.avi stops every run that
// opened its configuration and its video at the output.
struct DefaultsTree {
    fixtures::TempDir root;
    std::string cwd;
    DefaultsTree()
    {
        root.writeText("Samples/data/Facial Features Tracker - Ultra.cfg", "");
        root.writeText("other.cfg", "");
        fixtures::TestVideo video;
        video.frames = 2;
        video.fourcc = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
        video.write(root.file("Samples/Tavrenix/data/videos/driver_monitoring_1.mp4"));
        cwd = root.path() + "run";
        video.fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        video.write(root.file("run/clip.avi"));
        fs::create_directories(cwd + "/output.avi");
    }
};

}  // namespace

// Which files each argument count uses, read from the first lines and the
// step at which the run stops: at the output when the configuration and the
// video it chose both opened.
TEST(Kelvane, ArgumentCountChoosesConfigurationAndVideo)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> firstLines;
        std::string lastLine;
    };
    const std::vector<Case> cases = {
        {"none: both defaults",
         {},
         {kBanner, "No arguments passed. Using default configuration file and video.", beginning(kDefaultVideo)},
         kOutputFailure},
        {"one: the argument is the video, the configuration the default",
         {"clip.avi"},
         {kBanner, "Using default configuration file (\"Ultra.cfg\").", beginning("clip.avi")},
         kOutputFailure},
        {"one: a configuration file given alone is taken as the video",
         {"../other.cfg"},
         {kBanner, "Using default configuration file (\"Ultra.cfg\").", beginning("../other.cfg")},
         kVideoFailure},
        {"two: configuration, then video", {"../other.cfg", "clip.avi"}, {kBanner, beginning("clip.avi")}, kOutputFailure},
        {"two: the first argument is the configuration",
         {"../missing.cfg", "clip.avi"},
         {kBanner, beginning("clip.avi"), kConfigFailure},
         kConfigFailure},
        {"three: the third is ignored without a message",
         {"../other.cfg", "clip.avi", "extra.avi"},
         {kBanner, beginning("clip.avi")},
         kOutputFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultsTree tree;
        const fixtures::ProcessResult r = runKelvane(c.args, tree.cwd);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> lines = r.outLines();
        ASSERT_GE(lines.size(), c.firstLines.size()) << r.out;
        for (size_t i = 0; i < c.firstLines.size(); ++i)
            EXPECT_EQ(lines[i], c.firstLines[i]) << "line " << i;
        EXPECT_EQ(lines.back(), c.lastLine) << r.out;
        EXPECT_EQ(r.out.find("extra"), std::string::npos) << r.out;
        EXPECT_TRUE(statusLines(lines).empty());
    }
}

// An unopenable configuration (missing, or a directory) ends the run before
// the tracker exists: a tracker would announce the engine configuration it
// looks for beside the configuration file; here nothing else is printed.
TEST(Kelvane, MissingConfigurationStopsBeforeTheTracker)
{
    fixtures::TempDir dir;
    fixtures::TestVideo video;
    ASSERT_TRUE(video.write(dir.path() + "clip.avi"));
    fs::create_directories(dir.path() + "folder.cfg");

    for (const std::string& cfg : {dir.path() + "missing.cfg", dir.path() + "folder.cfg"}) {
        SCOPED_TRACE(cfg);
        const fixtures::ProcessResult r = runKelvane({cfg, dir.path() + "clip.avi"}, dir.path());
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> expected = {kBanner, beginning(dir.path() + "clip.avi"), kConfigFailure};
        EXPECT_EQ(r.outLines(), expected);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir.path() + "output.avi"));
    }
}

// A missing video is found only after the tracker was built from the
// configuration: the engine notice about the missing NeuralNet.cfg comes
// before the failure line.
TEST(Kelvane, MissingVideoFailsAfterTheTrackerIsBuilt)
{
    fixtures::TempDir dir;
    const std::string cfg = dir.writeText("empty.cfg", "");
    const fixtures::ProcessResult r = runKelvane({cfg, dir.path() + "absent.mp4"}, dir.path());
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = r.outLines();
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], beginning(dir.path() + "absent.mp4"));
    EXPECT_NE(r.out.find("NeuralNet.cfg"), std::string::npos) << r.out;
    EXPECT_EQ(lines.back(), kVideoFailure);
    EXPECT_TRUE(statusLines(lines).empty());
    EXPECT_FALSE(fs::exists(dir.path() + "output.avi"));
}

// ./output.avi that cannot be created (a directory of that name stands in
// its place): the output failure and status 1, no frame tracked.
TEST(Kelvane, UnwritableOutputFails)
{
    fixtures::TempDir dir;
    fixtures::TestVideo video;
    ASSERT_TRUE(video.write(dir.path() + "clip.avi"));
    const std::string cfg = dir.writeText("empty.cfg", "");
    fs::create_directories(dir.path() + "output.avi");

    const fixtures::ProcessResult r = runKelvane({cfg, dir.path() + "clip.avi"}, dir.path());
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = r.outLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kOutputFailure) << r.out;
    EXPECT_TRUE(statusLines(lines).empty());
    EXPECT_TRUE(fs::is_directory(dir.path() + "output.avi"));
}

// The video to track is ./output.avi itself, under whatever name: opening
// the output would empty the video being read. The run stops at the output,
// and the video keeps every frame.
TEST(Kelvane, OutputNeverReplacesTheVideo)
{
    const std::vector<std::string> names = {"output.avi", "./output.avi", "sub/../output.avi", "<absolute>",
                                            "link.avi"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        fixtures::TempDir dir;
        fixtures::TestVideo video;
        video.frames = 6;
        const std::string path = dir.path() + "output.avi";
        ASSERT_TRUE(video.write(path));
        fs::create_directories(dir.path() + "sub");
        fs::create_symlink(path, dir.path() + "link.avi");
        const auto size = fs::file_size(path);
        const std::string cfg = dir.writeText("empty.cfg", "");

        const std::string arg = name == "<absolute>" ? path : name;
        const fixtures::ProcessResult r = runKelvane({cfg, arg}, dir.path());
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = r.outLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), kOutputFailure) << r.out;
        EXPECT_TRUE(statusLines(lines).empty());
        EXPECT_EQ(fs::file_size(path), size);
        EXPECT_EQ(fixtures::readableFrames(path), 6);
    }
}

// A video without a face, through the shipped configuration and data: one
// status line per frame (the face is searched for and not found), and an
// output video with every frame at the input's size and rate.
TEST(Kelvane, FacelessVideoGivesOneStatusLinePerFrame)
{
    fixtures::TempDir dir;
    fixtures::TestVideo video;
    video.frames = 6;
    ASSERT_TRUE(video.write(dir.path() + "faceless.avi"));

    const fixtures::ProcessResult r = runKelvane({shippedConfiguration(), dir.path() + "faceless.avi"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[1], beginning(dir.path() + "faceless.avi"));
    const std::vector<std::string> status = statusLines(lines);
    ASSERT_EQ(status.size(), 6u) << r.out;
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(std::regex_match(status[i], statusLine(i + 1, 6, "INIT"))) << status[i];
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;

    const VideoInfo out = inspect(dir.path() + "output.avi");
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.frames, 6);
    EXPECT_EQ(out.width, video.width);
    EXPECT_EQ(out.height, video.height);
    EXPECT_DOUBLE_EQ(out.fps, video.fps);
}

// Cyan pixels (blue and green high, red low): the centres of the drawn
// feature-point dots; a grey frame has none.
int cyanPixels(const cv::Mat& frame)
{
    int n = 0;
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) {
            const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
            n += p[0] > 180 && p[1] > 180 && p[2] < 100;
        }
    return n;
}

// A rendered driver's face (a seed training never used), through every
// stage of the classical path and of the neural path on the shipped data:
// most frames are OK, and an OK frame comes out with the feature points drawn
// on it.
TEST(Kelvane, ShippedDataTracksARenderedFaceAndDrawsIt)
{
    fixtures::TempDir dir;
    faceworld::VideoOptions v;
    v.path = dir.path() + "driver.avi";
    v.fourcc = "MJPG";
    v.seed = 4243;
    v.sequence.frames = 8;
    v.sequence.preset = faceworld::SEQUENCE_DRIVER;
    v.world.supersample = 1;
    std::string error;
    ASSERT_TRUE(faceworld::writeVideo(v, error)) << error;

    for (const char* path : {"Ultra", "Classical"}) {
        SCOPED_TRACE(path);
        const fixtures::ProcessResult r = runKelvane({shippedConfiguration(path), v.path}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> status = statusLines(r.outLines());
        ASSERT_EQ(status.size(), 8u) << r.out;
        int firstOk = -1, ok = 0;
        for (int i = 0; i < 8; ++i)
            if (std::regex_match(status[i], statusLine(i + 1, 8, "OK"))) {
                ++ok;
                if (firstOk < 0)
                    firstOk = i;
            }
        ASSERT_GE(firstOk, 0) << r.out;
        EXPECT_GE(ok, 6) << r.out;

        cv::VideoCapture in(v.path, cv::CAP_FFMPEG), out(dir.path() + "output.avi", cv::CAP_FFMPEG);
        cv::Mat source, drawn;
        for (int i = 0; i <= firstOk; ++i) {
            ASSERT_TRUE(in.read(source));
            ASSERT_TRUE(out.read(drawn));
        }
        EXPECT_LT(cyanPixels(source), 20);
        EXPECT_GT(cyanPixels(drawn), cyanPixels(source) + 20);
    }
}

// A video cut short of the frame count in its header: every index still
// gets its status line; each frame that cannot be read is reported right
// before its line, tracked as nothing (OFF), and neither drawn nor written.
TEST(Kelvane, UnreadableFramesAreReportedAndNotWritten)
{
    fixtures::TempDir dir;
    fixtures::TestVideo video;
    video.frames = 8;
    video.noise = true;
    const std::string path = dir.path() + "cut.avi";
    ASSERT_TRUE(video.write(path));
    fs::resize_file(path, fs::file_size(path) / 2);
    const int readable = fixtures::readableFrames(path);
    {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        ASSERT_EQ(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT)), 8);
    }
    ASSERT_GT(readable, 0);
    ASSERT_LT(readable, 8);

    const fixtures::ProcessResult r = runKelvane({shippedConfiguration(), path}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = r.outLines();
    const std::vector<std::string> status = statusLines(lines);
    ASSERT_EQ(status.size(), 8u) << r.out;
    for (int i = readable; i < 8; ++i) {
        const std::string failure = "Failed to read frame " + std::to_string(i) + "!";
        auto at = std::find(lines.begin(), lines.end(), failure);
        ASSERT_NE(at, lines.end()) << failure;
        ASSERT_NE(at + 1, lines.end());
        EXPECT_TRUE(std::regex_match(*(at + 1), statusLine(i + 1, 8, "OFF"))) << *(at + 1);
        EXPECT_TRUE(std::regex_match(status[i], statusLine(i + 1, 8, "OFF"))) << status[i];
    }
    for (int i = 0; i < readable; ++i) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to read frame " + std::to_string(i) + "!"), 0);
        EXPECT_TRUE(std::regex_match(status[i], statusLine(i + 1, 8, "INIT"))) << status[i];
    }

    const VideoInfo out = inspect(dir.path() + "output.avi");
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.frames, readable);
}

// A stream that reports no frame count (raw motion JPEG): the output is
// opened, nothing is tracked, and one line says why.
TEST(Kelvane, VideoWithoutFrameCountSaysSo)
{
    fixtures::TempDir dir;
    fixtures::TestVideo video;
    const std::string path = dir.path() + "stream.mjpeg";
    ASSERT_TRUE(video.write(path));
    {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        ASSERT_TRUE(capture.isOpened());
        ASSERT_LE(capture.get(cv::CAP_PROP_FRAME_COUNT), 0.0);
    }

    const fixtures::ProcessResult r = runKelvane({shippedConfiguration(), path}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(endsWith(lines.back(), "The video does not report its frame count: no frame is processed."))
        << lines.back();
    EXPECT_TRUE(statusLines(lines).empty());
    EXPECT_TRUE(fs::exists(dir.path() + "output.avi"));
}

TEST(KelvaneFrames, TimeStampIsIndexTimesPeriodTruncated)
{
    struct Case {
        double fps;
        std::vector<long> stamps;  // frames 0, 1, 2, ...
    };
    const std::vector<Case> cases = {
        {25.0, {0, 40, 80, 120, 160}},
        {30.0, {0, 33, 66, 100, 133, 166, 200}},
        {29.97, {0, 33, 66, 100, 133}},
    };
    for (const Case& c : cases)
        for (size_t i = 0; i < c.stamps.size(); ++i)
            EXPECT_EQ(kelvane::frameTimeStamp(static_cast<unsigned>(i), c.fps), c.stamps[i])
                << c.fps << " fps, frame " << i;
}

// A rate without a finite period, or a stamp beyond a long: the tracker's
// own clock (-1).
TEST(KelvaneFrames, UnusableRateGivesOwnClock)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double fps : {0.0, -0.0, nan, inf, -inf, -25.0}) {
        SCOPED_TRACE(fps);
        EXPECT_EQ(kelvane::frameTimeStamp(0, fps), -1);
        EXPECT_EQ(kelvane::frameTimeStamp(7, fps), -1);
    }
    EXPECT_EQ(kelvane::frameTimeStamp(4000000000u, 1e-300), -1);
    EXPECT_EQ(kelvane::frameTimeStamp(4000000000u, 1.0), 4000000000000L);
}

TEST(KelvaneFrames, StatusTextAndCallRate)
{
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "OFF"}, {1, "OK"}, {2, "RECOVERING"}, {3, "INIT"}, {4, "INIT"}, {-1, "INIT"}};
    for (const auto& [status, text] : texts)
        EXPECT_EQ(kelvane::statusText(status), text) << status;
    EXPECT_TRUE(std::isinf(kelvane::callRate(0)));
    EXPECT_DOUBLE_EQ(kelvane::callRate(8), 125.0);
}

TEST(KelvaneFrames, PropertiesTruncateIntoIntRange)
{
    const std::vector<std::pair<double, int>> cases = {
        {640.0, 640},
        {479.9, 479},
        {-3.7, -3},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-9223372036854775808.0, std::numeric_limits<int>::min()},
        {1e12, std::numeric_limits<int>::max()},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(kelvane::propertyToInt(value), expected) << value;
}
