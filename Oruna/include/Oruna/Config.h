#pragma once

#include "Oruna/EBackend.h"

#include <string>

namespace ONN {

// The engine configuration: backend and thread count.
class Config {
public:
    Config() = default;
    Config(EBackend backend, int threadCount);

    void SetBackend(EBackend backend) { m_backend = backend; }
    EBackend GetBackend() const { return m_backend; }
    // A value of 0 or less is stored as 1.
    void SetThreadCount(int threadCount) { m_threadCount = threadCount > 0 ? threadCount : 1; }
    int GetThreadCount() const { return m_threadCount; }

    // Reads whitespace-separated "ThreadCount" and "EBackend" entries, later
    // entries overriding earlier ones. False (with a message) when the file
    // does not open; the configuration is then unchanged.
    bool Read(const char* path);

private:
    EBackend m_backend = EBackend::AUTO;
    int m_threadCount = 1;
};

// "ZELKOR" and "AUTO" give themselves, "UNDEFINED" gives AUTO silently, any
// other name gives AUTO with a message.
EBackend ParseBackend(const std::string& name);
// Applies one configuration entry; unsupported keys are reported and ignored.
void ProcessKeyValue(Config& config, const std::string& key, const std::string& value);

}  // namespace ONN
