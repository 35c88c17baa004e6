/*
 * Tests OrlithSettings as a validating settings object. Each setter checks its input and returns
 * false without touching state when the input is refused. An accepted change ORs a bit into a mask
 * that getChanges reports and then clears. List lengths follow the unit counts read from the
 * configured model files. The helpers write a model file and a configuration into a temporary
 * directory, and arr and take move arrays into and out of the settings.
 */
#include "OrlithSettings.h"

#include "fixtures/CfgWriter.h"
#include "fixtures/FaceModelWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;
using fixtures::CfgWriter;
using fixtures::FaceModelWriter;
using fixtures::TempDir;

namespace {

// Passed to float and list setters to check that NaN is refused.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Settings read from a configuration whose pose, action-unit and mesh models
// are one file with au action units and su shape units.
OrlithSettings settingsWithModel(const TempDir& dir, int au, int su)
{
    FaceModelWriter::withUnits(au, su).save(dir, "face.wfm");
    const std::string cfg = CfgWriter()
                                .set("pose_fitting_model", "face.wfm")
                                .set("au_fitting_model", "face.wfm")
                                .set("mesh_fitting_model", "face.wfm")
                                .save(dir);
    // Per the later tests, loading sets the three unit-count pairs from the model file and fills
    // each list with defaults sized by them.
    return OrlithSettings(cfg.c_str());
}

// Takes ownership of a getter's array.
template <typename T>
std::vector<T> take(OqCfgArr<T> a)
{
    // Getters hand out a new[] array (test ActionUnitNames frees one with delete[]), so it is
    // freed here after the copy into the vector. An empty result (count 0, data null) gives an
    // empty vector and a null release.
    std::unique_ptr<T[]> owned(a.data);
    return std::vector<T>(a.data, a.data + a.count);
}

// Borrows the vector's storage without copying, so the vector must outlive the call that receives
// the array, and the caller keeps ownership.
template <typename T>
OqCfgArr<T> arr(std::vector<T>& v)
{
    OqCfgArr<T> a;
    a.count = int(v.size());
    a.data = v.data();
    return a;
}

}  // namespace

TEST(OrlithSettings, NewObjectHoldsTheDefaultsAndAllChangeBits)
{
    OrlithSettings s;
    EXPECT_EQ(s.min_face_scale, 0.15f);
    EXPECT_EQ(s.max_face_scale, 1.0f);
    EXPECT_EQ(s.face_detector_sensitivity, 0.5f);
    EXPECT_EQ(s.lbf_nperturb, 6u);
    EXPECT_EQ(s.lbf_nperturb_threads, 1u);
    EXPECT_EQ(s.process_eyes, 3u);
    EXPECT_EQ(s.camera_focus, 0.0f);
    EXPECT_EQ(s.recovery_timeout, 0.0f);
    EXPECT_EQ(s.lbf_stage_modifier, 0u);
    EXPECT_EQ(s.use_onn, 0u);
    EXPECT_EQ(s.refine_ears, 0u);
    EXPECT_FALSE(s.auModelDisabled);
    EXPECT_FALSE(s.meshModelDisabled);
    EXPECT_EQ(s.bdts_data_path, "");
    EXPECT_EQ(s.configDirectory, "");
    EXPECT_EQ(s.poseModelAuCount + s.poseModelSuCount + s.auModelAuCount + s.auModelSuCount + s.meshModelAuCount +
                  s.meshModelSuCount,
              0);
    EXPECT_EQ(s.smoothing_factors, nullptr);
    EXPECT_EQ(s.au_fitting_au_use, nullptr);
    EXPECT_EQ(s.au_names, nullptr);

    // 511 is 0x1FF, all nine bits from 0x1 to 0x100 that the later tests tie to individual
    // setters. A new object reports them all once, and the read clears them, so the second read is
    // 0.
    EXPECT_EQ(s.getChanges(), 511u);
    EXPECT_EQ(s.getChanges(), 0u);

    // Lists are absent: getters give nothing, setters refuse.
    OqCfgArr<float> none = s.getSmoothingFactors();
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(s.getAuNames().count, 0);
    std::vector<float> eight(8, 0.5f);
    // Even a list of the length smoothing accepts elsewhere (8) is refused while the list is
    // absent, and no bit is set.
    EXPECT_FALSE(s.setSmoothingFactors(arr(eight)));
    EXPECT_EQ(s.getChanges(), 0u);
}

TEST(OrlithSettings, ScalarSettersCheckRangesAndSetTheirBit)
{
    // One row per setter call: taken is the expected return, bit is the only change bit expected
    // afterwards, and value is what the getter must then give, which is the default on refusal.
    struct Case {
        const char* name;
        std::function<bool(OrlithSettings&)> set;
        std::function<double(const OrlithSettings&)> get;
        bool taken;
        unsigned bit;
        double value;  // value afterwards
    };
    auto focus = [](const OrlithSettings& s) { return double(s.getCameraFocus()); };
    auto timeout = [](const OrlithSettings& s) { return double(s.getRecoveryTimeout()); };
    auto minScale = [](const OrlithSettings& s) { return double(s.getMinFaceScale()); };
    auto maxScale = [](const OrlithSettings& s) { return double(s.getMaxFaceScale()); };
    auto sens = [](const OrlithSettings& s) { return double(s.getFaceDetectorSensitivity()); };
    auto eyes = [](const OrlithSettings& s) { return double(s.getProcessEyes()); };
    auto onn = [](const OrlithSettings& s) { return double(s.getUseONN()); };
    auto ears = [](const OrlithSettings& s) { return double(s.getRefineEars()); };
    auto stage = [](const OrlithSettings& s) { return double(s.getLbfStageModifier()); };
    auto nperturb = [](const OrlithSettings& s) { return double(s.getLbfNperturb()); };
    auto threads = [](const OrlithSettings& s) { return double(s.getLbfNperturbThreads()); };

    // Bounds follow from the rows. Camera focus must be above 0, so 0, -1 and NaN are refused.
    // Timeout accepts 0 and refuses negatives. Face scales and sensitivity accept [0, 1]. Eyes
    // accept up to 3, ONN up to 2 and ears up to 1. The detector and LBF settings share bit 0x80.
    const Case cases[] = {
        {"focus 0", [](OrlithSettings& s) { return s.setCameraFocus(0.0f); }, focus, false, 0, 0.0},
        {"focus NaN", [](OrlithSettings& s) { return s.setCameraFocus(kNaN); }, focus, false, 0, 0.0},
        {"focus -1", [](OrlithSettings& s) { return s.setCameraFocus(-1.0f); }, focus, false, 0, 0.0},
        {"focus 3", [](OrlithSettings& s) { return s.setCameraFocus(3.0f); }, focus, true, 0x10, 3.0},
        {"timeout 0", [](OrlithSettings& s) { return s.setRecoveryTimeout(0.0f); }, timeout, true, 0x20, 0.0},
        {"timeout 500", [](OrlithSettings& s) { return s.setRecoveryTimeout(500.0f); }, timeout, true, 0x20, 500.0},
        {"timeout -0.5", [](OrlithSettings& s) { return s.setRecoveryTimeout(-0.5f); }, timeout, false, 0, 0.0},
        {"timeout NaN", [](OrlithSettings& s) { return s.setRecoveryTimeout(kNaN); }, timeout, false, 0, 0.0},
        {"min 1.0", [](OrlithSettings& s) { return s.setMinFaceScale(1.0f); }, minScale, true, 0x80, 1.0},
        {"min 0", [](OrlithSettings& s) { return s.setMinFaceScale(0.0f); }, minScale, true, 0x80, 0.0},
        {"min 1.01", [](OrlithSettings& s) { return s.setMinFaceScale(1.01f); }, minScale, false, 0, 0.15f},
        {"min -0.01", [](OrlithSettings& s) { return s.setMinFaceScale(-0.01f); }, minScale, false, 0, 0.15f},
        {"min NaN", [](OrlithSettings& s) { return s.setMinFaceScale(kNaN); }, minScale, false, 0, 0.15f},
        {"max 0.3", [](OrlithSettings& s) { return s.setMaxFaceScale(0.3f); }, maxScale, true, 0x80, 0.3f},
        {"max 1.5", [](OrlithSettings& s) { return s.setMaxFaceScale(1.5f); }, maxScale, false, 0, 1.0},
        {"sens 1", [](OrlithSettings& s) { return s.setFaceDetectorSensitivity(1.0f); }, sens, true, 0x80, 1.0},
        {"sens NaN", [](OrlithSettings& s) { return s.setFaceDetectorSensitivity(kNaN); }, sens, false, 0, 0.5},
        {"sens 2", [](OrlithSettings& s) { return s.setFaceDetectorSensitivity(2.0f); }, sens, false, 0, 0.5},
        {"stage max", [](OrlithSettings& s) { return s.setLbfStageModifier(4294967295u); }, stage, true, 0x80,
         4294967295.0},
        {"nperturb 0", [](OrlithSettings& s) { return s.setLbfNperturb(0); }, nperturb, true, 0x80, 0.0},
        {"threads 9", [](OrlithSettings& s) { return s.setLbfNperturbThreads(9); }, threads, true, 0x80, 9.0},
        {"eyes 3", [](OrlithSettings& s) { return s.setProcessEyes(3); }, eyes, true, 0x8, 3.0},
        {"eyes 0", [](OrlithSettings& s) { return s.setProcessEyes(0); }, eyes, true, 0x8, 0.0},
        {"eyes 4", [](OrlithSettings& s) { return s.setProcessEyes(4); }, eyes, false, 0, 3.0},
        {"onn 2", [](OrlithSettings& s) { return s.setUseONN(2); }, onn, true, 0x100, 2.0},
        {"onn 3", [](OrlithSettings& s) { return s.setUseONN(3); }, onn, false, 0, 0.0},
        {"ears 1", [](OrlithSettings& s) { return s.setRefineEars(1); }, ears, true, 0x4, 1.0},
        {"ears 2", [](OrlithSettings& s) { return s.setRefineEars(2); }, ears, false, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrlithSettings s;
        // Clears the constructor's 511 so the next read shows only this setter's bit.
        s.getChanges();
        EXPECT_EQ(c.set(s), c.taken);
        EXPECT_EQ(s.getChanges(), c.bit);
        // The expected value travels through double; 0.15f converts back to the same float, so the
        // refused min-scale rows compare equal.
        EXPECT_FLOAT_EQ(float(c.get(s)), float(c.value));
    }
}

TEST(OrlithSettings, DataPathIsStoredAsGiven)
{
    OrlithSettings s;
    // A directory is set so the next check shows the stored path is not joined to it.
    s.configDirectory = "/cfg/";
    s.getChanges();
    // An empty path is refused; a non-empty one is stored and sets bit 0x1.
    EXPECT_FALSE(s.setBdtsDataPath(""));
    EXPECT_EQ(s.getChanges(), 0u);
    EXPECT_TRUE(s.setBdtsDataPath("data/"));
    EXPECT_EQ(s.getBdtsDataPath(), "data/");
    EXPECT_EQ(s.getChanges(), 0x1u);
}

TEST(OrlithSettings, ListSettersNeedTheListsLengthAndValidValues)
{
    TempDir dir;
    // With 3 action units and 2 shape units, the accepted lengths are 8 smoothing factors and 6
    // rotation, translation and pose-sensitivity values. Action-unit limits need 2 × 3 = 6,
    // action-unit lists need 3 and shape-unit lists need 2.
    OrlithSettings s = settingsWithModel(dir, 3, 2);
    ASSERT_EQ(s.auModelAuCount, 3);
    ASSERT_EQ(s.auModelSuCount, 2);

    // Member-function pointers let one loop drive every setter and getter pair.
    struct FloatCase {
        const char* name;
        bool (OrlithSettings::*set)(const OqCfgArr<float>&);
        OqCfgArr<float> (OrlithSettings::*get)() const;
        std::vector<float> values;
        bool taken;
        unsigned bit;
    };
    // Only NaN and wrong lengths are refused here: -5, 0 and 1e9 are taken as action-unit
    // sensitivities.
    const FloatCase floatCases[] = {
        {"smoothing 8", &OrlithSettings::setSmoothingFactors, &OrlithSettings::getSmoothingFactors,
         {1, 2, 3, 4, 5, 6, 7, 8}, true, 0x40},
        {"smoothing 7", &OrlithSettings::setSmoothingFactors, &OrlithSettings::getSmoothingFactors,
         {1, 2, 3, 4, 5, 6, 7}, false, 0},
        {"smoothing NaN", &OrlithSettings::setSmoothingFactors, &OrlithSettings::getSmoothingFactors,
         {1, 2, 3, kNaN, 5, 6, 7, 8}, false, 0},
        {"rotation 6", &OrlithSettings::setRotationLimit, &OrlithSettings::getRotationLimit,
         {-1, 1, -2, 2, -3, 3}, true, 0x2},
        {"rotation 9", &OrlithSettings::setRotationLimit, &OrlithSettings::getRotationLimit,
         {-1, 1, -2, 2, -3, 3, 4, 5, 6}, false, 0},
        {"translation 6", &OrlithSettings::setTranslationLimit, &OrlithSettings::getTranslationLimit,
         {-9, 9, -8, 8, 0, 70}, true, 0x2},
        {"au limit 2A", &OrlithSettings::setAuLimit, &OrlithSettings::getAuLimit, {-1, 1, -2, 2, -3, 3}, true, 0x2},
        {"au limit A", &OrlithSettings::setAuLimit, &OrlithSettings::getAuLimit, {-1, 1, -2}, false, 0},
        {"pose sensitivity", &OrlithSettings::setPoseFittingPoseSensitivity,
         &OrlithSettings::getPoseFittingPoseSensitivity, {1, 1, 1, 2, 2, 2}, true, 0x2},
        {"pose au sensitivity negative", &OrlithSettings::setPoseFittingAuSensitivity,
         &OrlithSettings::getPoseFittingAuSensitivity, {-5, 0, 1e9f}, true, 0x2},
        {"pose su sensitivity", &OrlithSettings::setPoseFittingSuSensitivity,
         &OrlithSettings::getPoseFittingSuSensitivity, {4, 5}, true, 0x2},
        {"au su sensitivity NaN", &OrlithSettings::setAuFittingSuSensitivity,
         &OrlithSettings::getAuFittingSuSensitivity, {kNaN, 1}, false, 0},
        {"au au sensitivity", &OrlithSettings::setAuFittingAuSensitivity, &OrlithSettings::getAuFittingAuSensitivity,
         {7, 8, 9}, true, 0x2},
        {"mesh au sensitivity short", &OrlithSettings::setMeshFittingAuSensitivity,
         &OrlithSettings::getMeshFittingAuSensitivity, {7, 8}, false, 0},
        {"mesh su sensitivity", &OrlithSettings::setMeshFittingSuSensitivity,
         &OrlithSettings::getMeshFittingSuSensitivity, {0.5f, 0.25f}, true, 0x2},
    };
    for (const FloatCase& c : floatCases) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so one row's change cannot leak into the next, and the list
        // is read before the change to compare a refusal against.
        OrlithSettings t(s);
        const std::vector<float> before = take((t.*c.get)());
        t.getChanges();
        std::vector<float> values = c.values;
        EXPECT_EQ((t.*c.set)(arr(values)), c.taken);
        EXPECT_EQ(t.getChanges(), c.bit);
        // A refused call must leave the whole list as it was, not partly written.
        EXPECT_EQ(take((t.*c.get)()), c.taken ? c.values : before);
    }

    struct IntCase {
        const char* name;
        bool (OrlithSettings::*set)(const OqCfgArr<int>&);
        OqCfgArr<int> (OrlithSettings::*get)() const;
        std::vector<int> values;
        bool taken;
    };
    // Use flags must each be 0 or 1 and their count must equal the model's unit count, so 2, -1
    // and a 2-long action-unit list are refused.
    const IntCase intCases[] = {
        {"pose au flags", &OrlithSettings::setPoseFittingAuUse, &OrlithSettings::getPoseFittingAuUse, {0, 1, 0}, true},
        {"pose au 2", &OrlithSettings::setPoseFittingAuUse, &OrlithSettings::getPoseFittingAuUse, {0, 2, 0}, false},
        {"pose au -1", &OrlithSettings::setPoseFittingAuUse, &OrlithSettings::getPoseFittingAuUse, {0, -1, 0}, false},
        {"pose au count", &OrlithSettings::setPoseFittingAuUse, &OrlithSettings::getPoseFittingAuUse, {0, 1}, false},
        {"pose su", &OrlithSettings::setPoseFittingSuUse, &OrlithSettings::getPoseFittingSuUse, {0, 0}, true},
        {"au au", &OrlithSettings::setAuFittingAuUse, &OrlithSettings::getAuFittingAuUse, {1, 0, 1}, true},
        {"au su", &OrlithSettings::setAuFittingSuUse, &OrlithSettings::getAuFittingSuUse, {1, 5}, false},
        {"mesh au", &OrlithSettings::setMeshFittingAuUse, &OrlithSettings::getMeshFittingAuUse, {0, 0, 0}, true},
        {"mesh su", &OrlithSettings::setMeshFittingSuUse, &OrlithSettings::getMeshFittingSuUse, {0, 1}, true},
    };
    for (const IntCase& c : intCases) {
        SCOPED_TRACE(c.name);
        OrlithSettings t(s);
        t.getChanges();
        std::vector<int> values = c.values;
        EXPECT_EQ((t.*c.set)(arr(values)), c.taken);
        // Every list setter reports the same bit 0x2.
        EXPECT_EQ(t.getChanges(), c.taken ? 0x2u : 0u);
        const std::vector<int> got = take((t.*c.get)());
        if (c.taken)
            EXPECT_EQ(got, c.values);
        else
            EXPECT_EQ(got, std::vector<int>(got.size(), 1));  // still the defaults
    }
}

TEST(OrlithSettings, ActionUnitNames)
{
    TempDir dir;
    OrlithSettings s = settingsWithModel(dir, 3, 2);
    s.getChanges();

    std::vector<std::string> two = {"a", "b"};
    std::vector<std::string> withEmpty = {"a", "", "c"};
    std::vector<std::string> good = {"jaw_drop", "lip_stretch", "brow_raise"};
    // Names need one entry per action unit (3 here) and none may be empty; both refusals leave the
    // three empty default names.
    EXPECT_FALSE(s.setAuNames(arr(two)));
    EXPECT_FALSE(s.setAuNames(arr(withEmpty)));
    EXPECT_EQ(s.getChanges(), 0u);
    EXPECT_EQ(take(s.getAuNames()), std::vector<std::string>(3, ""));

    EXPECT_TRUE(s.setAuNames(arr(good)));
    EXPECT_EQ(s.getChanges(), 0x2u);
    EXPECT_EQ(take(s.getAuNames()), good);

    // Getters hand out copies.
    OqCfgArr<std::string> names = s.getAuNames();
    // Writing to and freeing the returned array must not reach the stored names.
    names.data[0] = "changed";
    delete[] names.data;
    EXPECT_EQ(s.au_names[0], "jaw_drop");
}

TEST(OrlithSettings, ModelSwitchesSetTheirBitOnlyWhenTheyChange)
{
    OrlithSettings s;
    s.getChanges();
    s.enableAuModel();
    s.enableMeshModel();
    // Enabling a model that is already enabled is not a change.
    EXPECT_EQ(s.getChanges(), 0u);
    s.disableAuModel();
    EXPECT_TRUE(s.auModelDisabled);
    EXPECT_EQ(s.getChanges(), 0x2u);
    s.disableAuModel();
    EXPECT_EQ(s.getChanges(), 0u);
    s.disableMeshModel();
    s.enableMeshModel();
    EXPECT_FALSE(s.meshModelDisabled);
    // Disabling and then re-enabling inside one read window still reports 0x2, because bits
    // accumulate until getChanges even when the final state equals the start.
    EXPECT_EQ(s.getChanges(), 0x2u);
}

TEST(OrlithSettings, ModelSettersCountUnitsAndCreateDefaultLists)
{
    TempDir dir;
    // big.wfm has 4 action units and 3 shape units; noau.wfm has none of the former; nosu.wfm
    // omits the shape-unit section entirely.
    FaceModelWriter::withUnits(4, 3).save(dir, "big.wfm");
    FaceModelWriter::withUnits(0, 2).save(dir, "noau.wfm");
    FaceModelWriter noSu = FaceModelWriter::withUnits(2, 0);
    noSu.writeShapeUnits = false;
    noSu.save(dir, "nosu.wfm");

    OrlithSettings s = settingsWithModel(dir, 3, 2);
    // Set directly so the replacement below can show the point file survives.
    s.au_fitting_fdp = "au.fdp";

    // Files without action units or shape units are refused and change nothing.
    s.getChanges();
    // A pose model without action units and an action-unit model without shape units are both
    // refused.
    EXPECT_FALSE(s.setPoseFittingModel("noau.wfm"));
    EXPECT_FALSE(s.setAuFittingModel("nosu.wfm"));
    // The failure message goes to stdout; flushing pushes buffered C output into the capture
    // before it is read.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.setMeshFittingModel("missing.wfm"));
    fflush(stdout);
    const std::string message = testing::internal::GetCapturedStdout();
    EXPECT_NE(message.find("getAuSuFromWfm(): Error opening file missing.wfm."), std::string::npos) << message;
    EXPECT_EQ(s.getChanges(), 0u);
    EXPECT_EQ(s.pose_fitting_model, "face.wfm");
    EXPECT_EQ(s.poseModelAuCount, 3);
    EXPECT_EQ(take(s.getPoseFittingAuUse()).size(), 3u);

    // A new action-unit model replaces the lists with the setter defaults.
    std::vector<float> limits(6, 0.25f);
    // A custom limit list is set first so the model change is seen to overwrite it rather than
    // keep it.
    ASSERT_TRUE(s.setAuLimit(arr(limits)));
    s.getChanges();
    ASSERT_TRUE(s.setAuFittingModel("big.wfm"));
    EXPECT_EQ(s.getChanges(), 0x2u);
    EXPECT_EQ(s.au_fitting_model, "big.wfm");
    EXPECT_EQ(s.au_fitting_fdp, "au.fdp");  // point file kept
    EXPECT_EQ(s.auModelAuCount, 4);
    EXPECT_EQ(s.auModelSuCount, 3);
    EXPECT_EQ(take(s.getAuFittingAuUse()), std::vector<int>(4, 1));
    EXPECT_EQ(take(s.getAuFittingAuSensitivity()), std::vector<float>(4, 100.0f));
    EXPECT_EQ(take(s.getAuFittingSuUse()), std::vector<int>(3, 1));
    EXPECT_EQ(take(s.getAuFittingSuSensitivity()), std::vector<float>(3, 0.01f));
    // Default limits are a -1, 1 pair per action unit, so 4 units give 8 values.
    EXPECT_EQ(take(s.getAuLimit()), (std::vector<float>{-1, 1, -1, 1, -1, 1, -1, 1}));
    EXPECT_EQ(take(s.getAuNames()), std::vector<std::string>(4, ""));
    // The other models keep their own counts.
    EXPECT_EQ(s.poseModelAuCount, 3);
    EXPECT_EQ(s.meshModelAuCount, 3);

    ASSERT_TRUE(s.setPoseFittingModel("big.wfm"));
    // The pose sensitivity list stays 6 long whatever the model, while shape-unit sensitivity
    // follows its 3 units with default 100.
    EXPECT_EQ(take(s.getPoseFittingPoseSensitivity()), std::vector<float>(6, 1.0f));
    EXPECT_EQ(take(s.getPoseFittingSuSensitivity()), std::vector<float>(3, 100.0f));
    ASSERT_TRUE(s.setMeshFittingModel("big.wfm"));
    // Mesh defaults differ from the action-unit model's: shape-unit sensitivity 0.1 instead of
    // 0.01.
    EXPECT_EQ(take(s.getMeshFittingSuSensitivity()), std::vector<float>(3, 0.1f));
    EXPECT_EQ(take(s.getMeshFittingAuSensitivity()), std::vector<float>(4, 100.0f));
}

TEST(OrlithSettings, RemovingAModelDropsItsListsNamesAndPointFile)
{
    // Both "none" and an empty name remove a model.
    for (const char* removal : {"none", ""}) {
        SCOPED_TRACE(removal);
        TempDir dir;
        OrlithSettings s = settingsWithModel(dir, 3, 2);
        s.au_fitting_fdp = "au.fdp";
        s.getChanges();
        EXPECT_TRUE(s.setAuFittingModel(removal));
        EXPECT_EQ(s.getChanges(), 0x2u);
        EXPECT_EQ(s.au_fitting_model, "");
        // Removal also clears the model's point file and, for the action-unit model, its limits
        // and names.
        EXPECT_EQ(s.au_fitting_fdp, "");
        EXPECT_EQ(s.auModelAuCount, 0);
        EXPECT_EQ(s.auModelSuCount, 0);
        EXPECT_EQ(s.au_fitting_au_use, nullptr);
        EXPECT_EQ(s.au_fitting_su_sensitivity, nullptr);
        EXPECT_EQ(s.action_unit_limit, nullptr);
        EXPECT_EQ(s.au_names, nullptr);
        EXPECT_EQ(s.getAuNames().count, 0);
        // Other models untouched.
        EXPECT_NE(s.pose_fitting_au_use, nullptr);
        EXPECT_NE(s.mesh_fitting_su_use, nullptr);

        EXPECT_TRUE(s.setPoseFittingModel(removal));
        EXPECT_EQ(s.pose_fitting_pose_sensitivity, nullptr);
        EXPECT_TRUE(s.setMeshFittingModel(removal));
        EXPECT_EQ(s.mesh_fitting_au_use, nullptr);
        EXPECT_EQ(s.meshModelSuCount, 0);
    }
}

TEST(OrlithSettings, PointFileSettersNeedAReadableFile)
{
    TempDir dir;
    dir.writeText("points.fdp", "x");
    OrlithSettings s;
    // points.fdp exists only inside dir and is passed by bare name, so the readability check must
    // look for it relative to configDirectory.
    s.configDirectory = dir.path();
    s.getChanges();

    // A pointer to the field lets each row check what its setter stored.
    struct Case {
        bool (OrlithSettings::*set)(std::string);
        std::string OrlithSettings::*field;
    } setters[] = {
        {&OrlithSettings::setPoseFittingFdp, &OrlithSettings::pose_fitting_fdp},
        {&OrlithSettings::setAuFittingFdp, &OrlithSettings::au_fitting_fdp},
        {&OrlithSettings::setMeshFittingFdp, &OrlithSettings::mesh_fitting_fdp},
    };
    for (const Case& c : setters) {
        EXPECT_FALSE((s.*c.set)("missing.fdp"));
        EXPECT_EQ(s.getChanges(), 0u);
        EXPECT_TRUE((s.*c.set)("points.fdp"));
        EXPECT_EQ(s.*c.field, "points.fdp");
        EXPECT_EQ(s.getChanges(), 0x2u);
        // An empty name is accepted, clears the field and still reports 0x2.
        EXPECT_TRUE((s.*c.set)(""));
        EXPECT_EQ(s.*c.field, "");
        EXPECT_EQ(s.getChanges(), 0x2u);
    }
}

TEST(OrlithSettings, CopiesAreDeepAndCarryTheChangeBits)
{
    TempDir dir;
    OrlithSettings s = settingsWithModel(dir, 3, 2);
    std::vector<std::string> names = {"a", "b", "c"};
    ASSERT_TRUE(s.setAuNames(arr(names)));
    s.getChanges();
    // Bit 0x10 is pending when the copy is made.
    ASSERT_TRUE(s.setCameraFocus(4.0f));

    OrlithSettings copy(s);
    // The copy takes over the source's pending bits rather than starting at 511.
    EXPECT_EQ(copy.changeFlags, 0x10u);
    EXPECT_EQ(copy.camera_focus, 4.0f);
    EXPECT_EQ(copy.auModelAuCount, 3);
    EXPECT_EQ(copy.configDirectory, s.configDirectory);
    // Distinct list pointers show the copy allocated its own lists.
    ASSERT_NE(copy.au_fitting_au_use, s.au_fitting_au_use);
    EXPECT_EQ(take(copy.getAuNames()), names);
    EXPECT_EQ(copy.poseModelSuCount, 2);
    EXPECT_EQ(take(copy.getPoseFittingSuSensitivity()).size(), 2u);

    // Changing the copy leaves the source alone, bits included.
    std::vector<int> off = {0, 0, 0};
    ASSERT_TRUE(copy.setAuFittingAuUse(arr(off)));
    copy.au_names[1] = "x";
    // 0x12 is the copied 0x10 plus 0x2 from the use-list setter; writing au_names directly sets no
    // bit.
    EXPECT_EQ(copy.getChanges(), 0x12u);
    EXPECT_EQ(take(s.getAuFittingAuUse()), std::vector<int>(3, 1));
    EXPECT_EQ(s.au_names[1], "b");
    // The source's own mask still holds only the 0x10 it had.
    EXPECT_EQ(s.getChanges(), 0x10u);

    // Assignment and swap; absent lists stay absent.
    OrlithSettings empty;
    OrlithSettings target;
    target = s;
    EXPECT_EQ(take(target.getAuNames()), names);
    // Assigning a fresh object brings back null lists and the full 511 mask.
    target = empty;
    EXPECT_EQ(target.au_fitting_au_use, nullptr);
    EXPECT_EQ(target.au_names, nullptr);
    EXPECT_EQ(target.changeFlags, 511u);

    // Called unqualified, so it is found through the argument's namespace; the contents are
    // exchanged, leaving s with the empty state.
    swap(target, s);
    EXPECT_EQ(target.auModelAuCount, 3);
    EXPECT_EQ(s.auModelAuCount, 0);
    EXPECT_EQ(s.au_names, nullptr);
}

TEST(OrlithSettings, CopyGivesNamesOnePerActionUnitUseFlag)
{
    // Use list present but no names: the copy gets empty names of that count.
    TempDir dir;
    OrlithSettings s = settingsWithModel(dir, 2, 1);
    // Removes the names while keeping the action-unit use list, a state the setters themselves
    // never produce.
    delete[] s.au_names;
    s.au_names = nullptr;
    OrlithSettings copy(s);
    ASSERT_NE(copy.au_names, nullptr);
    // The copy rebuilds the names as empty strings, one per entry in the action-unit use list,
    // here 2.
    EXPECT_EQ(take(copy.getAuNames()), std::vector<std::string>(2, ""));
}
