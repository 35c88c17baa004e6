// Set-up of the tracker: everything at the first frame, after a reset, a stop,
// an invalid frame or a change of geometry, format or face count (change bits
// 511); only what the change bits select after a settings change.
#include "OrlithTracker.h"

#include "Candide3Model.h"
#include "LBFTrackerCore.h"
#include "ONNTrackerCore.h"
#include "OrlithDetector.h"
#include "OrlithSettings.h"
#include "OrlithTrackerInternal.h"
#include "TrackerGUIInterface.h"

#include <opencv2/core/core_c.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace OrlithSDK {

namespace {

// Bits whose work reloads detector networks that tracker cores made runners
// from: the data path, ears, eyes and the detection path.
const unsigned kCoreBits = OrlithSettings::CHANGE_BDTS_DATA_PATH | OrlithSettings::CHANGE_REFINE_EARS |
                           OrlithSettings::CHANGE_PROCESS_EYES | OrlithSettings::CHANGE_USE_ONN;
// CHANGE_DETECTOR alone re-runs initDetector without releasing the tracker cores.
const unsigned kDetectorBits = kCoreBits | OrlithSettings::CHANGE_DETECTOR;

// Used only in error messages. An empty string means getcwd failed, for example when the path does
// not fit the buffer.
std::string workingDirectory()
{
    char buffer[448];
    if (!getcwd(buffer, sizeof buffer))
        return std::string();
    return buffer;
}

}  // namespace

// Asking with CHANGE_ALL is true only for a full set-up; any other mask is true on any shared bit.
// For example, with changes equal to CHANGE_SMOOTHING_FACTORS, CHANGE_ALL gives false and
// CHANGE_SMOOTHING_FACTORS gives true.
bool OrlithTracker::shouldReset(int bits) const
{
    if (bits == int(OrlithSettings::CHANGE_ALL))
        return changes == OrlithSettings::CHANGE_ALL;
    return (changes & unsigned(bits)) != 0;
}

bool OrlithTracker::Init()
{
    ++counts.setups;
    // Until the first calculateOccludeForMT, faces 1 and up have this whole-frame rectangle zeroed
    // out of their images, so on the first frame only face 0 sees the picture.
    faceRects[0] = cvRect(0, 0, frameWidth, frameHeight);
    for (int i = 1; i < faceCount; ++i)
        faceRects[i] = cvRect(0, 0, 1, 1);
    for (int i = 0; i < kMaxFaces; ++i)
        trackingStatus[i] = 0;

    // A data path changed without its bit (settings edited by hand) is a
    // change of the data path, whatever else is pending.
    if (detector && activeSettings->bdts_data_path != detectorPath)
        changes |= OrlithSettings::CHANGE_BDTS_DATA_PATH;

    // Nothing made from the detector's networks may outlive their reload.
    if (changes == OrlithSettings::CHANGE_ALL) {
        // A full set-up deletes the trackers. A change of core bits only releases their cores and
        // keeps the trackers.
        for (int i = 0; i < kMaxFaces; ++i) {
            delete faceTrackers[i];
            faceTrackers[i] = nullptr;
        }
    } else if (changes & kCoreBits) {
        for (int i = 0; i < kMaxFaces; ++i)
            if (faceTrackers[i])
                faceTrackers[i]->releaseCore();
    }

    if (shouldReset(int(kDetectorBits)))
        initDetector();
    if (shouldReset(OrlithSettings::CHANGE_MODELS))
        initModels();

    // The clock base restarts and grayFrame is released before grabFrame(true), so the ring
    // restarts and the grey image takes the new size.
    getCurrentTimeMs(true);
    if (grayFrame)
        cvReleaseImage(&grayFrame);
    grayFrame = nullptr;
    grabFrame(true);

    initTrackerInternal();
    ready = true;
    return true;
}

void OrlithTracker::initDetector()
{
    const OrlithSettings& s = *activeSettings;

    // The search ranges and sensitivity are set on both core classes on every detector set-up,
    // whichever class is in use.
    ONNTrackerCore::setFaceScaleSearchRange(s.min_face_scale, s.max_face_scale);
    ONNTrackerCore::setFaceDetectorSensitivity(s.face_detector_sensitivity);
    LBFTrackerCore::setFaceScaleSearchRange(s.min_face_scale, s.max_face_scale);
    LBFTrackerCore::setFaceDetectorSensitivity(s.face_detector_sensitivity);

    const bool refinePupils = (s.process_eyes & 2u) != 0;
    const bool refineEars = s.refine_ears != 0;

    // The detector is rebuilt when there is none or its path differs.
    if (!detector || detectorPath != s.bdts_data_path) {
        // A new detector has nothing loaded: everything below loads. (Init
        // has released the cores: a new path always carries its bit there.)
        changes |= OrlithSettings::CHANGE_BDTS_DATA_PATH;
        detectorPath = s.bdts_data_path;
        delete detector;
        detector = nullptr;
        detector = new OrlithDetector(detectorPath.c_str());
        ++counts.detectorsBuilt;
    }
    const char* dir = detectorPath.c_str();

    detector->setLBFStageModifier(int(s.lbf_stage_modifier));
    detector->setTrackerPerturbationNum(int(s.lbf_nperturb));
    detector->setTrackerPerturbationThreadsNum(int(s.lbf_nperturb_threads));

    // Read after the path bit may have been added above, so a rebuilt detector counts as a path
    // change.
    const bool pathChanged = (changes & OrlithSettings::CHANGE_BDTS_DATA_PATH) != 0;
    if (changes & (OrlithSettings::CHANGE_USE_ONN | OrlithSettings::CHANGE_BDTS_DATA_PATH)) {
        detector->setUseONN(s.use_onn);
        detector->deleteAlignData();
        detector->loadAlignData(dir);
        ++counts.alignDataLoads;
        detector->deleteFaceDetectorData();
        detector->loadFaceDetectorData(dir);
        ++counts.faceDetectorLoads;
    }
    // A refinement switched off drops its model; a new path reloads it; a
    // model already loaded is kept otherwise.
    if (changes & (OrlithSettings::CHANGE_PROCESS_EYES | OrlithSettings::CHANGE_BDTS_DATA_PATH)) {
        detector->setRefinePupils(refinePupils);
        if (!refinePupils || pathChanged)
            detector->deletePupilNNModel();
        if (refinePupils) {
            detector->loadPupilNNModel(dir);
            ++counts.pupilLoads;
        }
    }
    if (changes & (OrlithSettings::CHANGE_REFINE_EARS | OrlithSettings::CHANGE_BDTS_DATA_PATH)) {
        detector->setRefineEars(refineEars);
        if (!refineEars || pathChanged)
            detector->deleteEarsCascades();
        if (refineEars) {
            detector->loadEarsCascades(dir);
            ++counts.earLoads;
        }
    }

    // A detector that failed to load shows a message and ends the process with status 1.
    if (!detector->isInitialized()) {
        const std::string cwd = workingDirectory();
        std::string text = "BDTS detector initialisation failed (loading data).\nPath provided: ";
        text += detectorPath;
        text += "\nWorking directory: ";
        text += cwd;
        text += "\n";
        messageInterface->displayMessage(text.c_str(), "BDTS detector initialisation failed", 16);
        std::fflush(stdout);
        std::exit(1);
    }
}

void OrlithTracker::initModels()
{
    // The loaded flags are cleared before the models are released, so no flag outlives its model.
    genericLoaded = poseLoaded = auLoaded = meshLoaded = false;
    releaseModels();

    genericLoaded = loadModel(&poseModel, Candide3Model::GENERIC_MODEL);
    // The disabled switches are recorded before the early return, so they hold even when the
    // generic model loads.
    auDisabled = activeSettings->auModelDisabled;
    meshDisabled = activeSettings->meshModelDisabled;
    // A loaded generic model sits in the pose slot alone, and no role models are loaded.
    if (genericLoaded)
        return;

    poseLoaded = loadModel(&poseModel, Candide3Model::POSE_FITTING_MODEL);
    if (!auDisabled)
        auLoaded = loadModel(&auModel, Candide3Model::AU_FITTING_MODEL);
    if (!meshDisabled)
        meshLoaded = loadModel(&meshModel, Candide3Model::MESH_FITTING_MODEL);

    // The pose fit needs only the vertices that carry feature points.
    if (poseModel != meshModel && poseLoaded) {
        Candide3Model* reduced = new Candide3Model();
        if (!reduced->initReduced(poseModel)) {
            delete reduced;  // keep the full model
            return;
        }
        if (auModel == poseModel)
            auModel = reduced;
        delete poseModel;
        poseModel = reduced;
    }
}

// Maps the role to its file, and any other type loads the generic model. An empty file or "none"
// returns false with no message and leaves the slot as it was. A new model receives the current
// ipd.
bool OrlithTracker::loadModel(Candide3Model** slot, int type)
{
    const OrlithSettings& s = *activeSettings;
    const std::string* file;
    const char* name;
    switch (type) {
    case Candide3Model::POSE_FITTING_MODEL:
        file = &s.pose_fitting_model;
        name = "Pose fitting model";
        break;
    case Candide3Model::AU_FITTING_MODEL:
        file = &s.au_fitting_model;
        name = "Au fitting model";
        break;
    case Candide3Model::MESH_FITTING_MODEL:
        file = &s.mesh_fitting_model;
        name = "Mesh fitting model";
        break;
    default:
        file = &s.model_filename;
        name = "Candide3 model";
        type = Candide3Model::GENERIC_MODEL;
        break;
    }
    if (file->empty() || *file == "none")
        return false;

    // A role whose file another role already loaded shares that object.
    if (type == Candide3Model::AU_FITTING_MODEL && *file == s.pose_fitting_model) {
        *slot = poseModel;
        if (!poseModel)
            return false;
        poseModel->loadAuNames(activeSettings);
        return true;
    }
    if (type == Candide3Model::MESH_FITTING_MODEL) {
        if (*file == s.pose_fitting_model) {
            *slot = poseModel;
            return poseModel != nullptr;
        }
        if (*file == s.au_fitting_model) {
            *slot = auModel;
            return auModel != nullptr;
        }
    }

    Candide3Model* model = new Candide3Model();
    ++counts.modelLoads;
    if (model->init(activeSettings, cfgDir.c_str(), Candide3Model::MODEL_TYPE(type))) {
        model->setIPD(ipd);
        *slot = model;
        return true;
    }
    // A failed load shows a message, deletes the model and nulls the slot.
    std::string text = name;
    text += " initialisation failed (loading data).\nWorking directory: ";
    text += workingDirectory();
    text += "\n";
    messageInterface->displayMessage(text.c_str(), "Model initialisation failed", 16);
    delete model;
    *slot = nullptr;
    return false;
}

// A full set-up creates trackers for the first faceCount slots only and a fresh 8 x 1 factor
// matrix filled with -1. Each tracker's factory copy captures its own face index.
void OrlithTracker::initTrackerInternal()
{
    const OrlithSettings& s = *activeSettings;

    if (shouldReset(int(OrlithSettings::CHANGE_ALL))) {
        for (int i = 0; i < kMaxFaces; ++i) {
            delete faceTrackers[i];
            faceTrackers[i] = nullptr;
        }
        for (int i = 0; i < faceCount; ++i) {
            faceTrackers[i] = new OrlithTrackerInternal();
            if (coreFactory) {
                const CoreFactory factory = coreFactory;
                faceTrackers[i]->setCoreFactory([factory, i](unsigned useONN, OrlithDetector* d) {
                    return factory(i, useONN, d);
                });
            }
            ++counts.trackersCreated;
        }
        if (smoothingFactors)
            cvReleaseMat(&smoothingFactors);
        smoothingFactors = cvCreateMat(8, 1, CV_32FC1);
        cvSet(smoothingFactors, cvScalarAll(-1.0));
    }
    // Settings made in code may have no list: the -1 values stay then.
    if (shouldReset(OrlithSettings::CHANGE_SMOOTHING_FACTORS) && s.smoothing_factors) {
        const CvMat* given = s.smoothing_factors;
        const int n = std::min(given->rows * given->cols, 8);
        if (CV_MAT_TYPE(given->type) == CV_32FC1)
            for (int k = 0; k < n; ++k)
                smoothingFactors->data.fl[k] = given->data.fl[k];
    }
    if (shouldReset(OrlithSettings::CHANGE_RECOVERY_TIMEOUT))
        recoveryTimeout = s.recovery_timeout;

    // Only models that loaded get the eye and focus settings. A shared object is set once per
    // role, with the same values each time.
    Candide3Model* const loaded[3] = {poseLoaded ? poseModel : nullptr, auLoaded ? auModel : nullptr,
                                      meshLoaded ? meshModel : nullptr};
    for (Candide3Model* model : loaded) {
        if (!model)
            continue;
        if (shouldReset(OrlithSettings::CHANGE_PROCESS_EYES))
            model->processEyes = int(s.process_eyes & 1u);
        if (shouldReset(OrlithSettings::CHANGE_CAMERA_FOCUS))
            model->focalLength = s.camera_focus;
    }

    for (int i = 0; i < faceCount; ++i) {
        // Each tracker receives the change bits and chooses from them what to redo.
        faceTrackers[i]->init(grayFrame, detector, poseModel, auModel, meshModel, smoothingFactors, int(changes));
        if (shouldReset(OrlithSettings::CHANGE_MODELS))
            faceTrackers[i]->setIPD(ipd);
        if (shouldReset(OrlithSettings::CHANGE_RECOVERY_TIMEOUT))
            faceTrackers[i]->setRecoveryTimeout(saturatingInt(recoveryTimeout));
    }
}

}  // namespace OrlithSDK
