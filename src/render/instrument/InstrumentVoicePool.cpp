/*
 * Turns note and channel events into voices that start, release or stop, and keeps the state they
 * depend on for each of 16 channels. A note event picks the program in current, fills noteAtHand
 * and draws one random number; then regionAccepts filters the program's candidate regions,
 * chokeGroup and the polyphony limits make room, and startVoice is called. That order matters,
 * since regionAccepts reads the shared current and noteAtHand. Releases are mostly just scheduled
 * in a voice's releaseAt, while stopVoice ends a voice at once.
 */
#include "render/instrument/InstrumentVoicePool.h"

#include "loaders/InstrumentModulation.h"
#include "samples/SampleStream.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
// The release length of a cut voice whose off mode is neither Normal nor Time: 240 samples at
// 48000 Hz.
constexpr double fastOffSeconds = 0.005;
} // namespace

// The voices and part buffers get their full size here, so playing can reuse them. A rate of zero,
// below zero or NaN falls back to 48000, and a null program leaves no sequence counters and all
// controllers at zero.
InstrumentVoicePool::InstrumentVoicePool(InstrumentProgramPtr programToPlay, double rate)
    : program(std::move(programToPlay)), outputRate(rate > 0.0 ? rate : 48000.0), voices(maxVoices),
      sequenceCounters(program ? program->regionCount() : 0, 0), partBatches(maxParts - 1),
      partBuffers(static_cast<size_t>(maxParts) * 2 * partSamples, 0.0f)
{
    currentSwitch = program ? program->defaultSwitch() : -1;
    current = program.get();
    for (int c = 0; c < 16; ++c)
    {
        channelGainLeft[c] = channelGainRight[c] = 1.0f;
        if (program)
            resetSfzControllers(channelControllers[c], program->description());
        else
            channelControllers[c].fill(0.0f);
    }
#if defined(__x86_64__)
    // The vector kernel uses both instruction sets, so having one alone is not enough.
    vectorKernel = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}

InstrumentVoicePool::~InstrumentVoicePool()
{
    for (Voice& v : voices)
        if (v.active)
            stopVoice(v);
}

// The stream hears voiceStopped only while the voice is still active, so stopping twice reports
// once. The destructor depends on this to report voices that still sound.
void InstrumentVoicePool::stopVoice(Voice& v) noexcept
{
    if (v.active && v.stream != nullptr)
        v.stream->voiceStopped();
    v.active = false;
    v.stream = nullptr;
}

void InstrumentVoicePool::allowVectorKernel(bool allow) noexcept
{
#if defined(__x86_64__)
    // Allowing cannot switch the kernel on where the processor lacks the instructions.
    vectorKernel = allow && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    (void)allow;
#endif
}

// An unusable rate leaves the old one in place. Lengths already turned into samples for sounding
// voices are not converted here.
void InstrumentVoicePool::setOutputRate(double rate) noexcept
{
    if (rate > 0.0 && std::isfinite(rate))
        outputRate = rate;
}

// A 32-bit xorshift; its state must not be zero, or it would stay zero. The top 24 bits fit a
// float exactly, so the largest result is 16777215 / 16777216 and 1 is not reached.
float InstrumentVoicePool::nextRandom() noexcept
{
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    return static_cast<float>(randomState >> 8) * (1.0f / 16777216.0f);
}

int InstrumentVoicePool::getActiveVoiceCount() const noexcept
{
    int count = 0;
    for (const Voice& v : voices)
        count += v.active ? 1 : 0;
    return count;
}

// Not a pure test: it can advance the region's round robin counter, so call it once per region and
// event. current and noteAtHand must be set first.
bool InstrumentVoicePool::regionAccepts(uint32_t index, int channel, int key, int velocity,
                                        float random) noexcept
{
    const InstrumentRegion& r = current->region(index);
    if (key < r.loKey || key > r.hiKey || velocity < r.loVelocity || velocity > r.hiVelocity ||
        channel < r.loChannel || channel > r.hiChannel)
        return false;
    if (r.swLast >= 0 && r.swLast != currentSwitch)
        return false;
    if (!r.controllerRanges.empty() && !sfzControllersAccept(r, channelControllers[channel], noteAtHand))
        return false;
    if (programNumber[channel] < r.loProgram || programNumber[channel] > r.hiProgram)
        return false;
    // Round robin counts the pool's own program's regions.
    if (r.seqLength > 1 && current == program.get() && index < sequenceCounters.size())
    {
        // The count moves only after the tests above pass, but before the random test, so a region
        // refused by chance has still used its turn. With seqLength 3 and seqPosition 2, counts 1,
        // 4 and 7 are accepted.
        const uint32_t count = sequenceCounters[index]++;
        if (static_cast<int>(count % static_cast<uint32_t>(r.seqLength)) != r.seqPosition - 1)
            return false;
    }
    // The upper bound is exclusive, so ranges 0..0.5 and 0.5..1 never both match; a bound of 1 or
    // more is open at the top.
    return random >= r.loRandom && (random < r.hiRandom || r.hiRandom >= 1.0);
}

void InstrumentVoicePool::noteOn(int channel, int key, float velocity, int offset) noexcept
{
    // Written as a negation so that NaN also counts as a note-off.
    if (!(velocity > 0.0f))
    {
        noteOff(channel, key, offset);
        return;
    }
    if (channel < 0 || channel > 15 || key < 0 || key > 127)
        return;
    // A faint note is raised to 1, because 0 in heldVelocity means the key is up: 0.001 would
    // otherwise round to 0.
    const int midiVelocity = std::max(1, std::min(127, static_cast<int>(std::lround(velocity * 127.0f))));
    offset = std::max(0, offset);
    current = channelProgram[channel] != nullptr ? channelProgram[channel] : program.get();
    // Set before the regions are tested, so a switch key already selects for its own note.
    if (current->isKeySwitch(key))
        currentSwitch = key;
    // The key itself is left out of the count, so striking a held key again does not count as
    // legato; nor is it counted twice below, since noteOff subtracts it once.
    const bool othersHeld = heldCount[channel] > (heldVelocity[channel][key] != 0 ? 1 : 0);
    if (heldVelocity[channel][key] == 0)
        ++heldCount[channel];
    heldVelocity[channel][key] = static_cast<uint8_t>(midiVelocity);

    // Portamento: from the key CC 84 named (once), or with CC 65 down from
    // the last key while it is still held (legato, as FluidSynth's default).
    ChannelControls& c = controls[channel];
    glideFrom = -1;
    if (c.state.portamentoKey >= 0)
    {
        glideFrom = c.state.portamentoKey;
        c.state.portamentoKey = -1;
    }
    else if (c.state.portamento && othersHeld && c.lastKey >= 0 && c.lastKey != key &&
             heldVelocity[channel][c.lastKey] != 0)
        glideFrom = c.lastKey;
    c.lastKey = key;

    const float random = nextRandom();
    // noteSources must see the flipped alternate but still the previous lastKey, or keyDelta would
    // be 0 for each note.
    alternate = !alternate;
    noteAtHand = noteSources(channel, key, midiVelocity, random);
    lastKey[channel] = static_cast<int8_t>(key);
    const uint32_t event = ++noteEvents;
    size_t count = 0;
    const uint32_t* regions = current->onRegions(key, count);
    for (size_t i = 0; i < count; ++i)
    {
        const InstrumentRegion& r = current->region(regions[i]);
        if (r.trigger == InstrumentTrigger::First && othersHeld)
            continue;
        if (r.trigger == InstrumentTrigger::Legato && !othersHeld)
            continue;
        if (!regionAccepts(regions[i], channel, key, midiVelocity, random))
            continue;
        // All room is made before startVoice, so the new voice is not among those cut. The shared
        // event number spares layers started by the same note from choking each other.
        chokeGroup(channel, r.group, event);
        if (r.notePolyphony > 0)
            limitPolyphony(channel, key, r, r.notePolyphony);
        if (r.groupPolyphony > 0)
            limitPolyphony(channel, -1, r, r.groupPolyphony);
        startVoice(regions[i], channel, key, midiVelocity, offset, false);
    }
}

void InstrumentVoicePool::noteOff(int channel, int key, int offset) noexcept
{
    if (channel < 0 || channel > 15 || key < 0 || key > 127)
        return;
    // Clears the glide of an earlier note-on so it does not carry over to release regions.
    glideFrom = -1;
    offset = std::max(0, offset);
    for (Voice& v : voices)
        if (v.active && v.held && v.channel == channel && v.key == key)
        {
            v.held = false;
            // A voice still waiting to start is not released before it begins: with a start delay
            // of 100 and an offset of 30, the release falls at 100.
            if (!v.ignoresOff)
                v.releaseAt = std::max(offset, v.startDelay);
        }
    // Release regions are tested and started with the velocity of the note-on. Zero means the key
    // was not held, so nothing is subtracted and no release region starts.
    const int velocity = heldVelocity[channel][key];
    if (velocity == 0)
        return;
    heldVelocity[channel][key] = 0;
    --heldCount[channel];
    current = channelProgram[channel] != nullptr ? channelProgram[channel] : program.get();
    const float random = nextRandom();
    noteAtHand = noteSources(channel, key, velocity, random);
    const uint32_t event = ++noteEvents;
    size_t count = 0;
    const uint32_t* regions = current->offRegions(key, count);
    for (size_t i = 0; i < count; ++i)
    {
        if (!regionAccepts(regions[i], channel, key, velocity, random))
            continue;
        chokeGroup(channel, current->region(regions[i]).group, event);
        startVoice(regions[i], channel, key, velocity, offset, true);
    }
}

// Lets voices fade through their release, except those that ignore note-offs. No release regions
// are started, and since the held keys are forgotten, a later noteOff starts none for them either.
void InstrumentVoicePool::allNotesOff() noexcept
{
    for (Voice& v : voices)
        if (v.active)
        {
            v.held = false;
            if (!v.ignoresOff)
                v.releaseAt = v.startDelay;
        }
    std::fill(&heldVelocity[0][0], &heldVelocity[0][0] + 16 * 128, uint8_t{0});
    std::fill(heldCount, heldCount + 16, 0);
}

// Ends all voices without a release. Controllers, channel programs, the key switch and round robin
// counts are kept.
void InstrumentVoicePool::reset() noexcept
{
    for (Voice& v : voices)
        stopVoice(v);
    std::fill(&heldVelocity[0][0], &heldVelocity[0][0] + 16 * 128, uint8_t{0});
    std::fill(heldCount, heldCount + 16, 0);
}

void InstrumentVoicePool::setChannelProgram(int channel, const InstrumentProgram* programToPlay) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    // Only the pointer is kept, so the program must outlive its use here. Null returns the channel
    // to the pool's own program.
    channelProgram[channel] = programToPlay;
    // A program that sets controllers (SFZ set_ccN) sets them on its channel.
    if (programToPlay != nullptr)
        for (const auto& initial : programToPlay->description().initialControllers)
            if (initial.first < channelControllers[channel].size())
                channelControllers[channel][initial.first] = initial.second;
}

void InstrumentVoicePool::setChannelMix(int channel, float gainLeft, float gainRight) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    // A gain that is not finite silences that side instead of spreading into the mix.
    channelGainLeft[channel] = std::isfinite(gainLeft) ? gainLeft : 0.0f;
    channelGainRight[channel] = std::isfinite(gainRight) ? gainRight : 0.0f;
}

void InstrumentVoicePool::setChannelBend(int channel, double cents) noexcept
{
    if (channel >= 0 && channel < 16)
        channelBendCents[channel] = std::isfinite(cents) ? cents : 0.0;
}

// Stamps each changed input with a new serial, which moved compares with the serial a caller
// passes in.
void InstrumentVoicePool::setChannelControls(int channel, const MidiChannelState& state) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    ChannelControls& c = controls[channel];
    const uint32_t serial = ++c.serial;
    // This is a reference, so the new state may be stored only after all the comparisons.
    const MidiChannelState& was = c.state;
    for (size_t i = 0; i < 128; ++i)
        if (state.controllers[i] != was.controllers[i])
            c.controllerChanged[i] = serial;
    if (state.keyPressure != was.keyPressure)
        c.keyPressureChanged = serial;
    if (state.channelPressure != was.channelPressure)
        c.pressureChanged = serial;
    if (state.pitchBend != was.pitchBend || state.bendRangeSemitones != was.bendRangeSemitones ||
        state.bendRangeCents != was.bendRangeCents)
        c.wheelChanged = serial;
    if (state.generatorOffsets != was.generatorOffsets)
        c.offsetsChanged = serial;
    const float pan = state.panPosition();
    const float general = state.gain();
    const double attenuation = 960.0 * (modulation::concave(127.0 * (1.0 - state.volume / 128.0)) +
                                        modulation::concave(127.0 * (1.0 - state.expression / 128.0)));
    // Divided by the general gain, so that multiplying the two gives the SoundFont level. The
    // attenuation is in centibels: 200 gives a factor of 0.1. A gain of zero would divide by zero
    // and takes 1 instead.
    const float soundFont =
        general > 0.0f ? static_cast<float>(std::pow(10.0, -attenuation / 200.0)) / general : 1.0f;
    if (pan != c.pan || soundFont != c.soundFontVolume)
        c.panChanged = serial;
    c.state = state;
    c.pan = pan;
    c.soundFontVolume = soundFont;
}

// True if the source changed after the given serial; a change stamped with that very serial counts
// as already seen. Kinds not listed report no movement.
bool InstrumentVoicePool::ChannelControls::moved(const InstrumentModulatorSource& source,
                                                 uint32_t since) const noexcept
{
    switch (source.kind)
    {
    case InstrumentModulatorSource::Controller:
        return controllerChanged[source.controller & 0x7F] > since;
    case InstrumentModulatorSource::ChannelPressure:
        return pressureChanged > since;
    case InstrumentModulatorSource::PolyPressure:
        return keyPressureChanged > since;
    case InstrumentModulatorSource::PitchWheel:
    case InstrumentModulatorSource::PitchWheelRange:
        return wheelChanged > since;
    default:
        return false;
    }
}

void InstrumentVoicePool::releaseChannel(int channel) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    for (Voice& v : voices)
        if (v.active && v.channel == channel)
        {
            v.held = false;
            if (!v.ignoresOff)
                v.releaseAt = v.startDelay;
        }
    std::fill(heldVelocity[channel], heldVelocity[channel] + 128, uint8_t{0});
    heldCount[channel] = 0;
}

// Unlike releaseChannel, this stops voices without a release; stopVoice does no harm to ones
// already inactive.
void InstrumentVoicePool::silenceChannel(int channel) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    for (Voice& v : voices)
        if (v.channel == channel)
            stopVoice(v);
    std::fill(heldVelocity[channel], heldVelocity[channel] + 128, uint8_t{0});
    heldCount[channel] = 0;
}

// The sounding voice decides: it is cut when its own offBy names the new region's group. An open
// hi-hat with offBy 1 ends when a region of group 1 starts.
void InstrumentVoicePool::chokeGroup(int channel, int64_t group, uint32_t event) noexcept
{
    for (Voice& v : voices)
    {
        if (!v.active || v.channel != channel || v.noteEvent == event)
            continue;
        const InstrumentRegion& r = v.program->region(v.regionIndex);
        if (!r.hasOffBy || r.offBy != group)
            continue;
        cutVoice(v, r);
    }
}

// Ends a voice through its release stage, not abruptly. In Normal mode the release stays as it
// was; otherwise its length, timing and range are replaced together.
void InstrumentVoicePool::cutVoice(Voice& v, const InstrumentRegion& r) noexcept
{
    if (r.offMode != InstrumentOffMode::Normal)
    {
        v.amp.release = (r.offMode == InstrumentOffMode::Time ? r.offTime : fastOffSeconds) * outputRate;
        v.amp.timing = EnvelopeTiming::StageLength;
        v.amp.releaseRangeDb = 100.0;
    }
    v.held = false;
    // Cleared so that a voice which ignores note-offs is ended too, and limitPolyphony no longer
    // counts it.
    v.ignoresOff = false;
    v.releaseAt = v.startDelay;
}
