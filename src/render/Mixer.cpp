/*
 * Holds the master stage at the end of a block: it scales output channels 0 and 1, optionally
 * limits them, and measures what comes out. The host passes the gain and the limiter switch
 * through relaxed atomics, which the audio thread reads once per block. Both paths through the
 * block end in storePeaks, which replaces the last block's peaks and raises the held ones;
 * metersJson later turns these into text. The channel table is guarded by its mutex, and here it
 * is only stored and reported: its gain, pan, mute and solo do not touch the samples.
 */
#include "render/Mixer.h"

#include "core/Clamp.h"

#include "core/JsonText.h"

#include <cmath>

void Mixer::setMasterGain(float gain) noexcept
{
    masterGain.store(limit(gain, 0.0f, 2.0f), std::memory_order_relaxed);
}

void Mixer::resetToDefaults()
{
    {
        const std::lock_guard<std::mutex> lock(channelMutex);
        channels.clear();
    }
    masterGain.store(1.0f, std::memory_order_relaxed);
    masterPeakLeft.store(0.0f, std::memory_order_relaxed);
    masterPeakRight.store(0.0f, std::memory_order_relaxed);
    heldPeakLeft.store(0.0f, std::memory_order_relaxed);
    heldPeakRight.store(0.0f, std::memory_order_relaxed);
    limiterEnabled.store(false, std::memory_order_relaxed);
    limiterGain = 1.0f;
}

void Mixer::setChannel(int32_t channelId, float gain, float pan, bool mute, bool solo)
{
    const std::lock_guard<std::mutex> lock(channelMutex);
    // Inserts a default entry for a new id; all four fields are then overwritten, so nothing from
    // an earlier call survives.
    MixerChannel& channel = channels[channelId];
    channel.gain = limit(gain, 0.0f, 2.0f);
    channel.pan = limit(pan, -1.0f, 1.0f);
    channel.mute = mute;
    channel.solo = solo;
}

namespace
{
// Audio thread. Scales both channels so that no sample exceeds the ceiling:
// the gain drops at once to what the loudest sample allows and recovers
// exponentially.
void limitPeaks(float* left, float* right, int numSamples, float& gain, float release) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        // One level, the louder of the two sides, drives one gain for both, so limiting does not
        // shift the stereo balance.
        float level = left != nullptr ? std::fabs(left[i]) : 0.0f;
        if (right != nullptr && std::fabs(right[i]) > level)
            level = std::fabs(right[i]);
        // NaN levels leave the gain as it is.
        const float allowed = level > Mixer::limiterCeiling ? Mixer::limiterCeiling / level : 1.0f;
        // With the ceiling at 0.966, a level of 1.932 allows 0.5, and the gain falls to that
        // before this same sample is scaled. Otherwise it closes only the fraction release of the
        // gap to allowed.
        if (allowed < gain)
            gain = allowed;
        else
            gain += (allowed - gain) * release;
        if (left != nullptr)
            left[i] *= gain;
        if (right != nullptr)
            right[i] *= gain;
    }
}
} // namespace

void Mixer::applyMasterAndMeter(float* const* outputs, int numChannels, int numSamples,
                                double sampleRate) noexcept
{
    // Returning here leaves the meters and the limiter's gain as the previous block left them.
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;

    const float gain = masterGain.load(std::memory_order_relaxed);
    float* left = outputs[0];
    float* right = numChannels >= 2 ? outputs[1] : nullptr;
    if (limiterEnabled.load(std::memory_order_relaxed))
    {
        if (gain != 1.0f)
            for (int i = 0; i < numSamples; ++i)
            {
                if (left != nullptr)
                    left[i] *= gain;
                if (right != nullptr)
                    right[i] *= gain;
            }
        const double rate = sampleRate > 1.0 ? sampleRate : 48000.0;
        // The share of the gap recovered per sample: at 48000 Hz it is 1 - exp(-1 / 7200), about
        // 0.000139, so after 7200 samples (0.15 s) some 37 % of the gap remains.
        const float release = static_cast<float>(1.0 - std::exp(-1.0 / (limiterReleaseSeconds * rate)));
        limitPeaks(left, right, numSamples, limiterGain, release);
        // Measured after limiting, so the meters show the level that leaves this stage.
        publishPeaks(left, right, numSamples);
        return;
    }
    // With the limiter off its gain returns to 1, so switching it on later starts without leftover
    // reduction.
    limiterGain = 1.0f;
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        if (left != nullptr)
        {
            left[i] *= gain;
            const float level = std::fabs(left[i]);
            if (level > peakLeft)
                peakLeft = level;
        }
        if (right != nullptr)
        {
            right[i] *= gain;
            const float level = std::fabs(right[i]);
            if (level > peakRight)
                peakRight = level;
        }
        else
        {
            peakRight = peakLeft;
        }
    }
    storePeaks(peakLeft, peakRight);
}

void Mixer::publishPeaks(const float* left, const float* right, int numSamples) noexcept
{
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        if (left != nullptr && std::fabs(left[i]) > peakLeft)
            peakLeft = std::fabs(left[i]);
        if (right != nullptr && std::fabs(right[i]) > peakRight)
            peakRight = std::fabs(right[i]);
    }
    if (right == nullptr)
        peakRight = peakLeft;
    storePeaks(peakLeft, peakRight);
}

namespace
{
void raisePeak(std::atomic<float>& held, float peak) noexcept
{
    // A failed exchange reloads current, so the next turn compares with the value now held. A held
    // 0.8 stays when the peak is 0.5; a held 0.3 becomes 0.5.
    float current = held.load(std::memory_order_relaxed);
    // Fails only when the host took the peak meanwhile; then it raises 0.
    while (peak > current && !held.compare_exchange_weak(current, peak, std::memory_order_relaxed))
    {
    }
}
} // namespace

// After blocks peaking at 0.8 and then 0.2, the block peak reads 0.2 while the held peak stays at
// 0.8 until it is taken. The four values are stored separately, so a reader may see sides from
// different blocks.
void Mixer::storePeaks(float left, float right) noexcept
{
    masterPeakLeft.store(left, std::memory_order_relaxed);
    masterPeakRight.store(right, std::memory_order_relaxed);
    raisePeak(heldPeakLeft, left);
    raisePeak(heldPeakRight, right);
}

std::string Mixer::getMetersJson() const
{
    // Null leaves out the held peaks and does not reset them, so polling here takes nothing from
    // takeMetersJson.
    return metersJson(nullptr);
}

std::string Mixer::takeMetersJson()
{
    // A block stored between the exchange and the text is held for the next
    // call: every block's peak is reported once.
    const float held[2] = {heldPeakLeft.exchange(0.0f, std::memory_order_relaxed),
                           heldPeakRight.exchange(0.0f, std::memory_order_relaxed)};
    return metersJson(held);
}

// heldPeaks is null or points to two values, left then right.
std::string Mixer::metersJson(const float* heldPeaks) const
{
    std::string out;
    out.reserve(128);
    out += "{\"master\":{\"left\":";
    appendJsonNumber(out, masterPeakLeft.load(std::memory_order_relaxed));
    out += ",\"right\":";
    appendJsonNumber(out, masterPeakRight.load(std::memory_order_relaxed));
    if (heldPeaks != nullptr)
    {
        out += ",\"peakLeft\":";
        appendJsonNumber(out, heldPeaks[0]);
        out += ",\"peakRight\":";
        appendJsonNumber(out, heldPeaks[1]);
    }
    out += "},\"channels\":[";
    // Locked only for the table, as the master values are atomics. The map yields the channels in
    // ascending id order.
    const std::lock_guard<std::mutex> lock(channelMutex);
    bool first = true;
    for (const auto& [id, channel] : channels)
    {
        if (!first)
            out += ',';
        first = false;
        out += "{\"id\":";
        appendJsonInt(out, id);
        out += ",\"gain\":";
        appendJsonNumber(out, channel.gain);
        out += ",\"pan\":";
        appendJsonNumber(out, channel.pan);
        out += ",\"mute\":";
        appendJsonBool(out, channel.mute);
        out += ",\"solo\":";
        appendJsonBool(out, channel.solo);
        // Channels have no meters of their own here; both levels are written as a constant 0.
        out += ",\"left\":0,\"right\":0}";
    }
    out += "]}";
    return out;
}
