// Tracker configuration file (.cfg) read into OrlithSettings, with two face
// models beside it whose unit counts size the lists, then copied, assigned and
// read back through the getters.
#include "FileIO.h"
#include "FuzzSupport.h"
#include "OrlithSettings.h"
#include "fixtures/FaceModelFixture.h"

#include <unistd.h>

#include <cstdint>
#include <string>

using OrlithSDK::FileIO;
using OrlithSDK::OqCfgArr;
using OrlithSDK::OrlithSettings;

namespace {

// The configuration and its models lie in cfg/; the working directory (where
// a log file is created) is the scratch directory above it.
std::string g_cfgDir;

template <typename T>
void release(OqCfgArr<T> a)
{
    delete[] a.data;
}

// A name the file may give for something the reader opens. A directory part
// could reach any file of the machine (and the log is opened for writing).
bool plainName(const std::string& name) { return name.find_first_of("/\\") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enterScratchDir();
    const std::string small = fixtures::FaceModelFixture::small().model.text();
    const std::string realistic = fixtures::FaceModelFixture::realistic().model.text();
    g_cfgDir = fuzz::writeInput("cfg/face.wfm", small);
    g_cfgDir = g_cfgDir.substr(0, g_cfgDir.size() - std::string("face.wfm").size());
    fuzz::writeInput("cfg/full.wfm", realistic);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput("cfg/tracker.cfg", data, size);
    const std::string text = FileIO::read_file("tracker.cfg", g_cfgDir.c_str());

    std::string log, pose, au, mesh;
    FileIO::read_setting(text, "log_filename", log);
    FileIO::read_setting(text, "pose_fitting_model", pose);
    FileIO::read_setting(text, "au_fitting_model", au);
    FileIO::read_setting(text, "mesh_fitting_model", mesh);
    if (!plainName(log) || !plainName(pose) || !plainName(au) || !plainName(mesh))
        return -1;

    {
        OrlithSettings settings(path.c_str());
        OrlithSettings copy(settings);
        OrlithSettings assigned;
        assigned = copy;
        release(assigned.getSmoothingFactors());
        release(assigned.getRotationLimit());
        release(assigned.getAuLimit());
        release(assigned.getPoseFittingAuUse());
        release(assigned.getAuFittingSuSensitivity());
        release(assigned.getMeshFittingSuUse());
        release(assigned.getAuNames());
        assigned.setConfigurationFile(path.c_str());
    }
    if (log.size() > 1)
        unlink(log.c_str());
    return 0;
}
