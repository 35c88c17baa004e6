#pragma once

#include "Oruna/ForwardParams.h"

namespace ONN {

// A runnable instance of a loaded network.
class INNRunner {
public:
    virtual ~INNRunner() = default;
    // Runs the network once; returns the first output (32-bit floats, owned by
    // the runner, valid until the next Forward or the runner's destruction),
    // or null when the runner is not initialised, the input is invalid or the
    // run failed.
    virtual const void* Forward(ForwardParams<float> params) = 0;
    virtual const void* Forward(ForwardParams<unsigned char> params) = 0;
    virtual bool IsInitialized() const = 0;
};

}  // namespace ONN
