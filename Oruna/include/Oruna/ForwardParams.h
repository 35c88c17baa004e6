#pragma once

#include "Oruna/ImageUtils.h"

namespace ONN {

// One network input, borrowed for the duration of a Forward call.
template <typename T>
struct ForwardParams {
    T* data = nullptr;
    int width = 0;     // elements per row
    int height = 0;    // rows
    int channels = 0;  // planes
    ImageUtils::ELayoutType layout = ImageUtils::INTERLEAVED;

    ForwardParams() = default;
    ForwardParams(T* data_, int width_, int height_, int channels_, ImageUtils::ELayoutType layout_)
        : data(data_), width(width_), height(height_), channels(channels_), layout(layout_)
    {
    }
};

}  // namespace ONN
