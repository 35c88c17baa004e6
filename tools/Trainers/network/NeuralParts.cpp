/*
 * Trains the neural face finder and the two-stage deep alignment, writes each graph as a model
 * file for its holder, and then reopens every written file through the engine and the SDK loaders
 * before measuring it on held-out data. trainFinderPart renders its own training and held-out
 * scenes, while trainAlignPart takes the pipeline's sample sources. Both take their seed, threads,
 * epochs, recipe and checkpoint paths from PipelineOptions. A part logs a line and returns false
 * as soon as a file cannot be written or reloaded, so no held-out figures are printed for a model
 * that does not load.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <opencv2/core/core_c.h>
#include <openssl/crypto.h>

#include "DeepAlignmentData.h"
#include "ModelPack.h"
#include "ONNFaceFinder.h"
#include "Oruna/IInfergate.h"
#include "Oruna/OrunaSelector.h"
#include "trainers/NeuralTrainers.h"
#include "trainers/Parallel.h"
#include "trainers/WorldSamples.h"

namespace trainers {

namespace {

// Whether the engine opens the model file for the holder, so that the
// tracker's holders (which end the process when it does not) can be made.
bool engineLoads(const std::string& path, modelpack::Holder holder)
{
    // holderKey fills this 16-byte key; when it cannot, the engine is never asked and the function
    // answers false.
    unsigned char key[16];
    if (!modelpack::holderKey(holder, key))
        return false;
    ONN::OrunaSelector selector;
    std::unique_ptr<ONN::IInfergate> frontend(selector.Create(path.c_str(), key, 16));
    // The key is wiped right after the engine was asked to open the file, whether or not that
    // worked, so it does not linger on the stack.
    OPENSSL_cleanse(key, sizeof key);
    // Loading counts only when the selector returned a frontend, that frontend has a model, and
    // the model reports itself loaded.
    return frontend && frontend->GetModel() && frontend->GetModel()->IsLoaded();
}

bool writeModel(const std::string& path, const std::vector<uint8_t>& graph, modelpack::Holder holder, std::FILE* log)
{
    // On a fresh run the output directory may not exist yet; create_directories does nothing when
    // it already does.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A file that is written but that the engine cannot open is reported and treated exactly like
    // a failed write.
    if (!modelpack::writeModelFile(path, graph, holder) || !engineLoads(path, holder)) {
        std::fprintf(log, "cannot write or load %s.bin\n", path.c_str());
        return false;
    }
    std::fprintf(log, "wrote %s.bin (%zu bytes of graph)\n", path.c_str(), graph.size());
    return true;
}

// The world of the finder's scenes: the renderer's defaults, faces of any size it makes.
faceworld::WorldOptions finderWorld() { return faceworld::WorldOptions(); }

// An empty checkpoint directory gives an empty path; otherwise, for example, directory ck and name
// finder.pt give ck/finder.pt.
std::string checkpointPath(const PipelineOptions& p, const char* name)
{
    return p.checkpointDir.empty() ? std::string() : p.checkpointDir + "/" + name;
}

}  // namespace

bool writeAlignNetworks(const std::string& directory, const AlignNetworks& networks)
{
    // The mean, deviation, landmark and initial-shape files are written first; if that fails, no
    // network file is written.
    if (!writeAlignFiles(directory, networks.mean, networks.deviation, networks.landmarks, networks.initShape))
        return false;
    const std::string base = directory + "/NN/onn/";
    // Stage 1 must write and load. An empty stage 2 graph is skipped, so a stage-1-only result
    // still succeeds, while a non-empty one must also write and load. The && chain stops at the
    // first failure.
    return modelpack::writeModelFile(base + "d1qy", networks.stage1, modelpack::Holder::DeepAlign) &&
           engineLoads(base + "d1qy", modelpack::Holder::DeepAlign) &&
           (networks.stage2.empty() || (modelpack::writeModelFile(base + "d2", networks.stage2,
                                                                  modelpack::Holder::DeepAlign) &&
                                        engineLoads(base + "d2", modelpack::Holder::DeepAlign)));
}

bool trainFinderPart(const PipelineOptions& p, std::FILE* log)
{
    FinderItemOptions io;
    io.seed = p.seed;
    io.threads = p.threads;
    // Zero in scenes or epochs means the default: 40 scenes and 2 epochs for a tiny run, 2000 and
    // 12 otherwise. An explicit value wins even in a tiny run.
    io.count = p.scenes ? p.scenes : p.tiny ? 40 : 2000;
    const std::vector<FinderItem> items = makeFinderItems(finderWorld(), io);
    NeuralTrainOptions to;
    to.seed = p.seed;
    // Training uses at most four threads whatever the pipeline allows, while scene making and
    // held-out rendering use the full count.
    to.threads = std::min(p.threads, 4);
    to.verbose = p.verbose;
    to.epochs = p.epochs ? p.epochs : p.tiny ? 2 : 12;
    to.learningRate = 2e-3;
    to.checkpoint = checkpointPath(p, "finder.pt");
    to.recipe = p.recipe;
    FinderReport report;
    const std::vector<uint8_t> graph = trainFinderNetwork(items, to, &report);
    const std::string path = p.outDir + "/FF/onn/ff";
    if (!writeModel(path, graph, modelpack::Holder::FaceFinder, log))
        return false;
    // The SDK's finder data must also load the file, so the held-out search below runs the stored
    // model rather than the graph held in memory.
    OrlithSDK::ONNFaceFinderData data(path);
    if (!data.loaded) {
        std::fprintf(log, "the face finder does not load %s.bin\n", path.c_str());
        return false;
    }
    OrlithSDK::ONNFaceFinder finder(&data);

    // Held out: other scenes, searched with the tracker's settings (faces
    // from 0.15 of the frame's shorter side); beside it the trivial finder
    // that answers the mean face box of the training scenes.
    FinderItemOptions ho = io;
    // XOR with a fixed nonzero constant gives the held-out scenes a seed different from the
    // training seed for any given seed, and it stays reproducible.
    ho.seed = p.seed ^ 0x5eedf00dULL;
    ho.count = p.tiny ? 20 : 300;
    std::vector<FinderScene> scenes(ho.count);
    // Each index writes only its own slot, so the scenes render in parallel without locking and
    // end up in index order.
    parallelFor(ho.count, p.threads, [&](size_t i) { scenes[i] = renderFinderScene(finderWorld(), ho, i); });
    cv::Rect2f mean(0, 0, 0, 0);
    size_t faces = 0;
    // Sums the square boxes of the training faces, skipping ignored ones. Only the width is summed
    // because the trivial box below uses it for both sides, and faces counts how many were summed.
    for (const FinderItem& item : items)
        for (const FinderFace& f : item.faces) {
            if (f.ignore)
                continue;
            cv::Rect2f square;
            pointsBox({cv::Point2f(f.x1, f.y1), cv::Point2f(f.x2, f.y2)}, &square);
            mean.x += square.x;
            mean.y += square.y;
            mean.width += square.width;
            ++faces;
        }
    FinderFigures figures, baseline;
    for (const FinderScene& s : scenes) {
        // Passed to the scorer as the smallest face side: for a 640 by 480 frame, 0.15 of 480
        // gives 72 pixels.
        const float minSide = 0.15f * float(std::min(s.grey.cols, s.grey.rows));
        IplImage frame = cvIplImage(s.grey);
        std::vector<OrlithSDK::ONNFaceFinder::Detection> found;
        finder.findFaces(&frame, found, 0.75f, 0.15f, 1.0f, nullptr);
        std::vector<cv::Rect2f> boxes;
        for (const auto& d : found)
            boxes.emplace_back(d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1);
        scoreFinderScene(s, boxes, minSide, &figures);
        const OrlithSDK::ONNFaceFinder::Letterbox l =
            OrlithSDK::ONNFaceFinder::computeLetterbox(s.grey.cols, s.grey.rows);
        std::vector<cv::Rect2f> trivial;
        // The mean box is mapped through this frame's letterbox. With a mean x of 100, offsetX 20
        // and scale 0.5, the box starts at (100 - 20) * 0.5 = 40. With no training faces the
        // baseline gives no box at all.
        if (faces)
            trivial.emplace_back((mean.x / float(faces) - float(l.offsetX)) * l.scale,
                                 (mean.y / float(faces) - float(l.offsetY)) * l.scale,
                                 mean.width / float(faces) * l.scale, mean.width / float(faces) * l.scale);
        scoreFinderScene(s, trivial, minSide, &baseline);
    }
    std::fprintf(log,
                 "face finder: %zu scenes, training loss %.4f; held out %zu scenes, %zu faces: found %.4f, false "
                 "faces per scene %.4f (mean box: found %.4f, false %.4f)\n",
                 items.size(), report.trainingLoss, figures.images, figures.faces, figures.foundShare(),
                 figures.falsePerImage(), baseline.foundShare(), baseline.falsePerImage());
    return true;
}

bool trainAlignPart(const PipelineOptions& p, const SampleSource& training, const SampleSource& heldOut,
                    std::FILE* log)
{
    AlignOptions o;
    o.threads = p.threads;
    o.views.seed = p.seed;
    o.views.threads = p.threads;
    o.stage1.seed = p.seed;
    // Stage 2 gets the next seed so the two stages do not draw the same random sequence.
    o.stage2.seed = p.seed + 1;
    // Both stages share threads (at most four), batch 32, epochs and learning rate. Zero epochs
    // picks 2 for tiny runs and 12 otherwise.
    for (NeuralTrainOptions* t : {&o.stage1, &o.stage2}) {
        t->threads = std::min(p.threads, 4);
        t->verbose = p.verbose;
        t->batch = 32;
        t->epochs = p.epochs ? p.epochs : p.tiny ? 2 : 12;
        t->learningRate = 2e-3;
    }
    // One view of each face (and its mirror image): for the same crops, more
    // faces carry over better to faces never seen than more views of each.
    // The boxes are spread wider than the finder and the tracker give them:
    // a network that learns to place the points whatever the box follows a
    // face without drifting.
    o.coveredConfidence = p.coveredConfidence;
    o.stage1.checkpoint = checkpointPath(p, "align-stage1.pt");
    o.stage2.checkpoint = checkpointPath(p, "align-stage2.pt");
    o.stage1.recipe = o.stage2.recipe = p.recipe;
    o.views.viewsPerFace = 1;
    o.views.foundShift = 0.08f;
    o.views.foundScale = 0.10f;
    o.views.trackShift = 0.06f;
    o.views.trackScale = 0.08f;
    const AlignNetworks networks = trainAlignNetworks(training, o);
    if (!writeAlignNetworks(p.outDir, networks)) {
        std::fprintf(log, "cannot write or load the deep alignment under %s/NN/onn\n", p.outDir.c_str());
        return false;
    }
    std::fprintf(log,
                 "deep alignment: %zu crops, training error (first-crop pixels) %.3f from the initial shape, "
                 "%.3f after stage 1, %.3f after stage 2\n",
                 networks.crops, networks.startError, networks.stage1Error, networks.stage2Error);
    // The written files are reloaded twice, first with stage 1 alone and then with stage 2 as
    // refinement. Both runs use the same held-out faces and seed, so the two log lines compare
    // directly.
    for (bool refinement : {false, true}) {
        OrlithSDK::DeepAlignmentData data(p.outDir, refinement);
        if (!data.m_loaded) {
            std::fprintf(log, "the deep alignment does not load %s/NN/onn\n", p.outDir.c_str());
            return false;
        }
        const AlignFigures f = measureAlignment(&data, heldOut, networks.landmarks, p.seed + 41, p.threads);
        std::fprintf(log,
                     "deep alignment held out, %s: %zu faces, point error %.4f box sides (initial shape %.4f), "
                     "%zu faces within 25 degrees %.4f pupil distances, yaw error %.2f degrees\n",
                     refinement ? "stages 1 and 2" : "stage 1", f.faces, f.error, f.baseline, f.frontalFaces,
                     f.frontalIod, f.yawError);
    }
    return true;
}

}  // namespace trainers
