#pragma once
// Shared set-up of the face-model tests: fixture files, a configuration that
// names them, loading, and synthetic tracked points from a posed model.

#include "Candide3Model.h"
#include "Common.h"
#include "FDP.h"
#include "OrlithSettings.h"
#include "fixtures/CfgWriter.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace facetest {

using OrlithSDK::Candide3Model;
using OrlithSDK::FDP;
using OrlithSDK::OrlithSettings;

const float kPi = 3.1415927f;

// A model fixture in its own directory with a configuration naming it in every
// role. Change fixture or cfg before calling settings() or load().
struct ModelSetup {
    fixtures::TempDir dir;
    fixtures::FaceModelFixture fixture;
    std::map<std::string, std::string> cfg;

    explicit ModelSetup(fixtures::FaceModelFixture f = fixtures::FaceModelFixture::small()) : fixture(std::move(f))
    {
        cfg["camera_focus"] = "3";
        cfg["process_eyes"] = "3";
        cfg["rotation_limit"] = "-1.4 1.4 1.6 4.7 -1.4 1.4";
        cfg["translation_limit"] = "-10 10 -10 10 0.01 100";
        for (const char* key : {"model_filename", "pose_fitting_model", "au_fitting_model", "mesh_fitting_model"})
            cfg[key] = "face.wfm";
        for (const char* key : {"fdp_filename", "pose_fitting_fdp", "au_fitting_fdp", "mesh_fitting_fdp"})
            cfg[key] = "face.fdp";
    }

    std::unique_ptr<OrlithSettings> settings()
    {
        fixture.save(dir);
        if (!cfg.count("action_unit_limit")) {
            std::string limits;
            for (size_t i = 0; i < fixture.model.actionUnits.size(); ++i)
                limits += " -2 2";
            if (!limits.empty())
                cfg["action_unit_limit"] = limits.substr(1);
        }
        fixtures::CfgWriter w;
        for (const auto& kv : cfg)
            w.line(kv.first + " " + kv.second);
        std::string path = w.save(dir);
        return std::make_unique<OrlithSettings>(path.c_str());
    }

    // Loads the model for a role; null when init fails.
    std::unique_ptr<Candide3Model> load(Candide3Model::MODEL_TYPE type = Candide3Model::POSE_FITTING_MODEL)
    {
        auto s = settings();
        auto m = std::make_unique<Candide3Model>();
        if (!m->init(s.get(), dir.path().c_str(), type))
            return nullptr;
        return m;
    }
};

inline void setUnits(Candide3Model& m, std::initializer_list<float> su, std::initializer_list<float> au)
{
    int i = 0;
    for (float v : su)
        m.shapeUnitValues->data.fl[i++] = v;
    i = 0;
    for (float v : au)
        m.actionUnitValues->data.fl[i++] = v;
}

// Places the model at rotation (rx, pi + ry, rz) and translation t, updates it
// and returns its feature points as a tracker would: normalised, y from the top.
inline FDP trackedPoints(Candide3Model& m, const float rotation[3], const float translation[3], int width,
                         int height)
{
    for (int i = 0; i < 3; ++i) {
        m.rotation[i] = rotation[i];
        m.translation[i] = translation[i];
    }
    m.update();
    FDP points;
    m.calculateFDP(&points, width, height, m.projectedVertices, false);
    OrlithSDK::Common::verticalFlip(&points);
    return points;
}

}  // namespace facetest
