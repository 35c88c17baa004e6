/*
 * Tests the EBackend enum's names and conversions, and the Config type that holds a backend and a
 * thread count. Tests also the OrunaSelector, which takes a Config and hands out plugins from the
 * predefined backend registry. Config::Read takes whitespace-separated tokens as key and value
 * pairs, the same pairs ProcessKeyValue accepts one at a time, and prints problems on stdout, so
 * the tests capture stdout and compare it whole. The selector tests touch process-wide state, the
 * global configuration and the plugin registry, and one of them empties the registry for whatever
 * runs after it.
 */
#include "Oruna/Config.h"
#include "Oruna/OrunaSelector.h"
#include "Oruna/Plugin.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

using ONN::Config;
using ONN::EBackend;

TEST(EBackend, NamesAndValues)
{
    // The enum must fit in one byte, and only its named values have names: 0 and 4, just outside
    // them, give a null name.
    EXPECT_EQ(sizeof(EBackend), 1u);
    EXPECT_STREQ(GetBackendName(EBackend::ZELKOR), "ZELKOR");
    EXPECT_STREQ(GetBackendName(EBackend::AUTO), "AUTO");
    EXPECT_STREQ(GetBackendName(EBackend::UNDEFINED), "UNDEFINED");
    EXPECT_EQ(GetBackendName(static_cast<EBackend::_enumerated>(0)), nullptr);
    EXPECT_EQ(GetBackendName(static_cast<EBackend::_enumerated>(4)), nullptr);

    EXPECT_EQ(EBackend::_from_integral(1), EBackend::ZELKOR);
    EXPECT_EQ(EBackend::_from_integral(3), EBackend::UNDEFINED);
    // Each number without a named value must throw std::runtime_error with this exact text;
    // ADD_FAILURE is reached only if nothing is thrown.
    for (int bad : {0, 4, -1}) {
        try {
            EBackend::_from_integral(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "EBackend::_from_integral: invalid argument");
        }
    }
    EXPECT_EQ(EBackend::_from_string_nothrow("AUTO"), EBackend(EBackend::AUTO));
    // String lookup is exact, so a change of case or a trailing space gives a result that tests
    // false.
    EXPECT_FALSE(EBackend::_from_string_nothrow("auto"));
    EXPECT_FALSE(EBackend::_from_string_nothrow("ZELKOR "));
    EXPECT_TRUE(EBackend(EBackend::ZELKOR) < EBackend(EBackend::AUTO));
}

TEST(Config, ThreadCountBelowOneBecomesOne)
{
    // A default Config is AUTO with one thread, and any count below one is stored as one.
    Config c;
    EXPECT_EQ(c.GetBackend(), EBackend::AUTO);
    EXPECT_EQ(c.GetThreadCount(), 1);
    c.SetThreadCount(0);
    EXPECT_EQ(c.GetThreadCount(), 1);
    c.SetThreadCount(-5);
    EXPECT_EQ(c.GetThreadCount(), 1);
    c.SetThreadCount(6);
    EXPECT_EQ(c.GetThreadCount(), 6);
}

// Each text is read into a configuration preset to ZELKOR and 2 threads.
TEST(Config, ReadsNeuralNetCfg)
{
    struct Case {
        const char* text;
        EBackend backend;
        int threads;
        const char* output;
    };
    // Spaces, tabs and newlines all split tokens. A ThreadCount value keeps its leading signed
    // integer (12abc gives 12, +7 gives 7), saturates at INT_MAX, and ends as 1 when negative,
    // underflowing or without digits. A later key overrides an earlier one, and a key left without
    // a value is ignored.
    const Case cases[] = {
        {"EBackend ZELKOR ThreadCount 4", EBackend::ZELKOR, 4, ""},
        {"EBackend ZELKOR\nThreadCount 4\n", EBackend::ZELKOR, 4, ""},
        {"EBackend\n\n  AUTO\tThreadCount\n3", EBackend::AUTO, 3, ""},
        {"ThreadCount -3", EBackend::ZELKOR, 1, ""},
        {"ThreadCount abc", EBackend::ZELKOR, 1, ""},
        {"ThreadCount 12abc", EBackend::ZELKOR, 12, ""},
        {"ThreadCount +7", EBackend::ZELKOR, 7, ""},
        {"ThreadCount 99999999999999999999", EBackend::ZELKOR, INT_MAX, ""},
        {"ThreadCount -99999999999999999999", EBackend::ZELKOR, 1, ""},
        {"ThreadCount 5 ThreadCount 6", EBackend::ZELKOR, 6, ""},
        {"EBackend zelkor", EBackend::AUTO, 2, "Oruna: Unsupported backend name: zelkor\n"},
        {"EBackend UNDEFINED", EBackend::AUTO, 2, ""},
        {"ThreadCount 5 ThreadCount", EBackend::ZELKOR, 5, ""},
        {"# comment ThreadCount 3", EBackend::ZELKOR, 3, "Oruna: Unsupported config key named: #\n"},
        {"threadcount 8", EBackend::ZELKOR, 2, "Oruna: Unsupported config key named: threadcount\n"},
        {"", EBackend::ZELKOR, 2, ""},
    };
    // Unknown keys are consumed with their value, so the key # takes comment as its value and
    // ThreadCount 3 still applies. Keys are case-sensitive. A bad backend name resets the backend
    // to AUTO with a message, UNDEFINED does so silently, and Read still returns true.
    fixtures::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.writeText("NeuralNet.cfg", c.text);
        Config config(EBackend::ZELKOR, 2);
        // Only Read's output is captured, so out holds just this case's messages.
        testing::internal::CaptureStdout();
        const bool ok = config.Read(path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << c.text;
        EXPECT_EQ(config.GetBackend(), c.backend) << c.text;
        EXPECT_EQ(config.GetThreadCount(), c.threads) << c.text;
        EXPECT_EQ(out, c.output) << c.text;
    }
}

// Names compare whole: a name that merely starts with a backend's name (up to
// a NUL byte of the file) is unsupported.
TEST(Config, BackendNamesCompareWhole)
{
    // The explicit length keeps all eight bytes, including the NUL and the x after it.
    const std::string zelkorNul("ZELKOR\0x", 8);
    Config config(EBackend::ZELKOR, 2);
    testing::internal::CaptureStdout();
    ONN::ProcessKeyValue(config, "EBackend", zelkorNul);
    // The printed name stops at the NUL, yet the value is refused and the backend falls back to
    // AUTO.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Oruna: Unsupported backend name: ZELKOR\n");
    EXPECT_EQ(config.GetBackend(), EBackend::AUTO);

    fixtures::TempDir dir;
    // From a file the same token is refused too, and reading goes on to the ThreadCount pair after
    // it.
    const std::string path = dir.writeText("NeuralNet.cfg", "EBackend " + zelkorNul + " ThreadCount 3");
    Config read(EBackend::ZELKOR, 2);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read.Read(path.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read.GetBackend(), EBackend::AUTO);
    EXPECT_EQ(read.GetThreadCount(), 3);
}

TEST(Config, MissingFileKeepsTheValues)
{
    fixtures::TempDir dir;
    const std::string path = dir.path() + "none.cfg";
    Config config(EBackend::ZELKOR, 3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config.Read(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Oruna: Missing config file named " + path + "\n");
    EXPECT_EQ(config.GetBackend(), EBackend::ZELKOR);
    EXPECT_EQ(config.GetThreadCount(), 3);
}

TEST(OrunaSelector, TakesTheGlobalConfiguration)
{
    fixtures::TempDir dir;
    // These defaults hold only while nothing in the process has read a global configuration; the
    // read below leaves ThreadCount 4 behind.
    EXPECT_EQ(ONN::OrunaSelector::GetGlobalConfig().GetBackend(), EBackend::AUTO);
    EXPECT_EQ(ONN::OrunaSelector::GetGlobalConfig().GetThreadCount(), 1);

    ASSERT_TRUE(ONN::OrunaSelector::ReadGlobalConfig(dir.writeText("NeuralNet.cfg", "ThreadCount 4").c_str()));
    EXPECT_EQ(ONN::OrunaSelector::GetGlobalConfig().GetThreadCount(), 4);
    ONN::OrunaSelector selector;
    EXPECT_EQ(selector.GetCodeStatus(), 0);
    EXPECT_EQ(selector.GetBackend(), EBackend::UNDEFINED);

    // A selector's own file applies to it alone.
    ONN::OrunaSelector own;
    // ReadConfig changes only this selector, so the global backend stays AUTO; a missing file
    // makes it return false.
    EXPECT_TRUE(own.ReadConfig(dir.writeText("own.cfg", "EBackend ZELKOR").c_str()));
    EXPECT_EQ(ONN::OrunaSelector::GetGlobalConfig().GetBackend(), EBackend::AUTO);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(own.ReadConfig((dir.path() + "missing.cfg").c_str()));
    testing::internal::GetCapturedStdout();
}

TEST(OrunaSelector, RefusesBackendsWithoutARegistryEntry)
{
    auto& registry = ONN::GetPredefinedPluginDefinitions();
    // The registry is expected to hold only ZELKOR, and GetOptimalPlugins to list only ZELKOR.
    ASSERT_EQ(registry.size(), 1u);
    ASSERT_TRUE(registry.count(EBackend::ZELKOR));
    EXPECT_STREQ(registry[EBackend::ZELKOR]->GetName(), "ZELKOR");
    EXPECT_EQ(ONN::GetOptimalPlugins(), std::vector<EBackend>{EBackend::ZELKOR});

    ONN::OrunaSelector selector(Config(EBackend::ZELKOR, 1));
    EXPECT_EQ(selector.GetPredefinedPlugin(EBackend::UNDEFINED), nullptr);
    EXPECT_EQ(selector.GetPredefinedPlugin(EBackend::ZELKOR), registry[EBackend::ZELKOR].get());

    // registry is a reference, so this empties the shared registry for the rest of the process.
    registry.clear();
    EXPECT_EQ(selector.GetPredefinedPlugin(EBackend::ZELKOR), nullptr);
    // Create then returns null with status -1, but the selector still records the backend it
    // tried.
    EXPECT_EQ(selector.Create("model", nullptr, 16), nullptr);
    EXPECT_EQ(selector.GetCodeStatus(), -1);
    EXPECT_EQ(selector.GetBackend(), EBackend::ZELKOR);

    ONN::OrunaSelector automatic;
    EXPECT_EQ(automatic.Create("model", nullptr, 16), nullptr);
    EXPECT_EQ(automatic.GetCodeStatus(), -1);
    EXPECT_EQ(automatic.GetBackend(), EBackend::ZELKOR);
}

TEST(OrunaSelector, UndefinedBackendIsRefusedWithoutStatus)
{
    ONN::OrunaSelector selector;
    testing::internal::CaptureStderr();
    // With UNDEFINED given explicitly, Create writes one stderr line and leaves both status and
    // backend untouched.
    EXPECT_EQ(selector.Create("model", EBackend::UNDEFINED, nullptr, 16, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Oruna: Failed to create runner. Backend name undefined.\n");
    EXPECT_EQ(selector.GetCodeStatus(), 0);
    EXPECT_EQ(selector.GetBackend(), EBackend::UNDEFINED);
}
