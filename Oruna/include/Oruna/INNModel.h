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
    // Product of the byte sizes of the network's outputs.
    virtual int GetOutputSize() = 0;
};

}  // namespace ONN
