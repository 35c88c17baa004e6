// The shipped sample data set is what kelvane-sampledata writes, byte for
// byte, and holds every file the default configuration needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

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

}  // namespace

TEST(SampleData, ToolReproducesTheShippedBytes)
{
    fixtures::TempDir dir;
    const fixtures::ProcessResult r = fixtures::runProcess(KELVANE_SAMPLEDATA_EXE, {"data", dir.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::set<std::string> written = filesBelow(dir.path() + "bdts");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(filesBelow(kShipped + "bdts"), written);
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(readBytes(dir.path() + "bdts/" + name) == readBytes(kShipped + "bdts/" + name))
            << "run kelvane-sampledata data Samples/data to regenerate";
    }
    EXPECT_EQ(readBytes(dir.path() + "NeuralNet.cfg"), readBytes(kShipped + "NeuralNet.cfg"));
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
