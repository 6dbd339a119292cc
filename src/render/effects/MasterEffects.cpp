/*
 * Collects what is sent to a reverb and a chorus during a block, runs whichever has input or a
 * tail still sounding, and adds the wet sound to the outputs. The order is fixed: beginBlock sets
 * the length and empties the sends of the effects that are on, addTrack, addToSends or direct
 * writes with markFed fill them, and process consumes them. The fed flags cover one block, while
 * the sounding flags and quiet counts carry over and decide when an effect may rest.
 */
#include "render/effects/MasterEffects.h"

#include <algorithm>
#include <cmath>

MasterEffects::MasterEffects()
    : reverbLeft(maxBlockSamples), reverbRight(maxBlockSamples), chorusLeft(maxBlockSamples),
      chorusRight(maxBlockSamples), wetLeft(maxBlockSamples), wetRight(maxBlockSamples)
{
    trackSends.reserve(64);
    reverb.setSettings(settings.reverb);
    chorus.setSettings(settings.chorus);
}

void MasterEffects::setSettings(const MasterEffectsSettings& next) noexcept
{
    settings = next;
    reverb.setSettings(settings.reverb);
    chorus.setSettings(settings.chorus);
    // An effect switched off forgets its tail, so that switching it on
    // again starts from silence.
    if (!settings.reverb.enabled && reverbSounding)
    {
        reverb.clear();
        reverbSounding = false;
    }
    if (!settings.chorus.enabled && chorusSounding)
    {
        chorus.clear();
        chorusSounding = false;
    }
}

// A binary search, so trackSends must be in ascending trackId order. With entries for tracks 2, 5
// and 9, a search for 7 stops at 9, fails the equality test and yields zero for both sends.
TrackSend MasterEffects::sendOf(int32_t trackId) const noexcept
{
    const auto found = std::lower_bound(trackSends.begin(), trackSends.end(), trackId,
                                        [](const TrackSend& send, int32_t id) { return send.trackId < id; });
    if (found != trackSends.end() && found->trackId == trackId)
        return *found;
    TrackSend none;
    none.trackId = trackId;
    return none;
}

void MasterEffects::beginBlock(int numSamples, double sampleRate) noexcept
{
    blockSamples = std::clamp(numSamples, 0, maxBlockSamples);
    reverbFed = false;
    chorusFed = false;
    if (!isEnabled())
        return;
    // rate starts at 0, so the first block with an effect on and a valid rate comes through here.
    // Setting a rate empties the effects, hence nothing is left sounding.
    if (sampleRate > 0.0 && sampleRate != rate)
    {
        rate = sampleRate;
        reverb.setSampleRate(rate);
        chorus.setSampleRate(rate);
        reverbSounding = chorusSounding = false;
    }
    // A request made while both effects are off stays pending until one is on. The quiet counts
    // need no reset: an effect that is not sounding runs again only when fed, and settle zeroes
    // its count then.
    if (clearPending)
    {
        clearPending = false;
        reverb.clear();
        chorus.clear();
        reverbSounding = chorusSounding = false;
    }
    const auto count = static_cast<size_t>(blockSamples);
    if (settings.reverb.enabled)
    {
        std::fill_n(reverbLeft.begin(), count, 0.0f);
        std::fill_n(reverbRight.begin(), count, 0.0f);
    }
    if (settings.chorus.enabled)
    {
        std::fill_n(chorusLeft.begin(), count, 0.0f);
        std::fill_n(chorusRight.begin(), count, 0.0f);
    }
}

void MasterEffects::addToSends(float reverbGain, float chorusGain, const float* left, const float* right,
                               int numSamples) noexcept
{
    const int count = std::min(numSamples, blockSamples);
    // A gain of zero or less leaves the fed flag alone, so a track without a send does not wake
    // the effect.
    if (settings.reverb.enabled && reverbGain > 0.0f)
    {
        for (int i = 0; i < count; ++i)
        {
            reverbLeft[static_cast<size_t>(i)] += reverbGain * left[i];
            reverbRight[static_cast<size_t>(i)] += reverbGain * right[i];
        }
        reverbFed = true;
    }
    if (settings.chorus.enabled && chorusGain > 0.0f)
    {
        for (int i = 0; i < count; ++i)
        {
            chorusLeft[static_cast<size_t>(i)] += chorusGain * left[i];
            chorusRight[static_cast<size_t>(i)] += chorusGain * right[i];
        }
        chorusFed = true;
    }
}

void MasterEffects::addTrack(int32_t trackId, const float* left, const float* right, int numSamples) noexcept
{
    if (!isEnabled() || trackSends.empty())
        return;
    const TrackSend send = sendOf(trackId);
    addToSends(send.reverb, send.chorus, left, right, numSamples);
}

// Samples written through this pointer are looked at only if reverbFed is set, which a direct
// writer does through markFed.
float* MasterEffects::reverbSend(int side) noexcept
{
    if (!settings.reverb.enabled)
        return nullptr;
    return side == 0 ? reverbLeft.data() : reverbRight.data();
}

float* MasterEffects::chorusSend(int side) noexcept
{
    if (!settings.chorus.enabled)
        return nullptr;
    return side == 0 ? chorusLeft.data() : chorusRight.data();
}

// The flags are only raised here, so one renderer passing false cannot withdraw what another has
// marked in the same block.
void MasterEffects::markFed(bool toReverb, bool toChorus) noexcept
{
    reverbFed = reverbFed || (toReverb && settings.reverb.enabled);
    chorusFed = chorusFed || (toChorus && settings.chorus.enabled);
}

// A fed block counts as sounding whatever its peak, because the effect's delay can hold the input
// back past the block's end. Otherwise quiet samples add up: at 48000 Hz the limit is 12000, so
// with blocks of 512 the 24th quiet one in a row (12288) ends the tail.
void MasterEffects::settle(bool fed, float peak, bool& sounding, int& quietSamples, int numSamples) noexcept
{
    if (fed || peak >= idleLevel)
    {
        sounding = true;
        quietSamples = 0;
        return;
    }
    quietSamples += numSamples;
    if (static_cast<double>(quietSamples) >= idleSeconds * rate)
        sounding = false;
}

void MasterEffects::process(float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (!isEnabled() || numSamples <= 0 || numSamples > blockSamples)
        return;
    // A send whose samples are all zero feeds nothing.
    auto anyNonZero = [numSamples](const std::vector<float>& a, const std::vector<float>& b) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            if (a[static_cast<size_t>(i)] != 0.0f || b[static_cast<size_t>(i)] != 0.0f)
                return true;
        return false;
    };
    const bool feedReverb = settings.reverb.enabled && reverbFed && anyNonZero(reverbLeft, reverbRight);
    const bool feedChorus = settings.chorus.enabled && chorusFed && anyNonZero(chorusLeft, chorusRight);
    const bool runReverb = settings.reverb.enabled && (feedReverb || reverbSounding);
    const bool runChorus = settings.chorus.enabled && (feedChorus || chorusSounding);
    if (!runReverb && !runChorus)
        return;
    const auto count = static_cast<size_t>(numSamples);
    std::fill_n(wetLeft.begin(), count, 0.0f);
    std::fill_n(wetRight.begin(), count, 0.0f);
    auto peakOf = [numSamples](const std::vector<float>& a, const std::vector<float>& b) noexcept
    {
        float peak = 0.0f;
        for (int i = 0; i < numSamples; ++i)
            peak = std::max(
                peak, std::max(std::fabs(a[static_cast<size_t>(i)]), std::fabs(b[static_cast<size_t>(i)])));
        return peak;
    };
    if (runReverb)
    {
        reverb.process(reverbLeft.data(), reverbRight.data(), wetLeft.data(), wetRight.data(), numSamples);
        const bool wasSounding = reverbSounding;
        // The wet buffers hold the reverb alone at this point, so the peak is its own.
        settle(feedReverb, peakOf(wetLeft, wetRight), reverbSounding, reverbQuietSamples, numSamples);
        if (wasSounding && !reverbSounding)
            reverb.clear();
    }
    // Must come after the reverb, whose input is overwritten here. It works with the reverb off
    // too, since the constructor allocates these buffers regardless.
    if (runChorus)
    {
        // The chorus goes into the send buffers' own space, which this
        // block has no further use for, so its peak is measured alone.
        std::fill_n(reverbLeft.begin(), count, 0.0f);
        std::fill_n(reverbRight.begin(), count, 0.0f);
        chorus.process(chorusLeft.data(), chorusRight.data(), reverbLeft.data(), reverbRight.data(),
                       numSamples);
        const bool wasSounding = chorusSounding;
        settle(feedChorus, peakOf(reverbLeft, reverbRight), chorusSounding, chorusQuietSamples, numSamples);
        if (wasSounding && !chorusSounding)
            chorus.clear();
        for (size_t i = 0; i < count; ++i)
        {
            wetLeft[i] += reverbLeft[i];
            wetRight[i] += reverbRight[i];
        }
    }
    float* const out0 = numChannels > 0 ? outputs[0] : nullptr;
    float* const out1 = numChannels > 1 ? outputs[1] : nullptr;
    if (out0 != nullptr && out1 != nullptr)
    {
        for (size_t i = 0; i < count; ++i)
        {
            out0[i] += wetLeft[i];
            out1[i] += wetRight[i];
        }
    }
    else if (out0 != nullptr || out1 != nullptr)
    {
        // One usable output, either mono or a pair with a null side: 0.4 left and 0.2 right add
        // 0.3 to it.
        float* const out = out0 != nullptr ? out0 : out1;
        for (size_t i = 0; i < count; ++i)
            out[i] += (wetLeft[i] + wetRight[i]) * 0.5f;
    }
}
