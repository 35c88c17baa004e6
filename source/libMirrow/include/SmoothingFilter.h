#pragma once
// Temporal smoothing of many scalar signals ("channels"), each with a ring of
// its most recent samples. Channels are addressed by position: after
// startFrame every value smoothed takes the next channel, so a caller must
// present its values in the same order every frame.

#include <cstdint>

namespace OrlithSDK {

class SmoothingFilter {
public:
    SmoothingFilter(int channels, int history);
    ~SmoothingFilter();

    SmoothingFilter(const SmoothingFilter&) = delete;
    SmoothingFilter& operator=(const SmoothingFilter&) = delete;

    // Every channel unfilled with no sample in any time window; enables the filter.
    void reset();
    // Points the filter at channel 0 for the next frame's values.
    void startFrame();

    // Moving average of the n newest samples.
    void smooth(float* values, int count, int n);
    // Average of the n newest samples weighted by their difference from the newest.
    void smooth_w(float* values, int count, int n);
    // Time-windowed exponential average whose decay follows the observed motion.
    void smooth_w_time(float* values, int count, long time, int window, float gain, float minNoise,
                       float maxNoise, float initNoise, float diffScale, int unused);
    void smooth(int* values, int count, int n);
    void smooth_w_time(int* values, int count, long time, int window, float gain, float minNoise,
                       float maxNoise, float initNoise, float diffScale, int unused);
    // Blend of least-squares polynomial fits (degrees 0, 1, 4) over the time
    // window, for every value whose factor is not negative.
    void smooth_w_time_SG(float** values, int count, long time, int window, float* factors);

    int channelCount() const { return channels; }
    int historyLength() const { return history; }
    int currentChannel() const { return cursor; }
    int frames() const { return frameCount; }
    bool isFilled(int ch) const { return ch >= 0 && ch < channels && filled[ch]; }
    float noiseHighOf(int ch) const { return (ch >= 0 && ch < channels) ? noiseHigh[ch] : 0.0f; }
    float noiseLowOf(int ch) const { return (ch >= 0 && ch < channels) ? noiseLow[ch] : 0.0f; }

    // While false every smoothing operation returns at once; the owner sets it directly.
    bool enabled;

private:
    // Stores v (and t for the timed forms) in channel ch.
    bool readyFor(int ch, int n);
    void store(int ch, float v);
    void store(int ch, float v, long t);
    // Sample of age j (0 = newest) of channel ch; ages beyond what the channel
    // has stored since the last reset read its oldest stored sample.
    float sampleAt(int ch, int age) const;
    long stampAt(int ch, int age) const;
    // Number of the channel's newest samples that lie in the window of time t and width w.
    int samplesInWindow(int ch, long t, int w) const;
    int windowWidth(int window) const;

    int channels;
    int history;
    int cursor;
    int frameCount;
    float* samples;    // [channels][history]
    int64_t* stamps;   // [channels][history], ms
    int* writeIndex;   // [channels]
    int* stored;       // [channels] samples stored since reset, at most history
    bool* filled;      // [channels]
    float* noiseHigh;  // [channels]
    float* noiseLow;   // [channels]
};

}  // namespace OrlithSDK
