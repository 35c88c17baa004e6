#pragma once

#include "Oruna/INNModel.h"

namespace ONN {

// A frontend: owns one loaded network and the runners made through it.
class IInfergate {
public:
    virtual ~IInfergate() = default;
    // The frontend's model, still owned by the frontend.
    virtual INNModel* GetModel() = 0;
    // A new runner on the model, owned by the frontend.
    virtual INNRunner* CreateRunner() = 0;
};

}  // namespace ONN
