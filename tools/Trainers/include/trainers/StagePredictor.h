#pragma once
// A trained regressor layer as the runtime holds it: written in the model
// files' layout (quantised when bits > 0) and read back by the runtime's own
// loader, so that training sees exactly the predictions the tracker will make.

#include <memory>

#include "Predictor.h"
#include "datafiles/LbfModelFile.h"

namespace trainers {

// A one-layer predictor loaded from the layer as stored (no bias; fitted
// codebooks when bits > 0). Throws std::runtime_error when the runtime
// refuses it.
std::unique_ptr<OrlithSDK::Predictor> loadStagePredictor(const datafiles::LayerDef& layer, int bits, bool useInt8);

}  // namespace trainers
