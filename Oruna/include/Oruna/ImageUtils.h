#pragma once
// Conversions of network inputs between planar and interleaved memory order
// and between 8-bit and float elements.

namespace ONN {

class ImageUtils {
public:
    // Memory order of an image of width W, height H and C channels.
    enum ELayoutType {
        PLANAR = 0,       // x + W*y + W*H*c
        INTERLEAVED = 1   // c + C*x + W*C*y
    };

    // Element type of the untyped conversion: FLOAT, anything else 8-bit unsigned.
    enum EFormat {
        UCHAR = 0,
        FLOAT = 1
    };

    // Copies width x height x channels elements from src (layout `from`) to dst
    // (layout `to`), scaled by getConversionConstant. False, touching nothing,
    // for null buffers or non-positive sizes.
    template <typename Src, typename Dst>
    static bool TransformImage(const Src* src, Dst* dst, int width, int height, int channels, ELayoutType from,
                               ELayoutType to);

    // A new planar float array (free with delete[]) converted from interleaved
    // data of the given element format (bytes are scaled by 1/255). Null for
    // null data or non-positive sizes.
    static float* TransformImage(const void* data, int width, int height, int channels, EFormat format);

    static float getConversionConstant(const float*, const float*) { return 1.0f; }
    static float getConversionConstant(const unsigned char*, const unsigned char*) { return 1.0f; }
    static float getConversionConstant(const float*, const unsigned char*) { return 255.0f; }
    static float getConversionConstant(const unsigned char*, const float*) { return 1.0f / 255.0f; }
};

}  // namespace ONN
