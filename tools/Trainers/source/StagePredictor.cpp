/*
 * Turns a trained layer into a runtime predictor by serialising it, quantised to the given bits
 * when bits is positive, into an anonymous temporary file and loading it back; each failure
 * throws.
 */
#include "trainers/StagePredictor.h"

#include <cstdio>
#include <stdexcept>

namespace trainers {

std::unique_ptr<OrlithSDK::Predictor> loadStagePredictor(const datafiles::LayerDef& layer, int bits, bool useInt8)
{
    datafiles::BinaryWriter w;
    if (bits > 0)
        datafiles::writeQuantLayer(w, datafiles::quantize(layer, bits, false, datafiles::Quantization::Fitted), bits);
    else
        datafiles::writeLayer(w, layer, false);
    // The loader measures what is left of a real file, so the layer goes
    // through an anonymous temporary one.
    FILE* f = std::tmpfile();
    if (!f)
        throw std::runtime_error("cannot create a temporary file");
    const std::vector<uint8_t>& bytes = w.data();
    // The rewind lets load read from the start; a tmpfile is removed when it is closed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
        std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        throw std::runtime_error("cannot write a temporary file");
    }
    auto p = std::make_unique<OrlithSDK::Predictor>(1, 1, useInt8);
    const bool ok = p->load(f, bits);
    std::fclose(f);
    if (!ok)
        throw std::runtime_error("the runtime refused a trained regressor layer");
    return p;
}

}  // namespace trainers
