/*
 * Checks the engine's one-time start-up. The first ONNInit call reads NeuralNet.cfg from the given
 * directory, sets the global backend and thread count, marks isConfigRead and clears the plugin
 * manager's plugins directory. When the file is absent it prints a notice and keeps the presets.
 * Every later call, whatever its directory, reads and prints nothing. Each test expects no earlier
 * ONNInit call in its process, since each checks what a first call does.
 */
#include "ONNInit.h"

#include "Oruna/OrunaSelector.h"
#include "Oruna/PluginManager.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using ONN::EBackend;
using ONN::OrunaSelector;

namespace {

// The exact text ONNInit prints for an absent file: path is the directory as passed plus the file
// name, and it is compared byte for byte with the captured output.
std::string missingNotice(const std::string& path)
{
    return "Missing NeuralNet.cfg file which should be located in: " + path +
           ".\nContinuing to work with the preset values for backend and thread count.\n";
}

}  // namespace

TEST(ONNInit, ReadsTheConfigurationOnceFromTheFirstDirectory)
{
    fixtures::TempDir dir;
    dir.writeText("cfg/NeuralNet.cfg", "EBackend ZELKOR\nThreadCount 3\n");
    // A file that must never be read: its thread count of 7 would show up if a later call read it.
    dir.writeText("other/NeuralNet.cfg", "ThreadCount 7\n");
    EXPECT_FALSE(OrlithSDK::isConfigRead);
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "./");

    testing::internal::CaptureStdout();
    OrlithSDK::ONNInit(dir.path() + "cfg/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(OrlithSDK::isConfigRead);
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetBackend(), EBackend::ZELKOR);
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetThreadCount(), 3);
    // The first call empties the plugins directory, which was "./" before it.
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "");

    // Later calls read and print nothing, whatever their directory.
    testing::internal::CaptureStdout();
    OrlithSDK::ONNInit(dir.path() + "other/");
    OrlithSDK::ONNInit(dir.path() + "none/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetThreadCount(), 3);
}

TEST(ONNInit, MissingFileKeepsThePresetsAndStartsOnce)
{
    fixtures::TempDir dir;
    dir.writeText("late/NeuralNet.cfg", "ThreadCount 7\n");
    // The ".." is not resolved away: the notice repeats the directory exactly as given.
    const std::string data = dir.path() + "data/bdts/../";
    testing::internal::CaptureStdout();
    OrlithSDK::ONNInit(data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), missingNotice(data + "NeuralNet.cfg"));
    EXPECT_TRUE(OrlithSDK::isConfigRead);
    // Without a file the presets stay: the AUTO backend and one thread.
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetBackend(), EBackend::AUTO);
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetThreadCount(), 1);
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "");

    testing::internal::CaptureStdout();
    // A usable file that appears later is ignored, because the missing-file call already counted
    // as the one read.
    OrlithSDK::ONNInit(dir.path() + "late/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetThreadCount(), 1);
}

TEST(ONNInit, EmptyDirectoryMeansTheWorkingDirectory)
{
    fixtures::TempDir dir;
    dir.writeText("NeuralNet.cfg", "ThreadCount 5\n");
    // This changes the working directory for the rest of the process, and an empty directory makes
    // ONNInit look for NeuralNet.cfg relative to it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    testing::internal::CaptureStdout();
    OrlithSDK::ONNInit("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(OrunaSelector::GetGlobalConfig().GetThreadCount(), 5);
}

TEST(ONNInit, ConcurrentFirstCallsStartTheEngineOnce)
{
    fixtures::TempDir dir;
    const std::string missing = dir.path() + "nothing/";
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // Six threads race on the first call; the notice appearing exactly once shows that only one of
    // them does the read.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { OrlithSDK::ONNInit(missing); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), missingNotice(missing + "NeuralNet.cfg"));
    EXPECT_TRUE(OrlithSDK::isConfigRead);
}
