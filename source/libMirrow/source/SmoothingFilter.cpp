// Temporal smoothing filter.

#include "SmoothingFilter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

namespace OrlithSDK {

// Time stamps may be wall-clock milliseconds.
static_assert(sizeof(long) == 8, "time stamps need 64 bits");

namespace {

// Stamp that reset writes into every slot.
constexpr int64_t kEmptyStamp = -10000000;
// Upper bound on the window width unless the history is longer; see windowWidth.
constexpr int kMaxWindow = 1000;

// Whether a sample stamped `stamp` lies in the window of time t and width w
// (t - stamp < w, without overflowing for extreme stamps).
bool inWindow(int64_t t, int64_t stamp, int w) {
    // A stamp later than t counts as inside; otherwise the unsigned difference is exact for any
    // pair with t >= stamp. With t 1000, stamp 950 and w 66, 50 < 66 is inside.
    if (t < stamp) return true;
    return static_cast<uint64_t>(t) - static_cast<uint64_t>(stamp) < static_cast<uint64_t>(w);
}

// Float result back to int, truncated toward zero, saturating out of range.
int truncToInt(float v, int fallback) {
    // NaN keeps the fallback, which the int wrappers pass as the original value.
    if (std::isnan(v)) return fallback;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

// Multiplies e times; e of zero or less gives 1.
float ipow(float base, int e) {
    float r = 1.0f;
    for (int i = 0; i < e; ++i) r *= base;
    return r;
}

}  // namespace

// A negative channel count becomes 0 and history becomes at least 1. Every per-sample array is
// laid out channel by channel: slot i of channel ch is ch * history + i.
SmoothingFilter::SmoothingFilter(int channels_, int history_)
    : enabled(true),
      channels(std::max(channels_, 0)),
      history(std::max(history_, 1)),
      cursor(0),
      frameCount(0) {
    const size_t slots = static_cast<size_t>(channels) * static_cast<size_t>(history);
    samples = new float[slots]();
    stamps = new int64_t[slots]();
    writeIndex = new int[channels]();
    stored = new int[channels]();
    filled = new bool[channels]();
    noiseHigh = new float[channels]();
    noiseLow = new float[channels]();
    reset();
}

SmoothingFilter::~SmoothingFilter() {
    delete[] samples;
    delete[] stamps;
    delete[] writeIndex;
    delete[] stored;
    delete[] filled;
    delete[] noiseHigh;
    delete[] noiseLow;
}

// Samples and noise bounds are not cleared; stored at zero keeps old samples from being read, and
// filled at false makes each channel wait again before smoothing.
void SmoothingFilter::reset() {
    for (int ch = 0; ch < channels; ++ch) {
        writeIndex[ch] = 0;
        stored[ch] = 0;
        filled[ch] = false;
    }
    std::fill(stamps, stamps + static_cast<size_t>(channels) * history, kEmptyStamp);
    enabled = true;
    frameCount = 0;
}

// Call once per frame before the smooth calls: cursor hands out channels in call order, so a
// channel keeps the same quantity only if each frame makes the calls in the same order. frameCount
// drives readyFor.
void SmoothingFilter::startFrame() {
    cursor = 0;
    ++frameCount;
}

// writeIndex is the next slot to fill in the channel's ring, and stored stops growing at history.
void SmoothingFilter::store(int ch, float v) {
    samples[static_cast<size_t>(ch) * history + writeIndex[ch]] = v;
    writeIndex[ch] = (writeIndex[ch] + 1) % history;
    if (stored[ch] < history) ++stored[ch];
}

// The stamp goes into the slot that store is about to fill.
void SmoothingFilter::store(int ch, float v, long t) {
    stamps[static_cast<size_t>(ch) * history + writeIndex[ch]] = t;
    store(ch, v);
}

// Age 0 is the newest sample and ages past the oldest read the oldest. With history 5 and
// writeIndex 1, age 2 gives slot ((1 - 1 - 2) % 5 + 5) % 5 = 3.
float SmoothingFilter::sampleAt(int ch, int age) const {
    if (stored[ch] < 1) return 0.0f;
    age = std::min(age, stored[ch] - 1);
    const int slot = ((writeIndex[ch] - 1 - age) % history + history) % history;
    return samples[static_cast<size_t>(ch) * history + slot];
}

// Unlike sampleAt the age is not clamped, so an unfilled slot yields kEmptyStamp.
long SmoothingFilter::stampAt(int ch, int age) const {
    const int slot = ((writeIndex[ch] - 1 - age) % history + history) % history;
    return stamps[static_cast<size_t>(ch) * history + slot];
}

int SmoothingFilter::samplesInWindow(int ch, long t, int w) const {
    // Times never decrease between resets, so the samples in the window are
    // the newest ones.
    int n = 0;
    while (n < stored[ch] && inWindow(t, stampAt(ch, n), w)) ++n;
    return n;
}

// Clamped to at most kMaxWindow but never below history: history 10 with window 5000 gives 1000,
// with window 3 gives 10.
int SmoothingFilter::windowWidth(int window) const {
    return std::max(history, std::min(window, kMaxWindow));
}

// A channel is smoothed over n samples once more than n frames have passed;
// until then its values are only stored.
bool SmoothingFilter::readyFor(int ch, int n) {
    // With n = 3 the channel is only stored on frames 1 to 3 and smoothed from frame 4 until
    // reset.
    if (!filled[ch]) {
        if (n >= frameCount) return false;
        filled[ch] = true;
    }
    return true;
}

void SmoothingFilter::smooth(float* values, int count, int n) {
    // When disabled, with n outside 1..history or with no values, nothing is stored and cursor
    // does not move.
    if (!enabled || values == nullptr || n < 1 || n > history || count < 1) return;
    // Values beyond the last channel are left untouched.
    for (int i = 0; i < count && cursor < channels; ++i) {
        const int ch = cursor;
        if (!readyFor(ch, n)) {
            store(ch, values[i]);
            ++cursor;
            continue;
        }
        // The result is the plain mean of the newest n samples, the current one included; a
        // channel holding fewer than n samples repeats its oldest through sampleAt.
        store(ch, values[i]);
        float sum = 0.0f;
        for (int j = 0; j < n; ++j) sum += sampleAt(ch, j);
        values[i] = sum / static_cast<float>(n);
        ++cursor;
    }
}

void SmoothingFilter::smooth_w(float* values, int count, int n) {
    if (!enabled || values == nullptr || n < 1 || n > history || count < 1) return;
    for (int i = 0; i < count && cursor < channels; ++i) {
        const int ch = cursor;
        if (!readyFor(ch, n)) {
            store(ch, values[i]);
            ++cursor;
            continue;
        }
        const float v = values[i];
        store(ch, v);
        // e is the largest jump from the new value to the previous n - 1 samples, and weights
        // exp(-20 j e) fall faster the bigger it is: e = 0.05 gives weights 1, about 0.37, about
        // 0.14. With n = 1 the value is stored and returned as is.
        if (n > 1) {
            float e = 0.0f;
            for (int j = 1; j < n; ++j) e = std::max(e, std::fabs(v - sampleAt(ch, j)));
            float num = 0.0f;
            float den = 0.0f;
            for (int j = 0; j < n; ++j) {
                const float w = std::exp(-20.0f * static_cast<float>(j) * e);
                num += sampleAt(ch, j) * w;
                den += w;
            }
            values[i] = num / den;
        }
        ++cursor;
    }
}

void SmoothingFilter::smooth_w_time(float* values, int count, long time, int window, float gain,
                                    float minNoise, float maxNoise, float initNoise, float diffScale,
                                    int /*unused*/) {
    // The negated comparison also rejects a NaN gain.
    if (!enabled || values == nullptr || !(gain >= 0.0f) || cursor < 0 || count < 1) return;
    const int w = windowWidth(window);
    const float g = std::max(gain, 0.1f);
    for (int i = 0; i < count && cursor < channels; ++i) {
        const int ch = cursor;
        const float v = values[i];
        // While time is at most w the channel is only stored and its noise bounds are reset on
        // each call, high to initNoise and low to 1000000; the first later time marks it filled.
        // time is compared as an absolute value, not relative to reset.
        if (!filled[ch]) {
            if (time <= w) {
                noiseHigh[ch] = initNoise;
                noiseLow[ch] = 1000000.0f;
            } else {
                filled[ch] = true;
            }
        }
        store(ch, v, time);
        // The count includes the current sample, whose stamp equals time and so always lies in the
        // window.
        const int n = filled[ch] ? samplesInWindow(ch, time, w) : 0;
        if (n >= 1) {
            float m = 0.0f;
            // The low noise bound only falls, never below minNoise, and the high bound only rises,
            // never above maxNoise; m is the largest scaled jump.
            for (int j = 1; j < n; ++j) {
                const float d = diffScale * std::fabs(v - sampleAt(ch, j));
                if (d < noiseLow[ch]) noiseLow[ch] = std::max(d, minNoise);
                if (d > noiseHigh[ch]) noiseHigh[ch] = std::min(d, maxNoise);
                m = std::max(m, d);
            }
            const float lo = noiseLow[ch];
            const float hi = noiseHigh[ch];
            // u places the gained jump inside [lo, hi] as 0 to 1, so the decay rate a runs from
            // 0.2 to 2.2 and bigger jumps make the newest samples count more.
            float x = std::min(g * m, hi);
            x = std::max(x, lo);
            const float u = (hi != lo) ? (x - lo) / (hi - lo) : 0.0f;
            const float a = 0.2f + 2.0f * u;
            // p is the mean spacing in milliseconds and r samples per second. With w 1000 and n
            // 30, p is 33, r 30 and c 1, so weight j is exp(-j a).
            const int p = w / n;
            // A history above the longest window would give fewer than one sample per second.
            const int r = std::max(1000 / p, 1);
            const float c = 30.0f / static_cast<float>(r);
            float num = 0.0f;
            float den = 0.0f;
            for (int j = 0; j < n; ++j) {
                const float wj = std::exp(-static_cast<float>(j) * c * a);
                num += sampleAt(ch, j) * wj;
                den += wj;
            }
            values[i] = num / den;
        }
        ++cursor;
    }
}

// Smooths a float copy and writes back only entries the float pass changed, so skipped ints keep
// their exact value even above float precision.
void SmoothingFilter::smooth(int* values, int count, int n) {
    if (!enabled || values == nullptr || n < 1 || n > history || count < 1) return;
    std::vector<float> buf(values, values + count);
    smooth(buf.data(), count, n);
    for (int i = 0; i < count; ++i)
        if (buf[i] != static_cast<float>(values[i])) values[i] = truncToInt(buf[i], values[i]);
}

void SmoothingFilter::smooth_w_time(int* values, int count, long time, int window, float gain,
                                    float minNoise, float maxNoise, float initNoise, float diffScale,
                                    int unused) {
    if (!enabled || values == nullptr || !(gain >= 0.0f) || count < 1) return;
    std::vector<float> buf(values, values + count);
    smooth_w_time(buf.data(), count, time, window, gain, minNoise, maxNoise, initNoise, diffScale,
                  unused);
    for (int i = 0; i < count; ++i)
        if (buf[i] != static_cast<float>(values[i])) values[i] = truncToInt(buf[i], values[i]);
}

// A value with a negative factor or a null pointer is skipped without taking a channel; the
// selected values take consecutive channels from cursor.
void SmoothingFilter::smooth_w_time_SG(float** values, int count, long time, int window,
                                       float* factors) {
    if (!enabled || values == nullptr || factors == nullptr || count < 1 || cursor < 0) return;

    std::vector<int> selected;
    for (int i = 0; i < count; ++i)
        if (factors[i] >= 0.0f && values[i] != nullptr) selected.push_back(i);
    // Values beyond the last channel are left alone.
    const int room = channels - cursor;
    if (static_cast<int>(selected.size()) > room) selected.resize(std::max(room, 0));
    const int nSel = static_cast<int>(selected.size());
    if (nSel == 0) return;

    const int w = windowWidth(window);
    const int first = cursor;
    for (int l = 0; l < nSel; ++l) {
        store(cursor, *values[selected[l]], time);
        ++cursor;
    }

    // The window count comes from the first selected channel; all selected channels got the same
    // stamp this call. With 4 or fewer samples the values are stored but left unchanged.
    const int k = samplesInWindow(first, time, w);
    if (k <= 4) return;

    // Time since the window's oldest sample, in units of 30 ms.
    const long t0 = stampAt(first, k - 1);
    std::vector<float> tau(k);
    // Stamps 0, 30 and 90 give tau 0, 1 and 3.
    for (int i = 0; i < k; ++i) tau[i] = static_cast<float>(stampAt(first, k - 1 - i) - t0) / 30.0f;

    // Column l holds the channel's k newest samples, oldest first; a channel with
    // fewer samples in the window repeats its oldest one.
    cv::Mat Y(k, nSel, CV_32F);
    for (int l = 0; l < nSel; ++l) {
        const int ch = first + l;
        const int have = std::max(samplesInWindow(ch, time, w), 1);
        for (int i = 0; i < k; ++i) Y.at<float>(i, l) = sampleAt(ch, std::min(k - 1 - i, have - 1));
    }

    std::vector<float> A(nSel, 0.0f);
    std::vector<float> B(nSel, 0.0f);
    // Three polynomial fits of degree 0, 1 and 4 are blended. Each fit's weight is exp(q * factor)
    // over its residual energy, so a larger factor favours the lower degrees.
    static const int degrees[3] = {0, 1, 4};
    static const float penalties[3] = {0.0f, -1.0f, -2.0f};
    for (int pass = 0; pass < 3; ++pass) {
        const int d = degrees[pass];
        const float q = penalties[pass];

        // Value at the newest sample of the least-squares polynomial on a uniform step.
        cv::Mat X(k, d + 1, CV_32F);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= d; ++j) X.at<float>(i, j) = ipow(static_cast<float>(i - (k - 1)), j);
        cv::Mat Xp;
        cv::invert(X, Xp, cv::DECOMP_SVD);
        const cv::Mat est = Xp.row(0) * Y;

        // Fit error of the same degree on the real time axis.
        cv::Mat P(k, d + 1, CV_32F);
        // Columns hold descending powers of tau, so the residuals R measure the fit on the real
        // sample times.
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= d; ++j) P.at<float>(i, j) = ipow(tau[i], d - j);
        cv::Mat C;
        cv::solve(P, Y, C, cv::DECOMP_SVD);
        const cv::Mat R = P * C - Y;

        for (int l = 0; l < nSel; ++l) {
            float s = 0.0f;
            for (int i = 0; i < k; ++i) s += R.at<float>(i, l) * R.at<float>(i, l);
            const float wl = std::exp(q * factors[selected[l]]) /
                             (static_cast<float>(nSel) * s + 1e-8f);
            A[l] += wl * est.at<float>(0, l);
            B[l] += wl;
        }
    }
    // Each value becomes the weighted average of the three estimates; the 1e-8 terms keep the
    // divisions finite when residuals or weights are zero.
    for (int l = 0; l < nSel; ++l) *values[selected[l]] = A[l] / (B[l] + 1e-8f);
}

}  // namespace OrlithSDK
