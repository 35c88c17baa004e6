/*
 * Compiled-graph container of the CPU accelerator runtime, shared by the
 * runtime (reader) and the model-packing tools (writer). Header only.
 *
 * Layout, all fields little-endian unsigned 32-bit, packed:
 *
 *   offset  field
 *   0       magic "GRVL" (0x4C565247)
 *   4       version (1)
 *   8       byte length of the ONNX body
 *   12      input channels
 *   16      input height
 *   20      input width
 *   24      output count N
 *   28      N output records: element count, name length L, L name bytes
 *   ...     ONNX model bytes (body)
 *   ...     anything after the body (cipher zero padding) is ignored
 *
 * The network takes one float input of shape 1 x channels x height x width
 * and has N float outputs, named as in the ONNX graph, each of the given
 * element count. A container read with the wrong key has no magic and is
 * refused before anything else is looked at.
 */
#ifndef GREVLIN_GRAPH_H
#define GREVLIN_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TavxCV.h"

namespace grevlin {

constexpr uint32_t kGraphMagic = 0x4C565247u;  // "GRVL" in file order
constexpr uint32_t kGraphVersion = 1;
constexpr uint32_t kGraphFixedHeaderBytes = 28;
constexpr uint32_t kMaxOutputNameLength = 255;
constexpr uint32_t kMaxInputChannels = 4096;
constexpr uint32_t kMaxInputSide = 65535;
// Input and output sizes stay well inside the 31-bit block sizes of the runtime.
constexpr uint64_t kMaxInputElements = uint64_t(1) << 26;
constexpr uint64_t kMaxOutputElements = uint64_t(1) << 28;

struct GraphOutput {
    std::string name;
    uint32_t elements = 0;
};

struct GraphInfo {
    uint32_t channels = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    std::vector<GraphOutput> outputs;
};

enum class GraphStatus {
    Ok,
    BadMagic,    // not a container, or deciphered with the wrong key
    BadVersion,  // a container of another version
    Truncated,   // a header field or the body lies beyond the data
    BadField     // a count, size or name out of range
};

inline const char* graphStatusText(GraphStatus s) {
    switch (s) {
    case GraphStatus::Ok: return "ok";
    case GraphStatus::BadMagic: return "bad magic";
    case GraphStatus::BadVersion: return "unsupported version";
    case GraphStatus::Truncated: return "truncated";
    case GraphStatus::BadField: return "field out of range";
    }
    return "unknown";
}

namespace detail {

inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline bool validName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxOutputNameLength && name.find('\0') == std::string::npos;
}

}  // namespace detail

// The input shape and outputs lie within the container's limits.
inline bool graphInfoValid(const GraphInfo& info) {
    if (info.channels == 0 || info.channels > kMaxInputChannels) return false;
    if (info.height == 0 || info.height > kMaxInputSide) return false;
    if (info.width == 0 || info.width > kMaxInputSide) return false;
    if (uint64_t(info.channels) * info.height * info.width > kMaxInputElements) return false;
    if (info.outputs.empty() || info.outputs.size() > GREVLIN_MAX_OUTPUTS) return false;
    for (const GraphOutput& o : info.outputs) {
        if (o.elements == 0 || o.elements > kMaxOutputElements) return false;
        if (!detail::validName(o.name)) return false;
    }
    return true;
}

// Writes header and body to out (replacing its content). False, with out
// untouched, when info is not valid or the body is empty or too long.
inline bool writeGraph(const GraphInfo& info, const void* body, size_t bodySize, std::vector<uint8_t>* out) {
    if (!out || !graphInfoValid(info) || !body || bodySize == 0 || bodySize > 0x7FFFFFFFu) return false;
    std::vector<uint8_t> data;
    detail::putU32(data, kGraphMagic);
    detail::putU32(data, kGraphVersion);
    detail::putU32(data, uint32_t(bodySize));
    detail::putU32(data, info.channels);
    detail::putU32(data, info.height);
    detail::putU32(data, info.width);
    detail::putU32(data, uint32_t(info.outputs.size()));
    for (const GraphOutput& o : info.outputs) {
        detail::putU32(data, o.elements);
        detail::putU32(data, uint32_t(o.name.size()));
        data.insert(data.end(), o.name.begin(), o.name.end());
    }
    const uint8_t* b = static_cast<const uint8_t*>(body);
    data.insert(data.end(), b, b + bodySize);
    out->swap(data);
    return true;
}

// A parsed container; body points into the data that was read.
struct GraphView {
    GraphInfo info;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
};

// Reads a container from size bytes at data. Every field is checked against
// size before it is used; bytes after the body are ignored.
inline GraphStatus readGraph(const void* data, size_t size, GraphView* view) {
    if (!data || !view) return GraphStatus::Truncated;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (size < 4) return GraphStatus::Truncated;
    if (detail::getU32(p) != kGraphMagic) return GraphStatus::BadMagic;
    if (size < kGraphFixedHeaderBytes) return GraphStatus::Truncated;
    if (detail::getU32(p + 4) != kGraphVersion) return GraphStatus::BadVersion;

    GraphView v;
    const uint32_t bodySize = detail::getU32(p + 8);
    v.info.channels = detail::getU32(p + 12);
    v.info.height = detail::getU32(p + 16);
    v.info.width = detail::getU32(p + 20);
    const uint32_t count = detail::getU32(p + 24);
    if (count == 0 || count > GREVLIN_MAX_OUTPUTS) return GraphStatus::BadField;

    size_t pos = kGraphFixedHeaderBytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - pos < 8) return GraphStatus::Truncated;
        GraphOutput o;
        o.elements = detail::getU32(p + pos);
        const uint32_t nameLength = detail::getU32(p + pos + 4);
        pos += 8;
        if (nameLength == 0 || nameLength > kMaxOutputNameLength) return GraphStatus::BadField;
        if (size - pos < nameLength) return GraphStatus::Truncated;
        o.name.assign(reinterpret_cast<const char*>(p + pos), nameLength);
        pos += nameLength;
        v.info.outputs.push_back(std::move(o));
    }
    if (bodySize == 0) return GraphStatus::BadField;
    if (size - pos < bodySize) return GraphStatus::Truncated;
    if (!graphInfoValid(v.info)) return GraphStatus::BadField;
    v.body = p + pos;
    v.bodySize = bodySize;
    *view = std::move(v);
    return GraphStatus::Ok;
}

}  // namespace grevlin

#endif /* GREVLIN_GRAPH_H */
