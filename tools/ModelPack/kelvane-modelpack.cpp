// kelvane-modelpack: writes demo network model files ("<path>.bin") for the
// engine, enciphered for a network holder.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelPack.h"

namespace {

const char kUsage[] =
    "usage: kelvane-modelpack <kind> <path> [options]\n"
    "  writes <path>.bin\n"
    "kinds:\n"
    "  identity   output 0 is the input\n"
    "  constant   every output holds --value, whatever the input\n"
    "  convnet    conv 3x3 stride 2 -> relu -> maxpool 2 -> dense, fixed pseudo-random weights\n"
    "options:\n"
    "  --holder pupil|initshape|facefinder|deepalign|none   key to encipher for (default none)\n"
    "  --input CxHxW      input channels, height, width (default 1x32x32)\n"
    "  --outputs K        number of outputs, constant and convnet (default 1)\n"
    "  --size N           values per output, constant and convnet (default 1)\n"
    "  --value V          constant: the value of every output element (default 0)\n"
    "  --seed S           convnet: weight seed (default 1)\n";

// Accepts a whole base-10 long in [lo, hi]. Empty text, trailing characters or overflow (errno set
// by strtol) fail, and *out is left unchanged on failure.
bool parseInt(const std::string& text, long lo, long hi, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Expects exactly "CxHxW". The second 'x' is searched only after the first, so one missing 'x'
// fails. Any extra 'x' lands in the width text and makes it fail to parse.
bool parseShape(const std::string& text, long* c, long* h, long* w) {
    const size_t a = text.find('x');
    const size_t b = a == std::string::npos ? a : text.find('x', a + 1);
    if (b == std::string::npos) return false;
    return parseInt(text.substr(0, a), 1, 4096, c) && parseInt(text.substr(a + 1, b - a - 1), 1, 65535, h) &&
           parseInt(text.substr(b + 1), 1, 65535, w);
}

// Exit status 2 marks a usage error; 1 is kept for build and write failures.
int usage(const char* problem) {
    if (problem) std::fprintf(stderr, "kelvane-modelpack: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments only the usage text is printed. With just a kind, it also says the path is
    // missing.
    if (argc < 3) return usage(argc == 2 ? "missing output path" : nullptr);
    const std::string kind = argv[1];
    const std::string path = argv[2];
    modelpack::Holder holder = modelpack::Holder::None;
    std::string holderName = "none";
    // Defaults match the usage text; options given later override them and earlier repeats of the
    // same option.
    long c = 1, h = 32, w = 32, outputs = 1, size = 1, seed = 1;
    float value = 0.0f;

    // Options come in option/value pairs, hence the step of 2; an option with nothing after it is
    // refused.
    for (int i = 3; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + opt).c_str());
        const std::string arg = argv[i + 1];
        bool ok;
        if (opt == "--holder") {
            ok = modelpack::holderFromName(arg, &holder);
            holderName = arg;
        } else if (opt == "--input") {
            ok = parseShape(arg, &c, &h, &w);
        } else if (opt == "--outputs") {
            // Bounded by the container's output limit, so the builder's own count check is not
            // reached from here.
            ok = parseInt(arg, 1, GREVLIN_MAX_OUTPUTS, &outputs);
        } else if (opt == "--size") {
            ok = parseInt(arg, 1, 1 << 24, &size);
        } else if (opt == "--seed") {
            // Seed 0 is accepted; convNet treats it as 1.
            ok = parseInt(arg, 0, 0x7FFFFFFF, &seed);
        } else if (opt == "--value") {
            char* end = nullptr;
            errno = 0;
            value = std::strtof(arg.c_str(), &end);
            // "inf" is taken as written; a number too large for a float is refused.
            ok = !arg.empty() && *end == '\0' && !(errno == ERANGE && std::isinf(value));
        } else {
            return usage(("unknown option " + opt).c_str());
        }
        if (!ok) return usage(("bad value for " + opt + ": " + arg).c_str());
    }

    try {
        // Lambda called at once so the builder is created from exactly one factory. An unknown
        // kind throws std::invalid_argument, as do the builder's shape checks, and both are
        // reported as usage errors.
        modelpack::GraphBuilder graph = [&]() {
            if (kind == "identity") return modelpack::identityNet(int(c), int(h), int(w));
            if (kind == "constant") {
                // Each of the K outputs is a list of --size copies of --value.
                const std::vector<std::vector<float>> values(size_t(outputs), std::vector<float>(size_t(size), value));
                return modelpack::constantNet(int(c), int(h), int(w), values);
            }
            // identity ignores --outputs, --size, --value and --seed; constant ignores --seed.
            if (kind == "convnet") return modelpack::convNet(int(c), int(h), int(w), int(size), int(outputs), uint32_t(seed));
            throw std::invalid_argument("unknown kind " + kind);
        }();
        const std::vector<uint8_t> container = graph.container();
        // writeModelFile adds ".bin" itself and enciphers only when a holder other than none was
        // chosen.
        if (!modelpack::writeModelFile(path, container, holder)) {
            std::fprintf(stderr, "kelvane-modelpack: cannot write %s.bin\n", path.c_str());
            return 1;
        }
        std::printf("%s.bin: %s network, input %ldx%ldx%ld, %zu output(s), %zu graph bytes, holder %s\n", path.c_str(),
                    kind.c_str(), c, h, w, graph.info().outputs.size(), container.size(), holderName.c_str());
    } catch (const std::invalid_argument& e) {
        // Bad arguments found while building give the usage text and exit status 2.
        return usage(e.what());
    } catch (const std::exception& e) {
        // Any other failure (for example serialisation or memory) gives exit status 1.
        std::fprintf(stderr, "kelvane-modelpack: %s\n", e.what());
        return 1;
    }
    return 0;
}
