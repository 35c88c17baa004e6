/*
 * Keeps the process-wide registry of loaded plugins, keyed by name, with an owned clone of each.
 * Load initializes a plugin at most once per name and registers it only when its Load returns 0. A
 * separate mutex guards the plugins directory string. Load takes the registry lock and then the
 * directory lock, and nothing takes them in the other order.
 */
#include "Oruna/PluginManager.h"

#include "Oruna/Plugin.h"

namespace ONN {

// Plugins are looked for in the current directory until SetPluginsDirectory changes it.
PluginManager::PluginManager() : m_directory("./") {}

PluginManager::~PluginManager()
{
    for (auto& entry : m_plugins)
        delete entry.second;
    m_plugins.clear();
}

bool PluginManager::IsLoaded(Plugin& plugin)
{
    std::lock_guard<std::mutex> lock(m_pluginsMutex);
    return m_plugins.count(plugin.GetName()) != 0;
}

// The registry lock is held across plugin.Load, so two threads loading one name cannot both
// initialize it. A failed load registers nothing and can be retried.
int PluginManager::Load(Plugin& plugin)
{
    std::lock_guard<std::mutex> lock(m_pluginsMutex);
    if (m_plugins.count(plugin.GetName()) != 0)
        return 0;
    std::string directory;
    {
        std::lock_guard<std::mutex> dirLock(m_directoryMutex);
        directory = m_directory;
    }
    const int result = plugin.Load(directory);
    if (result != 0)
        return result;
    // The registry keeps its own clone, which the destructor deletes, not the caller's object.
    m_plugins.emplace(plugin.GetName(), plugin.Clone());
    return 0;
}

void PluginManager::SetPluginsDirectory(const char* directory)
{
    std::lock_guard<std::mutex> lock(m_directoryMutex);
    m_directory = directory ? directory : "";
}

const char* PluginManager::GetPluginsDirectory()
{
    std::lock_guard<std::mutex> lock(m_directoryMutex);
    return m_directory.c_str();
}

PluginManager& GetPluginManager()
{
    static PluginManager manager;
    return manager;
}

namespace {
// Construct the manager before main, whatever the order of the other globals.
[[maybe_unused]] const bool managerReady = (GetPluginManager(), true);
}  // namespace

}  // namespace ONN
