// kelvane-evaluate: runs the tracker over a labelled video and prints, one
// "key: value" line each, the shares of labelled faces aligned, false OK and
// missed, the hidden faces left out, then the errors over the aligned faces
// and the track() time.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "evaluation/Evaluation.h"

namespace {

// Prints the options and the scoring rules to stderr and returns 2, the exit status for a bad
// command line; main uses 1 for a failed evaluation and 0 for success.
int usage()
{
    // The %% prints a single percent sign, since the whole text is a printf format.
    std::fprintf(stderr,
                 "usage: kelvane-evaluate --config FILE --video FILE --labels FILE [--faces N] [--frames N] "
                 "[--ipd METRES] [--draw FILE] [--per-frame FILE] [--points]\n"
                 "  --faces N      faces the tracker follows (default 1)\n"
                 "  --frames N     frames to evaluate (default all)\n"
                 "  --ipd METRES   pupil distance that normalises point errors (default 0.065)\n"
                 "  --draw FILE    also write the video with labelled (green) and tracked (red) points\n"
                 "  --per-frame FILE\n"
                 "                 also write a CSV row per labelled face and per false face of each frame:\n"
                 "                 frame,labelled,tracked,status,error,class (index -1, empty status or error:\n"
                 "                 none; error: mean point error / inter-ocular distance, inf when a point,\n"
                 "                 the rotation or the eye closure is not a number; class: aligned,\n"
                 "                 false-ok, missed, hidden (mostly covered, not counted) or false-face)\n"
                 "  --points       also print each feature point's mean error over aligned faces\n"
                 "An OK face is on a labelled face when the centre of its points (those the labels have, ears\n"
                 "and pupils left out) lies within the labelled face's bounds (the box of its points, ears left\n"
                 "out). A labelled face is aligned when the OK face on it is under 10%% of the inter-ocular\n"
                 "distance off on average, false OK when it is further off (or has a point, rotation or eye\n"
                 "closure that is not a number) and missed when no OK face is on it; an OK face on no labelled\n"
                 "face is a false face. A face more than half covered by something other than its own head (the\n"
                 "face world counts its own hair and glasses too), with no OK face on it, is hidden and not\n"
                 "counted. A label row is refused (status 1) when a value is not a number, its frame size\n"
                 "differs from an earlier row of that frame, its bounds do not hold its points (ears and 7.1\n"
                 "left out) or its inter-ocular distance is under one pixel or longer than the frame's diagonal.\n"
                 "An output is refused (status 1, nothing written) when it is, by any name (links followed), the\n"
                 "labels, the video, the configuration, a file the configuration names (face models,\n"
                 "feature-point files), NeuralNet.cfg beside it, the tracker's log file or the other output, or\n"
                 "when it lies in the configuration's data folder (bdts_data_path).\n");
    return 2;
}

// Accepts only a whole base-10 number from 1 to 100000000 with nothing after it, so "0", "-3",
// "12x" and "" are refused; errno catches a value beyond long. On refusal out is left as it was.
bool integer(const char* text, int* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100000000)
        return false;
    *out = int(v);
    return true;
}

}  // namespace

// Options come in any order, each value in the argument after its flag; an unknown flag, a missing
// value or a bad number ends with usage. Only when config, video and labels are all given is the
// video evaluated and its figures printed to stdout.
int main(int argc, char** argv)
{
    evaluation::RunOptions o;
    bool points = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // --points is the only flag that takes no value.
        if (a == "--points") {
            points = true;
            continue;
        }
        // Any other flag given as the last argument lacks its value.
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (a == "--config") {
            o.config = value;
        } else if (a == "--video") {
            o.video = value;
        } else if (a == "--labels") {
            o.labels = value;
        } else if (a == "--faces") {
            // --faces takes 1 to 20; evaluateVideo further holds it to what the tracker allows.
            if (!integer(value, &o.maxFaces) || o.maxFaces > 20)
                return usage();
        } else if (a == "--draw") {
            o.drawPath = value;
        } else if (a == "--per-frame") {
            o.perFramePath = value;
        } else if (a == "--frames") {
            // --frames must be at least 1; when it is left out, maxFrames stays -1 and every frame
            // is read.
            if (!integer(value, &o.maxFrames))
                return usage();
        } else if (a == "--ipd") {
            char* end = nullptr;
            o.ipd = std::strtod(value, &end);
            // The test is written negated so that a NaN is refused too; the pupil distance must
            // lie strictly between 0 and 1 metre.
            if (end == value || *end != '\0' || !(o.ipd > 0 && o.ipd < 1))
                return usage();
        } else {
            return usage();
        }
    }
    if (o.config.empty() || o.video.empty() || o.labels.empty())
        return usage();
    evaluation::Figures figures;
    std::string error;
    // Errors go to stderr with exit status 1; the figures are printed only after the whole video
    // has been scored.
    if (!evaluation::evaluateVideo(o, &figures, &error)) {
        std::fprintf(stderr, "kelvane-evaluate: %s\n", error.c_str());
        return 1;
    }
    figures.print(stdout);
    // The per-point lines come after the summary.
    if (points)
        figures.printPoints(stdout);
    return 0;
}
