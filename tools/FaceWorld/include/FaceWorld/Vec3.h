/*
 * Small double-precision vector and rotation helpers used by value. Vec3 carries arithmetic, dot,
 * cross and normalisation, and free functions give scalar clamping and interpolation. Mat3 is a
 * row-major matrix that acts on column vectors. headRotation builds the head's R = Ry Rx Rz, and
 * axisRotation turns about any axis.
 */
#pragma once
// Minimal 3-vector and 3x3 rotation helpers in double precision.

#include <cmath>

namespace faceworld {

struct Vec3 {
    double x = 0, y = 0, z = 0;
    Vec3() = default;
    Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
    Vec3& operator+=(const Vec3& o)
    {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    Vec3& operator-=(const Vec3& o)
    {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    Vec3& operator*=(double s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
};

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalize(const Vec3& a)
{
    const double l = length(a);
    // A zero-length input gives the zero vector instead of dividing by zero, so the result is not
    // always unit length.
    return l > 0 ? a * (1.0 / l) : Vec3(0, 0, 0);
}
inline Vec3 lerp(const Vec3& a, const Vec3& b, double t) { return a + (b - a) * t; }

inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
inline double smoothstep(double e0, double e1, double v)
{
    // v is clamped to 0..1 before the cubic, so values beyond the edges stay at 0 or 1. For
    // example, smoothstep(0, 1, 0.25) = 0.0625 * 2.5 = 0.15625.
    const double t = clamp01((v - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}
inline double mix(double a, double b, double t) { return a + (b - a) * t; }

// Row-major 3x3 matrix.
struct Mat3 {
    // Defaults to identity, so a freshly declared Mat3 is already a valid rotation.
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec3 operator*(const Vec3& v) const
    {
        return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                m[6] * v.x + m[7] * v.y + m[8] * v.z};
    }
    Mat3 operator*(const Mat3& o) const
    {
        Mat3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[3 * i + j] = m[3 * i] * o.m[j] + m[3 * i + 1] * o.m[3 + j] + m[3 * i + 2] * o.m[6 + j];
        return r;
    }
    Mat3 transposed() const
    {
        Mat3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[3 * i + j] = m[3 * j + i];
        return r;
    }
};

// Head rotation as the face model applies it: R = Ry * Rx * Rz for angles
// (x, y, z) in radians, acting on column vectors.
inline Mat3 headRotation(double rx, double ry, double rz)
{
    const double cx = std::cos(rx), sx = std::sin(rx), cy = std::cos(ry), sy = std::sin(ry);
    const double cz = std::cos(rz), sz = std::sin(rz);
    Mat3 r;
    // The product Ry * Rx * Rz is written out. At (0, pi, 0), m[0] and m[8] become -1 and m[4]
    // becomes 1, which turns x and z over for a face looking into the camera.
    r.m[0] = cy * cz + sx * sy * sz;
    r.m[1] = sx * sy * cz - cy * sz;
    r.m[2] = sy * cx;
    r.m[3] = sz * cx;
    r.m[4] = cx * cz;
    r.m[5] = -sx;
    r.m[6] = sx * cy * sz - sy * cz;
    r.m[7] = sy * sz + sx * cy * cz;
    r.m[8] = cx * cy;
    return r;
}

// Rotation about an axis through the origin (Rodrigues).
inline Mat3 axisRotation(const Vec3& axis, double angle)
{
    const Vec3 a = normalize(axis);
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    Mat3 r;
    // This is c I + s [a]x + t a a^T with the unit axis a, which gives a right-handed turn by
    // angle about a.
    r.m[0] = t * a.x * a.x + c;
    r.m[1] = t * a.x * a.y - s * a.z;
    r.m[2] = t * a.x * a.z + s * a.y;
    r.m[3] = t * a.x * a.y + s * a.z;
    r.m[4] = t * a.y * a.y + c;
    r.m[5] = t * a.y * a.z - s * a.x;
    r.m[6] = t * a.x * a.z - s * a.y;
    r.m[7] = t * a.y * a.z + s * a.x;
    r.m[8] = t * a.z * a.z + c;
    return r;
}

}  // namespace faceworld
