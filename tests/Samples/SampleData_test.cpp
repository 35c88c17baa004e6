// The shipped data set holds every file the default configuration needs;
// kelvane-sampledata writes a fixed stand-in set of the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "OrlithDetector.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/Subprocess.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestVideo.h"

namespace fs = std::filesystem;

namespace {

const std::string kShipped = std::string(KELVANE_SOURCE_DIR) + "/Samples/data/";

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files below dir, as paths relative to it.
std::set<std::string> filesBelow(const std::string& dir)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

// The neural path's files, which the stand-in set leaves out.
std::set<std::string> neuralFiles()
{
    using fixtures::DetectorFile;
    std::set<std::string> names;
    for (DetectorFile f : {DetectorFile::FaceFinderNetwork, DetectorFile::Stage1Network, DetectorFile::Stage2Network,
                           DetectorFile::MeanImage, DetectorFile::StdDevImage, DetectorFile::Landmarks,
                           DetectorFile::InitShape})
        names.insert(fixtures::detectorFileName(f));
    return names;
}

}  // namespace

// The stand-in data set (small fixed models that find a dark square) is the
// same bytes every time, holds the same files as the shipped trained set
// apart from the neural path's, and both load completely in the detector;
// the shipped set also loads for the neural path with both stages.
TEST(SampleData, StandInSetIsFixedAndBothSetsLoad)
{
    fixtures::TempDir first, second;
    for (const std::string& dir : {first.path(), second.path()}) {
        const fixtures::ProcessResult r = fixtures::runProcess(KELVANE_SAMPLEDATA_EXE, {"data", dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::set<std::string> written = filesBelow(first.path() + "bdts");
    ASSERT_FALSE(written.empty());
    std::set<std::string> shipped = filesBelow(kShipped + "bdts");
    for (const std::string& name : neuralFiles()) {
        EXPECT_EQ(shipped.erase(name), 1u) << "shipped set lacks " << name;
        EXPECT_EQ(written.count(name), 0u) << name;
    }
    EXPECT_EQ(shipped, written);
    EXPECT_EQ(filesBelow(second.path() + "bdts"), written);
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(readBytes(first.path() + "bdts/" + name) == readBytes(second.path() + "bdts/" + name));
    }
    EXPECT_EQ(readBytes(first.path() + "NeuralNet.cfg"), readBytes(kShipped + "NeuralNet.cfg"));

    for (const std::string& dir : {first.path() + "bdts/", kShipped + "bdts/"}) {
        SCOPED_TRACE(dir);
        OrlithSDK::OrlithDetector detector(dir.c_str());
        detector.loadFaceDetectorData(dir.c_str());
        detector.loadAlignData(dir.c_str());
        EXPECT_TRUE(detector.isInitialized());
    }
    const std::string shippedData = kShipped + "bdts/";
    OrlithSDK::OrlithDetector neural(shippedData.c_str());
    neural.setUseONN(2);
    neural.loadFaceDetectorData(shippedData.c_str());
    neural.loadAlignData(shippedData.c_str());
    EXPECT_TRUE(neural.isInitialized());
}

// Every file the classical path, the pupil network and the ear regressions
// read is there.
TEST(SampleData, HoldsEveryFileOfTheClassicalPath)
{
    using fixtures::DetectorFile;
    for (DetectorFile f : {DetectorFile::Cascade, DetectorFile::FrontalAligner, DetectorFile::ProfileAligner,
                           DetectorFile::Verifier, DetectorFile::InitShapeNetwork, DetectorFile::InitShapes,
                           DetectorFile::PupilNetwork, DetectorFile::FrontalEarAligner,
                           DetectorFile::ProfileEarAligner, DetectorFile::EngineConfig}) {
        const std::string name = fixtures::detectorFileName(f);
        SCOPED_TRACE(name);
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(fs::is_regular_file(kShipped + "bdts/" + name));
    }
}

TEST(SampleData, PatternVideoHasTheAskedFrames)
{
    fixtures::TempDir dir;
    const std::string path = dir.path() + "pattern.avi";
    const fixtures::ProcessResult r = fixtures::runProcess(KELVANE_SAMPLEDATA_EXE, {"video", path, "7"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fixtures::readableFrames(path), 7);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"video", path, "0"}, {"video", path, "x"}, {"data"}, {"other", path}}) {
        EXPECT_EQ(fixtures::runProcess(KELVANE_SAMPLEDATA_EXE, bad).status, 2);
    }
}
