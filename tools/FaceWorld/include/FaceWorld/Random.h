#pragma once
// Small deterministic random generator (xoshiro256** seeded through
// splitmix64) with its own distributions, so that the same seed gives the
// same numbers on every platform and standard library.

#include <cmath>
#include <cstdint>

namespace faceworld {

inline uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Mixes several values into one seed (order matters).
inline uint64_t mixSeed(uint64_t a, uint64_t b, uint64_t c = 0)
{
    uint64_t s = a;
    uint64_t h = splitmix64(s);
    s = h ^ (b * 0xD6E8FEB86659FD93ull);
    h = splitmix64(s);
    s = h ^ (c * 0xA0761D6478BD642Full);
    return splitmix64(s);
}

class Rng {
public:
    explicit Rng(uint64_t seed = 1)
    {
        uint64_t s = seed;
        for (uint64_t& v : m_s)
            v = splitmix64(s);
    }

    uint64_t next()
    {
        const uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }

    // Uniform in [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Uniform integer in [lo, hi].
    int range(int lo, int hi)
    {
        const uint64_t n = uint64_t(int64_t(hi) - int64_t(lo) + 1);
        return int(int64_t(lo) + int64_t(next() % n));
    }
    bool chance(double p) { return uniform() < p; }
    // Standard normal (Box-Muller; one value per call).
    double normal()
    {
        double u1 = uniform();
        if (u1 < 1e-300)
            u1 = 1e-300;
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    double normal(double mean, double sd) { return mean + sd * normal(); }
    // Normal clipped to [-limit, limit] standard deviations.
    double clippedNormal(double sd, double limit)
    {
        double v = normal();
        if (v > limit)
            v = limit;
        if (v < -limit)
            v = -limit;
        return v * sd;
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t m_s[4];
};

}  // namespace faceworld
