#include "render/Mixer.h"

#include "core/Clamp.h"

#include "engine/JsonText.h"

#include <cmath>

void Mixer::setMasterGain(float gain) noexcept
{
    masterGain.store(limit(gain, 0.0f, 2.0f), std::memory_order_relaxed);
}

void Mixer::setChannel(int32_t channelId, float gain, float pan, bool mute, bool solo)
{
    const std::lock_guard<std::mutex> lock(channelMutex);
    MixerChannel& channel = channels[channelId];
    channel.gain = limit(gain, 0.0f, 2.0f);
    channel.pan = limit(pan, -1.0f, 1.0f);
    channel.mute = mute;
    channel.solo = solo;
}

void Mixer::applyMasterAndMeter(float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;

    const float gain = masterGain.load(std::memory_order_relaxed);
    float* left = outputs[0];
    float* right = numChannels >= 2 ? outputs[1] : nullptr;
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
    masterPeakLeft.store(peakLeft, std::memory_order_relaxed);
    masterPeakRight.store(peakRight, std::memory_order_relaxed);
}

std::string Mixer::getMetersJson() const
{
    std::string out;
    out.reserve(96);
    out += "{\"master\":{\"left\":";
    appendJsonNumber(out, masterPeakLeft.load(std::memory_order_relaxed));
    out += ",\"right\":";
    appendJsonNumber(out, masterPeakRight.load(std::memory_order_relaxed));
    out += "},\"channels\":[";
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
        out += ",\"left\":0,\"right\":0}";
    }
    out += "]}";
    return out;
}
