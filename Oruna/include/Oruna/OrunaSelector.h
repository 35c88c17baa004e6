#pragma once

#include "Oruna/Config.h"
#include "Oruna/IInfergate.h"

#include <map>
#include <memory>
#include <vector>

namespace ONN {

class Plugin;

// The plugin registry: one plugin per backend, and the backends AUTO tries in
// order. Built on first use (before main at the latest), kept until exit.
std::map<EBackend, std::shared_ptr<Plugin>>& GetPredefinedPluginDefinitions();
std::vector<EBackend>& GetOptimalPlugins();

// Hands out frontends for the backend of its configuration.
class OrunaSelector {
public:
    // Copies the global configuration.
    OrunaSelector();
    explicit OrunaSelector(Config config);

    // A frontend for the model at path with the caller's key, owned by the
    // caller; null on failure with GetCodeStatus() telling why.
    IInfergate* Create(const char* path, unsigned char* key, int keyLength);
    IInfergate* Create(const char* path, EBackend backend, unsigned char* key, int keyLength, int threadCount);
    IInfergate* CreateOptimalBackend(const char* path, int& status, unsigned char* key, int keyLength,
                                     int threadCount);

    // 0 success, -1 plugin library not loadable, -4 no initialise entry, -5 no
    // create entry, -6 model not loaded.
    int GetCodeStatus() const { return codeStatus; }
    // The backend tried last.
    EBackend GetBackend() const { return currentBackend; }
    // The registry's plugin for the backend; null for UNDEFINED or a backend
    // without an entry. The registry keeps ownership.
    Plugin* GetPredefinedPlugin(EBackend backend) const;

    void ApplyConfig(Config config);
    bool ReadConfig(const char* path);

    static bool ReadGlobalConfig(const char* path);
    static void SetGlobalConfig(Config config);
    static Config GetGlobalConfig();

private:
    int codeStatus = 0;
    EBackend backend = EBackend::AUTO;
    EBackend currentBackend = EBackend::UNDEFINED;
    int threadCount = 1;
};

}  // namespace ONN
