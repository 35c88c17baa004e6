#pragma once
// Fits up to three face models (pose, action units, mesh) to the feature points
// of a frame and writes head pose and the model's points into a FaceData.

#include "FDP.h"

namespace OrlithSDK {

class Candide3Model;
class EIFModelFitter;
class FaceData;

// 0: tracking (fitters kept frame after frame), 1: one-shot.
enum FittingMethod : int { UPDATE_FITTING_METHOD = 0, STANDALONE_FITTING_METHOD = 1 };

class OrlithModelFitter {
public:
    // With ownModels every non-null model is deep-copied; a model given for
    // several roles is copied once and shared by them.
    OrlithModelFitter(Candide3Model* pose, Candide3Model* au, Candide3Model* mesh, bool ownModels,
                      FittingMethod method);
    OrlithModelFitter(Candide3Model* model, bool ownModels, FittingMethod method);
    ~OrlithModelFitter();
    OrlithModelFitter(const OrlithModelFitter&) = delete;
    OrlithModelFitter& operator=(const OrlithModelFitter&) = delete;

    // points: normalised, y from the top edge. out's points3D, points3DRelative
    // and points2D must exist. freezePose: six values that hold the pose during
    // the shape fit, or null.
    bool do_fitting(const FDP* points, int width, int height, FaceData* out, bool found, float* freezePose);
    void reset(bool deleteFitters);
    void setInitYaw(int yaw);
    void setInitPose(const float* pose);
    static void setPose(float* out, const float* translation, const float* rotation);
    void resampleContourPoints(FDP* points, int width, int height, FaceData* out, float* freezePose,
                               EIFModelFitter* fitter);

    FittingMethod method;
    Candide3Model* poseModel;
    Candide3Model* auModel;
    Candide3Model* meshModel;
    EIFModelFitter* poseFitter = nullptr;
    EIFModelFitter* auFitter = nullptr;
    EIFModelFitter* meshFitter = nullptr;
    bool needFitters = true;
    bool frontalShapeDone = false;
    float initYaw;
    float initPose[6] = {0, 0, 0, 0, 0, 0};
    bool initPoseSet = false;
    bool shapeFitted = false;
    bool ownModels;
    FDP ownPoints;

private:
    void set_default_parameters_();
    void deleteFitters();
    bool create_model_fitters(const FDP* points);
    bool calculate_pose_shape_units_(const FDP* points, int width, int height, FaceData* out,
                                     const float* freezePose);
    bool calculate_pose_action_units_(const FDP* points, int width, int height, FaceData* out,
                                      const float* freezePose);
    bool update_fitting_method_(const FDP* points, int width, int height, FaceData* out, bool found,
                                const float* freezePose);
    bool standalone_fitting_method_(const FDP* points, int width, int height, FaceData* out,
                                    const float* freezePose);
    void writePose(FaceData* out) const;
    void writeResults(int width, int height, FaceData* out);
    bool fail(FaceData* out);
    void zeroUnits(Candide3Model* model);
};

}  // namespace OrlithSDK
