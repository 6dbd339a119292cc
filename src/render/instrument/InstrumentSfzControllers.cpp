// The voice pool's SFZ controller stage: controller and polyphonic
// aftertouch changes reaching the sounding voices, regions started by
// aftertouch, the envelope's controller modulations at note-on, note and
// group polyphony. What the controllers mean is SfzControllerStage's.
#include "render/instrument/InstrumentVoicePool.h"

#include <algorithm>
#include <cmath>

// Scales MIDI values from 0..127 to 0..1 but leaves keyDelta in whole keys: key 64 after key 60
// gives 4, and it is 0 until the channel has a last key. It reads alternate and lastKey as they
// stand, so noteOn flips the first before calling and stores the new key only afterwards. The
// array indices are not checked here; callers test channel and key first.
SfzNoteSources InstrumentVoicePool::noteSources(int channel, int key, int velocity,
                                                float random) const noexcept
{
    SfzNoteSources note;
    note.polyPressure = static_cast<float>(polyPressure[channel][key]) / 127.0f;
    note.velocity = static_cast<float>(velocity) / 127.0f;
    note.key = static_cast<float>(key) / 127.0f;
    note.random = random;
    note.alternate = alternate ? 1.0f : 0.0f;
    note.keyDelta = lastKey[channel] >= 0 ? static_cast<float>(key - lastKey[channel]) : 0.0f;
    return note;
}

// Stores the value as 0..1 and carries it to the channel's sounding voices. A repeated value
// returns early, which spares them a needless new mix and envelope.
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
        // A voice that is releasing, or has a release waiting in releaseAt, keeps its lengths, so
        // the short release set by cutVoice is not overwritten.
        if (v.dynamicEnvelope && v.amp.stage < Envelope::Release && v.releaseAt < 0)
        {
            // The stages not yet entered take the new lengths; the one
            // running keeps its own.
            InstrumentEnvelope e = r.volumeEnvelope;
            // The offsets are added to a fresh copy of the region's envelope, so repeated
            // controller changes do not pile up. The stage lengths are in seconds and become
            // samples below: 0.5 s at 48000 Hz is 24000.
            modulateEnvelope(r, channel, v.sources, e);
            v.amp.attack = e.attack * outputRate;
            v.amp.hold = e.hold * outputRate;
            v.amp.decay = e.decay * outputRate;
            v.amp.sustain = e.sustain;
            v.amp.release = e.release * outputRate;
        }
    }
}

void InstrumentVoicePool::setChannelBendPosition(int channel, double position, double tuningCents) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    // A position that is not finite becomes the centre; clamping alone would turn infinity into a
    // full bend.
    channelBendPosition[channel] = std::isfinite(position) ? std::max(-1.0, std::min(1.0, position)) : 0.0;
    channelTuningCents[channel] = std::isfinite(tuningCents) ? tuningCents : 0.0;
}

void InstrumentVoicePool::setProgramNumber(int channel, int program) noexcept
{
    // regionAccepts compares this with a region's program range, so a change counts from the next
    // region tested and leaves sounding voices alone.
    if (channel >= 0 && channel < 16)
        programNumber[channel] = static_cast<uint8_t>(std::max(0, std::min(127, program)));
}

void InstrumentVoicePool::setPolyPressure(int channel, int key, int value) noexcept
{
    if (channel < 0 || channel > 15 || key < 0 || key > 127)
        return;
    const int before = polyPressure[channel][key];
    const int now = std::max(0, std::min(127, value));
    if (before == now)
        return;
    // Stored before anything below runs, because noteSources reads the new pressure from here for
    // the regions about to start.
    polyPressure[channel][key] = static_cast<uint8_t>(now);
    for (Voice& v : voices)
        if (v.active && v.followsControllers && v.channel == channel && v.key == key)
        {
            const InstrumentRegion& r = v.program->region(v.regionIndex);
            // Number 130 selects polyphonic aftertouch, here and in controllerTriggers below. The
            // voice has its own copy of the pressure, which must be renewed before the mix is
            // computed from it.
            if (sfzFollowsController(r, 130))
            {
                v.sources.polyPressure = static_cast<float>(now) / 127.0f;
                applyControllerMix(v, r);
            }
        }
    // Regions the aftertouch starts as it enters their range (a cymbal's
    // choke), played once like release triggers.
    current = channelProgram[channel] != nullptr ? channelProgram[channel] : program.get();
    const float random = nextRandom();
    // Aftertouch may arrive for a key that is not held; its regions are then tested and started at
    // full velocity.
    const int velocity = heldVelocity[channel][key] != 0 ? heldVelocity[channel][key] : 127;
    noteAtHand = noteSources(channel, key, velocity, random);
    const uint32_t event = ++noteEvents;
    size_t count = 0;
    const uint32_t* regions = current->onRegions(key, count);
    for (size_t i = 0; i < count; ++i)
    {
        const InstrumentRegion& r = current->region(regions[i]);
        // Only crossing into a range counts. With a range of 64..127, a move from 60 to 70 starts
        // the region, 70 to 80 does not, and a fall to 50 arms it again.
        bool entered = false;
        for (const InstrumentControllerRange& t : r.controllerTriggers)
            if (t.controller == 130 && now >= t.lo && now <= t.hi && !(before >= t.lo && before <= t.hi))
                entered = true;
        // The range test comes first since regionAccepts may advance the round robin count, which
        // a region not entered must leave alone.
        if (!entered || !regionAccepts(regions[i], channel, key, velocity, random))
            continue;
        chokeGroup(channel, r.group, event);
        startVoice(regions[i], channel, key, velocity, 0, true);
    }
}

// Works from the unmodified gain, pan, width and baseCutoffHz on each call, so it can be repeated
// without compounding. applyPan comes last, after the mix values it carries to the outputs are
// set.
void InstrumentVoicePool::applyControllerMix(Voice& v, const InstrumentRegion& r) noexcept
{
    // The controllers' level and pan go on top of the modulated ones, and
    // reach the outputs through the region's one pan law (applyPan).
    if (!v.followsControllers)
    {
        v.mixGain = static_cast<float>(v.gain);
        v.mixPan = static_cast<float>(v.pan);
        setVoiceWidth(v, r.width);
        // Brings back the region's own cutoff if something had moved it; the impossible
        // lastCutoffCents forces the coefficients to be computed again.
        if (v.filterType != 0 && v.cutoffHz != v.baseCutoffHz)
        {
            v.cutoffHz = v.baseCutoffHz;
            v.lastCutoffCents = 1e9;
        }
        if (v.filterType != 0 && !v.filterModulated)
            setFilter(v, 0.0);
        applyPan(v, r);
        return;
    }
    const SfzControllerMix mix = sfzControllerMix(r, channelControllers[v.channel], v.sources);
    v.mixGain = static_cast<float>(v.gain * mix.gain);
    v.mixPan = static_cast<float>(std::max(-1.0, std::min(1.0, v.pan + mix.pan)));
    setVoiceWidth(v, r.width + mix.width);
    v.controllerPitchCents = mix.pitchCents;
    if (v.filterType != 0)
    {
        // 1200 cents double the frequency: a base of 1000 Hz with 1200 cents becomes 2000 Hz. Zero
        // cents skip the costly exp2.
        const double cutoff =
            v.baseCutoffHz * (mix.cutoffCents != 0.0 ? std::exp2(mix.cutoffCents / 1200.0) : 1.0);
        if (cutoff != v.cutoffHz)
        {
            v.cutoffHz = cutoff;
            v.lastCutoffCents = 1e9; // computed again at the next chunk, or now
        }
        // A modulated filter is set again chunk by chunk, so only a still one needs its
        // coefficients now.
        if (!v.filterModulated)
            setFilter(v, 0.0);
    }
    applyPan(v, r);
}

// Needs the voice's channel, sources and filterType set beforehand. Both counts are capped at the
// voice's fixed slots, so a region's surplus LFOs and flex envelopes are ignored.
void InstrumentVoicePool::startSfzLfos(Voice& v, const InstrumentRegion& r) noexcept
{
    v.sfzLfoCount = static_cast<uint8_t>(std::min<size_t>(r.sfzLfos.size(), sfzLfoSlots));
    for (int i = 0; i < v.sfzLfoCount; ++i)
        startSfzLfo(r, i, channelControllers[v.channel], v.sources, outputRate, v.sfzLfos[i]);
    v.flexCount = static_cast<uint8_t>(std::min<size_t>(r.flexEnvelopes.size(), sfzMaxFlexEnvelopes));
    v.sfzMovesCutoff = v.filterType != 0 && (sfzLfosMoveCutoff(r) || sfzFlexEnvelopesMoveCutoff(r));
}

void InstrumentVoicePool::setVoiceWidth(Voice& v, double width) noexcept
{
    // sfizz's width: equal-power shares, w = (width + 1) / 2, the own side
    // cos((1 - w) pi / 2) and the other cos(w pi / 2); as recorded at 1.
    const double w = (std::max(-1.0, std::min(1.0, width)) + 1.0) * 0.5;
    // Full width gets exact factors, as the cosine of a rounded pi / 2 is not quite zero. At width
    // 0 both factors are about 0.707, and at -1 the sides change places.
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

void InstrumentVoicePool::modulateEnvelope(const InstrumentRegion& r, int channel, const SfzNoteSources& note,
                                           InstrumentEnvelope& envelope) const noexcept
{
    using T = InstrumentControllerModulation;
    for (const InstrumentControllerModulation& m : r.controllerModulations)
    {
        // The range test, like the switch, relies on the Ampeg targets being neighbours in the
        // enumeration, from delay to release.
        if (m.target < T::AmpegDelay || m.target > T::AmpegRelease)
            continue;
        const double x = sfzSourceValue(channelControllers[channel], note, m.controller);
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
            // Sustain depth is in percent while the envelope holds a fraction: a depth of 50 with
            // the source at 1 adds 0.5.
            envelope.sustain += amount / 100.0;
            break;
        case T::AmpegRelease:
            envelope.release += amount;
            break;
        default:
            break;
        }
    }
    // Clamped once after all the sums, so modulations may cancel out whatever their order: 0 s
    // plus 120 minus 50 gives 70, not 50.
    envelope.delay = std::max(0.0, std::min(100.0, envelope.delay));
    envelope.attack = std::max(0.0, std::min(100.0, envelope.attack));
    envelope.hold = std::max(0.0, std::min(100.0, envelope.hold));
    envelope.decay = std::max(0.0, std::min(100.0, envelope.decay));
    envelope.sustain = std::max(0.0, std::min(1.0, envelope.sustain));
    envelope.release = std::max(0.0, std::min(100.0, envelope.release));
}

// A negative key counts the whole group over all keys of the channel. With a limit of 2 and two
// voices sounding, one is cut, leaving one beside the new voice.
void InstrumentVoicePool::limitPolyphony(int channel, int key, const InstrumentRegion& r, int limit) noexcept
{
    // Voices that still sound as notes, oldest cut first until a place is
    // free for the new one.
    for (;;)
    {
        int count = 0;
        Voice* oldest = nullptr;
        for (Voice& v : voices)
        {
            if (!v.active || v.channel != channel || (key >= 0 && v.key != key) || v.releaseAt >= 0 ||
                v.amp.stage == Envelope::Release || (!v.held && !v.ignoresOff))
                continue;
            if (v.program->region(v.regionIndex).group != r.group)
                continue;
            ++count;
            if (oldest == nullptr || v.serial < oldest->serial)
                oldest = &v;
        }
        if (count < limit || oldest == nullptr)
            return;
        // cutVoice clears held and ignoresOff, so this voice fails the test above on the next
        // pass; that is what ends the loop.
        cutVoice(*oldest, oldest->program->region(oldest->regionIndex));
    }
}
