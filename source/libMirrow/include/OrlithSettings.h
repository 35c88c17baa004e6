#pragma once
// Tracker configuration: the values of a .cfg file, the unit counts of the
// face models it names, and nine change bits that tell the tracker what to
// re-initialise. The tracker and the face model read the fields directly; the
// getters and range-checked setters are for callers.

#include <opencv2/core/core_c.h>

#include <string>

namespace OrlithSDK {

// A count and a plain array. Getters hand out a new array that the caller
// frees with delete[]; setters copy from the caller's array.
template <typename T>
struct OqCfgArr {
    int count = 0;
    T* data = nullptr;
};

class OrlithSettings {
public:
    // Change bits.
    enum : unsigned {
        CHANGE_BDTS_DATA_PATH = 0x1,
        CHANGE_MODELS = 0x2,
        CHANGE_REFINE_EARS = 0x4,
        CHANGE_PROCESS_EYES = 0x8,
        CHANGE_CAMERA_FOCUS = 0x10,
        CHANGE_RECOVERY_TIMEOUT = 0x20,
        CHANGE_SMOOTHING_FACTORS = 0x40,
        CHANGE_DETECTOR = 0x80,
        CHANGE_USE_ONN = 0x100,
        CHANGE_ALL = 511
    };

    // Largest action-unit or shape-unit count taken from a face-model file;
    // a larger count counts as unreadable.
    static constexpr int MAX_UNIT_COUNT = 4096;

    OrlithSettings();
    explicit OrlithSettings(const char* path);
    OrlithSettings(const OrlithSettings& other);
    OrlithSettings& operator=(OrlithSettings other);
    ~OrlithSettings();
    friend void swap(OrlithSettings& a, OrlithSettings& b);

    // Releases every list and the action-unit names.
    void clean();
    // Writes the defaults without releasing anything (fresh object or after clean).
    void init();

    // Resets the object and reads the configuration file at path. Always true.
    bool setConfigurationFile(const char* path);
    // counts[0] = action units, counts[1] = shape units of the face-model file
    // directory + fileName; true when it opened and both are non-zero.
    static bool getAuSuFromWfm(const std::string& fileName, const char* directory, int* counts);

    unsigned getChanges();

    float getCameraFocus() const { return camera_focus; }
    float getRecoveryTimeout() const { return recovery_timeout; }
    float getMinFaceScale() const { return min_face_scale; }
    float getMaxFaceScale() const { return max_face_scale; }
    float getFaceDetectorSensitivity() const { return face_detector_sensitivity; }
    unsigned getLbfStageModifier() const { return lbf_stage_modifier; }
    unsigned getLbfNperturb() const { return lbf_nperturb; }
    unsigned getLbfNperturbThreads() const { return lbf_nperturb_threads; }
    unsigned getProcessEyes() const { return process_eyes; }
    unsigned getUseONN() const { return use_onn; }
    unsigned getRefineEars() const { return refine_ears; }
    int getPoseModelAuCount() const { return poseModelAuCount; }
    int getAuModelAuCount() const { return auModelAuCount; }
    int getMeshModelAuCount() const { return meshModelAuCount; }
    int getPoseModelSuCount() const { return poseModelSuCount; }
    int getAuModelSuCount() const { return auModelSuCount; }
    int getMeshModelSuCount() const { return meshModelSuCount; }
    const std::string& getBdtsDataPath() const { return bdts_data_path; }
    const std::string& getPoseFittingModel() const { return pose_fitting_model; }
    const std::string& getAuFittingModel() const { return au_fitting_model; }
    const std::string& getMeshFittingModel() const { return mesh_fitting_model; }
    const std::string& getPoseFittingFdp() const { return pose_fitting_fdp; }
    const std::string& getAuFittingFdp() const { return au_fitting_fdp; }
    const std::string& getMeshFittingFdp() const { return mesh_fitting_fdp; }

    OqCfgArr<float> getSmoothingFactors() const;
    OqCfgArr<float> getPoseFittingPoseSensitivity() const;
    OqCfgArr<float> getRotationLimit() const;
    OqCfgArr<float> getTranslationLimit() const;
    OqCfgArr<float> getAuLimit() const;
    OqCfgArr<float> getPoseFittingAuSensitivity() const;
    OqCfgArr<float> getPoseFittingSuSensitivity() const;
    OqCfgArr<float> getAuFittingAuSensitivity() const;
    OqCfgArr<float> getAuFittingSuSensitivity() const;
    OqCfgArr<float> getMeshFittingAuSensitivity() const;
    OqCfgArr<float> getMeshFittingSuSensitivity() const;
    OqCfgArr<int> getPoseFittingAuUse() const;
    OqCfgArr<int> getPoseFittingSuUse() const;
    OqCfgArr<int> getAuFittingAuUse() const;
    OqCfgArr<int> getAuFittingSuUse() const;
    OqCfgArr<int> getMeshFittingAuUse() const;
    OqCfgArr<int> getMeshFittingSuUse() const;
    OqCfgArr<std::string> getAuNames() const;

    // Setters return true when the value was taken; on false nothing changes.
    bool setCameraFocus(float value);
    bool setRecoveryTimeout(float value);
    bool setMinFaceScale(float value);
    bool setMaxFaceScale(float value);
    bool setFaceDetectorSensitivity(float value);
    bool setLbfStageModifier(unsigned value);
    bool setLbfNperturb(unsigned value);
    bool setLbfNperturbThreads(unsigned value);
    bool setProcessEyes(unsigned value);
    bool setUseONN(unsigned value);
    bool setRefineEars(unsigned value);
    bool setBdtsDataPath(std::string path);

    bool setSmoothingFactors(const OqCfgArr<float>& values);
    bool setRotationLimit(const OqCfgArr<float>& values);
    bool setTranslationLimit(const OqCfgArr<float>& values);
    bool setAuLimit(const OqCfgArr<float>& values);
    bool setPoseFittingPoseSensitivity(const OqCfgArr<float>& values);
    bool setPoseFittingAuSensitivity(const OqCfgArr<float>& values);
    bool setPoseFittingSuSensitivity(const OqCfgArr<float>& values);
    bool setAuFittingAuSensitivity(const OqCfgArr<float>& values);
    bool setAuFittingSuSensitivity(const OqCfgArr<float>& values);
    bool setMeshFittingAuSensitivity(const OqCfgArr<float>& values);
    bool setMeshFittingSuSensitivity(const OqCfgArr<float>& values);
    bool setPoseFittingAuUse(const OqCfgArr<int>& values);
    bool setPoseFittingSuUse(const OqCfgArr<int>& values);
    bool setAuFittingAuUse(const OqCfgArr<int>& values);
    bool setAuFittingSuUse(const OqCfgArr<int>& values);
    bool setMeshFittingAuUse(const OqCfgArr<int>& values);
    bool setMeshFittingSuUse(const OqCfgArr<int>& values);
    bool setAuNames(const OqCfgArr<std::string>& names);

    // "" or "none" removes the model; otherwise the file (relative to
    // configDirectory) must have action units and shape units.
    bool setPoseFittingModel(std::string name);
    bool setAuFittingModel(std::string name);
    bool setMeshFittingModel(std::string name);
    // "" clears the name; any other name must open relative to configDirectory.
    bool setPoseFittingFdp(std::string name);
    bool setAuFittingFdp(std::string name);
    bool setMeshFittingFdp(std::string name);

    void enableAuModel();
    void disableAuModel();
    void enableMeshModel();
    void disableMeshModel();

    unsigned changeFlags;
    std::string bdts_data_path;
    std::string pose_fitting_model;
    std::string au_fitting_model;
    std::string mesh_fitting_model;
    std::string model_filename;
    std::string fdp_filename;
    std::string pose_fitting_fdp;
    std::string au_fitting_fdp;
    std::string mesh_fitting_fdp;
    std::string* au_names;  // auModelAuCount entries, or null
    // N x 1 lists (CV_32SC1 use flags, CV_32FC1 otherwise), owned; null when absent.
    CvMat* mesh_fitting_au_use;
    CvMat* mesh_fitting_su_use;
    CvMat* mesh_fitting_au_sensitivity;
    CvMat* mesh_fitting_su_sensitivity;
    CvMat* au_fitting_au_use;
    CvMat* au_fitting_su_use;
    CvMat* au_fitting_au_sensitivity;
    CvMat* au_fitting_su_sensitivity;
    CvMat* pose_fitting_au_use;
    CvMat* pose_fitting_su_use;
    CvMat* pose_fitting_pose_sensitivity;
    CvMat* pose_fitting_au_sensitivity;
    CvMat* pose_fitting_su_sensitivity;
    CvMat* rotation_limit;
    CvMat* translation_limit;
    CvMat* action_unit_limit;
    CvMat* smoothing_factors;
    float camera_focus;
    float recovery_timeout;
    float min_face_scale;
    float max_face_scale;
    float face_detector_sensitivity;
    unsigned lbf_stage_modifier;
    unsigned lbf_nperturb;
    unsigned lbf_nperturb_threads;
    unsigned process_eyes;
    unsigned use_onn;
    unsigned refine_ears;
    bool auModelDisabled;
    bool meshModelDisabled;
    std::string log_filename;
    std::string configDirectory;
    int poseModelAuCount;
    int meshModelAuCount;
    int auModelAuCount;
    int poseModelSuCount;
    int auModelSuCount;
    int meshModelSuCount;

private:
    enum ModelRole { POSE_MODEL, AU_MODEL, MESH_MODEL };
    bool setModel(ModelRole role, const std::string& name);
    void releaseModelLists(ModelRole role);
    void createModelLists(ModelRole role, int au, int su);
    bool setFdp(std::string& field, const std::string& name);
    void readUnitLists(const std::string& text);
};

void swap(OrlithSettings& a, OrlithSettings& b);

}  // namespace OrlithSDK
