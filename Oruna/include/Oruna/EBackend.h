#pragma once
// The engine's backend enum, stored in one byte, with its names.

#include <cstdint>
#include <optional>

namespace ONN {

class EBackend {
public:
    enum _enumerated : uint8_t { ZELKOR = 1, AUTO = 2, UNDEFINED = 3 };

    constexpr EBackend(_enumerated value) : m_value(value) {}
    constexpr operator _enumerated() const { return m_value; }

    constexpr int _to_integral() const { return static_cast<int>(m_value); }
    // The name of a valid value ("ZELKOR", "AUTO", "UNDEFINED"), null for any other.
    const char* _to_string() const;
    // 1, 2 or 3; any other value throws std::runtime_error.
    static EBackend _from_integral(int value);
    // Exact, case-sensitive match of one of the names; no value otherwise.
    static std::optional<EBackend> _from_string_nothrow(const char* name);

private:
    _enumerated m_value;
};

static_assert(sizeof(EBackend) == 1, "EBackend is stored in one byte");

}  // namespace ONN

// The backend's name, null for an invalid value.
const char* GetBackendName(ONN::EBackend backend);
