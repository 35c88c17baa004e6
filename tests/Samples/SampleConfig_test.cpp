// The shipped configurations: every setting written out where the reader
// finds it, and read back as intended.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OrlithSettings.h"

using OrlithSDK::OqCfgArr;
using OrlithSDK::OrlithSettings;

namespace {

// The sample data directory ends in a slash, so file names and the bdts folder can be appended
// directly.
const std::string kDataDir = std::string(KELVANE_SOURCE_DIR) + "/Samples/data/";
// The default configuration (the neural path) and the classical one.
const std::string kConfig = kDataDir + "Facial Features Tracker - Ultra.cfg";
const std::string kClassicalConfig = kDataDir + "Facial Features Tracker - Classical.cfg";

// Every setting the reader knows.
const std::vector<std::string> kKeys = {
    "camera_focus", "recovery_timeout", "log_filename", "smoothing_factors", "bdts_data_path",
    "lbf_stage_modifier", "lbf_nperturb", "lbf_nperturb_threads", "process_eyes", "refine_ears",
    "min_face_scale", "max_face_scale", "use_onn", "face_detector_sensitivity", "pose_fitting_model",
    "au_fitting_model", "mesh_fitting_model", "model_filename", "fdp_filename", "pose_fitting_fdp",
    "au_fitting_fdp", "mesh_fitting_fdp", "rotation_limit", "translation_limit", "pose_fitting_au_use",
    "pose_fitting_su_use", "pose_fitting_pose_sensitivity", "pose_fitting_au_sensitivity",
    "pose_fitting_su_sensitivity", "au_fitting_au_use", "au_fitting_su_use", "au_fitting_au_sensitivity",
    "au_fitting_su_sensitivity", "action_unit_limit", "au_names", "mesh_fitting_au_use", "mesh_fitting_su_use",
    "mesh_fitting_au_sensitivity", "mesh_fitting_su_sensitivity",
};

// Binary mode keeps the line endings exactly as stored, so the '\n' checks see them; a missing
// file yields an empty string, which the tests reject.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies count elements and then deletes data, so each getter result must pass through here
// exactly once and not be used afterwards.
std::vector<float> values(const OqCfgArr<float>& a)
{
    std::vector<float> v(a.data, a.data + a.count);
    delete[] a.data;
    return v;
}

std::vector<int> values(const OqCfgArr<int>& a)
{
    std::vector<int> v(a.data, a.data + a.count);
    delete[] a.data;
    return v;
}

}  // namespace

// The reader takes a setting's value after the first place its name appears
// anywhere: that place must be the setting's own line, and no other line may
// set it again.
TEST(SampleConfig, EverySettingIsFoundOnItsOwnLine)
{
    for (const std::string& config : {kConfig, kClassicalConfig}) {
        SCOPED_TRACE(config);
        const std::string text = readText(config);
        ASSERT_FALSE(text.empty());
        ASSERT_LT(text.size(), 32766u) << "the reader sees only the first 32766 characters";
        for (const std::string& key : kKeys) {
            SCOPED_TRACE(key);
            // The first match can fall inside a longer key, for example lbf_nperturb inside
            // lbf_nperturb_threads, or inside a comment; requiring a line start and a following
            // space rules both out.
            const size_t first = text.find(key);
            ASSERT_NE(first, std::string::npos) << "setting not written out";
            EXPECT_TRUE(first == 0 || text[first - 1] == '\n') << "first found inside other text";
            EXPECT_EQ(text[first + key.size()], ' ');
            // Counts only matches at a line start followed by a space, so a key quoted in a
            // comment or sitting inside a longer key is not counted; exactly one such line must
            // set the key.
            size_t lines = 0;
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
                lines += (at == 0 || text[at - 1] == '\n') && text[at + key.size()] == ' ';
            EXPECT_EQ(lines, 1u);
        }
        // Settings are written as a name, a space and a value, never with '='.
        EXPECT_EQ(text.find('='), std::string::npos);
    }
}

// The default configuration is the classical one with the neural path and
// both alignment stages, and its own face finder's sensitivity: every
// setting line is the same but those two.
TEST(SampleConfig, DefaultDiffersFromTheClassicalOnlyInThePath)
{
    // Splits on '\n', dropping empty lines and '#' comment lines; a last line with no newline is
    // still kept.
    auto settingLines = [](const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            if (!line.empty() && line[0] != '#')
                lines.push_back(line);
            start = end + 1;
        }
        return lines;
    };
    std::vector<std::string> classical = settingLines(readText(kClassicalConfig));
    const std::vector<std::string> neural = settingLines(readText(kConfig));
    ASSERT_FALSE(classical.empty());
    // The lines are compared in order, so both files must list their settings in the same sequence
    // as well as with the same values.
    ASSERT_EQ(classical.size(), neural.size());
    // std::find matches whole lines, so the spacing and the value must be exactly "use_onn 0".
    const auto path = std::find(classical.begin(), classical.end(), "use_onn 0");
    ASSERT_NE(path, classical.end());
    *path = "use_onn 2";
    const auto sensitivity = std::find(classical.begin(), classical.end(), "face_detector_sensitivity 0.35");
    ASSERT_NE(sensitivity, classical.end());
    *sensitivity = "face_detector_sensitivity 0.5";
    EXPECT_EQ(neural, classical);

    OrlithSettings s(kConfig.c_str());
    EXPECT_EQ(s.getUseONN(), 2u);
    // The bdts path read back must be the sample directory's bdts folder.
    EXPECT_EQ(s.getBdtsDataPath(), kDataDir + "bdts");
}

TEST(SampleConfig, ReadsBackTheIntendedClassicalSettings)
{
    OrlithSettings s(kClassicalConfig.c_str());
    EXPECT_FLOAT_EQ(s.getCameraFocus(), 3.0f);
    EXPECT_FLOAT_EQ(s.getRecoveryTimeout(), 800.0f);
    EXPECT_EQ(s.getBdtsDataPath(), kDataDir + "bdts");
    EXPECT_EQ(s.getLbfStageModifier(), 0u);
    EXPECT_EQ(s.getLbfNperturb(), 5u);
    EXPECT_EQ(s.getLbfNperturbThreads(), 2u);
    EXPECT_EQ(s.getProcessEyes(), 3u);
    EXPECT_EQ(s.getRefineEars(), 1u);
    EXPECT_FLOAT_EQ(s.getMinFaceScale(), 0.15f);
    EXPECT_FLOAT_EQ(s.getMaxFaceScale(), 1.0f);
    EXPECT_EQ(s.getUseONN(), 0u);
    EXPECT_FLOAT_EQ(s.getFaceDetectorSensitivity(), 0.35f);
    EXPECT_EQ(s.model_filename, "none");
    EXPECT_EQ(s.fdp_filename, "none");
    // The vectors compare with exact float equality, so each parsed value must equal the literal's
    // float.
    EXPECT_EQ(values(s.getSmoothingFactors()), (std::vector<float>{0.4f, 0.2f, 0.1f, 0.2f, 0.4f, 0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(values(s.getRotationLimit()), (std::vector<float>{-1.2f, 1.2f, 1.5f, 4.8f, -1.6f, 1.6f}));
    EXPECT_EQ(values(s.getTranslationLimit()), (std::vector<float>{-3, 3, -3, 3, 0.05f, 10}));
}

// The face models the configuration names open, and every unit list has its
// model's length and the intended values.
TEST(SampleConfig, NamesLoadableModelsAndSetsEveryUnit)
{
    OrlithSettings s(kConfig.c_str());
    EXPECT_EQ(s.getPoseFittingModel(), "models/kelvane-head-pose.wfm");
    EXPECT_EQ(s.getAuFittingModel(), "models/kelvane-head.wfm");
    EXPECT_EQ(s.getMeshFittingModel(), "models/kelvane-head.wfm");
    // The fdp names are resolved against the sample data directory when checked for existence.
    for (const std::string& f : {s.getPoseFittingFdp(), s.getAuFittingFdp(), s.getMeshFittingFdp()})
        EXPECT_TRUE(std::ifstream(kDataDir + f).good()) << f;
    EXPECT_FALSE(s.auModelDisabled);
    EXPECT_FALSE(s.meshModelDisabled);

    EXPECT_EQ(s.getPoseModelAuCount(), 5);
    EXPECT_EQ(s.getPoseModelSuCount(), 5);
    EXPECT_EQ(s.getAuModelAuCount(), 11);
    EXPECT_EQ(s.getAuModelSuCount(), 17);
    EXPECT_EQ(s.getMeshModelAuCount(), 11);
    EXPECT_EQ(s.getMeshModelSuCount(), 17);

    EXPECT_EQ(values(s.getPoseFittingAuUse()), std::vector<int>(5, 1));
    EXPECT_EQ(values(s.getPoseFittingSuUse()), std::vector<int>(5, 1));
    EXPECT_EQ(values(s.getPoseFittingAuSensitivity()), std::vector<float>(5, 100.0f));
    EXPECT_EQ(values(s.getPoseFittingSuSensitivity()), std::vector<float>(5, 100.0f));
    EXPECT_EQ(values(s.getPoseFittingPoseSensitivity()), std::vector<float>(6, 1.0f));
    EXPECT_EQ(values(s.getAuFittingAuUse()), std::vector<int>(11, 1));
    EXPECT_EQ(values(s.getAuFittingSuUse()), std::vector<int>(17, 1));
    EXPECT_EQ(values(s.getAuFittingAuSensitivity()), std::vector<float>(11, 100.0f));
    EXPECT_EQ(values(s.getAuFittingSuSensitivity()), std::vector<float>(17, 0.01f));
    EXPECT_EQ(values(s.getMeshFittingAuUse()), std::vector<int>(11, 1));
    EXPECT_EQ(values(s.getMeshFittingSuUse()), std::vector<int>(17, 1));
    EXPECT_EQ(values(s.getMeshFittingAuSensitivity()), std::vector<float>(11, 100.0f));
    EXPECT_EQ(values(s.getMeshFittingSuSensitivity()), std::vector<float>(17, 0.1f));

    std::vector<float> limits;
    // The limits are interleaved as -1, 1 repeated 11 times, giving 22 floats.
    for (int i = 0; i < 11; ++i)
        limits.insert(limits.end(), {-1.0f, 1.0f});
    EXPECT_EQ(values(s.getAuLimit()), limits);

    // String arrays are freed by hand here because the values helpers only take float and int
    // arrays.
    const OqCfgArr<std::string> names = s.getAuNames();
    const std::vector<std::string> got(names.data, names.data + names.count);
    delete[] names.data;
    EXPECT_EQ(got, (std::vector<std::string>{"jaw_drop", "lip_stretch", "lip_corner_raise", "lip_corner_depress",
                                             "upper_lip_raise", "lower_lip_depress", "lip_pucker", "brow_raise",
                                             "brow_lower", "eye_closure_left", "eye_closure_right"}));
}
