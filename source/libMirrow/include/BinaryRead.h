#pragma once
// Checked little-endian field reads for the binary data files of the detection
// and alignment models. Every read reports whether it delivered all its bytes;
// bytesLeft lets a loader check a count against the rest of the file before it
// sizes an allocation by it.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace OrlithSDK {
namespace BinaryRead {

inline bool readBytes(FILE* f, void* dst, size_t n)
{
    return n == 0 || std::fread(dst, 1, n, f) == n;
}

inline bool readU8(FILE* f, unsigned char& v)
{
    return readBytes(f, &v, 1);
}

inline bool readI32(FILE* f, int& v)
{
    unsigned char b[4];
    if (!readBytes(f, b, 4))
        return false;
    uint32_t u = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    int32_t s;
    std::memcpy(&s, &u, 4);
    v = s;
    return true;
}

inline bool readF32(FILE* f, float& v)
{
    int bits;
    if (!readI32(f, bits))
        return false;
    std::memcpy(&v, &bits, 4);
    return true;
}

// Reads n floats; fails on a short read or a value that is not finite.
inline bool readFiniteF32s(FILE* f, float* dst, size_t n)
{
    static_assert(sizeof(float) == 4, "32-bit floats");
    if (!readBytes(f, dst, n * 4))
        return false;
    unsigned char* b = reinterpret_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i, b += 4) {
        const uint32_t u = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
        std::memcpy(b, &u, 4);
        if (!std::isfinite(dst[i]))
            return false;
    }
    return true;
}

// Bytes between the read position and the end of a regular file; -1 when the
// file is not a regular file or its position cannot be told.
inline long long bytesLeft(FILE* f)
{
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long pos = std::ftell(f);
    if (pos < 0 || static_cast<long long>(pos) > static_cast<long long>(st.st_size))
        return -1;
    return static_cast<long long>(st.st_size) - pos;
}

// Whether the file still holds at least `needed` bytes (needed must be >= 0).
inline bool holds(FILE* f, long long needed)
{
    return needed >= 0 && needed <= bytesLeft(f);
}

}  // namespace BinaryRead
}  // namespace OrlithSDK
