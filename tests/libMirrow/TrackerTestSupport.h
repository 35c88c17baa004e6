#pragma once
// Shared set-up of the tracker facade tests: a data directory written by the
// fixture writers with a configuration beside it, a tracker whose internals
// the tests can read, scripted tracker cores and generated frames.

#include "FDP.h"
#include "FaceData.h"
#include "OrlithDetector.h"
#include "OrlithSettings.h"
#include "OrlithTracker.h"
#include "OrlithTrackerCore.h"
#include "OrlithTrackerInternal.h"
#include "fixtures/CfgWriter.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/FaceFinderCascadeWriter.h"
#include "fixtures/FaceModelFixture.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trackertest {

using OrlithSDK::FaceData;
using OrlithSDK::FDP;
using OrlithSDK::OrlithDetector;
using OrlithSDK::OrlithSettings;
using OrlithSDK::OrlithTracker;
using OrlithSDK::OrlithTrackerCore;
using OrlithSDK::OrlithTrackerInternal;

// The tracker with its internals readable.
class TestTracker : public OrlithTracker {
public:
    using OrlithTracker::OrlithTracker;
    using OrlithTracker::activeSettings;
    using OrlithTracker::auLoaded;
    using OrlithTracker::auModel;
    using OrlithTracker::changes;
    using OrlithTracker::detector;
    using OrlithTracker::detectorPath;
    using OrlithTracker::faceCount;
    using OrlithTracker::faceImages;
    using OrlithTracker::faceRects;
    using OrlithTracker::faceTrackers;
    using OrlithTracker::frameTime;
    using OrlithTracker::genericLoaded;
    using OrlithTracker::grayFrame;
    using OrlithTracker::measuredFrameRate;
    using OrlithTracker::meshLoaded;
    using OrlithTracker::meshModel;
    using OrlithTracker::pendingSettings;
    using OrlithTracker::poseLoaded;
    using OrlithTracker::poseModel;
    using OrlithTracker::previousFaceImages;
    using OrlithTracker::ready;
    using OrlithTracker::recoveryTimeout;
    using OrlithTracker::smoothingFactors;
    using OrlithTracker::trackingStatus;
};

// What a scripted core reports, shared by every core of one face slot so a
// test can steer a face whatever core object its tracker holds now.
struct FaceScript {
    bool found = false;
    float x = 0.5f;  // point 12.1, normalised, y up
    float y = 0.5f;
    int faceScale = 100;
    // Calls seen.
    int searches = 0;
    int resets = 0;
    bool lastAdditionalFace = false;
    // Pixel values of the current image at the last call, at probe.
    cv::Point probe{0, 0};
    int probeValue = -1;
    int previousProbeValue = -1;
};

// A core that reports the script of its face slot. The points it returns
// hold 12.1 and two pupils beside it.
class ScriptedCore : public OrlithTrackerCore {
public:
    ScriptedCore(FaceScript* script, std::vector<std::string>* log, OrlithDetector* detector)
        : script(script), log(log), detector(detector)
    {
    }
    ~ScriptedCore() override
    {
        if (log)
            log->push_back(std::string("delete") + (detector && detector->frontalAligner ? " aligner" : "") +
                           (detector && detector->pupilFrontend ? " pupil" : ""));
    }

    bool getTrackingPoints(IplImage* current, IplImage* previous, FDP* out, bool additionalFace) override
    {
        ++script->searches;
        script->lastAdditionalFace = additionalFace;
        script->probeValue = pixel(current);
        script->previousProbeValue = pixel(previous);
        if (!script->found)
            return false;
        out->reset();
        out->setFPPos(12, 1, script->x, script->y, 0.0f);
        out->setFPPos(3, 5, script->x + 0.05f, script->y + 0.05f, -1.0f);
        out->setFPPos(3, 6, script->x - 0.05f, script->y + 0.05f, -1.0f);
        return true;
    }
    int pixel(IplImage* image) const
    {
        if (!image || script->probe.x < 0 || script->probe.y < 0 || script->probe.x >= image->width ||
            script->probe.y >= image->height)
            return -1;
        return reinterpret_cast<unsigned char*>(image->imageData)[script->probe.y * image->widthStep + script->probe.x];
    }
    void resetTrackerState() override { ++script->resets; }
    void resetEarsRefiner(OrlithDetector*, OrlithSDK::Candide3Model*, OrlithSDK::Candide3Model*,
                          OrlithSDK::Candide3Model*) override
    {
    }
    float calculateTrackingQuality(FDP*, float) const override { return 0.9f; }
    int getFaceScale() const override { return script->faceScale; }
    bool refineEars() const override { return false; }

    FaceScript* script;
    std::vector<std::string>* log;
    OrlithDetector* detector;
};

// Scripts for every face slot and the factory that hands them to the cores.
// Each core creation and deletion is logged; a deletion also records whether
// the detector still held its frontal aligner and pupil network then.
struct CoreScripts {
    FaceScript faces[OrlithTracker::kMaxFaces];
    std::vector<std::string> log;
    int created = 0;

    OrlithTracker::CoreFactory factory()
    {
        return [this](int face, unsigned, OrlithDetector* detector) -> OrlithTrackerCore* {
            ++created;
            log.push_back("create");
            return new ScriptedCore(&faces[face], &log, detector);
        };
    }
};

// A data directory (both paths, every file), optionally the small face model,
// and a configuration beside them.
struct DataSetup {
    fixtures::TempDir dir;
    fixtures::DetectorDataSet data;
    fixtures::FaceModelFixture model = fixtures::FaceModelFixture::small();
    // Keys written to the configuration, in key order.
    std::map<std::string, std::string> cfg;
    bool withModel = false;

    DataSetup()
    {
        cfg["bdts_data_path"] = "bdts";
        cfg["recovery_timeout"] = "100";
        cfg["process_eyes"] = "0";
        cfg["use_onn"] = "0";
        cfg["refine_ears"] = "0";
        cfg["lbf_nperturb"] = "1";
    }

    // Names the small face model as the pose model (written by write()).
    void usePoseModel()
    {
        withModel = true;
        cfg["pose_fitting_model"] = "face.wfm";
        cfg["pose_fitting_fdp"] = "face.fdp";
        cfg["camera_focus"] = "3";
        cfg["rotation_limit"] = "-1.4 1.4 1.6 4.7 -1.4 1.4";
        cfg["translation_limit"] = "-10 10 -10 10 0.01 100";
    }

    std::string cfgText() const
    {
        fixtures::CfgWriter w;
        for (const auto& kv : cfg)
            w.line(kv.first + " " + kv.second);
        return w.text();
    }

    // Writes the data directory (once), the face model when used and the
    // configuration; returns the configuration's path.
    std::string write(const std::string& cfgName = "tracker.cfg")
    {
        if (!written) {
            EXPECT_FALSE(data.write(dir.path(), "bdts").empty());
            written = true;
        }
        if (withModel)
            model.save(dir);
        return dir.writeText(cfgName, cfgText());
    }

private:
    bool written = false;
};

inline cv::Mat frameWithSquares(int width, int height, int channels, const std::vector<cv::Point>& centres,
                                int side)
{
    cv::Mat grey = fixtures::lightImage(width, height);
    for (const cv::Point& c : centres)
        fixtures::drawDarkSquare(grey, c.x, c.y, side);
    if (channels == 1)
        return grey;
    cv::Mat out;
    cv::Mat planes[4] = {grey, grey, grey, grey};
    cv::merge(planes, size_t(channels), out);
    return out;
}

// A tracker over the given configuration whose per-face trackers use the
// scripted cores.
inline std::unique_ptr<TestTracker> scriptedTracker(const std::string& cfgPath, CoreScripts& scripts)
{
    std::unique_ptr<TestTracker> tracker(new TestTracker(cfgPath.c_str()));
    tracker->setCoreFactory(scripts.factory());
    return tracker;
}

// track() on a packed frame of format 1 (BGR, 3 channels) or 2 (grey).
inline int* trackFrame(OrlithTracker& tracker, const cv::Mat& frame, FaceData* out, int64_t timeStamp,
                       int maxFaces)
{
    const int format = frame.channels() == 1 ? 2 : 1;
    return tracker.track(frame.cols, frame.rows, reinterpret_cast<const char*>(frame.data), out, format, 0, 0,
                         timeStamp, maxFaces);
}

}  // namespace trackertest
