/*
 * Writes the verifier file as a bit-count byte and a record count, then per record its group,
 * point and cascade flag, its ensemble when flagged, and a bias-free regressor, quantised when
 * bits is positive.
 */
#include "datafiles/LandmarkVerifierFile.h"

namespace datafiles {

BinaryWriter writeLandmarkVerifier(const VerifierDef& def)
{
    BinaryWriter w;
    w.u8(uint8_t(def.bits)).i32(int32_t(def.records.size()));
    for (const VerifierRecordDef& r : def.records) {
        w.i32(r.group).i32(r.point).i32(r.hasCascade);
        if (r.hasCascade)
            writeEnsemble(w, r.ensemble);
        if (def.bits > 0)
            writeQuantLayer(w, quantize(r.regressor, def.bits, false, def.quantization), def.bits);
        else
            writeLayer(w, r.regressor, false);
    }
    return w;
}

}  // namespace datafiles
