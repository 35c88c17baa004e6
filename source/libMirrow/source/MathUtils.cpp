/*
 * Numeric helpers for random sampling, dense matrix-vector products, codebook dequantization, 2D
 * point-set statistics and small 3D geometry on 4 × 4 float arrays. All the random functions draw
 * from one multiply-with-carry generator whose two state words live at file scope, so smwcrand
 * reseeds every later draw and the order of calls fixes each value. Matrices are row-major
 * float[4][4] and vectors are row vectors multiplied on the left (v·M), so translation sits in row
 * 3, and the quaternion helpers follow the same convention. The product and inverse helpers
 * compute into a local first, so out may alias an input.
 */
#include "MathUtils.h"

#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstdint>

#include <opencv2/core/hal/intrin.hpp>

namespace OrlithSDK {

namespace {

// Multiply-with-carry state, shared by the whole process.
unsigned s_w = 124243;
unsigned s_z = 143556;

// 2^-32: multiplying a 32-bit draw by it maps the draw onto [0, 1].
const float kTwoPowMinus32 = 2.3283064e-10f;

// Assembles four bytes as a little-endian 32-bit word, whatever the host byte order.
uint32_t loadWord(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

const float MathUtils::PI = 3.14159f;

// Sets both state words. A word seeded with 0 stays 0 on every later step, since its product and
// its carry are then both 0.
void MathUtils::smwcrand(unsigned w, unsigned z)
{
    s_w = w;
    s_z = z;
}

// Each state word keeps its low 16 bits times a fixed multiplier plus its high 16 bits as the
// carry. The result puts z's low half in the top 16 bits and adds w. Example with the initial z =
// 143556 (high half 2, low half 12484): 36969 · 12484 + 2 = 461520998 is the next z.
unsigned MathUtils::mwcrand()
{
    s_z = 36969u * (s_z & 0xFFFFu) + (s_z >> 16);
    s_w = 18000u * (s_w & 0xFFFFu) + (s_w >> 16);
    return (s_z << 16) + s_w;
}

float MathUtils::randFloat(float a, float b)
{
    // a + u·(b − a), with u from the next draw, fused into one rounding. b < a is allowed and
    // yields values in [b, a].
    return std::fma(float(mwcrand()) * (b - a), kTwoPowMinus32, a);
}

void MathUtils::doRandInRange(float base, float range, float& out)
{
    // The same mapping as randFloat, with base and width given directly: out lands in [base, base
    // + range].
    out = std::fma(float(mwcrand()) * range, kTwoPowMinus32, base);
}

void MathUtils::doPerturbation(float scaleBase, float scaleRange, float shiftRange, float& dx, float& dy, float& scale)
{
    // Three draws in a fixed order: scale, then dx, then dy. The old scale is kept in s because
    // both shifts are measured in it, not in the new scale.
    const float s = scale;
    // The new scale is the old scale times a factor in [scaleBase, scaleBase + scaleRange].
    scale = std::fma(float(mwcrand()) * scaleRange, kTwoPowMinus32, scaleBase) * s;
    const float u2 = float(mwcrand()) * kTwoPowMinus32;
    // (0.5 − u) lies in [−0.5, 0.5], so dx moves by at most half of shiftRange · s. For example,
    // shiftRange 0.2 and s 100 give at most ±10.
    dx = dx + (0.5f - u2) * shiftRange * s;
    const float u3 = float(mwcrand()) * kTwoPowMinus32;
    dy = dy + (0.5f - u3) * shiftRange * s;
}

void MathUtils::addMatVec(float* y, const float* c, const float* A, const float* x, int rows, int cols)
{
    // y[r] = c[r] + Σ A[r][l]·x[l], with A row-major and cols entries per row. The SIMD block
    // takes rows four at a time and the scalar loop below finishes whatever remains: rows = 6
    // gives rows 0–3 vectorised and rows 4–5 scalar. Without CV_SIMD128 the scalar loop does every
    // row.
    int r = 0;
#if CV_SIMD128
    // Four rows in the four lanes: each 4 x 4 tile is transposed so that a
    // vector holds one column of the four rows.
    for (; r + 4 <= rows; r += 4) {
        const float* a0 = A + size_t(r) * size_t(cols);
        const float* a1 = a0 + cols;
        const float* a2 = a1 + cols;
        const float* a3 = a2 + cols;
        cv::v_float32x4 acc = cv::v_load(c + r);
        int l = 0;
        for (; l + 4 <= cols; l += 4) {
            cv::v_float32x4 k0, k1, k2, k3;
            // After the transpose, k0 holds A[r..r+3][l], k1 holds column l + 1, and so on, so
            // each can be scaled by one broadcast x entry.
            cv::v_transpose4x4(cv::v_load(a0 + l), cv::v_load(a1 + l), cv::v_load(a2 + l), cv::v_load(a3 + l), k0,
                               k1, k2, k3);
            acc = acc + k0 * cv::v_setall_f32(x[l]);
            acc = acc + k1 * cv::v_setall_f32(x[l + 1]);
            acc = acc + k2 * cv::v_setall_f32(x[l + 2]);
            acc = acc + k3 * cv::v_setall_f32(x[l + 3]);
        }
        // Columns left over when cols is not a multiple of 4 are gathered one column at a time
        // across the four rows.
        for (; l < cols; ++l)
            acc = acc + cv::v_float32x4(a0[l], a1[l], a2[l], a3[l]) * cv::v_setall_f32(x[l]);
        cv::v_store(y + r, acc);
    }
#endif
    for (; r < rows; ++r) {
        const float* a = A + size_t(r) * size_t(cols);
        float acc = c[r];
        for (int l = 0; l < cols; ++l)
            acc += a[l] * x[l];
        y[r] = acc;
    }
}

void MathUtils::dequantize(float* out, unsigned char* packed, float* codebook, int count, int bits)
{
    // Entry i occupies bits [i·bits, (i+1)·bits) of a stream read as little-endian 32-bit words,
    // and its value indexes codebook. Null pointers, count ≤ 0, or a width outside 1..32 write
    // nothing.
    if (!out || !packed || !codebook || count <= 0 || bits < 1 || bits > 32)
        return;
    // Built in 64 bits so that bits = 32 gives 0xFFFFFFFF instead of a 32-bit shift by 32.
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    for (int i = 0; i < count; ++i) {
        const uint64_t start = uint64_t(i) * unsigned(bits);
        const uint64_t word = start / 32;
        const unsigned shift = unsigned(start % 32);
        // Whole words are loaded, so packed must be readable to the end of the word holding the
        // last entry's final bit. Example with bits = 5 and i = 6: start is 30, word 0, shift 30,
        // so the low 2 bits come from word 0 and the next 3 come from word 1 shifted left by 2.
        uint64_t v = uint64_t(loadWord(packed + word * 4)) >> shift;
        if (shift + unsigned(bits) > 32)
            v |= uint64_t(loadWord(packed + (word + 1) * 4)) << (32 - shift);
        // codebook needs an entry for every value the stream holds, up to 2^bits entries.
        out[i] = codebook[v & mask];
    }
}

void MathUtils::calculateSTDs(float meanX, float meanY, float* xs, float* ys, int count, float* variance, float* stdX,
                              float* stdY)
{
    // Population variance of each coordinate about the given means. stdX and stdY get the square
    // roots, and variance gets the average of the two variances. With count ≤ 0 every requested
    // output is 0, and null output pointers are skipped.
    float vx = 0.0f;
    float vy = 0.0f;
    if (count > 0) {
        for (int i = 0; i < count; ++i) {
            const float ex = meanX - xs[i];
            const float ey = meanY - ys[i];
            vx += ex * ex;
            vy += ey * ey;
        }
        vx /= float(count);
        vy /= float(count);
    }
    if (stdX)
        *stdX = std::sqrt(vx);
    if (stdY)
        *stdY = std::sqrt(vy);
    if (variance)
        *variance = (vx + vy) / 2.0f;
}

float MathUtils::calculateVectorVariance(float* meanX, float* meanY, float** xs, float** ys, int count, int n)
{
    // xs[i] and ys[i] hold the n points of shape i. The function returns the mean squared
    // deviation from the per-point means meanX[j], meanY[j], taken over all count · n points and
    // both axes.
    if (count <= 0 || n <= 0)
        return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n; ++j) {
            const float ex = xs[i][j] - meanX[j];
            const float ey = ys[i][j] - meanY[j];
            sum += ex * ex + ey * ey;
        }
    }
    // The factor 2 counts the two axes, so the result is per coordinate, like variance in
    // calculateSTDs.
    return sum / float(2 * count * n);
}

float MathUtils::computeEuclidDistance(float* x1, float* y1, float* x2, float* y2, int count, bool mean)
{
    // Sums the per-point distances between two point lists; with mean set and count > 0 the sum is
    // divided by count. Each root is taken in double and rounded back when it is added to the
    // float sum.
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float ex = x1[i] - x2[i];
        const float ey = y1[i] - y2[i];
        sum += std::sqrt(double(ex * ex + ey * ey));
    }
    if (mean && count > 0)
        sum /= float(count);
    return sum;
}

float MathUtils::computeEuclidDistanceSquared(float* x1, float* y1, float* x2, float* y2, int count)
{
    // Sum of squared point distances with no root; getVectorMedian ranks shapes by it.
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float ex = x1[i] - x2[i];
        const float ey = y1[i] - y2[i];
        sum += ex * ex + ey * ey;
    }
    return sum;
}

int MathUtils::getVectorMedian(float** xs, float** ys, int count, int n)
{
    // Returns the index of the shape whose summed squared distance to all the others is smallest,
    // or −1 when count ≤ 0. Ties go to the later index because of <=.
    int best = -1;
    float bestSum = FLT_MAX;
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        // The partial sum only grows, so once it exceeds bestSum this shape cannot win and the
        // rest of its row is skipped. The first shape always runs to the end because best is still
        // −1.
        for (int j = 0; j < count && (best < 0 || sum <= bestSum); ++j) {
            if (j != i)
                sum += computeEuclidDistanceSquared(xs[i], ys[i], xs[j], ys[j], n);
        }
        if (best < 0 || sum <= bestSum) {
            bestSum = sum;
            best = i;
        }
    }
    return best;
}

int normalize(float* v)
{
    // Scales v to unit length and returns 1. A zero or NaN length returns 0 and leaves v
    // unchanged.
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 0.0f))
        return 0;
    const float k = 1.0f / len;
    v[0] *= k;
    v[1] *= k;
    v[2] *= k;
    return 1;
}

void cross(float* out, float* a, float* b)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

void vect3Diff(float* out, float* a, float* b)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

float vect3Dist(float* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

float vect3Dist(float* a, float* b)
{
    float d[3];
    vect3Diff(d, a, b);
    return vect3Dist(d);
}

void multVectMat(float* out, float* v, float M[4][4])
{
    // out = v·M for a row vector of four; the local r lets out be v itself.
    float r[4];
    for (int j = 0; j < 4; ++j)
        r[j] = v[0] * M[0][j] + v[1] * M[1][j] + v[2] * M[2][j] + v[3] * M[3][j];
    for (int j = 0; j < 4; ++j)
        out[j] = r[j];
}

void multVect3Mat(float* v, float M[4][4])
{
    multVect3Mat(v, v, M);
}

void multVect3Mat(float* out, float* v, float M[4][4])
{
    // w = 1 makes row 3 of M add its translation; the fourth product is dropped without dividing
    // by it.
    float h[4] = {v[0], v[1], v[2], 1.0f};
    float r[4];
    multVectMat(r, h, M);
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

void multVect3Mat3(float* out, float* v, float M[4][4])
{
    // Only the upper-left 3 × 3 is used, so directions are rotated and scaled but not translated.
    float r[3];
    for (int j = 0; j < 3; ++j)
        r[j] = v[0] * M[0][j] + v[1] * M[1][j] + v[2] * M[2][j];
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

void multMat(float out[4][4], float A[4][4], float B[4][4])
{
    // out = A·B, built as each row of A times B. Filling r first lets out be A or B.
    float r[4][4];
    for (int i = 0; i < 4; ++i)
        multVectMat(r[i], A[i], B);
    copyMat(out, r);
}

void copyMat(float out[4][4], float M[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i][j] = M[i][j];
}

void identityMat(float M[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            M[i][j] = i == j ? 1.0f : 0.0f;
}

float m3_det(float M[4][4])
{
    // Determinant of the upper-left 3 × 3 block only; the 4 × 4 storage lets m4_submat results be
    // passed straight in.
    return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
           M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
}

void m4_submat(float M[4][4], float out[4][4], int i, int j)
{
    // Copies M without row i and column j into the upper-left 3 × 3 of out; the rest of out is
    // left as it was.
    for (int r = 0, ro = 0; r < 4; ++r) {
        if (r == i)
            continue;
        for (int c = 0, co = 0; c < 4; ++c) {
            if (c == j)
                continue;
            out[ro][co] = M[r][c];
            ++co;
        }
        ++ro;
    }
}

float m4_det(float M[4][4])
{
    // Laplace expansion down column 0, with alternating signs.
    float det = 0.0f;
    float sign = 1.0f;
    for (int i = 0; i < 4; ++i) {
        float sub[4][4];
        m4_submat(M, sub, i, 0);
        det += sign * M[i][0] * m3_det(sub);
        sign = -sign;
    }
    return det;
}

int invMat(float out[4][4], float M[4][4])
{
    // Adjugate divided by the determinant: r[j][i] stores the cofactor of (i, j), transposed. A
    // determinant smaller than 5e-9 in size, or NaN, returns 0 and leaves out untouched.
    const float det = m4_det(M);
    if (!(std::fabs(det) >= 5e-9f))
        return 0;
    float r[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float sub[4][4];
            m4_submat(M, sub, i, j);
            const float sign = ((i + j) % 2) ? -1.0f : 1.0f;
            r[j][i] = sign * m3_det(sub) / det;
        }
    }
    copyMat(out, r);
    return 1;
}

int invMat3(float out[4][4], float M[4][4])
{
    // Inverts only the upper-left 3 × 3 of M and writes only that block of out; the singular limit
    // here is 5e-4.
    const float det = m3_det(M);
    if (!(std::fabs(det) >= 5e-4f))
        return 0;
    float r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Cofactor of (i, j) through the cyclic neighbours of row i and column j.
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            // Taking both neighbours in cyclic order gives the (−1)^(i+j) sign without a separate
            // factor.
            r[j][i] = (M[i1][j1] * M[i2][j2] - M[i1][j2] * M[i2][j1]) / det;
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = r[i][j];
    return 1;
}

void quatFromRotMat(float* q, float M[4][4])
{
    // q is (x, y, z, w) in the convention of rotMatFromQuat. For a rotation, trace + 1 equals 4w²,
    // so when it is positive w comes from the root. The identity gives trace 4, s 0.25, w 1 and x
    // = y = z = 0.
    const float trace = M[0][0] + M[1][1] + M[2][2] + 1.0f;
    if (trace > 0.0f) {
        const float s = 0.5f / std::sqrt(trace);
        q[3] = 0.25f / s;
        q[0] = (M[1][2] - M[2][1]) * s;
        q[1] = (M[2][0] - M[0][2]) * s;
        q[2] = (M[0][1] - M[1][0]) * s;
        return;
    }
    // Otherwise the largest diagonal entry picks the component computed from the root, which keeps
    // the divisor s away from zero. fmax stops rounding from making the root's argument negative.
    if (M[0][0] >= M[1][1] && M[0][0] >= M[2][2]) {
        const float s = 2.0f * std::sqrt(std::fmax(0.0f, 1.0f + M[0][0] - M[1][1] - M[2][2]));
        q[0] = 0.25f * s;
        q[1] = (M[0][1] + M[1][0]) / s;
        q[2] = (M[0][2] + M[2][0]) / s;
        q[3] = (M[1][2] - M[2][1]) / s;
    } else if (M[1][1] >= M[2][2]) {
        const float s = 2.0f * std::sqrt(std::fmax(0.0f, 1.0f + M[1][1] - M[0][0] - M[2][2]));
        q[0] = (M[0][1] + M[1][0]) / s;
        q[1] = 0.25f * s;
        q[2] = (M[1][2] + M[2][1]) / s;
        q[3] = (M[2][0] - M[0][2]) / s;
    } else {
        const float s = 2.0f * std::sqrt(std::fmax(0.0f, 1.0f + M[2][2] - M[0][0] - M[1][1]));
        q[0] = (M[0][2] + M[2][0]) / s;
        q[1] = (M[1][2] + M[2][1]) / s;
        q[2] = 0.25f * s;
        q[3] = (M[0][1] - M[1][0]) / s;
    }
}

void rotMatFromQuat(float M[4][4], float* q)
{
    // Writes only the upper-left 3 × 3 of M, from a unit quaternion in (x, y, z, w) order.
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    M[0][0] = 1.0f - 2.0f * (y * y + z * z);
    M[0][1] = 2.0f * (x * y + z * w);
    M[0][2] = 2.0f * (x * z - y * w);
    M[1][0] = 2.0f * (x * y - z * w);
    M[1][1] = 1.0f - 2.0f * (x * x + z * z);
    M[1][2] = 2.0f * (y * z + x * w);
    M[2][0] = 2.0f * (x * z + y * w);
    M[2][1] = 2.0f * (y * z - x * w);
    M[2][2] = 1.0f - 2.0f * (x * x + y * y);
}

void aa2quat(float* q, float* axis, float angle)
{
    // axis is normalised in place, so the caller's array changes. A zero-length axis is reset to
    // (1, 0, 0) and q becomes the identity.
    if (!normalize(axis)) {
        axis[0] = 1.0f;
        axis[1] = 0.0f;
        axis[2] = 0.0f;
        q[0] = q[1] = q[2] = 0.0f;
        q[3] = 1.0f;
        return;
    }
    const float s = std::sin(angle / 2.0f);
    q[0] = axis[0] * s;
    q[1] = axis[1] * s;
    q[2] = axis[2] * s;
    q[3] = std::cos(angle / 2.0f);
}

float quat2aa(float* q, float* axis)
{
    // Rounding can push w a hair beyond +-1.
    const float w = std::fmin(1.0f, std::fmax(-1.0f, q[3]));
    // The clamp above keeps angle in [0, 2π].
    const float angle = 2.0f * std::acos(w);
    // div is sin(angle / 2). Below 5e-4 the vector part is used as it is and normalize restores
    // unit length. The identity quaternion ends with axis (0, 0, 1) and angle 0.
    float div = std::sqrt(1.0f - w * w);
    if (div < 5e-4f)
        div = 1.0f;
    axis[0] = q[0] / div;
    axis[1] = q[1] / div;
    axis[2] = q[2] / div;
    if (!normalize(axis)) {
        axis[0] = 0.0f;
        axis[1] = 0.0f;
        axis[2] = 1.0f;
        return 0.0f;
    }
    return angle;
}

float myfabs(float v)
{
    return v < 0.0f ? -v : v;
}

bool fdiff(float a, float b)
{
    // True when a and b differ by 1e-4 or more.
    return std::fabs(a - b) >= 0.0001f;
}

}  // namespace OrlithSDK
