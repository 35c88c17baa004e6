#pragma once
// Landmark verifier file (LBF/lv): per verified landmark one ensemble and a
// one-output regressor without bias.

#include <vector>

#include "datafiles/BinaryWriter.h"
#include "datafiles/LbfModelFile.h"

namespace datafiles {

struct VerifierRecordDef {
    int group = 3;
    int point = 1;
    int hasCascade = 1;
    EnsembleDef ensemble;
    LayerDef regressor;  // inputs = the ensemble's index space, outputs 1
};

struct VerifierDef {
    int bits = 0;  // > 0: regressors written quantised
    Quantization quantization = Quantization::Exact;
    std::vector<VerifierRecordDef> records;
};

BinaryWriter writeLandmarkVerifier(const VerifierDef& def);

}  // namespace datafiles
