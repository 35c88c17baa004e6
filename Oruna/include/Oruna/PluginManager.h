#pragma once

#include <map>
#include <mutex>
#include <string>

namespace ONN {

class Plugin;

// Records the loaded plugins (its own copy of each) and the plugin directory.
class PluginManager {
public:
    PluginManager();
    // Deletes its plugin copies in name order.
    virtual ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // A plugin of this name has been loaded.
    bool IsLoaded(Plugin& plugin);
    // Loads the plugin once (its initialise entry runs once): 0, or the plugin's error code.
    int Load(Plugin& plugin);
    void SetPluginsDirectory(const char* directory);
    // Valid until the directory is next set.
    const char* GetPluginsDirectory();

private:
    std::map<std::string, Plugin*> m_plugins;
    std::string m_directory;
    std::mutex m_pluginsMutex;    // taken before m_directoryMutex, never after it
    std::mutex m_directoryMutex;
};

// The engine's process-wide plugin manager; constructed on first use (before
// main at the latest) and destroyed at exit.
PluginManager& GetPluginManager();

}  // namespace ONN
