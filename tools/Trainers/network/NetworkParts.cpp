/*
 * Trains the two network parts for the initial shape and the pupil. Each builds its inputs from
 * the training samples, trains a graph and writes it as a model file under the output directory.
 * It then loads that file back through the tracker's own runtime classes and measures it on the
 * held-out samples. trainOptions and itemOptions turn the pipeline options into the trainers'
 * options, and write places and logs the file. A part returns false after a log line when its file
 * cannot be written or loaded; the figures it prints never fail it.
 */
#include <cmath>
#include <filesystem>
#include <memory>

#include <opencv2/core/core_c.h>
#include <openssl/crypto.h>

#include "FDP.h"
#include "InitCNNData.h"
#include "ModelPack.h"
#include "Oruna/IInfergate.h"
#include "Oruna/OrunaSelector.h"
#include "PupilRefiner.h"
#include "trainers/InitialShapes.h"
#include "trainers/Landmarks.h"
#include "trainers/NetworkTrainers.h"

namespace trainers {

namespace {

// An explicit --epochs wins, else 2 with tiny, else the trainer's own default stays in
// NetworkTrainOptions.
NetworkTrainOptions trainOptions(const PipelineOptions& p)
{
    NetworkTrainOptions o;
    o.seed = p.seed;
    o.verbose = p.verbose;
    if (p.epochs)
        o.epochs = p.epochs;
    else if (p.tiny)
        o.epochs = 2;
    return o;
}

// The item seed is passed apart from p.seed, though both parts here pass p.seed. Tiny runs take
// one crop per face.
NetworkItemOptions itemOptions(const PipelineOptions& p, uint64_t seed)
{
    NetworkItemOptions o;
    o.seed = seed;
    o.threads = p.threads;
    if (p.tiny)
        o.cropsPerFace = 1;
    return o;
}

// name carries no extension, and the log names path plus ".bin", the file the loaders below open.
// Parent directories such as NN/ are made first; that overload throws on failure rather than
// returning false.
bool write(const PipelineOptions& p, const std::vector<uint8_t>& graph, const std::string& name,
           modelpack::Holder holder, std::FILE* log)
{
    const std::string path = p.outDir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!modelpack::writeModelFile(path, graph, holder)) {
        std::fprintf(log, "cannot write %s.bin\n", path.c_str());
        return false;
    }
    std::fprintf(log, "wrote %s.bin (%zu bytes of graph)\n", path.c_str(), graph.size());
    return true;
}

}  // namespace

bool trainInitShapePart(const PipelineOptions& p, const SampleSource& training, const SampleSource& heldOut,
                        std::FILE* log)
{
    const std::vector<InitShapeItem> items = makeInitShapeItems(training, itemOptions(p, p.seed));
    NetworkReport report;
    const std::vector<uint8_t> graph = trainInitShapeNetwork(items, trainOptions(p), &report);
    // The graph is written before any check, so a file that then fails to load stays on disk.
    if (!write(p, graph, "NN/model", modelpack::Holder::InitShape, log))
        return false;

    // Through the tracker's classifier, with the stored initial shapes.
    std::vector<int> groups, points;
    // groups and points are parallel lists in faceLandmarks order; the classifier and the error
    // loop below index them alike.
    for (const Landmark& l : faceLandmarks()) {
        groups.push_back(l.first);
        points.push_back(l.second);
    }
    // Needs NN/is.bin in the same directory, which the shapes part writes; without it loaded stays
    // false and the part fails.
    OrlithSDK::InitCNNData classifier(p.outDir + "/NN/model.bin", p.outDir + "/NN/is.bin", groups, points);
    if (!classifier.loaded) {
        std::fprintf(log, "the classifier does not load %s/NN/model.bin with %s/NN/is.bin\n", p.outDir.c_str(),
                     p.outDir.c_str());
        return false;
    }
    std::unique_ptr<ONN::INNRunner> runner(classifier.getModel()->CreateRunner());
    double yawError = 0, shapeError = 0;
    size_t faces = 0, points2 = 0;
    for (size_t i = 0; i < heldOut.size(); ++i) {
        Sample s = heldOut.sample(i);
        cv::Rect box;
        // Faces without a tracker box count in neither average.
        if (!trackerBox(s, &box))
            continue;
        IplImage frame = cvIplImage(s.image);
        OrlithSDK::FDP start;
        float yaw = 0.0f;
        // Runs on an IplImage header over the sample's pixels with the tracker's box. start
        // receives the starting shape, and yaw the predicted yaw, compared with the label in
        // degrees.
        classifier.doInitStage(&frame, cvRect(box.x, box.y, box.width, box.height), runner.get(), &start, yaw);
        yawError += std::fabs(yaw - s.yaw);
        ++faces;
        std::vector<float> x, y;
        shapeInBox(s, box, faceLandmarks(), &x, &y);
        for (size_t j = 0; j < groups.size(); ++j) {
            // Points that are unlabelled (NaN) or undefined in the start shape are skipped, so the
            // shape error averages only points present in both.
            if (std::isnan(x[j]) || !start.FPIsDefined(groups[j], points[j]))
                continue;
            const float* q = start.getFPPos(groups[j], points[j]);
            shapeError += std::hypot(q[0] - x[j], q[1] - y[j]);
            ++points2;
        }
    }
    // Each average prints 0 when nothing was counted instead of dividing by zero.
    std::fprintf(log,
                 "initial-shape classifier: %zu inputs, training accuracy %.4f; held out %zu faces: yaw error "
                 "%.2f degrees, start shape error %.4f box sides\n",
                 items.size(), report.trainingScore, faces, faces ? yawError / double(faces) : 0.0,
                 points2 ? shapeError / double(points2) : 0.0);
    return true;
}

bool trainPupilPart(const PipelineOptions& p, const SampleSource& training, const SampleSource& heldOut,
                    std::FILE* log)
{
    const std::vector<PupilItem> items = makePupilItems(training, itemOptions(p, p.seed));
    NetworkReport report;
    const std::vector<uint8_t> graph = trainPupilNetwork(items, trainOptions(p), &report);
    if (!write(p, graph, "NN/pr", modelpack::Holder::Pupil, log))
        return false;

    // The engine opens the file with the holder's 16-byte key, which is wiped as soon as Create
    // has used it.
    unsigned char key[16];
    if (!modelpack::holderKey(modelpack::Holder::Pupil, key))
        return false;
    ONN::OrunaSelector selector;
    std::unique_ptr<ONN::IInfergate> frontend(selector.Create((p.outDir + "/NN/pr").c_str(), key, 16));
    OPENSSL_cleanse(key, sizeof key);
    // Fails when the engine object, its model or the model's load is missing.
    if (!frontend || !frontend->GetModel() || !frontend->GetModel()->IsLoaded()) {
        std::fprintf(log, "the engine does not load %s/NN/pr.bin\n", p.outDir.c_str());
        return false;
    }
    // Through the tracker's refiner, from the true corners and lids.
    OrlithSDK::PupilRefiner refiner(frontend->GetModel());
    double error = 0, baseline = 0, radiusError = 0;
    size_t eyes = 0;
    for (size_t i = 0; i < heldOut.size(); ++i) {
        Sample s = heldOut.sample(i);
        if (s.points.empty())
            continue;
        OrlithSDK::FDP points;
        // The refiner starts from the labelled points, so the figures measure the network alone,
        // not any alignment before it.
        toFdp(s, &points);
        IplImage frame = cvIplImage(s.image);
        refiner.refine(&frame, &points, s.yaw);
        const struct {
            int pupil, c1, c2, radius;
            float minYaw, maxYaw;
        } eyeList[2] = {{6, 12, 8, 1, -60.0f, 40.0f}, {5, 11, 7, 0, -40.0f, 60.0f}};
        for (const auto& e : eyeList) {
            const PointLabel* truth = s.find(3, e.pupil);
            const PointLabel* c1 = s.find(3, e.c1);
            const PointLabel* c2 = s.find(3, e.c2);
            // An eye is scored only when pupil and both corners are labelled, the pupil is visible
            // and yaw lies strictly inside the range; at yaw 40 the eye of pupil 6 is left out.
            if (!truth || !c1 || !c2 || !truth->visible || s.yaw <= e.minYaw || s.yaw >= e.maxYaw)
                continue;
            const float width = std::hypot(c1->x - c2->x, c1->y - c2->y);
            const float* q = points.getFPPos(3, e.pupil);
            // FDP positions are normalised, so they are scaled back by image width and height and
            // divided by the corner distance: a 3-pixel miss on a 30-pixel eye counts 0.1.
            error += std::hypot(q[0] * s.image.cols - truth->x, q[1] * s.image.rows - truth->y) / width;
            // The baseline guesses the corners' midpoint, a figure the network's error is set
            // beside.
            baseline += std::hypot(0.5f * (c1->x + c2->x) - truth->x, 0.5f * (c1->y + c2->y) - truth->y) / width;
            if (s.irisRadius[e.radius] > 0)
                radiusError += std::fabs(q[2] * s.image.cols - s.irisRadius[e.radius]) / width;
            ++eyes;
        }
    }
    std::fprintf(log,
                 "pupil network: %zu inputs, training centre error %.4f crop sides; held out %zu eyes: pupil "
                 "error %.4f eye widths (eye centre %.4f), iris radius error %.4f eye widths\n",
                 items.size(), report.trainingScore, eyes, eyes ? error / double(eyes) : 0.0,
                 eyes ? baseline / double(eyes) : 0.0, eyes ? radiusError / double(eyes) : 0.0);
    return true;
}

}  // namespace trainers
