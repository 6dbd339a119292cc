// The voice pool's SFZ controller stage: controller changes reaching the
// sounding voices, the envelope's controller modulations at note-on, and
// note polyphony. What the controllers mean is SfzControllerStage's.
#include "render/instrument/InstrumentVoicePool.h"

#include <algorithm>
#include <cmath>

void InstrumentVoicePool::setController(int channel, int controller, int value) noexcept
{
    if (channel < 0 || channel > 15 || controller < 0 || controller > 127)
        return;
    const float x = static_cast<float>(std::max(0, std::min(127, value))) / 127.0f;
    if (channelControllers[channel][controller] == x)
        return;
    channelControllers[channel][controller] = x;
    for (Voice& v : voices)
    {
        if (!v.active || !(v.followsControllers || v.dynamicEnvelope) || v.channel != channel)
            continue;
        const InstrumentRegion& r = v.program->region(v.regionIndex);
        if (v.followsControllers && sfzFollowsController(r, controller))
            applyControllerMix(v, r);
        if (v.dynamicEnvelope && v.amp.stage < Envelope::Release && v.releaseAt < 0)
        {
            // The stages not yet entered take the new lengths; the one
            // running keeps its own.
            InstrumentEnvelope e = r.volumeEnvelope;
            modulateEnvelope(r, channel, e);
            v.amp.attack = e.attack * outputRate;
            v.amp.hold = e.hold * outputRate;
            v.amp.decay = e.decay * outputRate;
            v.amp.sustain = e.sustain;
            v.amp.release = e.release * outputRate;
        }
    }
}

void InstrumentVoicePool::applyControllerMix(Voice& v, const InstrumentRegion& r) noexcept
{
    if (!v.followsControllers)
    {
        setVoiceGains(v, v.noteGain, v.notePan);
        setVoiceWidth(v, r.width);
        return;
    }
    const SfzControllerMix mix = sfzControllerMix(r, channelControllers[v.channel]);
    const double pan = std::max(-1.0, std::min(1.0, static_cast<double>(v.notePan) + mix.pan));
    setVoiceGains(v, v.noteGain * mix.gain, pan);
    setVoiceWidth(v, r.width + mix.width);
}

void InstrumentVoicePool::setVoiceWidth(Voice& v, double width) noexcept
{
    // sfizz's width: equal-power shares, w = (width + 1) / 2, the own side
    // cos((1 - w) pi / 2) and the other cos(w pi / 2); as recorded at 1.
    const double w = (std::max(-1.0, std::min(1.0, width)) + 1.0) * 0.5;
    if (w >= 1.0)
    {
        v.widthOwn = 1.0f;
        v.widthOther = 0.0f;
        return;
    }
    constexpr double halfPi = 1.57079632679489661923;
    v.widthOwn = static_cast<float>(std::cos((1.0 - w) * halfPi));
    v.widthOther = static_cast<float>(std::cos(w * halfPi));
}

void InstrumentVoicePool::modulateEnvelope(const InstrumentRegion& r, int channel,
                                           InstrumentEnvelope& envelope) const noexcept
{
    using T = InstrumentControllerModulation;
    for (const InstrumentControllerModulation& m : r.controllerModulations)
    {
        if (m.target < T::AmpegDelay)
            continue;
        const double x = channelControllers[channel][m.controller];
        const double amount = m.depth * (m.curve ? m.curve->at(x) : x);
        switch (m.target)
        {
        case T::AmpegDelay:
            envelope.delay += amount;
            break;
        case T::AmpegAttack:
            envelope.attack += amount;
            break;
        case T::AmpegHold:
            envelope.hold += amount;
            break;
        case T::AmpegDecay:
            envelope.decay += amount;
            break;
        case T::AmpegSustain:
            envelope.sustain += amount / 100.0;
            break;
        case T::AmpegRelease:
            envelope.release += amount;
            break;
        default:
            break;
        }
    }
    envelope.delay = std::max(0.0, std::min(100.0, envelope.delay));
    envelope.attack = std::max(0.0, std::min(100.0, envelope.attack));
    envelope.hold = std::max(0.0, std::min(100.0, envelope.hold));
    envelope.decay = std::max(0.0, std::min(100.0, envelope.decay));
    envelope.sustain = std::max(0.0, std::min(1.0, envelope.sustain));
    envelope.release = std::max(0.0, std::min(100.0, envelope.release));
}

void InstrumentVoicePool::limitNotePolyphony(int channel, int key, const InstrumentRegion& r) noexcept
{
    // The key's voices of the same group that still sound as notes, oldest
    // released first until a place is free for the new one.
    for (;;)
    {
        int count = 0;
        Voice* oldest = nullptr;
        for (Voice& v : voices)
        {
            if (!v.active || v.channel != channel || v.key != key || v.releaseAt >= 0 ||
                v.amp.stage == Envelope::Release || (!v.held && !v.ignoresOff))
                continue;
            const InstrumentRegion& other = v.program->region(v.regionIndex);
            if (other.group != r.group)
                continue;
            ++count;
            if (oldest == nullptr || v.serial < oldest->serial)
                oldest = &v;
        }
        if (count < r.notePolyphony || oldest == nullptr)
            return;
        cutVoice(*oldest, oldest->program->region(oldest->regionIndex));
    }
}
