/*
 * Converts images between float and byte elements and between planar (one whole plane per channel)
 * and interleaved (channels side by side per pixel) layouts, multiplying each value by the
 * constant getConversionConstant gives for the type pair. elementCount rejects non-positive or
 * oversized dimensions before any buffer is touched. The overloads of convert choose how each
 * element type is scaled and narrowed. The copy helpers then walk the two index formulas. The
 * template entry point is instantiated here for four type pairs, and the void* overload allocates
 * a new planar float image from interleaved input.
 */
#include "Oruna/ImageUtils.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace ONN {

namespace {

// Element count of a width x height x channels image, 0 when any size is not
// positive or the count does not fit in memory.
size_t elementCount(int width, int height, int channels)
{
    if (width <= 0 || height <= 0 || channels <= 0)
        return 0;
    // width x height is below 2^62; the third factor is checked before it is
    // multiplied in, so the count never wraps.
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // The bound keeps the byte size of n floats within size_t as well as the count itself; a
    // 1920x1080 image allows far more than the 3 channels it usually has.
    if (static_cast<uint64_t>(channels) > SIZE_MAX / sizeof(float) / plane)
        return 0;
    return static_cast<size_t>(plane * static_cast<uint64_t>(channels));
}

inline void convert(float v, float scale, float& out) { out = v * scale; }
inline void convert(unsigned char v, float scale, float& out) { out = static_cast<float>(v) * scale; }

// Truncates toward zero into an unsigned 32-bit value (negative and NaN give
// 0, 2^32 and above the largest value) and keeps the low 8 bits.
inline unsigned char toByte(float product)
{
    if (!(product > 0.0f))
        return 0;
    if (product >= 4294967296.0f)
        return 0xFF;
    return static_cast<unsigned char>(static_cast<uint32_t>(product) & 0xFFu);
}

inline void convert(float v, float scale, unsigned char& out) { out = toByte(v * scale); }
inline void convert(unsigned char v, float scale, unsigned char& out)
{
    out = toByte(static_cast<float>(v) * scale);
}

template <typename Src, typename Dst>
void copy_direct(const Src* src, Dst* dst, size_t n, float s)
{
    for (size_t i = 0; i < n; ++i)
        convert(src[i], s, dst[i]);
}

// Planar index x + w*y + w*h*ch goes to interleaved index ch + c*x + w*c*y; with w=2, h=1, c=3 the
// planar element 1 (x=1, channel 0) lands at interleaved index 3.
template <typename Src, typename Dst>
void copy_chw2hwc(const Src* src, Dst* dst, size_t w, size_t h, size_t c, float s)
{
    for (size_t ch = 0; ch < c; ++ch)
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                convert(src[x + w * y + w * h * ch], s, dst[ch + c * x + w * c * y]);
}

template <typename Src, typename Dst>
void copy_hwc2chw(const Src* src, Dst* dst, size_t w, size_t h, size_t c, float s)
{
    for (size_t ch = 0; ch < c; ++ch)
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                convert(src[ch + c * x + w * c * y], s, dst[x + w * y + w * h * ch]);
}

}  // namespace

// Returns false on a null pointer or a zero or overflowing size. Equal layouts, or a single
// channel where both layouts coincide, become a straight element-wise copy, and every other layout
// pair is treated as interleaved to planar.
template <typename Src, typename Dst>
bool ImageUtils::TransformImage(const Src* src, Dst* dst, int width, int height, int channels, ELayoutType from,
                                ELayoutType to)
{
    const size_t n = elementCount(width, height, channels);
    if (!src || !dst || n == 0)
        return false;
    const float s = getConversionConstant(src, dst);
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), c = static_cast<size_t>(channels);
    if (from == to || channels == 1)
        copy_direct(src, dst, n, s);
    else if (from == PLANAR && to == INTERLEAVED)
        copy_chw2hwc(src, dst, w, h, c, s);
    else
        copy_hwc2chw(src, dst, w, h, c, s);
    return true;
}

// The template body lives in this file, so only these four type pairs can be linked against.
template bool ImageUtils::TransformImage<float, float>(const float*, float*, int, int, int, ELayoutType, ELayoutType);
template bool ImageUtils::TransformImage<float, unsigned char>(const float*, unsigned char*, int, int, int, ELayoutType,
                                                               ELayoutType);
template bool ImageUtils::TransformImage<unsigned char, float>(const unsigned char*, float*, int, int, int, ELayoutType,
                                                               ELayoutType);
template bool ImageUtils::TransformImage<unsigned char, unsigned char>(const unsigned char*, unsigned char*, int, int,
                                                                       int, ELayoutType, ELayoutType);

// Reads interleaved data and returns a new planar float image that the caller owns and frees with
// delete[]. Any format other than FLOAT is read as bytes. Returns null on bad sizes, null data or
// a failed allocation.
float* ImageUtils::TransformImage(const void* data, int width, int height, int channels, EFormat format)
{
    const size_t n = elementCount(width, height, channels);
    if (!data || n == 0)
        return nullptr;
    float* out = new (std::nothrow) float[n];
    if (!out)
        return nullptr;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), c = static_cast<size_t>(channels);
    if (format == FLOAT) {
        const auto* src = static_cast<const float*>(data);
        copy_hwc2chw(src, out, w, h, c, getConversionConstant(src, out));
    } else {
        const auto* src = static_cast<const unsigned char*>(data);
        copy_hwc2chw(src, out, w, h, c, getConversionConstant(src, out));
    }
    return out;
}

}  // namespace ONN
