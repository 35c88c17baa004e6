#pragma once
// Little-endian field writer for building the binary data files of the tracker.

#include <cstdint>
#include <string>
#include <vector>

namespace datafiles {

class BinaryWriter {
public:
    BinaryWriter& i32(int32_t v);
    BinaryWriter& u32(uint32_t v);
    BinaryWriter& u16(uint16_t v);
    BinaryWriter& u8(uint8_t v);
    BinaryWriter& f32(float v);
    BinaryWriter& bytes(const void* data, size_t n);
    BinaryWriter& i32s(const std::vector<int32_t>& v);
    BinaryWriter& f32s(const std::vector<float>& v);

    const std::vector<uint8_t>& data() const { return m_data; }
    size_t size() const { return m_data.size(); }
    // Drops the last n bytes (for truncated-file cases).
    BinaryWriter& truncate(size_t n);

    bool save(const std::string& path) const;

private:
    std::vector<uint8_t> m_data;
};

}  // namespace datafiles
