/*
 * Checks how the tracker reports errors. Writing through TrackerInternalInterface copies text to
 * standard error unchanged, puts the default sentence in place of a null text, and does not exit.
 * displayErrorMessageAndExit reads the failed selector, prints a missing-model line, a
 * missing-library line with a status, or the selector's own message followed by the default
 * sentence, and exits with code 1, so those cases run inside EXPECT_EXIT. The tests choose the
 * selector's failure by swapping the registry's Zelkor plugin for one that cannot load a model or
 * lacks an entry point.
 */
#include "Common.h"
#include "TrackerGUIInterface.h"

#include "Oruna/Infergate.h"
#include "Oruna/OrunaSelector.h"
#include "Oruna/Plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using OrlithSDK::TrackerInternalInterface;

namespace {

// Printed for a null text or an unrecognised failure; it has no line end and is 55 characters
// long, which the first test checks.
const char kDefault[] = "The OrlithTracker has encountered error and must close.";

// Reports itself as never loaded and gives no runner, so a frontend created through a plugin that
// yields it fails as a missing model.
class UnloadedModel : public ONN::INNModel {
public:
    ONN::INNRunner* CreateRunner() override { return nullptr; }
    bool IsLoaded() const override { return false; }
    int GetOutputSize() override { return 0; }
    int GetOutputCount() const override { return 0; }
    int GetOutputElementCount(int) const override { return 0; }
};

void initialize() {}
ONN::INNModel* createUnloaded(ONN::ModelParams) { return new UnloadedModel; }

// Puts plugin in place of the registry's Zelkor entry.
void registerAsZelkor(ONN::Plugin* plugin)
{
    // The shared_ptr takes ownership, so each caller passes a freshly allocated plugin; the swap
    // is process-wide and stays after the call.
    ONN::GetPredefinedPluginDefinitions()[ONN::EBackend::ZELKOR] = std::shared_ptr<ONN::Plugin>(plugin);
}

// Tries to create a frontend through a selector and, as a network holder
// does, hands the failed selector to the fatal-error routine.
void createOrExit(const std::string& path)
{
    ONN::OrunaSelector selector;
    unsigned char key[16] = {};
    ONN::IInfergate* frontend = selector.Create(path.c_str(), key, 16);
    if (!frontend)
        OrlithSDK::Common::displayErrorMessageAndExit(&selector, path);
    delete frontend;
}

}  // namespace

TEST(TrackerInternalInterface, WritesTheTextUnchangedToStandardError)
{
    TrackerInternalInterface gui;
    // Calls go through the base reference so the overridden displayMessage is the one reached.
    OrlithSDK::TrackerGUIInterface& base = gui;
    struct Case {
        const char* text;
        std::string expected;
    };
    // A null text becomes the default sentence; any other text is written byte for byte with no
    // line end added, and the empty text writes nothing.
    const Case cases[] = {
        {nullptr, kDefault},
        {"no line end", "no line end"},
        {"two\nlines\n", "two\nlines\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        base.displayMessage(c.text, "Any caption", 16);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
    testing::internal::CaptureStderr();
    // Writes the default sentence for null and, unlike the fatal routine, returns, so the checks
    // after it still run.
    gui.errorAndExit(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kDefault);
    EXPECT_EQ(std::string(kDefault).size(), 55u);
}

TEST(DisplayErrorMessageAndExitDeathTest, MissingModelNamesThePathWithThePluginSuffix)
{
    registerAsZelkor(new ONN::StaticPlugin("ZELKOR", initialize, createUnloaded, ".sfx"));
    // The plugin's suffix is appended to the path in the message.
    EXPECT_EXIT(createOrExit("data/NN/model"), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path data/NN/model.sfx\n"));

    // A path longer than any fixed buffer is printed whole.
    const std::string longPath = "data/" + std::string(300, 'x');
    EXPECT_EXIT(createOrExit(longPath), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path " + longPath + ".sfx\n"));
}

TEST(DisplayErrorMessageAndExitDeathTest, MissingZelkorModelFile)
{
    // The expected message holds the path with no suffix appended.
    EXPECT_EXIT(createOrExit("no/such/model"), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path no/such/model\n"));
}

TEST(DisplayErrorMessageAndExitDeathTest, MissingLibraryStatuses)
{
    struct Case {
        ONN::Plugin* plugin;
        int status;
    };
    // The printed status follows the failure kind: a library path that does not exist gives 1, a
    // static plugin without an init function 4, and one without a create function 5.
    const Case cases[] = {
        {new ONN::DynamicPlugin("/nonexistent/kelvane-plugin", "init", "create", ""), 1},
        {new ONN::StaticPlugin("ZELKOR", nullptr, createUnloaded, ""), 4},
        {new ONN::StaticPlugin("ZELKOR", initialize, nullptr, ""), 5},
    };
    for (const Case& c : cases) {
        registerAsZelkor(c.plugin);
        EXPECT_EXIT(createOrExit("m"), testing::ExitedWithCode(1),
                    testing::Eq("ORLITH|SDK: Missing library. Please be sure that all dynamic libraries are present "
                                "(0x0000000" +
                                std::to_string(c.status) + ").\n"))
            << "status -" << c.status;
    }
}

TEST(DisplayErrorMessageAndExitDeathTest, OtherStatusesGiveTheDefaultSentence)
{
    auto undefined = [] {
        ONN::OrunaSelector selector;
        // The undefined backend makes the selector print its own error line first; the fatal
        // routine then adds the default sentence.
        ONN::IInfergate* frontend = selector.Create("m", ONN::EBackend::UNDEFINED, nullptr, 16, 1);
        if (!frontend)
            OrlithSDK::Common::displayErrorMessageAndExit(&selector, "m");
    };
    EXPECT_EXIT(undefined(), testing::ExitedWithCode(1),
                testing::Eq(std::string("Oruna: Failed to create runner. Backend name undefined.\n") + kDefault));
    // A null selector gives the default sentence alone, with no line end.
    EXPECT_EXIT(OrlithSDK::Common::displayErrorMessageAndExit(nullptr, "m"), testing::ExitedWithCode(1),
                testing::Eq(std::string(kDefault)));
}
