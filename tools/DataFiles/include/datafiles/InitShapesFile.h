#pragma once
// The initial-shape file (is.bin): shape count, point count,
// dimensions, then per shape and point y followed by x.

#include <vector>

#include "datafiles/BinaryWriter.h"

namespace datafiles {

struct InitShapesDef {
    int dimensions = 2;
    std::vector<std::vector<float>> ys;  // one list per shape
    std::vector<std::vector<float>> xs;
};

BinaryWriter writeInitShapes(const InitShapesDef& def);

}  // namespace datafiles
