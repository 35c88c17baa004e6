/*
 * Chooses a backend plugin and builds an inference frontend through it. A process-wide Config,
 * starting at AUTO with one thread, is copied into every default-constructed selector. A registry
 * maps each EBackend to a predefined plugin, and here it holds only the static ZELKOR plugin. AUTO
 * walks the optimal-backend list in order until one frontend is created. Each attempt records the
 * backend tried in currentBackend and its status in codeStatus.
 */
#include "Oruna/OrunaSelector.h"

#include "Oruna/Accelnet.h"
#include "Oruna/Infergate.h"
#include "Oruna/Plugin.h"

#include <cstdio>

namespace ONN {

namespace {

Config& globalConfig()
{
    // A function-local static is built on first use, so this works from any other initializer.
    static Config config(EBackend::AUTO, 1);
    return config;
}

// The registry and the global configuration exist before main, whatever the
// order in which the other globals are set up.
[[maybe_unused]] const bool registryReady = (globalConfig(), GetPredefinedPluginDefinitions(), GetOptimalPlugins(), true);

}  // namespace

std::map<EBackend, std::shared_ptr<Plugin>>& GetPredefinedPluginDefinitions()
{
    static std::map<EBackend, std::shared_ptr<Plugin>> definitions = {
        {EBackend::ZELKOR, std::make_shared<StaticPlugin>("ZELKOR", InitializeZelkor, CreateModel, "")},
    };
    return definitions;
}

std::vector<EBackend>& GetOptimalPlugins()
{
    static std::vector<EBackend> backends = {EBackend::ZELKOR};
    return backends;
}

OrunaSelector::OrunaSelector() : OrunaSelector(globalConfig()) {}

OrunaSelector::OrunaSelector(Config config) { ApplyConfig(config); }

// Uses this selector's own backend and thread count, and reports through codeStatus.
IInfergate* OrunaSelector::Create(const char* path, unsigned char* key, int keyLength)
{
    return Create(path, backend, key, keyLength, threadCount);
}

// requested is used for this call only and does not change the configured backend; currentBackend
// is set before the lookup, so it names the backend tried even when that lookup fails.
IInfergate* OrunaSelector::Create(const char* path, EBackend requested, unsigned char* key, int keyLength,
                                  int threads)
{
    if (requested == EBackend::UNDEFINED) {
        std::fputs("Oruna: Failed to create runner. Backend name undefined.\n", stderr);
        return nullptr;
    }
    if (requested == EBackend::AUTO)
        return CreateOptimalBackend(path, codeStatus, key, keyLength, threads);
    currentBackend = requested;
    Plugin* plugin = GetPredefinedPlugin(requested);
    if (!plugin) {
        // Only registered backends can be configured; refuse anything else as
        // a missing plugin library.
        codeStatus = STATUS_LIBRARY_NOT_LOADED;
        return nullptr;
    }
    return CreateFrontend(path, *plugin, codeStatus, key, keyLength, threads);
}

// Returns the first frontend created. Otherwise status holds the result of the last candidate
// tried, and stays untouched if the list is empty.
IInfergate* OrunaSelector::CreateOptimalBackend(const char* path, int& status, unsigned char* key, int keyLength,
                                                int threads)
{
    for (EBackend candidate : GetOptimalPlugins()) {
        currentBackend = candidate;
        Plugin* plugin = GetPredefinedPlugin(candidate);
        if (!plugin) {
            status = STATUS_LIBRARY_NOT_LOADED;
            continue;
        }
        IInfergate* frontend = CreateFrontend(path, *plugin, status, key, keyLength, threads);
        if (frontend)
            return frontend;
    }
    return nullptr;
}

Plugin* OrunaSelector::GetPredefinedPlugin(EBackend which) const
{
    if (which == EBackend::UNDEFINED)
        return nullptr;
    auto& definitions = GetPredefinedPluginDefinitions();
    auto it = definitions.find(which);
    return it == definitions.end() ? nullptr : it->second.get();
}

void OrunaSelector::ApplyConfig(Config config)
{
    backend = config.GetBackend();
    threadCount = config.GetThreadCount();
}

// The selector's settings change only when the file reads successfully; the fresh AUTO/1 default
// is never applied on failure.
bool OrunaSelector::ReadConfig(const char* path)
{
    Config config(EBackend::AUTO, 1);
    if (!config.Read(path))
        return false;
    ApplyConfig(config);
    return true;
}

// Selectors copy the global settings when they are constructed, so changes here reach only
// selectors built afterwards.
bool OrunaSelector::ReadGlobalConfig(const char* path) { return globalConfig().Read(path); }

void OrunaSelector::SetGlobalConfig(Config config) { globalConfig() = config; }

Config OrunaSelector::GetGlobalConfig() { return globalConfig(); }

}  // namespace ONN
