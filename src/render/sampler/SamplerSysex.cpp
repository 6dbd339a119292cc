// A whole instrument's answer to system exclusive messages and the channel
// state they act on beside the channel messages: master volume and tuning,
// the drum channels, the General MIDI, GS and XG resets.
#include "render/SysexMessage.h"
#include "render/sampler/NativeSampler.h"

void NativeSampler::followChannel(SamplerTrack& track, int channel) noexcept
{
    if (!track.instrument)
        return;
    const MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    // Volume and expression here; the pan moves each voice's own pan, and
    // the controls reach the voices' modulators.
    const float gain = state.gain() * track.masterGain;
    track.instrument->setChannelMix(channel, gain, gain);
    const double tuningCents = state.tuningCents() + track.masterFineCents + track.masterCoarseCents;
    track.instrument->setChannelBend(channel, state.bendSemitones() * 100.0 + tuningCents);
    track.instrument->setChannelBendPosition(
        channel, state.pitchBend / (state.pitchBend >= 0 ? 8191.0 : 8192.0), tuningCents);
    track.instrument->setChannelControls(channel, state);
}

void NativeSampler::chooseProgram(SamplerTrack& track, int channel) noexcept
{
    if (!track.instrument || !track.presets)
        return;
    const MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    const bool drums = ((track.drumChannels >> channel) & 1u) != 0;
    const PresetEntry* entry = track.presets->chooseEntry(drums ? 128 : state.bankMsb, state.program, drums);
    track.pendingPresets[static_cast<size_t>(channel)] = nullptr;
    if (entry == nullptr)
        return;
    if (const InstrumentProgram* ready = entry->request())
        track.instrument->setChannelProgram(channel, ready);
    else if (!entry->failed.load(std::memory_order_relaxed))
        track.pendingPresets[static_cast<size_t>(channel)] = entry;
}

void NativeSampler::applySysex(SamplerTrack& track, const unsigned char* data, int length) noexcept
{
    if (!track.instrument)
        return;
    const SysexMessage message = decodeSysex(data, length);
    switch (message.kind)
    {
    case SysexMessage::Kind::Other:
        return;
    case SysexMessage::Kind::MasterVolume:
        track.masterGain = static_cast<float>(masterVolumeGain(message.value));
        break;
    case SysexMessage::Kind::MasterFineTuning:
        track.masterFineCents = message.cents;
        break;
    case SysexMessage::Kind::MasterCoarseTuning:
        track.masterCoarseCents = message.cents;
        break;
    case SysexMessage::Kind::GsRhythmPart:
    {
        const uint16_t bit = static_cast<uint16_t>(1u << message.channel);
        track.drumChannels = message.drums ? (track.drumChannels | bit) : (track.drumChannels & ~bit);
        // The part plays its kind of program from now on, at its current number.
        chooseProgram(track, message.channel);
        return;
    }
    case SysexMessage::Kind::GmSystemOn:
    case SysexMessage::Kind::GsReset:
    case SysexMessage::Kind::XgReset:
        // Every channel as General MIDI powers on, every note silenced.
        track.instrument->reset();
        track.channels = MidiChannelStates{};
        track.masterGain = 1.0f;
        track.masterFineCents = 0.0;
        track.masterCoarseCents = 0.0;
        track.drumChannels = 1u << 9;
        for (auto* keys :
             {&track.sustainedKeys, &track.keysDown, &track.sostenutoKeys, &track.sostenutoHeldKeys})
            for (auto& words : *keys)
                words = {0, 0};
        for (int channel = 0; channel < 16; ++channel)
        {
            if (track.presets)
                chooseProgram(track, channel);
            else
                track.instrument->setChannelProgram(channel, nullptr);
        }
        break;
    }
    for (int channel = 0; channel < 16; ++channel)
        followChannel(track, channel);
}
