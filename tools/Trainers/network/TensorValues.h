#pragma once
// What the network trainers export: a tensor's values as floats, row-major.

#include <vector>

#include <torch/torch.h>

namespace trainers {

inline std::vector<float> tensorValues(const torch::Tensor& t)
{
    const torch::Tensor c = t.detach().contiguous().to(torch::kFloat32);
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

}  // namespace trainers
