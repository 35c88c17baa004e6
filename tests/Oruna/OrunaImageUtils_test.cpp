/*
 * Checks ImageUtils::TransformImage, which copies an image of width by height pixels between
 * interleaved layout, each pixel's channels together, and planar layout, each channel stored
 * whole, converting between float and byte elements on the way. One form writes into a caller's
 * buffer and returns whether it did, leaving the buffer untouched when it refuses the arguments.
 * Another form allocates and returns a planar float array the caller owns, taking the source type
 * as FLOAT or UCHAR. getConversionConstant gives the factor applied to each element.
 */
#include "Oruna/ImageUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using ONN::ImageUtils;

TEST(ImageUtils, ConvertsBetweenInterleavedAndPlanar)
{
    const std::vector<float> interleaved = {1, 2, 3, 4, 5, 6};  // 2 x 1 pixels, 3 channels
    std::vector<float> planar(6, -1.0f);
    // Pixels (1,2,3) and (4,5,6) become channel 0 {1,4}, channel 1 {2,5} and channel 2 {3,6}; the
    // reverse call restores the input.
    ASSERT_TRUE(ImageUtils::TransformImage(interleaved.data(), planar.data(), 2, 1, 3, ImageUtils::INTERLEAVED,
                                           ImageUtils::PLANAR));
    EXPECT_EQ(planar, (std::vector<float>{1, 4, 2, 5, 3, 6}));

    std::vector<float> back(6, -1.0f);
    ASSERT_TRUE(ImageUtils::TransformImage(planar.data(), back.data(), 2, 1, 3, ImageUtils::PLANAR,
                                           ImageUtils::INTERLEAVED));
    EXPECT_EQ(back, interleaved);

    // 2 x 2 x 2: rows matter too.
    const std::vector<float> hwc = {0, 10, 1, 11, 2, 12, 3, 13};
    // Pixels (0,10), (1,11), (2,12), (3,13) in row order give channel 0 as 0,1,2,3 and channel 1
    // as 10,11,12,13.
    std::vector<float> chw(8);
    ASSERT_TRUE(ImageUtils::TransformImage(hwc.data(), chw.data(), 2, 2, 2, ImageUtils::INTERLEAVED,
                                           ImageUtils::PLANAR));
    EXPECT_EQ(chw, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));
}

TEST(ImageUtils, CopiesDirectlyForOneChannelOrEqualLayouts)
{
    const std::vector<float> src = {1, 2, 3, 4, 5, 6};
    std::vector<float> dst(6);
    // One channel makes both layouts identical, and equal layouts need no reordering, so both
    // calls are plain copies.
    ASSERT_TRUE(
        ImageUtils::TransformImage(src.data(), dst.data(), 3, 2, 1, ImageUtils::INTERLEAVED, ImageUtils::PLANAR));
    EXPECT_EQ(dst, src);
    ASSERT_TRUE(
        ImageUtils::TransformImage(src.data(), dst.data(), 1, 2, 3, ImageUtils::PLANAR, ImageUtils::PLANAR));
    EXPECT_EQ(dst, src);
}

TEST(ImageUtils, ScalesBetweenBytesAndFloats)
{
    const unsigned char bytes[3] = {0, 128, 255};
    float floats[3] = {};
    // Bytes are multiplied by 1/255; the expected values use that same product so the float
    // rounding matches exactly.
    ASSERT_TRUE(ImageUtils::TransformImage(bytes, floats, 3, 1, 1, ImageUtils::PLANAR, ImageUtils::PLANAR));
    EXPECT_EQ(floats[0], 0.0f);
    EXPECT_EQ(floats[1], 128.0f * (1.0f / 255.0f));
    EXPECT_EQ(floats[2], 1.0f);

    struct Case {
        float in;
        unsigned char out;
    };
    // The product is truncated to an unsigned 32-bit value of which the low byte stays.
    const Case cases[] = {
        {1.0f, 255},
        {-0.5f, 0},
        {255.9f / 255.0f, 255},
        {256.0f / 255.0f, 0},
        {300.7f / 255.0f, 44},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    // Floats are multiplied by 255: 300.7/255 comes back to about 300.7, truncates to 300 and
    // keeps 300 - 256 = 44. b starts at 7 so a written 0 is visible.
    for (const Case& c : cases) {
        unsigned char b = 7;
        ASSERT_TRUE(ImageUtils::TransformImage(&c.in, &b, 1, 1, 1, ImageUtils::PLANAR, ImageUtils::PLANAR));
        EXPECT_EQ(b, c.out) << "input " << c.in;
    }

    const unsigned char same[2] = {3, 250};
    unsigned char copy[2] = {};
    // Byte to byte uses factor 1, and one channel makes the layout change a copy.
    ASSERT_TRUE(ImageUtils::TransformImage(same, copy, 2, 1, 1, ImageUtils::PLANAR, ImageUtils::INTERLEAVED));
    EXPECT_EQ(copy[0], 3);
    EXPECT_EQ(copy[1], 250);
}

TEST(ImageUtils, RefusesBadArgumentsWithoutTouchingTheDestination)
{
    const float src[4] = {1, 2, 3, 4};
    float dst[4] = {9, 9, 9, 9};
    struct Case {
        const float* src;
        float* dst;
        int w, h, c;
    };
    const Case cases[] = {
        {src, dst, 0, 1, 1}, {src, dst, 1, 0, 1}, {src, dst, 1, 1, 0},
        {src, dst, -2, 2, 1}, {nullptr, dst, 1, 1, 1}, {src, nullptr, 1, 1, 1},
        // 32 x 1824726041 x 315916329 is 2^64 + 32, which wraps to 32 in 64 bits.
        {src, dst, 32, 1824726041, 315916329},
    };
    // Each refused call must return false and leave every element of dst at 9.
    for (const Case& c : cases) {
        EXPECT_FALSE(ImageUtils::TransformImage(c.src, c.dst, c.w, c.h, c.c, ImageUtils::INTERLEAVED,
                                                ImageUtils::PLANAR));
        for (float v : dst)
            EXPECT_EQ(v, 9.0f);
    }
    // The allocating form returns null for a zero size, a null source or the wrapping size
    // product.
    EXPECT_EQ(ImageUtils::TransformImage(src, 0, 1, 1, ImageUtils::FLOAT), nullptr);
    EXPECT_EQ(ImageUtils::TransformImage(nullptr, 1, 1, 1, ImageUtils::FLOAT), nullptr);
    EXPECT_EQ(ImageUtils::TransformImage(src, 32, 1824726041, 315916329, ImageUtils::FLOAT), nullptr);
}

TEST(ImageUtils, UntypedTransformMakesPlanarFloats)
{
    const float f[6] = {1, 2, 3, 4, 5, 6};
    std::unique_ptr<float[]> out(ImageUtils::TransformImage(f, 2, 1, 3, ImageUtils::FLOAT));
    ASSERT_TRUE(out);
    const float expected[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], expected[i]);

    const unsigned char b[4] = {255, 0, 51, 255};  // 2 x 1 pixels, 2 channels
    // Pixels (255,0) and (51,255) give channel 0 as 1 and 51/255 and channel 1 as 0 and 1.
    std::unique_ptr<float[]> fromBytes(ImageUtils::TransformImage(b, 2, 1, 2, ImageUtils::UCHAR));
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(fromBytes[0], 1.0f);
    EXPECT_EQ(fromBytes[1], 51.0f * (1.0f / 255.0f));
    EXPECT_EQ(fromBytes[2], 0.0f);
    EXPECT_EQ(fromBytes[3], 1.0f);
}

TEST(ImageUtils, ConversionConstants)
{
    const float* f = nullptr;
    const unsigned char* b = nullptr;
    // The null pointers only select the element types: 1 between equal types, 255 from float to
    // byte, 1/255 from byte to float.
    EXPECT_EQ(ImageUtils::getConversionConstant(f, f), 1.0f);
    EXPECT_EQ(ImageUtils::getConversionConstant(b, b), 1.0f);
    EXPECT_EQ(ImageUtils::getConversionConstant(f, b), 255.0f);
    EXPECT_EQ(ImageUtils::getConversionConstant(b, f), 1.0f / 255.0f);
}
