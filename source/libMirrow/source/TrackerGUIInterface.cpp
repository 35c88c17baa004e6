/*
 * Reports tracker errors on stderr and ends the process when runner initialisation fails.
 * displayErrorMessageAndExit builds its text from the selector's status code: -6 reports a missing
 * model, with the backend plugin's suffix added to the path, -1 to -5 a missing library with the
 * code's digit, and any other code the default message. It then calls displayMessage, which
 * ignores caption and type, and exits with status 1. errorAndExit only writes and flushes the
 * text; ending the process is left to the caller.
 */
#include "TrackerGUIInterface.h"

#include "Common.h"
#include "Oruna/OrunaSelector.h"
#include "Oruna/Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace OrlithSDK {

namespace {

const char kDefaultMessage[] = "The OrlithTracker has encountered error and must close.";

}  // namespace

void TrackerInternalInterface::displayMessage(const char* text, const char* /*caption*/, int /*type*/) { errorAndExit(text); }

void TrackerInternalInterface::errorAndExit(const char* text)
{
    // A null text prints the default message; no newline is added.
    std::fputs(text ? text : kDefaultMessage, stderr);
    std::fflush(stderr);
}

void Common::displayErrorMessageAndExit(ONN::OrunaSelector* selector, const std::string& modelPath)
{
    TrackerInternalInterface gui;
    // A null selector gives status 0 and so the default message.
    const int status = selector ? selector->GetCodeStatus() : 0;
    std::string text;
    bool haveText = false;
    if (status == -6) {
        std::string path = modelPath;
        // The model suffix is added only when the current backend has a predefined plugin.
        if (ONN::Plugin* plugin = selector->GetPredefinedPlugin(selector->GetBackend()))
            path += plugin->GetModelSuffix();
        text = "ORLITH|SDK: Missing model on the path " + path + "\n";
        haveText = true;
    } else if (status >= -5 && status <= -1) {
        // Status -3 ends the text with "(0x00000003).", the single digit following the literal
        // zeros.
        text = "ORLITH|SDK: Missing library. Please be sure that all dynamic libraries are present (0x0000000" +
               std::to_string(-status) + ").\n";
        haveText = true;
    }
    gui.displayMessage(haveText ? text.c_str() : nullptr, "Runner initialisation failed", 16);
    std::exit(1);
}

}  // namespace OrlithSDK
