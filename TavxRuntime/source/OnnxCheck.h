// Checks on the ONNX body of a compiled graph before OpenCV's importer sees
// it. The importer trusts what it reads: a tensor shorter than its shape, a
// node input that nothing produces or a zero pooling window reach it
// unchecked and crash the process. So a body is taken only when it is a
// well-formed model made of the operators this runtime runs (those the model
// packing tools write), every tensor holds exactly the data its shape asks
// for, no tensor names data outside the body, and, for the container's input
// shape, every value has a known, positive and bounded shape that each
// operator accepts. Attribute forms that the importer reads but computes
// otherwise than ONNX (Gemm's alpha and beta, an absent transB, padding
// counted in an average, a Softmax that ONNX takes over other axes) are
// refused too, and so are a constant added along the last axis right after a
// convolution (OpenCV folds it into the per-channel bias) and a Concat of the
// network input alone (OpenCV leaves its output unwritten).
#pragma once

#include <cstddef>

#include "GrevlinGraph.h"

namespace tavx {

// Largest number of elements of any tensor of a network.
constexpr long long kMaxTensorElements = 1LL << 28;

bool onnxBodyUsable(const void* body, size_t size, const grevlin::GraphInfo& info);

}  // namespace tavx
