#pragma once

#include "Oruna/INNRunner.h"

namespace ONN {

// A loaded network.
class INNModel {
public:
    virtual ~INNModel() = default;
    // A new runner on this model; the caller owns it and deletes it before the model.
    virtual INNRunner* CreateRunner() = 0;
    virtual bool IsLoaded() const = 0;
    // Product of the byte sizes of the network's outputs, not the size of any one of them.
    virtual int GetOutputSize() = 0;
    // Number of the network's outputs; 0 when it is not loaded.
    virtual int GetOutputCount() const = 0;
    // Number of float values of output index; 0 when there is no such output.
    virtual int GetOutputElementCount(int index) const = 0;
};

}  // namespace ONN
