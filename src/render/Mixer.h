#pragma once
// Master gain and an optional safety limiter on output channels 0 and 1, the
// host's table of mixer channel settings, and the peak meters of the last
// block.
//
// Threads: applyMasterAndMeter runs on the audio thread and shares nothing
// with the host but atomics: it reads the master gain and publishes the
// peaks. The channel table and the meters text belong to the host side
// (several host threads may use them; their mutex is never taken by the
// audio thread), and the text is built when it is asked for.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct MixerChannel
{
    float gain = 1.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
};

class Mixer
{
public:
    Mixer() = default;

    // Host thread. Gain limited to 0..2 (NaN gives 2).
    void setMasterGain(float gain) noexcept;
    // Host thread. Creates the channel on first use; gain limited to 0..2,
    // pan to -1..+1 (NaN gives the upper bound).
    void setChannel(int32_t channelId, float gain, float pan, bool mute, bool solo);

    // Host thread. The master limiter: a peak limiter linked over channels 0
    // and 1 after the master gain, holding every sample at or below
    // limiterCeiling (instant attack, limiterReleaseSeconds release). Off by
    // default.
    static constexpr float limiterCeiling = 0.966f; // -0.3 dBFS
    static constexpr double limiterReleaseSeconds = 0.15;
    void setLimiter(bool enabled) noexcept { limiterEnabled.store(enabled, std::memory_order_relaxed); }
    bool isLimiterEnabled() const noexcept { return limiterEnabled.load(std::memory_order_relaxed); }

    // Audio thread. Scales channels 0 and 1 by the master gain, limits them
    // when the limiter is on and publishes their peaks (right = left on a
    // mono output).
    void applyMasterAndMeter(float* const* outputs, int numChannels, int numSamples,
                             double sampleRate = 48000.0) noexcept;

    // Host thread, while no block renders (the limiter's gain belongs to the
    // audio thread): no channels, gain 1, limiter off, meters at 0.
    void resetToDefaults();

    // Host thread. The meters text of the last block.
    std::string getMetersJson() const;
    // Host thread. As getMetersJson, with the master's highest peaks since
    // the previous call after its block peaks ("peakLeft", "peakRight"),
    // taken by exchanging them with 0.
    std::string takeMetersJson();
    float getMasterGain() const noexcept { return masterGain.load(std::memory_order_relaxed); }

private:
    void publishPeaks(const float* left, const float* right, int numSamples) noexcept;
    void storePeaks(float left, float right) noexcept;
    std::string metersJson(const float* heldPeaks) const;

    mutable std::mutex channelMutex; // host threads only
    std::map<int32_t, MixerChannel> channels;
    std::atomic<float> masterGain{1.0f};
    std::atomic<float> masterPeakLeft{0.0f};
    std::atomic<float> masterPeakRight{0.0f};
    // Raised by the audio thread, taken (exchanged with 0) by takeMetersJson.
    std::atomic<float> heldPeakLeft{0.0f};
    std::atomic<float> heldPeakRight{0.0f};
    std::atomic<bool> limiterEnabled{false};
    float limiterGain = 1.0f; // audio thread
};
