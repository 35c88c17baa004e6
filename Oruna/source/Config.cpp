/*
 * Implements the backend enum's name conversions and the configuration reader. The names come from
 * one table built once from a comma-separated enum text, each entry cut at its first space, tab,
 * newline or '='. Index i of the table holds the name of value i+1. Config::Read feeds each
 * whitespace-separated key and value pair to ProcessKeyValue. That function parses thread counts
 * with a saturating integer reader and backend names with ParseBackend.
 */
#include "Oruna/Config.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ONN {

namespace {

// Names of the backend enum, cut from one text; index = value - 1.
const std::array<std::string, 3>& backendNames()
{
    static const std::array<std::string, 3> names = [] {
        std::array<std::string, 3> table;
        // Cutting gives ZELKOR, AUTO and UNDEFINED in that order. The trailing comma ends the last
        // entry, and the table size fixes how many entries are read.
        const std::string text = "ZELKOR = 1,AUTO,UNDEFINED,";
        size_t start = 0;
        for (size_t i = 0; i < table.size(); ++i) {
            const size_t comma = text.find(',', start);
            const std::string entry = text.substr(start, comma - start);
            table[i] = entry.substr(0, entry.find_first_of(" \t\n="));
            start = comma + 1;
        }
        return table;
    }();
    return names;
}

// Evaluated during static initialisation so the table exists before main; later calls only return
// it.
[[maybe_unused]] const bool namesReady = (backendNames(), true);

// atoi's reading (leading white space, optional sign, leading digits; none
// give 0), saturating instead of overflowing.
int parseInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 lets "-2147483648" give INT_MIN while larger magnitudes saturate.
        // "99999999999" gives INT_MAX, "-99999999999" gives INT_MIN, and "  -12abc" gives -12.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

const char* EBackend::_to_string() const
{
    const int v = _to_integral();
    // Values outside 1..3 can only come from a cast, and they yield null instead of indexing past
    // the table.
    if (v < ZELKOR || v > UNDEFINED)
        return nullptr;
    return backendNames()[static_cast<size_t>(v - 1)].c_str();
}

EBackend EBackend::_from_integral(int value)
{
    if (value < ZELKOR || value > UNDEFINED)
        throw std::runtime_error("EBackend::_from_integral: invalid argument");
    return EBackend(static_cast<_enumerated>(value));
}

std::optional<EBackend> EBackend::_from_string_nothrow(const char* name)
{
    if (!name)
        return std::nullopt;
    const auto& names = backendNames();
    // Comparison is exact std::string equality, so "zelkor" or "AUTO " finds nothing.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return EBackend(static_cast<_enumerated>(i + 1));
    return std::nullopt;
}

Config::Config(EBackend backend, int threadCount) : m_backend(backend) { SetThreadCount(threadCount); }

bool Config::Read(const char* path)
{
    // A null path opens the empty name, which fails and is reported like any missing file.
    std::ifstream in(path ? path : "");
    if (!in.is_open()) {
        std::printf("Oruna: Missing config file named %s\n", path ? path : "");
        return false;
    }
    std::string key, value;
    // Reading stops at the first failed extraction, so a trailing key without a value is dropped.
    // A repeated key is applied again each time, so its last value wins.
    while (in >> key >> value)
        ProcessKeyValue(*this, key, value);
    return true;
}

EBackend ParseBackend(const std::string& name)
{
    // A name with a NUL byte in it matches none of the names.
    const std::optional<EBackend> backend =
        name.find('\0') == std::string::npos ? EBackend::_from_string_nothrow(name.c_str()) : std::nullopt;
    // UNDEFINED parses but is not a selectable backend, so it falls through to AUTO without a
    // message.
    if (backend && (*backend == EBackend::ZELKOR || *backend == EBackend::AUTO))
        return *backend;
    if (!backend)
        std::printf("Oruna: Unsupported backend name: %s\n", name.c_str());
    return EBackend::AUTO;
}

void ProcessKeyValue(Config& config, const std::string& key, const std::string& value)
{
    // Keys are case-sensitive. A ThreadCount of 0 or a negative number ends up as 1 through
    // SetThreadCount.
    if (key == "ThreadCount")
        config.SetThreadCount(parseInt(value));
    else if (key == "EBackend")
        config.SetBackend(ParseBackend(value));
    else
        std::printf("Oruna: Unsupported config key named: %s\n", key.c_str());
}

}  // namespace ONN

const char* GetBackendName(ONN::EBackend backend) { return backend._to_string(); }
