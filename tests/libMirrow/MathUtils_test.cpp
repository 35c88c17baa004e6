/*
 * Tests MathUtils and the free vector helpers it brings in. The global random generator draws from
 * a fixed start state that one reseed reproduces; randFloat, doRandInRange and doPerturbation map
 * those draws onto ranges, so every expectation is computed from the known first draws. dequantize
 * unpacks codes stored least-significant bit first in 32-bit little-endian words and looks each
 * one up in a codebook. The remaining tests pin shape statistics and medians, 4x4 matrices used
 * with row vectors and the translation in the last row, an exact summation order in addMatVec, and
 * quaternion conversions in x, y, z, w order.
 */
#include "MathUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace OrlithSDK;

namespace {

// The first three numbers of the generator from its initial state.
const unsigned kFirstDraws[3] = {2137152497u, 4271431756u, 4077254912u};

double unitOf(unsigned r)
{
    // Maps a 32-bit draw into [0, 1) by dividing by 2^32.
    return double(r) / 4294967296.0;
}

}  // namespace

TEST(MathUtilsGenerator, StartsAndRestartsAtTheKnownSequence)
{
    // Each test runs in its own process, so this is the program-start state.
    for (unsigned expected : kFirstDraws)
        EXPECT_EQ(MathUtils::mwcrand(), expected);

    for (int round = 0; round < 2; ++round) {
        // Running the reseed twice shows it fully resets the generator, whatever was drawn before.
        MathUtils::smwcrand(124243, 143556);
        for (unsigned expected : kFirstDraws)
            EXPECT_EQ(MathUtils::mwcrand(), expected);
    }

    // A different seed gives a different sequence.
    MathUtils::smwcrand(1, 2);
    EXPECT_NE(MathUtils::mwcrand(), kFirstDraws[0]);
}

TEST(MathUtilsGenerator, DrawsMapOntoTheRequestedRange)
{
    MathUtils::smwcrand(124243, 143556);
    // randFloat(a, b) is a + (b - a) times the unit value of one draw.
    EXPECT_NEAR(MathUtils::randFloat(2.0f, 4.0f), 2.0 + 2.0 * unitOf(kFirstDraws[0]), 1e-6);
    float out = 0.0f;
    // The second argument is the width of the range, not its upper end: the result is -1 + 0.5 *
    // u, using the second draw.
    MathUtils::doRandInRange(-1.0f, 0.5f, out);
    EXPECT_NEAR(out, -1.0 + 0.5 * unitOf(kFirstDraws[1]), 1e-6);

    MathUtils::smwcrand(7, 11);
    for (int i = 0; i < 20000; ++i) {
        const float v = MathUtils::randFloat(-3.0f, 5.0f);
        ASSERT_GE(v, -3.0f);
        ASSERT_LE(v, 5.0f);
    }
}

TEST(MathUtilsPerturbation, UsesThreeDrawsForScaleThenXThenY)
{
    MathUtils::smwcrand(124243, 143556);
    float dx = 10.0f, dy = -4.0f, scale = 200.0f;
    MathUtils::doPerturbation(0.95f, 0.1f, 0.1f, dx, dy, scale);
    EXPECT_NEAR(scale, 200.0 * (0.95 + 0.1 * unitOf(kFirstDraws[0])), 1e-3);
    EXPECT_NEAR(dx, 10.0 + (0.5 - unitOf(kFirstDraws[1])) * 0.1 * 200.0, 1e-4);
    EXPECT_NEAR(dy, -4.0 + (0.5 - unitOf(kFirstDraws[2])) * 0.1 * 200.0, 1e-4);
}

TEST(MathUtilsPerturbation, StaysWithinFivePercentOfTheIncomingScale)
{
    MathUtils::smwcrand(124243, 143556);
    const float s0 = 80.0f;
    for (int i = 0; i < 20000; ++i) {
        float dx = 3.0f, dy = 5.0f, scale = s0;
        MathUtils::doPerturbation(0.95f, 0.1f, 0.1f, dx, dy, scale);
        // The draw can round up to exactly 1, so the upper end is closed here.
        ASSERT_GE(scale, 0.95f * s0);
        ASSERT_LE(scale, 1.05f * s0 + 1e-4f);
        ASSERT_LE(std::fabs(dx - 3.0f), 0.05f * s0 + 1e-4f);
        ASSERT_LE(std::fabs(dy - 5.0f), 0.05f * s0 + 1e-4f);
    }

    // A zero scale leaves all three values unchanged, since the offsets are proportional to it.
    float dx = 3.0f, dy = 5.0f, scale = 0.0f;
    MathUtils::doPerturbation(0.95f, 0.1f, 0.1f, dx, dy, scale);
    EXPECT_EQ(scale, 0.0f);
    EXPECT_EQ(dx, 3.0f);
    EXPECT_EQ(dy, 5.0f);
}

namespace {

// Packs codes bit by bit, lowest bit first, into whole 32-bit words.
std::vector<unsigned char> packCodes(const std::vector<uint32_t>& codes, int bits)
{
    const size_t totalBits = codes.size() * size_t(bits);
    // Rounded up to whole 4-byte words; bit k of the stream sits in byte k / 8 at bit k % 8, which
    // on little-endian words is bit k % 32 of word k / 32.
    std::vector<unsigned char> bytes((totalBits + 31) / 32 * 4, 0);
    size_t k = 0;
    for (uint32_t c : codes)
        for (int b = 0; b < bits; ++b, ++k)
            if ((uint64_t(c) >> b) & 1u)
                bytes[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
    return bytes;
}

}  // namespace

TEST(MathUtilsDequantize, UnpacksCodesOfEveryWidth)
{
    const int widths[] = {1, 2, 3, 5, 7, 8, 11, 13, 16, 24, 31};
    const int counts[] = {1, 4, 11, 33, 100};
    for (int bits : widths) {
        // Codes use the full width up to 16 bits; wider ones stay below 2^16
        // so the codebook stays small.
        const uint32_t codeLimit = 1u << (bits < 16 ? bits : 16);
        std::vector<float> codebook(codeLimit);
        for (size_t i = 0; i < codebook.size(); ++i)
            codebook[i] = float(i) * 0.5f - 3.0f;
        for (int count : counts) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " count " << count);
            std::vector<uint32_t> codes;
            for (int i = 0; i < count; ++i)
                codes.push_back(uint32_t(i * 40503 + codeLimit - 1) % codeLimit);
            // Exactly the whole words the codes occupy: reading past them is caught.
            std::vector<unsigned char> packed = packCodes(codes, bits);
            // Prefilled with -99 so that an unwritten output also fails.
            std::vector<float> out(codes.size(), -99.0f);
            MathUtils::dequantize(out.data(), packed.data(), codebook.data(), count, bits);
            for (size_t i = 0; i < codes.size(); ++i)
                ASSERT_EQ(out[i], codebook[codes[i]]) << "code " << i;
        }
    }
}

TEST(MathUtilsDequantize, CodeStraddlingTwoWordsAndByteOrder)
{
    std::vector<float> codebook(256);
    for (size_t i = 0; i < codebook.size(); ++i)
        codebook[i] = float(i);

    // Three-bit codes, eleven of them: two words. Code 10 takes bits 30 and 31
    // of the first word as its low and middle bit and bit 0 of the second word
    // as its high bit.
    struct Case {
        uint32_t word0, word1;
        float code9, code10;
    } cases[] = {
        {0x40000000u, 0x0u, 0.0f, 1.0f},  // bit 30
        {0x80000000u, 0x0u, 0.0f, 2.0f},  // bit 31
        {0x0u, 0x1u, 0.0f, 4.0f},         // bit 0 of the second word
        {0xC0000000u, 0x1u, 0.0f, 7.0f},
        {0x38000000u, 0xFFFFFFFEu, 7.0f, 0.0f},  // code 9: bits 27 to 29
    };
    for (const Case& c : cases) {
        unsigned char packed[8];
        for (int i = 0; i < 4; ++i) {
            packed[i] = static_cast<unsigned char>(c.word0 >> (8 * i));
            packed[4 + i] = static_cast<unsigned char>(c.word1 >> (8 * i));
        }
        float out[11];
        MathUtils::dequantize(out, packed, codebook.data(), 11, 3);
        EXPECT_EQ(out[9], c.code9);
        EXPECT_EQ(out[10], c.code10);
    }

    // With 8-bit codes each byte is its own code, in memory order.
    unsigned char bytes[4] = {17, 2, 250, 9};
    float out[4];
    MathUtils::dequantize(out, bytes, codebook.data(), 4, 8);
    EXPECT_EQ(out[0], 17.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], 250.0f);
    EXPECT_EQ(out[3], 9.0f);
}

TEST(MathUtilsShapes, StatisticsDistancesAndMedian)
{
    float xs[] = {0.0f, 2.0f, 4.0f};
    float ys[] = {1.0f, 1.0f, 1.0f};
    float variance = 0.0f, sx = -1.0f, sy = -1.0f;
    // The centre is given, not computed. sx is sqrt((4 + 0 + 4) / 3), sy is 0, and variance is the
    // mean of the two axis variances, (8/3 + 0) / 2.
    MathUtils::calculateSTDs(2.0f, 1.0f, xs, ys, 3, &variance, &sx, &sy);
    EXPECT_NEAR(sx, std::sqrt(8.0f / 3.0f), 1e-6);
    EXPECT_EQ(sy, 0.0f);
    EXPECT_NEAR(variance, 4.0f / 3.0f, 1e-6);
    // Null outputs for the per-axis deviations are accepted.
    MathUtils::calculateSTDs(2.0f, 1.0f, xs, ys, 3, &variance, nullptr, nullptr);

    float ax[] = {0.0f, 0.0f}, ay[] = {0.0f, 0.0f};
    float bx[] = {3.0f, 1.0f}, by[] = {4.0f, 0.0f};
    // Sum of per-point distances, 5 + 1 = 6; with true it is averaged over the two points.
    EXPECT_FLOAT_EQ(MathUtils::computeEuclidDistance(ax, ay, bx, by, 2, false), 6.0f);
    EXPECT_FLOAT_EQ(MathUtils::computeEuclidDistance(ax, ay, bx, by, 2, true), 3.0f);
    // Squared distances summed: 25 + 1.
    EXPECT_FLOAT_EQ(MathUtils::computeEuclidDistanceSquared(ax, ay, bx, by, 2), 26.0f);

    // Shapes of one point at x = 0, 1, 10: the one at 1 is the median.
    float s0x[] = {0.0f}, s1x[] = {1.0f}, s2x[] = {10.0f}, sy0[] = {0.0f}, sy1[] = {0.0f}, sy2[] = {0.0f};
    float* sx3[] = {s0x, s1x, s2x};
    float* sy3[] = {sy0, sy1, sy2};
    // The median is the shape with the smallest total distance to the others: 1 + 9 = 10 for the
    // shape at 1, against 11 and 19.
    EXPECT_EQ(MathUtils::getVectorMedian(sx3, sy3, 3, 1), 1);
    // Two shapes tie: the later wins.
    EXPECT_EQ(MathUtils::getVectorMedian(sx3, sy3, 2, 1), 1);
    EXPECT_EQ(MathUtils::getVectorMedian(sx3, sy3, 1, 1), 0);
    // No shapes gives -1.
    EXPECT_EQ(MathUtils::getVectorMedian(sx3, sy3, 0, 1), -1);

    float meanX[] = {1.0f}, meanY[] = {0.0f};
    // ((-1)^2 + 0 + 9^2) / (2 * 3 * 1)
    EXPECT_FLOAT_EQ(MathUtils::calculateVectorVariance(meanX, meanY, sx3, sy3, 3, 1), 82.0f / 6.0f);
}

TEST(MathUtilsVectors, NormalizeCrossAndDistances)
{
    float zero[3] = {0.0f, 0.0f, 0.0f};
    // A zero vector returns 0 and is left as it is; any other vector returns 1 and is scaled to
    // unit length.
    EXPECT_EQ(normalize(zero), 0);
    EXPECT_EQ(zero[0], 0.0f);
    EXPECT_EQ(zero[1], 0.0f);
    EXPECT_EQ(zero[2], 0.0f);

    float v[3] = {3.0f, 0.0f, 4.0f};
    EXPECT_EQ(normalize(v), 1);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);

    float x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, out[3];
    cross(out, x, y);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 1.0f);

    float a[3] = {1, 2, 3}, b[3] = {4, 6, 3};
    vect3Diff(out, b, a);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 4.0f);
    EXPECT_FLOAT_EQ(vect3Dist(out), 5.0f);
    EXPECT_FLOAT_EQ(vect3Dist(a, b), 5.0f);

    EXPECT_EQ(myfabs(-2.5f), 2.5f);
    // fdiff reports a difference of 0.001 but not one of 0.00001.
    EXPECT_TRUE(fdiff(1.0f, 1.001f));
    EXPECT_FALSE(fdiff(1.0f, 1.00001f));
}

namespace {

// Compares every element of two 4x4 matrices within the tolerance and names the element on
// failure.
void expectMatNear(float A[4][4], float B[4][4], float tol)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(A[i][j], B[i][j], tol) << "element " << i << "," << j;
}

}  // namespace

TEST(MathUtilsMatrices, ProductsDeterminantsAndInverses)
{
    float M[4][4] = {{2, 0, 1, 0}, {1, 3, 0, 0}, {0, 1, 4, 0}, {5, -2, 7, 1}};
    float I[4][4];
    identityMat(I);

    // Row vector times matrix: translation in the last row.
    float p[3] = {1, 0, 0}, q[3];
    // With w taken as 1, q = (1,0,0) * M + row 3 = (2,0,1) + (5,-2,7) = (7,-2,8).
    multVect3Mat(q, p, M);
    EXPECT_EQ(q[0], 7.0f);
    EXPECT_EQ(q[1], -2.0f);
    EXPECT_EQ(q[2], 8.0f);
    // The 3x3 product drops the translation row, leaving row 0 of M.
    multVect3Mat3(q, p, M);
    EXPECT_EQ(q[0], 2.0f);
    EXPECT_EQ(q[2], 1.0f);
    multVect3Mat(p, M);  // in place
    EXPECT_EQ(p[0], 7.0f);

    EXPECT_FLOAT_EQ(m3_det(M), 25.0f);  // 2*12 - 0 + 1*1
    // The last column is (0,0,0,1), so the 4x4 determinant equals the 3x3 one.
    EXPECT_FLOAT_EQ(m4_det(M), 25.0f);

    float inv[4][4], prod[4][4];
    ASSERT_EQ(invMat(inv, M), 1);
    multMat(prod, M, inv);
    expectMatNear(prod, I, 1e-5f);

    // The product may overwrite one of its operands.
    float A[4][4];
    copyMat(A, M);
    multMat(A, A, inv);
    expectMatNear(A, I, 1e-5f);

    float inv3[4][4];
    identityMat(inv3);
    // invMat3 writes only the 3x3 block, so inv3 starts as identity.
    ASSERT_EQ(invMat3(inv3, M), 1);
    float e[3] = {0, 1, 0}, r[3], back[3];
    multVect3Mat3(r, e, M);
    multVect3Mat3(back, r, inv3);
    EXPECT_NEAR(back[0], 0.0f, 1e-6);
    EXPECT_NEAR(back[1], 1.0f, 1e-6);
    EXPECT_NEAR(back[2], 0.0f, 1e-6);

    // Singular: refused, destination untouched.
    float S[4][4] = {{1, 2, 3, 0}, {2, 4, 6, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    float keep[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            keep[i][j] = inv[i][j] = 42.0f;
    EXPECT_EQ(invMat(inv, S), 0);
    EXPECT_EQ(invMat3(inv, S), 0);
    expectMatNear(inv, keep, 0.0f);
}

// Each expected y[r] starts from c[r] and adds A[r][l] * x[l] for ascending l, so exact equality
// holds only if addMatVec uses the same summation order. Row counts around 8 cover full blocks,
// leftover rows and zero rows.
TEST(MathUtilsMatrices, MatrixVectorProductSumsInColumnOrder)
{
    // Blocks of eight rows and the rows left over, in place and not: the same
    // float operations, in the same order, as the plain loop.
    unsigned seed = 5;
    // A small linear congruential sequence gives repeatable values in [-1000, 1000] / 37 without
    // touching the MathUtils generator.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return float(int(seed >> 8) % 2001 - 1000) / 37.0f;
    };
    for (int rows : {0, 1, 7, 8, 9, 17, 33}) {
        for (int cols : {0, 1, 5, 28}) {
            std::vector<float> A(static_cast<size_t>(rows * cols)), x(static_cast<size_t>(cols)),
                c(static_cast<size_t>(rows)), expected(static_cast<size_t>(rows));
            for (float& v : A) v = next();
            for (float& v : x) v = next();
            for (float& v : c) v = next();
            for (int r = 0; r < rows; ++r) {
                float acc = c[size_t(r)];
                for (int l = 0; l < cols; ++l)
                    acc += A[size_t(r * cols + l)] * x[size_t(l)];
                expected[size_t(r)] = acc;
            }
            std::vector<float> y(size_t(rows), -1.0f);
            MathUtils::addMatVec(y.data(), c.data(), A.data(), x.data(), rows, cols);
            EXPECT_EQ(y, expected) << rows << " x " << cols;
            // Output aliasing the constant vector must still give the same result.
            MathUtils::addMatVec(c.data(), c.data(), A.data(), x.data(), rows, cols);
            EXPECT_EQ(c, expected) << rows << " x " << cols << " in place";
        }
    }
}

TEST(MathUtilsQuaternions, RoundTripsAndRowVectorConvention)
{
    // A quarter turn about z takes x to y.
    float axis[3] = {0, 0, 2}, q[4];
    // Quaternions are stored x, y, z, w.
    aa2quat(q, axis, float(M_PI / 2));
    EXPECT_FLOAT_EQ(axis[2], 1.0f);  // normalised in place
    float R[4][4];
    identityMat(R);
    rotMatFromQuat(R, q);
    float x[3] = {1, 0, 0}, out[3];
    // A row vector times R turns x into y, so R follows the row-vector convention.
    multVect3Mat3(out, x, R);
    EXPECT_NEAR(out[0], 0.0f, 1e-6);
    EXPECT_NEAR(out[1], 1.0f, 1e-6);

    float back[3];
    EXPECT_NEAR(quat2aa(q, back), M_PI / 2, 1e-5);
    EXPECT_NEAR(back[2], 1.0f, 1e-5);

    // Includes half turns, where the trace test fails and the largest diagonal decides.
    const float quats[][4] = {
        {0, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
        {0.6f, 0.0f, 0.8f, 0.0f}, {0.1f, -0.7f, 0.1f, 0.7f},
    };
    for (const auto& qin : quats) {
        float qn[4] = {qin[0], qin[1], qin[2], qin[3]};
        const float len = std::sqrt(qn[0] * qn[0] + qn[1] * qn[1] + qn[2] * qn[2] + qn[3] * qn[3]);
        for (float& c : qn)
            c /= len;
        float M[4][4], qout[4];
        identityMat(M);
        rotMatFromQuat(M, qn);
        quatFromRotMat(qout, M);
        // q and -q give the same rotation, so the recovered quaternion is compared only after
        // matching its sign to the input.
        const float sign = (qout[0] * qn[0] + qout[1] * qn[1] + qout[2] * qn[2] + qout[3] * qn[3]) < 0 ? -1.0f : 1.0f;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(sign * qout[k], qn[k], 1e-5) << "component " << k;
    }

    float none[3] = {0, 0, 0};
    aa2quat(q, none, 1.0f);
    // A zero axis is replaced in place by (1, 0, 0) and yields the identity quaternion.
    EXPECT_EQ(none[0], 1.0f);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[3], 1.0f);

    float identity[4] = {0, 0, 0, 1};
    // The identity gives angle 0 and the axis (0, 0, 1).
    EXPECT_EQ(quat2aa(identity, back), 0.0f);
    EXPECT_EQ(back[2], 1.0f);
}
