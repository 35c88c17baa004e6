/*
 * Builds inference frontends from plugins and owns the model and runners behind each one.
 * CreateFrontend asks the process-wide plugin manager to load the plugin if it is not yet
 * registered. It then takes the plugin's create entry, builds a model from the parameters and
 * wraps it in an Infergate only when the model reports that it loaded. Initialize sets the
 * directory handed to later plugin loads, so it must run before the first CreateFrontend for it to
 * take effect.
 */
#include "Oruna/Infergate.h"

#include "Oruna/Plugin.h"
#include "Oruna/PluginManager.h"

#include <string>

namespace ONN {

Infergate::Infergate(std::unique_ptr<INNModel> model) : m_model(std::move(model)) {}

// Runners are released before the model that created them.
Infergate::~Infergate()
{
    for (auto& runner : m_runners)
        runner.reset();
    m_runners.clear();
    m_model.reset();
}

INNModel* Infergate::GetModel() { return m_model.get(); }

// The runner stays owned by this Infergate and is valid until it is destroyed; the result is null
// when there is no model or the model returns no runner.
INNRunner* Infergate::CreateRunner()
{
    if (!m_model)
        return nullptr;
    std::unique_ptr<INNRunner> runner(m_model->CreateRunner());
    if (!runner)
        return nullptr;
    m_runners.push_back(std::move(runner));
    return m_runners.back().get();
}

void Initialize(const char* directory) { GetPluginManager().SetPluginsDirectory(directory); }

// The model path is the given path with the plugin's suffix appended, so "net" with suffix ".bin"
// becomes "net.bin". params.path points into fullPath, which is destroyed when this function
// returns.
IInfergate* CreateFrontend(const char* path, Plugin& plugin, int& status, unsigned char* key, int keyLength,
                           int threadCount)
{
    const std::string fullPath = std::string(path ? path : "") + plugin.GetModelSuffix();
    ModelParams params;
    params.path = fullPath.c_str();
    params.key = key;
    params.keyLength = keyLength;
    params.threadCount = threadCount;
    return CreateFrontend(params, plugin, status);
}

// On failure status is the manager's nonzero load result, STATUS_NO_CREATE_ENTRY or
// STATUS_MODEL_NOT_LOADED, and the unique_ptrs free any model already built. On success the caller
// owns the returned frontend.
IInfergate* CreateFrontend(ModelParams& params, Plugin& plugin, int& status)
{
    status = STATUS_OK;
    PluginManager& manager = GetPluginManager();
    if (!manager.IsLoaded(plugin)) {
        status = manager.Load(plugin);
        if (status != 0)
            return nullptr;
    }
    auto create = reinterpret_cast<CreateMethod>(plugin.GetCreateMethod());
    if (!create) {
        status = STATUS_NO_CREATE_ENTRY;
        return nullptr;
    }
    std::unique_ptr<INNModel> model(create(params));
    if (!model) {
        status = STATUS_MODEL_NOT_LOADED;
        return nullptr;
    }
    std::unique_ptr<Infergate> frontend(new Infergate(std::move(model)));
    if (!frontend->GetModel()->IsLoaded()) {
        status = STATUS_MODEL_NOT_LOADED;
        return nullptr;
    }
    return frontend.release();
}

// This parameter order always yields null and leaves status untouched.
IInfergate* CreateFrontend(const char*, Plugin&, unsigned char*, int, int, int&) { return nullptr; }

}  // namespace ONN
