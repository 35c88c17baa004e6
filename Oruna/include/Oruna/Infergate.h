#pragma once

#include "Oruna/IInfergate.h"
#include "Oruna/ModelParams.h"

#include <memory>
#include <vector>

namespace ONN {

class Plugin;

class Infergate : public IInfergate {
public:
    explicit Infergate(std::unique_ptr<INNModel> model);
    // Deletes the runners in creation order, then the model.
    ~Infergate() override;
    Infergate(const Infergate&) = delete;
    Infergate& operator=(const Infergate&) = delete;

    INNModel* GetModel() override;
    INNRunner* CreateRunner() override;

private:
    std::unique_ptr<INNModel> m_model;
    std::vector<std::unique_ptr<INNRunner>> m_runners;
};

// Sets the plugin directory of the engine's plugin manager.
void Initialize(const char* directory);

// Status left by CreateFrontend.
enum EStatus {
    STATUS_OK = 0,
    STATUS_LIBRARY_NOT_LOADED = -1,
    STATUS_NO_INITIALIZE_ENTRY = -4,
    STATUS_NO_CREATE_ENTRY = -5,
    STATUS_MODEL_NOT_LOADED = -6
};

// A frontend for the model at path (plus the plugin's suffix), or null with
// status set (see EStatus). The caller owns the frontend.
IInfergate* CreateFrontend(const char* path, Plugin& plugin, int& status, unsigned char* key, int keyLength,
                           int threadCount);
IInfergate* CreateFrontend(ModelParams& params, Plugin& plugin, int& status);
// Unused form: returns null and sets nothing.
IInfergate* CreateFrontend(const char* path, Plugin& plugin, unsigned char* key, int keyLength, int threadCount,
                           int& status);

}  // namespace ONN
