#pragma once
// The whole training run behind kelvane-train: every data file of the
// classical path from one training set, each checked through its loader and
// measured on a held-out set, deterministically from the seed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "trainers/Sample.h"

namespace trainers {

struct PipelineOptions {
    std::string outDir;  // the data directory written (FF/, NN/, LBF/)
    uint64_t seed = 1;
    int threads = 4;
    // Small models and few candidates: a run of seconds that exercises every trainer.
    bool tiny = false;
    // Parts to train, in this order when present: "cascade", "shapes", "face",
    // "ears", "verifier", and with the network trainers "initshape", "pupil",
    // "finder" (FF/onn/ff.bin, from scenes of its own with several faces) and
    // "align" (NN/onn/: the deep alignment's two stages and data files).
    // "shapes" writes NN/is.bin; "face" writes NN/fa.lbf and NN/fc.lbf and needs
    // NN/is.bin; "ears" writes NN/efa.lbf and NN/efc.lbf; "verifier" writes
    // LBF/lv and needs NN/fa.lbf, NN/fc.lbf and NN/is.bin.
    std::vector<std::string> parts;
    size_t scenes = 0;  // the finder's training scenes; 0: 2000 (40 with tiny)
    int epochs = 0;     // the network trainers' epochs; 0: each trainer's own (2 with tiny)
    // The deep alignment's confidence target for points covered by something
    // in front of the face (AlignOptions::coveredConfidence).
    float coveredConfidence = 0.8f;
    // When set, the network trainers keep their progress here after every
    // epoch (finder.pt, align-stage1.pt, align-stage2.pt) and a run with the
    // same recipe (the command line, as the caller writes it) takes it up.
    std::string checkpointDir;
    std::string recipe;
    bool verbose = false;
};

// The parts that "all" stands for in this build.
std::vector<std::string> allParts();
// Whether the network trainers are built in.
bool networkTrainersBuilt();

// Runs the parts on the training samples, measuring on the held-out ones, and
// prints the figures to log. Returns false (after a message) when a part
// fails or its file does not load.
bool runPipeline(const PipelineOptions& options, const SampleSource& training, const SampleSource& heldOut,
                 std::FILE* log);

}  // namespace trainers
