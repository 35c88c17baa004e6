// kelvane-train: trains the classical path's data files from synthetic faces,
// deterministically from a seed, and measures each on held-out faces.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "trainers/DrawnFaces.h"
#include "trainers/Pipeline.h"
#include "trainers/WorldSamples.h"

namespace {

// Prints the options to stderr and returns 2, the code main gives for every bad argument (a failed
// run gives 1). The network parts are listed only when networkTrainersBuilt() reports them.
int usage()
{
    std::fprintf(stderr,
                 "usage: kelvane-train <parts> --out DIR [options]\n"
                 "  parts: all, or a comma-separated list of cascade, shapes, face, ears, verifier%s\n"
                 "         (sheet: a contact sheet of training samples, DIR/sheet.png)\n"
                 "  --seed S        random seed (default 1); held-out faces use other seeds\n"
                 "  --threads T     worker threads (default 4)\n"
                 "  --count N       training faces (default 3000; 80 with --tiny)\n"
                 "  --heldout N     held-out faces (default 300; 40 with --tiny)\n"
                 "  --scenes N      the face finder's training scenes (default 2000; 40 with --tiny)\n"
                 "  --epochs N      the network trainers' epochs (default: each trainer's own; 2 with --tiny)\n"
                 "  --source S      world (rendered faces, default) or drawn (quick drawn faces)\n"
                 "  --identity-spread SD  the training faces' shape-unit spread (default the world's, 0.55);\n"
                 "                  held-out faces keep the world's\n"
                 "  --covering-faces P  the share of training faces partly covered by a nearer head\n"
                 "                  (default 0); held-out faces have none\n"
                 "  --covered-confidence C  the deep alignment's confidence target for points covered by\n"
                 "                  something in front of the face (default 0.8)\n"
                 "  --checkpoint DIR  keep the network trainers' progress in DIR after every epoch; run\n"
                 "                  again with the same options to take it up from there\n"
                 "  --tiny          small models and sets: a quick run of every trainer\n"
                 "  --quiet         no progress lines\n",
                 trainers::networkTrainersBuilt() ? ", initshape, pupil, finder, align" : "");
    return 2;
}

// Accepts only a whole decimal with nothing after it: "12" gives 12, while "", "12x", "-3" and
// values beyond long long (errno set) return false and leave out untouched. Callers add their own
// bounds.
bool parseCount(const std::string& text, long long* out)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

// Accepts a decimal within [lo, hi]. The negated test also rejects NaN, since every comparison
// with NaN is false, and an overflowing text, whose huge result lies outside each range used here.
bool parseReal(const char* text, double lo, double hi, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= lo && v <= hi))
        return false;
    *out = v;
    return true;
}

// Splits at commas and drops empty pieces: "face,,ears," gives {"face", "ears"}, and "" gives
// nothing, which main answers with usage. The loop runs while start <= size so a last piece
// without a trailing comma is still taken.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Draws the first 16 samples into a 4 by 4 grid sized from sample 0: green dots for visible
// points, red for hidden ones, and the tracker box in blue when one exists. Returns 0 when the
// image is written, 1 otherwise.
int writeSheet(const trainers::SampleSource& faces, const std::string& path)
{
    const int cells = 16;
    trainers::Sample first = faces.sample(0);
    const int w = first.image.cols, h = first.image.rows;
    cv::Mat sheet(4 * h, 4 * w, CV_8UC3, cv::Scalar(0, 0, 0));
    // With fewer than 16 samples the remaining cells stay black.
    for (int k = 0; k < cells && size_t(k) < faces.size(); ++k) {
        trainers::Sample s = faces.sample(size_t(k));
        cv::Mat colour;
        cv::cvtColor(s.image, colour, cv::COLOR_GRAY2BGR);
        for (const auto& p : s.points)
            cv::circle(colour, cv::Point(int(p.x), int(p.y)), 1,
                       p.visible ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255), cv::FILLED);
        cv::Rect box;
        if (trainers::trackerBox(s, &box))
            cv::rectangle(colour, box, cv::Scalar(255, 0, 0));
        // Each sample is clipped to the first sample's width and height, so a larger image loses
        // its right and bottom edges and a smaller one fills only the top left of its cell.
        colour(cv::Rect(0, 0, std::min(w, colour.cols), std::min(h, colour.rows)))
            .copyTo(sheet(cv::Rect((k % 4) * w, (k / 4) * h, std::min(w, colour.cols), std::min(h, colour.rows))));
    }
    return cv::imwrite(path, sheet) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // libtorch frees and allocates its batch tensors again at every step; by
    // default glibc maps the large ones afresh each time and returns the freed
    // heap top to the kernel, and the page faults took half the training time.
    // Keep that memory in the process instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 256 << 20);
#endif
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    trainers::PipelineOptions options;
    options.verbose = true;
    // -1 marks counts not given, so their defaults after the loop can follow --tiny wherever it
    // stands on the line.
    long long count = -1, heldOut = -1, threads = 4, seed = 1;
    std::string source = "world";
    // The world's own spread, kept when --identity-spread is absent.
    double identitySpread = faceworld::WorldOptions().identitySpread;
    double coveringFaces = 0.0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last fails this test and falls through to usage.
        const bool hasValue = i + 1 < argc;
        if (a == "--tiny") {
            options.tiny = true;
        } else if (a == "--quiet") {
            options.verbose = false;
        } else if (a == "--source" && hasValue) {
            source = argv[++i];
            if (source != "world" && source != "drawn")
                return usage();
        } else if (a == "--out" && hasValue) {
            options.outDir = argv[++i];
        } else if (a == "--seed" && hasValue) {
            // Any non-negative long long is a seed; it becomes uint64_t below.
            if (!parseCount(argv[++i], &seed))
                return usage();
        } else if (a == "--threads" && hasValue) {
            if (!parseCount(argv[++i], &threads) || threads < 1 || threads > 256)
                return usage();
        } else if (a == "--count" && hasValue) {
            if (!parseCount(argv[++i], &count) || count < 1)
                return usage();
        } else if (a == "--scenes" && hasValue) {
            long long scenes = 0;
            if (!parseCount(argv[++i], &scenes) || scenes < 1)
                return usage();
            options.scenes = size_t(scenes);
        } else if (a == "--epochs" && hasValue) {
            long long epochs = 0;
            if (!parseCount(argv[++i], &epochs) || epochs < 1 || epochs > 1000)
                return usage();
            options.epochs = int(epochs);
        } else if (a == "--identity-spread" && hasValue) {
            if (!parseReal(argv[++i], 0.0, 1.5, &identitySpread))
                return usage();
        } else if (a == "--covering-faces" && hasValue) {
            if (!parseReal(argv[++i], 0.0, 1.0, &coveringFaces))
                return usage();
        } else if (a == "--covered-confidence" && hasValue) {
            double confidence = 0.0;
            if (!parseReal(argv[++i], 0.0, 1.0, &confidence))
                return usage();
            options.coveredConfidence = float(confidence);
        } else if (a == "--checkpoint" && hasValue) {
            options.checkpointDir = argv[++i];
        } else if (a == "--heldout" && hasValue) {
            if (!parseCount(argv[++i], &heldOut) || heldOut < 1)
                return usage();
        } else {
            return usage();
        }
    }
    if (options.outDir.empty())
        return usage();
    // What a checkpoint must have been made with: the command line but where
    // the progress is kept, where it goes and how much is printed.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The option after --checkpoint or --out is its value and is skipped too. "face --out d
        // --seed 3 --checkpoint c --quiet" gives "face --seed 3". The parts word is included, and
        // option order matters, so another part list or order makes another recipe.
        if (a == "--checkpoint" || a == "--out") {
            ++i;
            continue;
        }
        if (a != "--quiet")
            options.recipe += (options.recipe.empty() ? "" : " ") + a;
    }
    options.seed = uint64_t(seed);
    options.threads = int(threads);
    if (count < 0)
        count = options.tiny ? 80 : 3000;
    if (heldOut < 0)
        heldOut = options.tiny ? 40 : 300;

    // Rendered faces, or drawn ones for a quick look (heads turned up to 85
    // degrees, one image in ten without a face). Held-out faces come from
    // another seed.
    const uint64_t heldSeed = options.seed ^ 0x5eedf00dULL;
    // Held-out sources use the seed XORed with a fixed constant, so they differ from the training
    // set under the same --seed.
    std::unique_ptr<trainers::SampleSource> training, held;
    if (source == "world") {
        // Faces the tracker can work on: heads at least 70 pixels wide.
        faceworld::WorldOptions world = trainers::WorldSamples::defaultOptions();
        // Set before the held-out source is made, so both sets share it. Spread and covering share
        // are set only after, so held-out faces keep the world's defaults, as the usage text
        // states.
        world.minFaceWidth = 70;
        held = std::make_unique<trainers::WorldSamples>(heldSeed, size_t(heldOut), world);
        world.identitySpread = identitySpread;
        world.coveringFaceChance = coveringFaces;
        training = std::make_unique<trainers::WorldSamples>(options.seed, size_t(count), world);
    } else {
        trainers::DrawnFaceOptions drawn;
        drawn.seed = options.seed;
        drawn.count = size_t(count);
        drawn.maxYaw = 85.0f;
        drawn.emptyFraction = 0.1f;
        training = std::make_unique<trainers::DrawnFaces>(drawn);
        drawn.seed = heldSeed;
        drawn.count = size_t(heldOut);
        held = std::make_unique<trainers::DrawnFaces>(drawn);
    }

    std::error_code error;
    // Makes the output directory and, when given, the checkpoint directory before anything is
    // trained, so a bad path ends the run with 1 at once.
    for (const std::string& dir : {options.outDir, options.checkpointDir}) {
        if (dir.empty())
            continue;
        std::filesystem::create_directories(dir, error);
        if (error) {
            std::fprintf(stderr, "cannot create %s\n", dir.c_str());
            return 1;
        }
    }
    // The sheet command stops here, once the directories exist. It draws from the uncached
    // training source and runs no parts.
    if (command == "sheet")
        return writeSheet(*training, options.outDir + "/sheet.png");
    // "all" expands to the parts built in; a list is passed as written, leaving unknown names to
    // runPipeline.
    options.parts = command == "all" ? trainers::allParts() : split(command);
    if (options.parts.empty())
        return usage();
    // Every part reads the sets again: render them once.
    const trainers::CachedSamples trainingSet(*training, options.threads), heldSet(*held, options.threads);
    // 0 when every part trained and its file loaded, 1 otherwise; the figures go to stdout.
    return trainers::runPipeline(options, trainingSet, heldSet, stdout) ? 0 : 1;
}
