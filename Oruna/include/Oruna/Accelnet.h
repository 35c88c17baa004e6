#pragma once
// The Zelkor accelerator backend: its plugin entries and its model.

#include "Oruna/INNModel.h"
#include "Oruna/ModelParams.h"

#include <TavxCV.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ONN {

// Starts the accelerator's graph scheduler (CPU map 13, verbosity 5).
void InitializeZelkor();
// A new Accelnet for params, owned by the caller; ask IsLoaded whether it loaded.
INNModel* CreateModel(ModelParams params);

struct ZelkorStateWrapper {
    bool loaded = false;
    bool graphAllocated = false;
};

// A network model file ("<path>.bin", AES-128-CBC ciphertext when a key is
// given) copied into device memory as a compiled graph.
class Accelnet : public INNModel {
public:
    explicit Accelnet(ModelParams params);
    ~Accelnet() override;
    Accelnet(const Accelnet&) = delete;
    Accelnet& operator=(const Accelnet&) = delete;

    INNRunner* CreateRunner() override;
    bool IsLoaded() const override;
    // Product of the outputs' byte sizes (at most INT_MAX); 0 when the graph does not open.
    int GetOutputSize() override;
    // From the graph opened at load time.
    int GetOutputCount() const override;
    int GetOutputElementCount(int index) const override;

    // The device block holding the compiled graph (empty when not allocated).
    const grevlin_memblk_t& GetGraphBlock() const { return m_graph; }

    // Reads, deciphers and copies the model file into block. 0 on success, -1
    // when the file cannot be used, otherwise the runtime's allocation error.
    // size receives the graph's size rounded up to 128 bytes.
    int TavxCV_UtilityBufferLoad(ModelParams& params, grevlin_memblk_t* block, unsigned int* size);

private:
    std::unique_ptr<ZelkorStateWrapper> m_state;
    grevlin_memblk_t m_graph{};
    std::string m_name;
    // Float values of each output, in output order; empty until loaded.
    std::vector<uint32_t> m_outputElements;
};

}  // namespace ONN
