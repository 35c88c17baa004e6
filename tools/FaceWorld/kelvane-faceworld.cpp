// kelvane-faceworld: writes the synthetic head model, rendered image sets,
// videos with their label files, and contact sheets.

#include "FaceWorld/Output.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace faceworld;

namespace {

const char* kUsage =
    "usage:\n"
    "  kelvane-faceworld model <dir> [--name NAME]\n"
    "  kelvane-faceworld images <dir> [--count N] [--format png|jpg] [common]\n"
    "  kelvane-faceworld video <file> [--labels FILE] [--frames N] [--fps F] [--preset wild|driver]\n"
    "                          [--second-face] [--codec FOURCC] [common]\n"
    "  kelvane-faceworld sheet <file.png> [--cols C] [--rows R] [--tile PIXELS] [common]\n"
    "common: [--seed S] [--threads T] [--width W] [--height H] [--focal F] [--supersample K]\n"
    "        [--max-yaw DEG] [--min-face PIXELS] [--max-face PIXELS] [--no-effects]\n";

int usage(const std::string& why)
{
    std::fprintf(stderr, "kelvane-faceworld: %s\n%s", why.c_str(), kUsage);
    return 2;
}

bool parseInt(const std::string& s, long lo, long hi, long& out)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parseSeed(const std::string& s, uint64_t& out)
{
    errno = 0;
    char* end = nullptr;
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
    if (s.empty() || errno || *end || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage("a command and a path are needed");
    const std::string cmd = argv[1], path = argv[2];
    std::map<std::string, std::string> opt;
    static const char* const flags[] = {"--second-face", "--no-effects"};
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        bool flag = false;
        for (const char* f : flags)
            flag = flag || a == f;
        if (flag) {
            opt[a] = "1";
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            return usage("unexpected argument " + a);
        }
    }
    static const char* const known[] = {"--seed",    "--threads", "--width",  "--height",      "--focal",
                                        "--supersample", "--max-yaw", "--min-face", "--max-face", "--no-effects",
                                        "--name",    "--count",   "--format", "--labels",      "--frames",
                                        "--fps",     "--preset",  "--second-face", "--codec", "--cols",
                                        "--rows",    "--tile"};
    for (const auto& kv : opt) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || kv.first == k;
        if (!ok)
            return usage("unknown option " + kv.first);
    }
    auto take = [&](const char* key) -> const std::string* {
        auto it = opt.find(key);
        return it == opt.end() ? nullptr : &it->second;
    };

    WorldOptions world;
    uint64_t seed = 1;
    long threads = 0;
    long v;
    double d;
    if (const std::string* s = take("--seed"))
        if (!parseSeed(*s, seed))
            return usage("bad --seed");
    if (const std::string* s = take("--threads"))
        if (!parseInt(*s, 0, 256, threads))
            return usage("bad --threads");
    if (const std::string* s = take("--width")) {
        if (!parseInt(*s, 16, 8192, v))
            return usage("bad --width");
        world.width = int(v);
    }
    if (const std::string* s = take("--height")) {
        if (!parseInt(*s, 16, 8192, v))
            return usage("bad --height");
        world.height = int(v);
    }
    if (const std::string* s = take("--focal")) {
        if (!parseDouble(*s, 0.2, 50, d))
            return usage("bad --focal");
        world.focal = d;
    }
    if (const std::string* s = take("--supersample")) {
        if (!parseInt(*s, 1, 4, v))
            return usage("bad --supersample");
        world.supersample = int(v);
    }
    if (const std::string* s = take("--max-yaw")) {
        if (!parseDouble(*s, 0, 90, d))
            return usage("bad --max-yaw");
        world.maxYaw = d;
    }
    if (const std::string* s = take("--min-face")) {
        if (!parseDouble(*s, 8, 4000, d))
            return usage("bad --min-face");
        world.minFaceWidth = d;
    }
    if (const std::string* s = take("--max-face")) {
        if (!parseDouble(*s, 8, 4000, d))
            return usage("bad --max-face");
        world.maxFaceWidth = d;
    }
    if (world.maxFaceWidth < world.minFaceWidth)
        return usage("--max-face is below --min-face");
    if (take("--no-effects"))
        world.effects = false;

    std::string error;
    if (cmd == "model") {
        std::string name = "kelvane-head";
        if (const std::string* s = take("--name"))
            name = *s;
        if (name.empty() || name.find('/') != std::string::npos)
            return usage("bad --name");
        if (!writeModelFiles(path, name, error)) {
            std::fprintf(stderr, "kelvane-faceworld: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "images") {
        ImageSetOptions o;
        o.dir = path;
        o.seed = seed;
        o.threads = int(threads);
        o.world = world;
        if (const std::string* s = take("--count")) {
            if (!parseInt(*s, 0, 100000000, v))
                return usage("bad --count");
            o.count = int(v);
        }
        if (const std::string* s = take("--format")) {
            if (*s != "png" && *s != "jpg")
                return usage("bad --format");
            o.extension = "." + *s;
        }
        if (!writeImageSet(o, error)) {
            std::fprintf(stderr, "kelvane-faceworld: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "video") {
        VideoOptions o;
        o.path = path;
        o.seed = seed;
        o.threads = int(threads);
        o.world = world;
        if (const std::string* s = take("--labels"))
            o.labelsPath = *s;
        if (const std::string* s = take("--frames")) {
            if (!parseInt(*s, 1, 10000000, v))
                return usage("bad --frames");
            o.sequence.frames = int(v);
        }
        if (const std::string* s = take("--fps")) {
            if (!parseDouble(*s, 1, 240, d))
                return usage("bad --fps");
            o.sequence.fps = d;
        }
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
            if (s->size() != 4)
                return usage("bad --codec");
            o.fourcc = *s;
        }
        if (!writeVideo(o, error)) {
            std::fprintf(stderr, "kelvane-faceworld: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "sheet") {
        long cols = 6, rows = 4, tile = 160;
        if (const std::string* s = take("--cols"))
            if (!parseInt(*s, 1, 64, cols))
                return usage("bad --cols");
        if (const std::string* s = take("--rows"))
            if (!parseInt(*s, 1, 64, rows))
                return usage("bad --rows");
        if (const std::string* s = take("--tile"))
            if (!parseInt(*s, 16, 1024, tile))
                return usage("bad --tile");
        const cv::Mat sheet = contactSheet(seed, int(cols), int(rows), int(tile), int(threads), world);
        if (!cv::imwrite(path, sheet, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
            std::fprintf(stderr, "kelvane-faceworld: cannot write %s\n", path.c_str());
            return 1;
        }
        return 0;
    }
    return usage("unknown command " + cmd);
}
