#include "render/Mixer.h"

#include "engine/JsonText.h"

#include <cmath>

namespace
{
// Upper bound first, so that NaN ends at the upper bound.
float limit(float value, float lower, float upper) noexcept
{
    value = value < upper ? value : upper;
    return value > lower ? value : lower;
}

// Longest pieces the meters text can hold: a number is at most 13 bytes
// ("-1.23457e+308"), a channel number at most 11 ("-2147483648").
constexpr size_t metersHeaderBound = 96;
constexpr size_t metersChannelBound = 128;
} // namespace

Mixer::Mixer()
{
    reserveMetersCapacity();
    rebuildMetersJson();
}

void Mixer::setMasterGain(float gain)
{
    std::lock_guard<std::mutex> lock(mutex);
    masterGain = limit(gain, 0.0f, 2.0f);
}

void Mixer::setChannel(int32_t channelId, float gain, float pan, bool mute, bool solo)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto inserted = channels.try_emplace(channelId);
    MixerChannel& channel = inserted.first->second;
    channel.gain = limit(gain, 0.0f, 2.0f);
    channel.pan = limit(pan, -1.0f, 1.0f);
    channel.mute = mute;
    channel.solo = solo;
    if (inserted.second)
        reserveMetersCapacity();
}

float Mixer::getMasterGain() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return masterGain;
}

std::string Mixer::getMetersJson() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return metersJson;
}

void Mixer::applyMasterAndMeter(float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;

    float gain;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gain = masterGain;
    }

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

    std::lock_guard<std::mutex> lock(mutex);
    masterPeakLeft = peakLeft;
    masterPeakRight = peakRight;
    rebuildMetersJson();
}

void Mixer::reserveMetersCapacity()
{
    metersJson.reserve(metersHeaderBound + channels.size() * metersChannelBound);
}

void Mixer::rebuildMetersJson() noexcept
{
    // Stays within the capacity reserved for the current channel count, so
    // rewriting it on the audio thread does not allocate.
    std::string& out = metersJson;
    out.clear();
    out += "{\"master\":{\"left\":";
    appendJsonNumber(out, masterPeakLeft);
    out += ",\"right\":";
    appendJsonNumber(out, masterPeakRight);
    out += "},\"channels\":[";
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
}
