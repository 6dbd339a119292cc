/*
 * Turns the region chosen for a note into a sounding voice, and keeps that voice in step with its
 * channel until its release. startVoice takes a slot from freeVoice, fills in the sample range,
 * pitch, envelopes and LFOs, then runs sumModulators and applyModulation for level, pan and
 * filter. followControls runs the same pair again when a controller the voice reads has moved, so
 * a held note and a new one get their values by the same path. The program, note sources, glide
 * key and event number of the note at hand are pool members, which must be set before startVoice
 * is called.
 */
#include "render/instrument/InstrumentVoicePool.h"

#include "loaders/InstrumentModulation.h"
#include "loaders/SoundFontBank.h"
#include "samples/SampleStream.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
// Stretches a time by the key's distance from key 60, which keeps the time as given. With 100
// timecents per key, key 72 gives 100 * -12 / 1200 = -1 octave, half the time, and key 48 gives
// double.
double keyScaled(double samples, double perKeyTimecents, int key) noexcept
{
    if (perKeyTimecents == 0.0)
        return samples;
    return samples * std::exp2(perKeyTimecents * (60 - key) / 1200.0);
}
} // namespace

// Hands out a slot even when the pool is full: the first idle voice, else the quietest one already
// fading, else the one with the lowest serial. The result may still be sounding, so the caller has
// to stop it before reuse.
InstrumentVoicePool::Voice& InstrumentVoicePool::freeVoice() noexcept
{
    Voice* quietestReleasing = nullptr;
    double quietest = 0.0;
    Voice* oldest = &voices[0];
    for (Voice& v : voices)
    {
        if (!v.active)
            return v;
        // A one-shot voice whose key is up does not count as fading, since it ignores the
        // note-off; it counts once its volume envelope is in Release.
        const bool releasing = v.amp.stage == Envelope::Release || (!v.held && !v.ignoresOff);
        // Envelope times the louder side, so a voice at 0.5 with gain 0.2 (0.1) is taken before
        // one at 0.2 with gain 1 (0.2).
        const double level = v.amp.level * std::max(v.gainLeft, v.gainRight);
        if (releasing && (quietestReleasing == nullptr || level < quietest))
        {
            quietestReleasing = &v;
            quietest = level;
        }
        if (v.serial < oldest->serial)
            oldest = &v;
    }
    return quietestReleasing != nullptr ? *quietestReleasing : *oldest;
}

void InstrumentVoicePool::startVoice(uint32_t index, int channel, int key, int velocity, int offset,
                                     bool released) noexcept
{
    const InstrumentRegion& r = current->region(index);
    const InstrumentSample& sample = *r.sample;
    const double frames = static_cast<double>(sample.frameCount());
    Voice& v = freeVoice();
    // This has to come before the reset below, which clears the stream pointer needed to let go of
    // the stream.
    stopVoice(v); // a stolen voice lets go of its stream
    v = Voice();
    v.active = true;
    v.held = !released;
    // A voice started by a release has no key to wait for, so it plays like a one-shot and later
    // note-offs pass it by.
    v.ignoresOff = released || r.loopMode == InstrumentLoopMode::OneShot;
    v.channel = static_cast<uint8_t>(channel);
    v.key = static_cast<uint8_t>(key);
    v.regionIndex = index;
    v.program = current;
    v.noteEvent = noteEvents;
    v.serial = ++serials;
    v.sources = noteAtHand;
    const OrvanelSampleBuffer& data = *sample.data;
    v.frames = data.frameData();
    v.format = data.format;
    v.frameBytes = static_cast<uint8_t>(data.bytesPerFrame());
    v.stereo = sample.isStereo();
    v.readable = data.frames;
    const int64_t offsetFrames =
        r.offset +
        (r.controllerModulations.empty()
             ? 0
             : static_cast<int64_t>(sfzOffsetFrames(r, channelControllers[channel], noteAtHand))) +
        static_cast<int64_t>(noteRandom(r.randomOffsetFrames));
    // The start stays on an existing frame: at most the last one, and 0 when the sample is empty.
    v.firstFrame =
        static_cast<double>(std::max<int64_t>(0, std::min<int64_t>(offsetFrames, sample.frameCount() - 1)));
    v.endFrame = r.end < 0 ? frames : std::min(frames, static_cast<double>(r.end));
    // The range keeps at least one frame. With 1000 frames, an offset of 500 and an end of 400,
    // the voice plays from 500 to 501.
    if (v.endFrame <= v.firstFrame)
        v.endFrame = std::min(frames, v.firstFrame + 1.0);
    v.loopStart = std::max(0.0, r.loopStart);
    v.loopEnd = std::min(v.endFrame, r.loopEnd);
    const bool loopValid = v.loopEnd - v.loopStart >= 1.0;
    // A loop shorter than one frame is not entered, and release voices play straight through
    // whatever their loop mode.
    v.looping = !released && loopValid &&
                (r.loopMode == InstrumentLoopMode::Continuous || r.loopMode == InstrumentLoopMode::Sustain);
    v.bidirectional = v.looping && r.loopBidirectional;
    v.direction = r.reverse ? -1 : 1;
    // endFrame is exclusive, so a reversed region that ends at 1000 starts on frame 999.
    v.position = r.reverse ? v.endFrame - 1.0 : v.firstFrame;
    if (SampleStream* stream = data.stream.get())
    {
        v.stream = stream;
        stream->voiceStarted(static_cast<int64_t>(v.position));
        const int64_t readable = stream->readableFrames();
        // What the stream reports is held between 0 and the sample's length.
        v.readable = readable < data.frames ? (readable > 0 ? readable : 0) : data.frames;
    }
    v.startDelay = offset;
    v.releaseAt = -1;

    using T = InstrumentModulatorTarget;
    v.velocity = static_cast<uint8_t>(velocity);
    v.liveModulated = r.followsSoundFontNrpns;
    for (const InstrumentModulator& m : r.modulators)
        v.liveModulated = v.liveModulated || m.isLive();
    ModulatorSums mods;
    // Reads the voice's channel, key and velocity, so those fields must be filled in by now.
    sumModulators(v, r, mods);
    // Sample offsets from modulators, within the sample.
    if (mods[T::OffsetFrames] != 0.0 || mods[T::EndFrames] != 0.0)
    {
        // Offsets are floored to whole frames and the range stays non-empty: in 1000 frames, a
        // start moved from 0 by 1200.5 lands on 999 and the end on 1000. The position was taken
        // from the old range, so it is set again.
        v.firstFrame =
            std::max(0.0, std::min(frames - 1.0, std::floor(v.firstFrame + mods[T::OffsetFrames])));
        v.endFrame =
            std::max(v.firstFrame + 1.0, std::min(frames, std::floor(v.endFrame + mods[T::EndFrames])));
        v.position = r.reverse ? v.endFrame - 1.0 : v.firstFrame;
    }
    if (mods[T::LoopStartFrames] != 0.0 || mods[T::LoopEndFrames] != 0.0)
    {
        // Moved loop points can end the looping decided above, but not begin it.
        v.loopStart = std::max(0.0, std::floor(v.loopStart + mods[T::LoopStartFrames]));
        v.loopEnd = std::min(v.endFrame, std::floor(v.loopEnd + mods[T::LoopEndFrames]));
        if (v.loopEnd - v.loopStart < 1.0)
            v.looping = v.bidirectional = false;
    }
    // A SoundFont keynum plays the region as that key.
    const int playedKey = key;
    // From here on key sets the pitch and the envelopes' key scaling. The glide and the note gain
    // go by playedKey, and v.key keeps the played key too.
    if (r.forcedKey >= 0)
        key = r.forcedKey;
    const double cents = (key - r.rootKey) * r.keytrackCents + r.transpose * 100.0 + r.tuneCents +
                         r.pitchCorrectionCents + noteRandom(r.randomPitchCents);
    // Source frames per output sample. A 44100 Hz sample at 48000 Hz output, played 1200 cents up,
    // steps 0.91875 * 2 = 1.8375 frames.
    v.baseIncrement = sample.sampleRate / outputRate * std::exp2(cents / 1200.0);
    if (glideFrom >= 0 && glideFrom != playedKey)
    {
        const double seconds = controls[channel].state.portamentoSeconds();
        if (seconds > 0.0)
        {
            // The voice starts at the old key's pitch and the offset runs to zero. From key 60 to
            // 64 at 100 cents per key it starts at -400; over 0.1 s at 48000 Hz it gains 400 /
            // 4800 cents per sample.
            v.glideCents = (glideFrom - playedKey) * r.keytrackCents;
            v.glideStep = -v.glideCents / (seconds * outputRate);
        }
    }
    // The note's own share of the level, drawn once (SFZ's velocity curve,
    // crossfades and amp_random; the velocity square elsewhere).
    double noteGain = sfzNoteGain(r, playedKey, velocity, channelControllers[channel], noteAtHand);
    if (r.randomGainDb != 0.0)
        noteGain *= std::pow(10.0, noteRandom(r.randomGainDb) / 20.0);
    // Kept in the voice because applyModulation multiplies by it on each run; a controller change
    // must not draw a new random level.
    v.noteGain = static_cast<float>(noteGain);
    v.followsControllers = sfzFollowsControllers(r);
    v.dynamicEnvelope = r.ampegDynamic && !r.controllerModulations.empty();

    // Converts an envelope from seconds to samples at the present output rate and starts it from
    // silence. Only hold and decay follow the key, and sustain is clamped here after all
    // modulation has been added.
    auto setup = [&](Envelope& e, const InstrumentEnvelope& d, bool volume)
    {
        e.volume = volume;
        e.timing = d.timing;
        e.convexAttack = d.convexAttack;
        e.releaseRangeDb = d.releaseRangeDb;
        e.delay = d.delay * outputRate;
        e.attack = d.attack * outputRate;
        e.hold = keyScaled(d.hold * outputRate, d.holdPerKeyTimecents, key);
        e.decay = keyScaled(d.decay * outputRate, d.decayPerKeyTimecents, key);
        e.sustain = std::max(0.0, std::min(1.0, d.sustain));
        e.release = d.release * outputRate;
        e.level = 0.0;
        e.enter(Envelope::Delay);
    };
    // Timecents act as a ratio: 1200 doubles a time, -1200 halves it, and a time of zero stays
    // zero.
    auto scaled = [&](double seconds, T target) { return seconds * std::exp2(mods[target] / 1200.0); };
    // A copy, since the region is shared by all the voices that play it.
    InstrumentEnvelope volume = r.volumeEnvelope;
    volume.delay = scaled(volume.delay, T::DelayTimecents);
    volume.attack = scaled(volume.attack, T::AttackTimecents);
    volume.hold = scaled(volume.hold, T::HoldTimecents);
    volume.decay = scaled(volume.decay, T::DecayTimecents);
    volume.release = scaled(volume.release, T::ReleaseTimecents);
    // The volume envelope's sustain moves in decibels, so -20 dB leaves a tenth of it, while the
    // modulation envelope's sustain further down takes a plain sum.
    volume.sustain *= std::pow(10.0, mods[T::SustainDb] / 20.0);
    if (!r.controllerModulations.empty())
        modulateEnvelope(r, channel, noteAtHand, volume);
    setup(v.amp, volume, true);
    InstrumentEnvelope modulation = r.modEnvelope;
    modulation.delay = scaled(modulation.delay, T::ModDelayTimecents);
    modulation.attack = scaled(modulation.attack, T::ModAttackTimecents);
    modulation.hold = scaled(modulation.hold, T::ModHoldTimecents);
    modulation.decay = scaled(modulation.decay, T::ModDecayTimecents);
    modulation.release = scaled(modulation.release, T::ModReleaseTimecents);
    modulation.sustain += mods[T::ModSustain];
    setup(v.mod, modulation, false);
    const T frequencyTargets[2] = {T::ModLfoFrequencyCents, T::VibLfoFrequencyCents};
    const T delayTargets[2] = {T::ModLfoDelayTimecents, T::VibLfoDelayTimecents};
    for (int i = 0; i < 2; ++i)
    {
        const double hz = r.lfos[i].frequency * std::exp2(mods[frequencyTargets[i]] / 1200.0);
        v.lfos[i].phase = 0.0;
        // Cycles per output sample: 6 Hz at 48000 Hz gives 0.000125. A zero increment makes
        // Lfo::value return 0, which turns the LFO off.
        v.lfos[i].increment = hz > 0.0 ? hz / outputRate : 0.0;
        v.lfos[i].delay = static_cast<int64_t>(scaled(r.lfos[i].delay, delayTargets[i]) * outputRate + 0.5);
    }
    v.filterType = static_cast<uint8_t>(r.filterType);
    // Drawn once and before applyModulation, which folds it into the base cutoff each time it
    // runs.
    if (v.filterType != 0 && r.randomCutoffCents != 0.0)
        v.randomCutoffCents = noteRandom(r.randomCutoffCents);
    if (!r.sfzLfos.empty() || !r.flexEnvelopes.empty())
        startSfzLfos(v, r);
    applyModulation(v, r, mods);
    // Marks the present controls as already followed, so the first control chunk does not work
    // them out again.
    v.controlSerial = controls[channel].serial;
}

// Adds onto what sums already holds and clears nothing, so each caller passes a fresh one.
void InstrumentVoicePool::sumModulators(const Voice& v, const InstrumentRegion& r,
                                        ModulatorSums& sums) const noexcept
{
    const MidiChannelState& state = controls[v.channel].state;
    ModulatorInputs in;
    // A forced key or velocity replaces the played one as a modulator source, but key pressure is
    // still looked up under the key actually played.
    in.key = r.forcedKey >= 0 ? r.forcedKey : v.key;
    in.velocity = r.forcedVelocity >= 0 ? r.forcedVelocity : v.velocity;
    in.controllers = state.controllers.data();
    in.channelPressure = state.channelPressure;
    in.polyPressure = state.keyPressure[v.key & 0x7F];
    // Shifts the wheel so that a centred 0 becomes 8192, the middle of MIDI's 14-bit range.
    in.pitchWheel = state.pitchBend + 8192;
    in.bendRangeSemitones = state.bendRangeSemitones + state.bendRangeCents / 100.0;
    for (const InstrumentModulator& m : r.modulators)
    {
        const int t = static_cast<int>(m.target);
        if (t >= 0 && t < instrumentModulatorTargetCount)
            sums.value[t] += modulatorValue(m, in);
    }
    if (!r.followsSoundFontNrpns)
        return;
    for (int g = 0; g < MidiChannelState::soundFontGenerators; ++g)
    {
        const float offset = state.generatorOffsets[static_cast<size_t>(g)];
        InstrumentModulatorTarget target;
        double scale = 0.0;
        // target is read only when the lookup succeeds; a generator without a modulation target is
        // passed over.
        if (offset != 0.0f && soundFontGeneratorTarget(g, target, scale))
            sums.value[static_cast<int>(target)] += offset * scale;
    }
}

// Sets each field from the region's own value plus the sums, not from what the voice holds now, so
// repeated runs do not pile up. It needs noteGain and randomCutoffCents in place.
void InstrumentVoicePool::applyModulation(Voice& v, const InstrumentRegion& r,
                                          const ModulatorSums& mods) noexcept
{
    using T = InstrumentModulatorTarget;
    v.modPitchCents = mods[T::PitchCents];
    const double vel = v.velocity / 127.0;
    double gainDb = r.gainDb + mods[T::GainDb];
    if (r.attenuationOnly)
        gainDb = std::max(-144.0, std::min(0.0, gainDb));
    double gain = std::pow(10.0, gainDb / 20.0) * r.amplitude * v.noteGain;
    v.pan = std::max(-1.0, std::min(1.0, r.pan + mods[T::Pan]));
    // The first clamp comes before the key's share: a pan of 1.3 becomes 1, and a key share of
    // -0.5 then gives 0.5, not 0.8.
    if (r.panKeytrack != 0.0)
        v.pan = std::max(-1.0, std::min(1.0, v.pan + sfzKeyPan(r, v.key)));
    v.modToPitchCents = r.modEnvelopeToPitchCents + mods[T::ModEnvelopeToPitchCents];
    v.modToCutoffCents = r.modEnvelopeToCutoffCents + mods[T::ModEnvelopeToCutoffCents];
    for (int i = 0; i < 2; ++i)
    {
        v.lfoToPitchCents[i] = r.lfos[i].toPitchCents;
        v.lfoToCutoffCents[i] = r.lfos[i].toCutoffCents;
        v.lfoToVolumeDb[i] = r.lfos[i].toVolumeDb;
    }
    v.lfoToPitchCents[0] += mods[T::ModLfoToPitchCents];
    v.lfoToPitchCents[1] += mods[T::VibLfoToPitchCents];
    v.lfoToCutoffCents[0] += mods[T::ModLfoToCutoffCents];
    v.lfoToVolumeDb[0] += mods[T::ModLfoToVolumeDb];
    if (r.filterType != InstrumentFilterType::None)
    {
        // The velocity part is full at velocity 0 and gone at 127. A depth of -2400 cents
        // therefore quarters the cutoff for the softest note and leaves the hardest alone.
        const double shift = r.velocityToCutoffCents * (1.0 - vel) + r.cutoffKeytrackCents * (v.key - 60) +
                             mods[T::CutoffCents];
        v.cutoffHz = r.cutoffHz * std::exp2(shift / 1200.0);
        const double resonance = std::max(0.0, r.resonanceDb + mods[T::ResonanceDb]);
        // A resonance of 0 dB gives a Q of 0.7071, a response without a peak. Where the region
        // attenuates by Q, a Q of 4 halves the gain, 6 dB off a 12 dB peak.
        v.filterQ = std::max(0.5, std::pow(10.0, (resonance - 3.01) / 20.0));
        // The SoundFont's resonant filter gives back half its peak.
        if (r.filterQAttenuates)
            gain /= std::sqrt(v.filterQ);
        v.filterModulated = v.modToCutoffCents != 0.0 || v.lfoToCutoffCents[0] != 0.0 ||
                            v.lfoToCutoffCents[1] != 0.0 || v.sfzMovesCutoff;
        // The controllers' cutoff goes on top (applyControllerMix).
        v.baseCutoffHz =
            v.cutoffHz * (v.randomCutoffCents != 0.0 ? std::exp2(v.randomCutoffCents / 1200.0) : 1.0);
        // Back to a value no real shift comes near, because the remembered one belonged to the
        // former cutoff and Q.
        v.lastCutoffCents = 1e9;
    }
    v.gain = gain;
    applyControllerMix(v, r);
}

void InstrumentVoicePool::applyPan(Voice& v, const InstrumentRegion& r) noexcept
{
    panGains(v, r, 0.0, v.gainLeft, v.gainRight);
}

// Leaves the voice untouched and returns the gains, so a passing pan offset can be tried without
// changing the stored pan.
void InstrumentVoicePool::panGains(const Voice& v, const InstrumentRegion& r, double extraPan, float& outLeft,
                                   float& outRight) const noexcept
{
    // The voice's pan after the SFZ controllers, the channel's CC 10 and
    // an SFZ LFO's, through the region's law.
    const double pan =
        std::max(-1.0, std::min(1.0, static_cast<double>(v.mixPan) + controls[v.channel].pan + extraPan));
    double left, right;
    // In the centre the SoundFont law gives 0.7071 on each side and the other two give 1. Hard
    // left, the SFZ law reaches 1.414 and the others 1.
    switch (r.panLaw)
    {
    case InstrumentPanLaw::SoundFont:
        left = std::cos((pan + 1.0) * pi / 4.0);
        right = std::sin((pan + 1.0) * pi / 4.0);
        break;
    case InstrumentPanLaw::Sfz:
        left = std::sqrt(2.0) * std::cos((pan + 1.0) * pi / 4.0);
        right = std::sqrt(2.0) * std::sin((pan + 1.0) * pi / 4.0);
        break;
    default:
        // Only the far side is turned down: a pan of 0.5 gives 0.5 on the left and 1 on the right.
        left = std::min(1.0, 1.0 - pan);
        right = std::min(1.0, 1.0 + pan);
        break;
    }
    const double gain = r.attenuationOnly ? v.mixGain * controls[v.channel].soundFontVolume : v.mixGain;
    outLeft = static_cast<float>(gain * left);
    outRight = static_cast<float>(gain * right);
}

// Does the least work a change calls for: nothing when the serial is unchanged, new pan gains when
// only the pan moved, and the full modulation when a source of this voice did.
void InstrumentVoicePool::followControls(Voice& v) noexcept
{
    const ChannelControls& c = controls[v.channel];
    if (v.controlSerial == c.serial)
        return;
    // Taken before the voice's serial is overwritten, since the comparisons below need the old
    // one.
    const uint32_t since = v.controlSerial;
    v.controlSerial = c.serial;
    const InstrumentRegion& r = v.program->region(v.regionIndex);
    bool moved = v.liveModulated && r.followsSoundFontNrpns && c.offsetsChanged > since;
    if (v.liveModulated)
        for (const InstrumentModulator& m : r.modulators)
            moved = moved || c.moved(m.source, since) || c.moved(m.amountSource, since);
    if (moved)
    {
        ModulatorSums mods;
        sumModulators(v, r, mods);
        applyModulation(v, r, mods);
    }
    else if (c.panChanged > since)
        applyPan(v, r);
}

// Starts the fade but leaves the voice active. A Sustain loop is left, so the sample plays on past
// the loop; a Continuous loop goes on repeating during the release.
void InstrumentVoicePool::releaseVoice(Voice& v) noexcept
{
    const InstrumentRegion& r = v.program->region(v.regionIndex);
    if (v.looping && r.loopMode == InstrumentLoopMode::Sustain)
    {
        v.looping = false;
        v.bidirectional = false;
    }
    v.amp.enter(Envelope::Release);
    // A release during a convex attack goes on from the value it had.
    v.mod.level = v.mod.output();
    v.mod.enter(Envelope::Release);
    for (int i = 0; i < v.flexCount; ++i)
        v.flexEnvelopes[i].released = true;
}
