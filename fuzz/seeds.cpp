// Writes the seed corpus of every fuzz target with the test fixture writers:
//   kelvane-fuzz-seeds OUTDIR
// makes OUTDIR/<target>/ for each target (fuzz_config, ...) and fills it.
// Targets that take a mode byte before the file get it as the first byte.
#include "ModelPack.h"
#include "fixtures/BinaryWriter.h"
#include "fixtures/CfgWriter.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceFinderCascadeWriter.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/FdpFileWriter.h"
#include "fixtures/GraphContainer.h"
#include "fixtures/InitShapesWriter.h"
#include "fixtures/LandmarkVerifierWriter.h"
#include "fixtures/LbfModelWriter.h"
#include "fixtures/NetworkFile.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Output root from the command line, and the exit flag cleared by any failed write or any failed
// key or encipher step.
fs::path g_out;
bool g_ok = true;

// Creates OUTDIR/target as needed and writes the bytes in binary. A failure is reported and
// recorded, but the remaining seeds are still written.
void save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes)
{
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        g_ok = false;
    }
}

void save(const std::string& target, const std::string& name, const std::string& text)
{
    // Copies the text's characters byte for byte.
    save(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// mode byte, then the file
std::vector<uint8_t> withMode(uint8_t mode, const std::vector<uint8_t>& file)
{
    // For example mode 1 and file bytes {a, b} give {1, a, b}.
    std::vector<uint8_t> out{mode};
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

void configSeeds()
{
    // A configuration setting most keys. Its log and model names carry no directory part, so
    // fuzz_config accepts it, and face.wfm and full.wfm are the models that target writes beside
    // it.
    fixtures::CfgWriter full;
    full.comment("tracker configuration")
        .set("camera_focus", 5.0f)
        .set("recovery_timeout", 800)
        .list("smoothing_factors", std::vector<float>{5, 7, 2, 4, 0.5f, 0, 1, 0.25f})
        .set("bdts_data_path", "bdtsdata")
        .set("lbf_stage_modifier", 0)
        .set("lbf_nperturb", 6)
        .set("lbf_nperturb_threads", 2)
        .set("process_eyes", 3)
        .set("refine_ears", 1)
        .set("min_face_scale", 0.1f)
        .set("max_face_scale", 0.9f)
        .set("use_onn", 1)
        .set("face_detector_sensitivity", 0.6f)
        .set("log_filename", "tracker.log")
        .set("pose_fitting_model", "face.wfm")
        .set("au_fitting_model", "full.wfm")
        .set("mesh_fitting_model", "face.wfm")
        .set("model_filename", "face.wfm")
        .set("fdp_filename", "face.fdp")
        .set("pose_fitting_fdp", "face.fdp")
        .set("au_fitting_fdp", "face.fdp")
        .set("mesh_fitting_fdp", "face.fdp")
        .list("rotation_limit", std::vector<float>{-1, 1, -0.5f, 0.5f, -2, 2})
        .list("translation_limit", std::vector<float>{-5, 5, -5, 5, 0, 50})
        .list("pose_fitting_au_use", std::vector<int>{1, 0})
        .list("pose_fitting_su_use", std::vector<int>{0, 1})
        .list("pose_fitting_pose_sensitivity", std::vector<float>{1, 1, 1, 2, 2, 2})
        .list("pose_fitting_au_sensitivity", std::vector<float>{10, 20})
        .list("pose_fitting_su_sensitivity", std::vector<float>{0.5f, 0.25f})
        .list("au_fitting_au_use", std::vector<int>{1, 1, 0, 1, 1, 0, 1, 1})
        .list("au_fitting_su_use", std::vector<int>{1, 1, 1, 0, 0, 1})
        .list("au_fitting_au_sensitivity", std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8})
        .list("au_fitting_su_sensitivity", std::vector<float>{0.1f, 0.2f, 0.3f})
        .list("action_unit_limit", std::vector<float>{-1, 1, -1, 1, 0, 1})
        .list("au_names", std::vector<std::string>{"jaw_drop", "lip_stretch", "brow_raise"})
        .list("mesh_fitting_au_use", std::vector<int>{1, 1})
        .list("mesh_fitting_su_use", std::vector<int>{1, 0})
        .list("mesh_fitting_au_sensitivity", std::vector<float>{3, 4})
        .list("mesh_fitting_su_sensitivity", std::vector<float>{0.5f, 0.5f});
    save("fuzz_config", "full.cfg", full.text());

    fixtures::CfgWriter small;
    // A small configuration with three keys and a data path ending in a slash.
    small.set("bdts_data_path", "data/").set("camera_focus", 3).set("pose_fitting_model", "full.wfm");
    save("fuzz_config", "small.cfg", small.text());
    // An empty file as the smallest input.
    save("fuzz_config", "empty.cfg", std::string());
}

void neuralNetSeeds()
{
    // A well-formed pair: four threads and the ZELKOR backend.
    save("fuzz_neuralnet_cfg", "zelkor", fixtures::CfgWriter().set("ThreadCount", 4).set("EBackend", "ZELKOR").text());
    // Sets EBackend twice and gives a negative thread count, so a repeated key and a count below
    // one are both in the corpus.
    save("fuzz_neuralnet_cfg", "auto",
         fixtures::CfgWriter().set("EBackend", "AUTO").set("ThreadCount", -3).set("EBackend", "UNDEFINED").text());
}

void fdpSeeds()
{
    fixtures::FdpFileWriter plain;
    // Three points in groups 3, 2 and 15 after a comment and a version line.
    plain.comment("points").version().point(3, 5, 0.1f, 0.2f, 0.3f).point(2, 1, -1, 0, 1).point(15, 6, 1, 1, 1);
    save("fuzz_fdp", "plain.fdp", plain.text());
    save("fuzz_fdp", "model.fdp", fixtures::FaceModelFixture::realistic().fdpText());
    fixtures::FdpFileWriter crlf;
    // CRLF line ends, a version line with a name, and points with two extra numbers, one at -10000
    // coordinates. The last line has no line end.
    crlf.lineEnd("\r\n").version("x.fdp").point(9, 3, 0, 0, 0, 0, 4).point(8, 4, -10000, -10000, -10000, -1, -1);
    crlf.noFinalLineEnd();
    save("fuzz_fdp", "crlf.fdp", crlf.text());
}

void faceModelSeeds()
{
    // Three action units and two shape units, plus four texture coordinates; the second model has
    // one action unit and leaves out its shape-unit section.
    fixtures::FaceModelWriter textured = fixtures::FaceModelWriter::withUnits(3, 2);
    textured.texCoords = {{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}};
    fixtures::FaceModelWriter noShapes = fixtures::FaceModelWriter::withUnits(1, 0);
    noShapes.writeShapeUnits = false;
    const std::string models[][2] = {{"small.wfm", fixtures::FaceModelFixture::small().model.text()},
                                     {"realistic.wfm", fixtures::FaceModelFixture::realistic().model.text()},
                                     {"textured.wfm", textured.text()},
                                     {"noshapes.wfm", noShapes.text()}};
    // Each model is seeded into both face-model targets.
    for (const auto& m : models) {
        save("fuzz_face_model", m[0], m[1]);
        save("fuzz_unit_counts", m[0], m[1]);
    }
}

// Cascade inputs are changes to one of the target's two cascades (see fuzz_cascade.cpp).
void cascadeSeeds()
{
    using fixtures::FaceFinderCascade;
    // A 12-byte header is followed by two arrays of kTrees * kNodes 4-byte values, so per-tree
    // thresholds start at thresholdsAt. One more 4-byte value per tree gives the file size.
    const uint32_t thresholdsAt = 12 + 2 * FaceFinderCascade::kTrees * FaceFinderCascade::kNodes * 4;
    const uint32_t fileSize = thresholdsAt + 4 * FaceFinderCascade::kTrees;
    // Appends a 32-bit value in little-endian order.
    auto word = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int b = 0; b < 4; ++b)
            v.push_back(uint8_t(x >> (8 * b)));
    };
    // One edit record holds a 4-byte offset, a byte holding the payload length minus one, and the
    // payload; two floats give a length byte of 7.
    auto edit = [&](std::vector<uint8_t>& v, uint32_t offset, const fixtures::BinaryWriter& bytes) {
        word(v, offset);
        v.push_back(uint8_t(bytes.size() - 1));
        v.insert(v.end(), bytes.data().begin(), bytes.data().end());
    };
    // Seeds of a single byte carry no edit records.
    save("fuzz_cascade", "constant", std::vector<uint8_t>{0});
    save("fuzz_cascade", "darksquare", std::vector<uint8_t>{1});
    std::vector<uint8_t> truncated{3};
    // A first byte of 3 followed by only the offset of the file's last word.
    word(truncated, fileSize - 4);
    save("fuzz_cascade", "truncated", truncated);
    // A stage end moved from tree 1 to tree 2, and a leaf and a code changed.
    std::vector<uint8_t> moved{0};
    // Two floats at the thresholds of trees 1 and 2: kNoStageEnd, then 0.25.
    edit(moved, thresholdsAt + 4, fixtures::BinaryWriter().f32(FaceFinderCascade::kNoStageEnd).f32(0.25f));
    // Offset 12 + 28 = 40 is the eighth word after the header.
    edit(moved, 12 + 7 * 4, fixtures::BinaryWriter().i32(0x7f80807f));
    // 40 bytes into the second array.
    edit(moved, 12 + FaceFinderCascade::kTrees * FaceFinderCascade::kNodes * 4 + 40, fixtures::BinaryWriter().f32(-3.5f));
    save("fuzz_cascade", "edited", moved);
    std::vector<uint8_t> header{1};
    // Offset 4 falls inside the 12-byte header.
    edit(header, 4, fixtures::BinaryWriter().i32(16));
    save("fuzz_cascade", "header", header);
}

void lbfSeeds()
{
    fixtures::LbfModelDef model = fixtures::randomLbfModel(6, 2, 2, 2, 5);
    save("fuzz_lbf", "float.lbf", withMode(0, fixtures::writeLbfModel(model).data()));
    // Exact codebooks need few distinct weights per output.
    for (auto& stage : model.stages)
        for (auto& layer : stage)
            for (size_t i = 0; i < layer.weights.size(); ++i)
                layer.weights[i] = 0.01f * float(int(i % 5) - 2);
    // The same model written with 4-bit weights.
    model.bits = 4;
    save("fuzz_lbf", "quant.lbf", withMode(0, fixtures::writeLbfModel(model).data()));

    // One landmark, thresholds in the trees (the pupil and ear forms).
    fixtures::LbfModelDef one = fixtures::randomLbfModel(1, 3, 3, 1, 9);
    // Every tree of the one-landmark model gets thresholds 12 and 200, and mode 1 makes the target
    // read them.
    for (auto& e : one.landmarks[0].ensembles)
        for (auto& t : e.trees)
            t.thresholds = {12, 200};
    save("fuzz_lbf", "thresholds.lbf", withMode(1, fixtures::writeLbfModel(one).data()));
}

void verifierSeeds()
{
    fixtures::VerifierDef def;
    def.records = {fixtures::constantVerifierRecord(3, 1, 0.5f), fixtures::constantVerifierRecord(8, 4, -2.0f),
                   fixtures::constantVerifierRecord(2, 1, 1.0f)};
    // A record of two depth-2 trees with random codes and weights.
    std::mt19937 rng(4);
    fixtures::VerifierRecordDef r;
    r.group = 9;
    r.point = 3;
    for (int t = 0; t < 2; ++t) {
        fixtures::TreeDef tree;
        tree.depth = 2;
        // Four nodes per depth-2 tree, each with four random signed byte codes.
        for (int n = 0; n < 4; ++n)
            tree.codes.push_back({int8_t(rng()), int8_t(rng()), int8_t(rng()), int8_t(rng())});
        r.ensemble.trees.push_back(tree);
    }
    r.regressor.inputs = 8;
    r.regressor.outputs = 1;
    // Weights are (rng() % 7 - 3) * 0.25, from -0.75 to 0.75 in steps of 0.25.
    for (int i = 0; i < 8; ++i)
        r.regressor.weights.push_back(float(int(rng() % 7) - 3) * 0.25f);
    def.records.push_back(r);
    save("fuzz_verifier", "float.lv", withMode(0, fixtures::writeLandmarkVerifier(def).data()));
    // The same four records written with 3-bit weights.
    def.bits = 3;
    save("fuzz_verifier", "quant.lv", withMode(0, fixtures::writeLandmarkVerifier(def).data()));
}

void initShapeSeeds()
{
    fixtures::InitShapesDef def;
    // Thirteen classes of ten points. For k = 2 and i = 5, y is 0.05 * 3 = 0.15 and x is -0.04 * 7
    // = -0.28.
    for (int k = 0; k < 13; ++k) {
        std::vector<float> ys, xs;
        for (int i = 0; i < 10; ++i) {
            ys.push_back(0.05f * float(i - k));
            xs.push_back(-0.04f * float(i + k));
        }
        def.ys.push_back(ys);
        def.xs.push_back(xs);
    }
    save("fuzz_init_shapes", "is.bin", fixtures::writeInitShapes(def).data());
}

void deepAlignmentSeeds()
{
    // A 96x96 image whose values cycle through i % 97 times 0.5, from 0 to 48.
    std::vector<float> image(96 * 96);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = float(i % 97) * 0.5f;
    save("fuzz_deep_alignment", "image", withMode(0, fixtures::binImageFile(image).data()));
    // A twelve-point list, where the target's fixture uses six.
    save("fuzz_deep_alignment", "landmarks", withMode(1, fixtures::landmarksFile(fixtures::firstFeaturePoints(12)).data()));
    // The same six-point shape the deep-alignment target writes as its fixture.
    const std::vector<std::pair<float, float>> shape = {{68, 22}, {28, 22}, {62, 36}, {34, 36}, {52, 72}, {44, 72}};
    save("fuzz_deep_alignment", "initshape", withMode(2, fixtures::initShapeFile(shape).data()));
}

std::vector<std::vector<uint8_t>> graphs()
{
    // Four graphs shared by the graph seeds and the model-file seeds.
    std::vector<std::vector<uint8_t>> g = {fixtures::identityGraph(1, 4, 4),
                                           fixtures::constantGraph(2, 3, 3, {{1, 2, 3}, {4, 5}}),
                                           fixtures::convDenseGraph(),
                                           modelpack::convNet(1, 8, 8, 5, 2, 3).container()};
    return g;
}

void graphSeeds()
{
    const auto g = graphs();
    for (size_t i = 0; i < g.size(); ++i)
        save("fuzz_graph", "graph" + std::to_string(i), g[i]);
}

void modelFileSeeds()
{
    const auto g = graphs();
    const modelpack::Holder holders[4] = {modelpack::Holder::Pupil, modelpack::Holder::InitShape,
                                          modelpack::Holder::FaceFinder, modelpack::Holder::DeepAlign};
    for (size_t i = 0; i < g.size(); ++i) {
        // With four graphs, each holder index 0 to 3 is used once.
        const uint8_t h = uint8_t(i % 4);
        // Plain graph enciphered by the target; the graph as a plain model file;
        // a ciphertext for the holder's key.
        save("fuzz_model_file", "encipher" + std::to_string(i), withMode(uint8_t(4 | h), g[i]));
        save("fuzz_model_file", "plain" + std::to_string(i), withMode(8, g[i]));
        unsigned char key[16];
        std::vector<uint8_t> cipher;
        // A failed key or encipher step clears the exit flag, but the seed is still saved.
        if (!modelpack::holderKey(holders[h], key) || !modelpack::encipher(g[i], key, &cipher))
            g_ok = false;
        save("fuzz_model_file", "cipher" + std::to_string(i), withMode(h, cipher));
    }
    // For each holder a network whose first output holds what it reads, and
    // one whose first output is a single value before a second that would.
    using Outputs = std::vector<std::vector<float>>;
    // A 256x256 input, average-pooled over the whole image and flattened, feeds a one-unit gemm as
    // the first output; the input itself is the second output.
    modelpack::GraphBuilder finderTwo(1, 256, 256);
    const std::string pooled = finderTwo.flatten(finderTwo.averagePool(finderTwo.input(), 256, 256));
    finderTwo.addOutput(finderTwo.gemm(pooled, 1, {0.0f}, {0.5f}));
    finderTwo.addOutput(finderTwo.identity(finderTwo.input()));
    // Three values for the pupil, thirteen scores for the classifier, and nineteen for the
    // alignment, matching the counts used in the other targets' fixtures.
    const std::vector<float> pupil = {0.5f, 0.4f, 0.2f}, scores(13, 0.1f), alignment(19, 0.5f);
    const struct {
        uint8_t mode;
        const char* name;
        std::vector<uint8_t> graph;
    } holderGraphs[] = {
        {4 | 0, "pupil", fixtures::pooledConstantGraph(1, 32, Outputs{pupil})},
        {4 | 0, "pupil-two", fixtures::pooledConstantGraph(1, 32, Outputs{{0.5f}, pupil})},
        {4 | 1, "initshape", fixtures::pooledConstantGraph(1, 32, Outputs{scores})},
        {4 | 1, "initshape-two", fixtures::pooledConstantGraph(1, 32, Outputs{{0.1f}, scores})},
        {4 | 2, "facefinder", fixtures::identityGraph(1, 256, 256)},
        {4 | 2, "facefinder-two", finderTwo.container()},
        {4 | 3, "alignment", fixtures::pooledConstantGraph(1, 96, Outputs{alignment})},
        {16 | 4 | 3, "alignment-two", fixtures::pooledConstantGraph(1, 96, Outputs{{0.5f}, alignment})},
    };
    for (const auto& seed : holderGraphs)
        save("fuzz_model_file", std::string("holder-") + seed.name, withMode(seed.mode, seed.graph));
}

}  // namespace

// Needs exactly one argument and exits with 2 otherwise. It exits with 0 only when every seed was
// written and every key and encipher step succeeded.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    configSeeds();
    neuralNetSeeds();
    fdpSeeds();
    faceModelSeeds();
    cascadeSeeds();
    lbfSeeds();
    verifierSeeds();
    initShapeSeeds();
    deepAlignmentSeeds();
    graphSeeds();
    modelFileSeeds();
    return g_ok ? 0 : 1;
}
