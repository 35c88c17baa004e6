#pragma once
// The message interface through which the tracker reports initialisation
// failures, and its default implementation that writes them to standard error.

namespace OrlithSDK {

class TrackerGUIInterface {
public:
    // Shows a message; callers pass type 16 and a caption naming the failed step.
    virtual void displayMessage(const char* text, const char* caption, int type) = 0;
    virtual ~TrackerGUIInterface() = default;
};

class TrackerInternalInterface : public TrackerGUIInterface {
public:
    // Writes text to standard error (caption and type are not used) and returns.
    void displayMessage(const char* text, const char* caption, int type) override;
    // Writes text unchanged, or the default sentence when it is null, to
    // standard error and flushes it; does not end the process.
    void errorAndExit(const char* text);
};

}  // namespace OrlithSDK
