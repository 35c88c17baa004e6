/*
 * Runs the classic training parts (cascade face finder, initial shapes, face and ear landmark
 * regressions, landmark verifier) and, in builds with network trainers, the neural parts. Each
 * part writes its files under the output directory. Each part then reloads what it wrote through
 * the runtime class that reads it and logs figures on the held-out samples. Parts depend on
 * earlier output on disk: face and verifier read the stored initial shapes, the verifier needs
 * both face regressions, and a loaded cascade lets the face regressions start from finder boxes.
 * runPipeline therefore runs the requested parts in one fixed order and stops at the first
 * failure.
 */
#include "trainers/Pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "AlignmentRuntime.h"
#include "LBFTrackerCore.h"
#include "LandmarkVerifier.h"
#include "N3FaceFinder.h"
#include "datafiles/InitShapesFile.h"
#include "trainers/AlignmentExamples.h"
#include "trainers/CascadeTrainer.h"
#include "trainers/FaceFinderCheck.h"
#include "trainers/InitialShapes.h"
#include "trainers/LandmarkTrainer.h"
#include "trainers/VerifierTrainer.h"
#ifdef KELVANE_NETWORK_TRAINERS
#include "trainers/NetworkTrainers.h"
#include "trainers/NeuralTrainers.h"
#endif

namespace trainers {

namespace {

// Bundles what each part needs. It holds references, so it must not outlive the options, samples
// and log passed to runPipeline.
struct Context {
    const PipelineOptions& o;
    const SampleSource& training;
    const SampleSource& heldOut;
    std::FILE* log;

    // Output names are relative to the output directory; for example FF/ff.dat under out becomes
    // out/FF/ff.dat.
    std::string path(const std::string& name) const { return o.outDir + "/" + name; }
    bool save(const datafiles::BinaryWriter& w, const std::string& name) const
    {
        // The parent directory is created first because names such as NN/is.bin include a
        // subdirectory.
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        if (!w.save(path(name))) {
            std::fprintf(log, "cannot write %s\n", path(name).c_str());
            return false;
        }
        std::fprintf(log, "wrote %s (%zu bytes)\n", path(name).c_str(), w.size());
        return true;
    }
};

void printFinderBoxes(const Context& c, const FaceFinderFigures& f)
{
    std::fprintf(c.log,
                 "face finder boxes against the tracker's face boxes: centre offset x %.3f (sd %.3f), "
                 "y %.3f (sd %.3f) box sides, log side ratio %.3f (sd %.3f)\n",
                 f.shiftMean[0], f.shiftSd[0], f.shiftMean[1], f.shiftSd[1], f.logScaleMean, f.logScaleSd);
}

bool trainCascadePart(const Context& c)
{
    CascadeOptions o;
    o.seed = c.o.seed;
    o.threads = c.o.threads;
    o.verbose = c.o.verbose;
    // Tiny runs shrink the candidate search, windows, negatives and mining; other runs keep the
    // CascadeOptions defaults.
    if (c.o.tiny) {
        o.candidates = 12;
        o.windowsPerFace = 2;
        o.negativeImages = 30;
        o.miningBudget = 5e4;
        // Too few held-out faces to place thresholds at a high rate.
        o.detectionRate = 0.7;
    }
    CascadeReport report;
    const datafiles::FaceFinderCascade cascade = trainCascade(c.training, o, &report);
    if (!c.save(cascade.serialize(), "FF/ff.dat"))
        return false;
    // A written file that the runtime loader rejects still fails the part.
    if (!OrlithSDK::N3FaceFinder::loadCascadeData(c.path("FF/ff.dat").c_str())) {
        std::fprintf(c.log, "the face finder does not load %s\n", c.path("FF/ff.dat").c_str());
        return false;
    }
    FaceFinderSearch search;
    search.threads = c.o.threads;
    // The pose and occlusion limits are copied from the training options, so the in-range figures
    // count only faces within the poses the cascade was trained for.
    search.maxYaw = o.maxYaw;
    search.maxPitch = o.maxPitch;
    search.maxRoll = o.maxRoll;
    search.maxOcclusion = o.maxOcclusion;
    const FaceFinderFigures f = checkFaceFinder(c.heldOut, search);
    std::fprintf(c.log,
                 "cascade: %zu + %zu face windows (held out for thresholds), kept %.4f / %.4f, score scale %g\n"
                 "cascade held out: %zu images, %zu faces, found %.4f (overlap %.3f), false faces per image %.4f; "
                 "%zu faces within the trained poses, found %.4f\n",
                 report.positives, report.validation, report.trainingDetectionRate, report.validationDetectionRate,
                 double(report.scale), f.images, f.faces, f.foundRate(), f.meanOverlap, f.falsePerImage(),
                 f.facesInRange, f.foundInRangeRate());
    printFinderBoxes(c, f);
    return true;
}

bool trainShapesPart(const Context& c)
{
    // The per-class sample counts are logged so that a sparse pose class shows up.
    const InitialShapes shapes = computeInitialShapes(c.training, faceLandmarks(), true, c.o.threads);
    std::fprintf(c.log, "initial shapes: samples per class");
    for (size_t n : shapes.counts)
        std::fprintf(c.log, " %zu", n);
    std::fprintf(c.log, "\n");
    return c.save(datafiles::writeInitShapes(shapes.def()), "NN/is.bin");
}

// The initial shapes as stored, for the parts that start from them.
bool readShapes(const Context& c, InitialShapes* shapes)
{
    std::FILE* f = std::fopen(c.path("NN/is.bin").c_str(), "rb");
    if (!f) {
        std::fprintf(c.log, "missing %s (train the shapes first)\n", c.path("NN/is.bin").c_str());
        return false;
    }
    // The header must read pose classes, landmark count, then 2; any mismatch leaves ok false, and
    // the point loops never run.
    int32_t header[3] = {0, 0, 0};
    bool ok = std::fread(header, 4, 3, f) == 3 && header[0] == kPoseClasses && header[2] == 2 &&
              header[1] == int32_t(faceLandmarks().size());
    shapes->landmarks = faceLandmarks();
    shapes->xs.assign(size_t(kPoseClasses), std::vector<float>(shapes->landmarks.size()));
    shapes->ys = shapes->xs;
    // Points follow class by class, each as y then x in 4-byte floats of the machine's byte order.
    // A short read clears ok and ends both loops at once.
    for (size_t k = 0; ok && k < size_t(kPoseClasses); ++k)
        for (size_t i = 0; ok && i < shapes->landmarks.size(); ++i)
            ok = std::fread(&shapes->ys[k][i], 4, 1, f) == 1 && std::fread(&shapes->xs[k][i], 4, 1, f) == 1;
    std::fclose(f);
    // On failure shapes may be partly filled; callers use it only when true is returned.
    if (!ok)
        std::fprintf(c.log, "%s does not hold the face landmarks' shapes\n", c.path("NN/is.bin").c_str());
    return ok;
}

// One regression to train: output file, log name, whether it uses the ear landmarks, and the yaw
// range in degrees of the samples it learns from.
struct RegressionSpec {
    const char* file;
    const char* name;
    bool ears;
    float minYaw, maxYaw;
};

LbfOptions regressionOptions(const Context& c, const char* name, bool ears)
{
    LbfOptions o;
    o.seed = c.o.seed;
    o.threads = c.o.threads;
    o.verbose = c.o.verbose;
    o.name = name;
    o.ridge = 0.5f;
    // Ear models get 4 stages and 6 trees per landmark, but the tiny block below overrides both,
    // so a tiny ear run uses 2 and 3.
    if (ears) {
        o.stages = 4;
        o.treesPerLandmark = 6;
    }
    if (c.o.tiny) {
        o.stages = 2;
        o.treesPerLandmark = 3;
        o.depth = 3;
        o.candidatePoints = 40;
        o.candidates = 15;
    }
    return o;
}

AlignmentExampleOptions exampleOptions(const Context& c, const RegressionSpec& regression, uint64_t seed)
{
    AlignmentExampleOptions o;
    // Only face regressions get finder boxes, and only while N3FaceFinder reports a loaded
    // cascade. The search is copied into the lambda, so it stays valid after this function
    // returns.
    if (!regression.ears && OrlithSDK::N3FaceFinder::m_cascadeLoaded) {
        const FaceFinderSearch search;
        o.finderBox = [search](const Sample& s, cv::Rect* box) { return findTrackerFace(s.image, search, box); };
    }
    o.seed = seed;
    o.threads = c.o.threads;
    o.minYaw = regression.minYaw;
    o.maxYaw = regression.maxYaw;
    if (c.o.tiny) {
        o.boxesPerSample = 1;
        o.startsPerBox = 2;
    }
    return o;
}

// Mean error, in box sides, of the stored model run from the examples' starts.
double storedModelError(const OrlithSDK::AlignmentRuntime& rt, std::vector<LbfExample> examples)
{
    for (LbfExample& e : examples) {
        const cv::Mat& m = *e.image;
        rt.predict(e.rows.data(), e.columns.data(), e.size, m.ptr<uint8_t>(0), m.rows, m.cols, int(m.step[0]), false);
    }
    return meanShapeError(examples);
}

bool trainRegression(const Context& c, const RegressionSpec& regression, const InitialShapes* shapes)
{
    const std::vector<Landmark> landmarks = regression.ears ? earLandmarks() : faceLandmarks();
    // shapes is dereferenced only on the face branch, which lets the ear regressions pass nullptr.
    auto make = [&](const SampleSource& source, uint64_t seed) {
        const AlignmentExampleOptions eo = exampleOptions(c, regression, seed);
        return regression.ears ? makeEarExamples(source, landmarks, eo)
                               : makeFaceExamples(source, landmarks, *shapes, eo);
    };
    std::vector<LbfExample> examples = make(c.training, c.o.seed);
    // No training sample in the yaw range fails the part instead of training on nothing.
    if (examples.empty()) {
        std::fprintf(c.log, "%s: no training face in the yaw range %g..%g\n", regression.name,
                     double(regression.minYaw), double(regression.maxYaw));
        return false;
    }
    LbfReport report;
    const datafiles::LbfModelDef model =
        trainLandmarkRegression(landmarks, examples, regressionOptions(c, regression.name, regression.ears), &report);
    if (!c.save(datafiles::writeLbfModel(model), regression.file))
        return false;
    // The held-out error after alignment comes from the model reloaded from disk, not from the one
    // just trained in memory.
    OrlithSDK::AlignmentRuntime rt(c.path(regression.file));
    if (!rt.loaded) {
        std::fprintf(c.log, "the aligner does not load %s\n", c.path(regression.file).c_str());
        return false;
    }
    // Seed +17 draws held-out boxes and starts different from the training ones.
    const std::vector<LbfExample> test = make(c.heldOut, c.o.seed + 17);
    // Logs start error and last-stage error on training. For held out it logs the start error and
    // the stored model's error. When the report has no stages, 0 stands in for the last stage.
    std::fprintf(c.log, "%s: %zu runs, error (box sides) %.4f -> %.4f; held out %zu runs %.4f -> %.4f\n",
                 regression.name, examples.size(), report.startError,
                 report.stageError.empty() ? 0.0 : report.stageError.back(),
                 test.size(), meanShapeError(test), storedModelError(rt, test));
    return true;
}

bool trainFacePart(const Context& c)
{
    InitialShapes shapes;
    if (!readShapes(c, &shapes))
        return false;
    // The regressions also start from the face finder's own boxes where it
    // finds the face: the finder of this data set, when there is one.
    if (OrlithSDK::N3FaceFinder::loadCascadeData(c.path("FF/ff.dat").c_str())) {
        FaceFinderSearch search;
        search.threads = c.o.threads;
        const FaceFinderFigures finder = checkFaceFinder(c.training, search);
        std::fprintf(c.log, "face finder on the training faces: found %.4f; ", finder.foundRate());
        printFinderBoxes(c, finder);
    } else {
        std::fprintf(c.log, "no face finder in %s: the regressions train on boxes around the labelled faces\n",
                     c.o.outDir.c_str());
    }
    // The yaw ranges overlap, so faces between -50 and -20 degrees train both models. The profile
    // model is not trained when the frontal one fails.
    return trainRegression(c, {"NN/fa.lbf", "frontal", false, -50.0f, 50.0f}, &shapes) &&
           trainRegression(c, {"NN/fc.lbf", "profile", false, -95.0f, -20.0f}, &shapes);
}

bool trainEarsPart(const Context& c)
{
    // The ear ranges are narrower for frontal (-25..25) and reach -10 for profile. No initial
    // shapes are passed because the ear branch never reads them.
    return trainRegression(c, {"NN/efa.lbf", "frontal ears", true, -25.0f, 25.0f}, nullptr) &&
           trainRegression(c, {"NN/efc.lbf", "profile ears", true, -95.0f, -10.0f}, nullptr);
}

// How the tracker's quality gates treat whole held-out shapes: the labelled
// shapes must pass the gate of a fresh detection, and the same shapes moved
// as false locks move them must fail the gate that keeps a face tracked.
void reportShapeQualities(const Context& c, const OrlithSDK::LandmarkVerifier& verifier)
{
    struct Check {
        const char* name;
        ShapeMove move;
    };
    // Each move lists scale, turn in degrees, then shift across and down, with the aligned case
    // leaving the shapes as labelled.
    const Check checks[] = {
        {"aligned", {}},
        {"shifted by 0.2", {1.0f, 0.0f, 0.2f, 0.0f}},
        {"shifted down by 0.2", {1.0f, 0.0f, 0.0f, 0.2f}},
        {"shrunk to 0.8", {0.8f, 0.0f, 0.0f, 0.0f}},
        {"grown to 1.25", {1.25f, 0.0f, 0.0f, 0.0f}},
        {"turned by 20 degrees", {1.0f, 20.0f, 0.0f, 0.0f}},
        {"beside the face", {1.0f, 0.0f, 1.1f, 0.0f}},
    };
    for (const Check& check : checks) {
        const std::vector<float> q = rateMovedShapes(verifier, c.heldOut, check.move, c.o.threads);
        size_t detected = 0, kept = 0;
        double sum = 0;
        for (float v : q) {
            // Each quality is tested against gate 0 and gate 2 and added to the sum for the mean.
            detected += OrlithSDK::LBFTrackerCore::acceptQuality(0, v) ? 1 : 0;
            kept += OrlithSDK::LBFTrackerCore::acceptQuality(2, v) ? 1 : 0;
            sum += v;
        }
        // With no shapes rated the divisor is 1, so the line prints zeros instead of dividing by
        // zero.
        const double n = q.empty() ? 1.0 : double(q.size());
        std::fprintf(c.log, "verifier, held-out shapes %s: %zu, mean quality %.3f, pass detection %.4f, "
                            "pass tracking %.4f\n",
                     check.name, q.size(), sum / n, double(detected) / n, double(kept) / n);
    }
}

bool trainVerifierPart(const Context& c)
{
    InitialShapes shapes;
    if (!readShapes(c, &shapes))
        return false;
    // The verifier's examples are made by running both stored face regressions, so the face part
    // must have written them first.
    OrlithSDK::AlignmentRuntime frontal(c.path("NN/fa.lbf")), profile(c.path("NN/fc.lbf"));
    if (!frontal.loaded || !profile.loaded) {
        std::fprintf(c.log, "the verifier needs %s and %s (train the face part first)\n",
                     c.path("NN/fa.lbf").c_str(), c.path("NN/fc.lbf").c_str());
        return false;
    }
    const std::vector<Landmark> verified = verifiedLandmarks();
    VerifierExampleOptions eo;
    eo.seed = c.o.seed;
    eo.threads = c.o.threads;
    // Tiny runs take two frames per sample.
    if (c.o.tiny)
        eo.framesPerSample = 2;
    const auto examples = makeVerifierExamples(c.training, verified, frontal, &profile, shapes, eo);
    VerifierOptions vo;
    vo.seed = c.o.seed;
    vo.threads = c.o.threads;
    if (c.o.tiny) {
        vo.trees = 3;
        vo.depth = 3;
        vo.candidatePoints = 40;
        vo.candidates = 15;
    }
    const datafiles::VerifierDef def = trainVerifier(verified, examples, vo);
    if (!c.save(datafiles::writeLandmarkVerifier(def), "LBF/lv"))
        return false;
    OrlithSDK::LandmarkVerifier verifier(c.path("LBF/lv"));
    if (!verifier.loaded) {
        std::fprintf(c.log, "the verifier does not load %s\n", c.path("LBF/lv").c_str());
        return false;
    }
    // Held out: how well the stored models' qualities separate good points
    // (target above one half) from bad ones.
    eo.seed = c.o.seed + 29;
    const auto test = makeVerifierExamples(c.heldOut, verified, frontal, &profile, shapes, eo);
    size_t good = 0, bad = 0, right = 0;
    double goodSum = 0, badSum = 0;
    // test holds one list of examples per verified landmark, and k passes that landmark's index to
    // rateExample.
    for (size_t k = 0; k < verified.size(); ++k) {
        for (const VerifierExample& e : test[k]) {
            const float quality = rateExample(verifier, k, e);
            // A target above 0.5 counts as good. A point is judged right when the stored quality
            // falls on the same side of 0.5; for example, target 0.7 with quality 0.4 counts as
            // good but wrong.
            const bool isGood = e.quality > 0.5f;
            (isGood ? good : bad) += 1;
            (isGood ? goodSum : badSum) += quality;
            right += (quality > 0.5f) == isGood ? 1 : 0;
        }
    }
    // Each mean and the share judged right print 0 when their group is empty.
    std::fprintf(c.log,
                 "verifier: %zu landmarks; held out %zu good points (mean quality %.3f), %zu bad (%.3f), "
                 "%.4f judged right at 0.5\n",
                 verified.size(), good, good ? goodSum / double(good) : 0.0, bad, bad ? badSum / double(bad) : 0.0,
                 good + bad ? double(right) / double(good + bad) : 0.0);
    reportShapeQualities(c, verifier);
    return true;
}

}  // namespace

// Answers whether the neural trainers were compiled in, as KELVANE_NETWORK_TRAINERS decides.
bool networkTrainersBuilt()
{
#ifdef KELVANE_NETWORK_TRAINERS
    return true;
#else
    return false;
#endif
}

std::vector<std::string> allParts()
{
    // Network parts are listed only when compiled in, so this list never names a part this build
    // cannot run.
    std::vector<std::string> parts = {"cascade", "shapes", "face", "ears", "verifier"};
    if (networkTrainersBuilt()) {
        parts.push_back("initshape");
        parts.push_back("pupil");
        parts.push_back("finder");
        parts.push_back("align");
    }
    return parts;
}

bool runPipeline(const PipelineOptions& options, const SampleSource& training, const SampleSource& heldOut,
                 std::FILE* log)
{
    const Context c{options, training, heldOut, log};
    // One fixed run order, since later parts read files written by earlier ones. The order of
    // options.parts therefore does not matter, and a name given twice runs once.
    const std::vector<std::string> order = {"cascade", "shapes", "face", "ears", "verifier", "initshape", "pupil",
                                            "finder", "align"};
    // Every name is checked before any part starts, so a misspelt part fails the run without
    // training anything.
    for (const std::string& p : options.parts) {
        if (std::find(order.begin(), order.end(), p) == order.end()) {
            std::fprintf(log, "unknown part %s\n", p.c_str());
            return false;
        }
    }
    for (const std::string& part : order) {
        if (std::find(options.parts.begin(), options.parts.end(), part) == options.parts.end())
            continue;
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        // A std::exception thrown by a part is logged with the part's name and counts as a failure
        // instead of leaving runPipeline.
        try {
            // Without KELVANE_NETWORK_TRAINERS the network names pass the check above, but they
            // fall to the final else and fail the run.
            if (part == "cascade")
                ok = trainCascadePart(c);
            else if (part == "shapes")
                ok = trainShapesPart(c);
            else if (part == "face")
                ok = trainFacePart(c);
            else if (part == "ears")
                ok = trainEarsPart(c);
            else if (part == "verifier")
                ok = trainVerifierPart(c);
#ifdef KELVANE_NETWORK_TRAINERS
            else if (part == "initshape")
                ok = trainInitShapePart(options, training, heldOut, log);
            else if (part == "pupil")
                ok = trainPupilPart(options, training, heldOut, log);
            else if (part == "finder")
                ok = trainFinderPart(options, log);
            else if (part == "align")
                ok = trainAlignPart(options, training, heldOut, log);
#endif
            else
                std::fprintf(log, "%s: this build has no network trainers\n", part.c_str());
        } catch (const std::exception& e) {
            std::fprintf(log, "%s: %s\n", part.c_str(), e.what());
            ok = false;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(log, "%s: %s in %.1f s\n", part.c_str(), ok ? "done" : "FAILED", seconds);
        // The log is flushed after each part so its lines up to this part are written out,
        // including the one for a part that failed.
        std::fflush(log);
        // The first failed part ends the run, and no later part is attempted.
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace trainers
