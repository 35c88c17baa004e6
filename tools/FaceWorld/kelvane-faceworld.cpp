// kelvane-faceworld: writes the synthetic head model, rendered image sets,
// videos with their label files, and contact sheets.

#include "FaceWorld/Output.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

using namespace faceworld;

namespace {

// Printed after every argument error. Each option named here must also appear in the known table
// in run, or it is rejected as unknown before any command runs.
const char* kUsage =
    "usage:\n"
    "  kelvane-faceworld model <dir> [--name NAME]\n"
    "  kelvane-faceworld images <dir> [--count N] [--format png|jpg] [common]\n"
    "  kelvane-faceworld video <file> [--labels FILE] [--frames N] [--fps F] [--preset wild|driver]\n"
    "                          [--second-face] [--codec FOURCC] [common]\n"
    "  kelvane-faceworld sheet <file.png> [--cols C] [--rows R] [--tile PIXELS] [common]\n"
    "common: [--seed S] [--threads T] [--width W] [--height H] [--focal F] [--supersample K]\n"
    "        [--max-yaw DEG] [--min-face PIXELS] [--max-face PIXELS] [--no-effects]\n"
    "        [--identity-spread SD]\n";

// Status 2 marks a bad command line, so callers can tell it apart from status 1, which finish and
// main return when the work itself fails.
int usage(const std::string& why)
{
    std::fprintf(stderr, "kelvane-faceworld: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Exit status of a command that wrote its files, or failed with error.
int finish(bool ok, const std::string& error)
{
    // Success prints nothing. Failure prints the error text filled in by the writer, or the
    // message passed in.
    if (ok)
        return 0;
    std::fprintf(stderr, "kelvane-faceworld: %s\n", error.c_str());
    return 1;
}

bool parseInt(const std::string& s, long lo, long hi, long& out)
{
    // strtol sets errno only when it fails, so a value left over from an earlier call would
    // wrongly reject good input.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The empty-string test is needed because strtol("") leaves end at a terminating '\0'. *end
    // rejects trailing text such as "12x". Both bounds are inclusive, so parseInt("16", 16, 8192,
    // v) succeeds.
    if (s.empty() || errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parseSeed(const std::string& s, uint64_t& out)
{
    errno = 0;
    char* end = nullptr;
    // strtoull accepts a leading minus and negates the result, so "-1" would otherwise become the
    // largest 64-bit value.
    if (s.empty() || s[0] == '-')
        return false;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    out = v;
    return true;
}

bool parseDouble(const std::string& s, double lo, double hi, double& out)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // isfinite rejects "inf" and "nan", which strtod parses without error. Out-of-range values
    // leave out unchanged.
    if (s.empty() || errno || *end || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Declared ahead so that main, which wraps it, can sit above its definition.
int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv)
{
    // OpenCV refuses some paths (an image name without a known extension)
    // and large requests by throwing.
    try {
        // Any exception escaping run, from OpenCV or the writers, is reported and becomes status
        // 1.
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane-faceworld: %s\n", e.what());
        return 1;
    }
}

namespace {

int run(int argc, char** argv)
{
    // argv[1] is the command and argv[2] its output path; every later argument is an option.
    if (argc < 3)
        return usage("a command and a path are needed");
    const std::string cmd = argv[1], path = argv[2];
    std::map<std::string, std::string> opt;
    // These two options take no value; every other option consumes the following argument.
    static const char* const flags[] = {"--second-face", "--no-effects"};
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        bool flag = false;
        for (const char* f : flags)
            flag = flag || a == f;
        if (flag) {
            // The value "1" only marks presence, since take() tests for a key and not for its
            // text.
            opt[a] = "1";
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            return usage("unexpected argument " + a);
        }
    }
    // Options outside this table are rejected, but options that belong to another command (such as
    // --count with video) are accepted and ignored.
    static const char* const known[] = {"--seed",    "--threads", "--width",  "--height",      "--focal",
                                        "--supersample", "--max-yaw", "--min-face", "--max-face", "--no-effects",
                                        "--name",    "--count",   "--format", "--labels",      "--frames",
                                        "--fps",     "--preset",  "--second-face", "--codec", "--cols",
                                        "--rows",    "--tile",    "--identity-spread"};
    for (const auto& kv : opt) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || kv.first == k;
        if (!ok)
            return usage("unknown option " + kv.first);
    }
    // The pointer points into opt and stays valid because nothing is added to the map after
    // parsing. It is null when the option was not given.
    auto take = [&](const char* key) -> const std::string* {
        auto it = opt.find(key);
        return it == opt.end() ? nullptr : &it->second;
    };

    WorldOptions world;
    uint64_t seed = 1;
    if (const std::string* s = take("--seed"))
        if (!parseSeed(*s, seed))
            return usage("bad --seed");
    // Numeric options: false when given and out of range or not a number.
    auto intOption = [&](const char* key, long lo, long hi, int& target) {
        const std::string* s = take(key);
        long value;
        if (s && !parseInt(*s, lo, hi, value))
            return false;
        if (s)
            target = int(value);
        return true;
    };
    auto doubleOption = [&](const char* key, double lo, double hi, double& target) {
        const std::string* s = take(key);
        double value;
        if (s && !parseDouble(*s, lo, hi, value))
            return false;
        if (s)
            target = value;
        return true;
    };
    int threads = 0;
    if (!intOption("--threads", 0, 256, threads))
        return usage("bad --threads");
    if (!intOption("--width", 16, 8192, world.width))
        return usage("bad --width");
    if (!intOption("--height", 16, 8192, world.height))
        return usage("bad --height");
    if (!doubleOption("--focal", 0.2, 50, world.focal))
        return usage("bad --focal");
    if (!intOption("--supersample", 1, 4, world.supersample))
        return usage("bad --supersample");
    if (!doubleOption("--max-yaw", 0, 90, world.maxYaw))
        return usage("bad --max-yaw");
    if (!doubleOption("--min-face", 8, 4000, world.minFaceWidth))
        return usage("bad --min-face");
    if (!doubleOption("--max-face", 8, 4000, world.maxFaceWidth))
        return usage("bad --max-face");
    if (!doubleOption("--identity-spread", 0, 1.5, world.identitySpread))
        return usage("bad --identity-spread");
    // This is checked only after both widths are parsed, so the two options may come in either
    // order.
    if (world.maxFaceWidth < world.minFaceWidth)
        return usage("--max-face is below --min-face");
    if (take("--no-effects"))
        world.effects = false;

    std::string error;
    if (cmd == "model") {
        std::string name = "kelvane-head";
        if (const std::string* s = take("--name"))
            name = *s;
        // Empty names are refused, as are names containing '/'.
        if (name.empty() || name.find('/') != std::string::npos)
            return usage("bad --name");
        return finish(writeModelFiles(path, name, error), error);
    }
    if (cmd == "images") {
        ImageSetOptions o;
        o.dir = path;
        o.seed = seed;
        o.threads = threads;
        o.world = world;
        if (!intOption("--count", 0, 100000000, o.count))
            return usage("bad --count");
        if (const std::string* s = take("--format")) {
            if (*s != "png" && *s != "jpg")
                return usage("bad --format");
            // Stored with its leading dot, e.g. "--format jpg" gives ".jpg".
            o.extension = "." + *s;
        }
        return finish(writeImageSet(o, error), error);
    }
    if (cmd == "video") {
        VideoOptions o;
        o.path = path;
        o.seed = seed;
        o.threads = threads;
        o.world = world;
        if (const std::string* s = take("--labels"))
            o.labelsPath = *s;
        if (!intOption("--frames", 1, 10000000, o.sequence.frames))
            return usage("bad --frames");
        if (!doubleOption("--fps", 1, 240, o.sequence.fps))
            return usage("bad --fps");
        if (const std::string* s = take("--preset")) {
            if (*s == "wild")
                o.sequence.preset = SEQUENCE_WILD;
            else if (*s == "driver")
                o.sequence.preset = SEQUENCE_DRIVER;
            else
                return usage("bad --preset");
        }
        if (take("--second-face"))
            o.sequence.secondFace = true;
        if (const std::string* s = take("--codec")) {
            // Any four characters are accepted here; whether the codec exists is left to the
            // writer.
            if (s->size() != 4)
                return usage("bad --codec");
            o.fourcc = *s;
        }
        return finish(writeVideo(o, error), error);
    }
    if (cmd == "sheet") {
        int cols = 6, rows = 4, tile = 160;
        // The three options are checked left to right, and the first bad one stops the rest from
        // being parsed.
        if (!intOption("--cols", 1, 64, cols) || !intOption("--rows", 1, 64, rows) || !intOption("--tile", 16, 1024, tile))
            return usage("bad --cols, --rows or --tile");
        const cv::Mat sheet = contactSheet(seed, cols, rows, tile, threads, world);
        // imwrite returns false when it cannot write. A path whose extension OpenCV does not
        // recognise throws instead, and main catches that.
        return finish(cv::imwrite(path, sheet, {cv::IMWRITE_PNG_COMPRESSION, 9}), "cannot write " + path);
    }
    return usage("unknown command " + cmd);
}

}  // namespace
