#pragma once

namespace ONN {

// What a backend needs to load a model; passed by value to a plugin's create entry.
struct ModelParams {
    const char* path = nullptr;  // model path plus the plugin's suffix; the backend appends ".bin"
    unsigned char* key = nullptr;  // the caller's model key, or null for a plain model file
    int keyLength = 0;
    int threadCount = 1;  // carried to the backend, which does not use it
};

}  // namespace ONN
