#pragma once
// One track of the built-in sampler: its sample or whole instrument, its 64
// single-sample voices, its strip and sixteen MIDI channels' state.
//
// A sounding voice always plays the buffer its track holds, and every step
// that changes or drops a track's buffer resets the track's voices first, so
// a voice ending never lets go of the last reference.

#include "core/SysexFragments.h"
#include "render/InstrumentPresetTable.h"
#include "render/Interpolation.h"
#include "render/MidiChannelState.h"
#include "render/instrument/InstrumentVoicePool.h"
#include "samples/OrvanelSampleBuffer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct SamplerVoice
{
    bool active = false;
    bool releasing = false;
    bool pendingRelease = false;   // its note-off came while a pedal held it
    bool sostenutoLatched = false; // held by the sostenuto pedal
    int32_t note = -1;
    int32_t channel = 0;
    double position = 0.0;      // read position in frames of the sample
    double increment = 1.0;     // frames advanced per output sample
    double baseIncrement = 1.0; // the increment without the channel's pitch bend
    float velocity = 0.0f;
    float releaseStartLevel = 0.0f;
    int32_t releaseRemaining = 0;
    int32_t releaseTotal = 0;
    SampleBufferPtr sample; // the buffer this voice reads

    // Worked out by rendering and kept between spans, so that a short span
    // need not work them out again; 0 means "not known". Both describe the
    // read positions from `position` on: how many more additions of
    // exactStep reproduce `position += increment` bit for bit, and how many
    // more samples are certain to read below the sample's last frame.
    double exactStep = 0.0;
    int64_t exactStepsLeft = 0;
    int64_t safeSamplesLeft = 0;

    // A voice on a streamed sample: registered with the stream (one
    // voiceStopped follows), the frames it may read in the current block,
    // and whether this block's underrun has been counted.
    bool streaming = false;
    bool underrunCounted = false;
    int64_t readableFrames = 0;
};

struct SamplerTrack
{
    static constexpr int numVoices = 64;
    // The longest piece of a block a track renders into its own buffer.
    static constexpr int mixSamples = 4096;

    int32_t rootKey = 60;
    double pitchCorrectionCents = 0.0; // the sample's own tuning, on top of the root key
    float volume = 1.0f;
    float pan = 0.0f;
    // How the voices read between stored points once SetTrackInterpolation
    // chose it; until then a sample plays linearly, a whole instrument cubic.
    bool interpolationChosen = false;
    Interpolation interpolation = Interpolation::Linear;
    bool mute = false;
    bool solo = false;
    SampleBufferPtr sample;
    std::array<SamplerVoice, numVoices> voices;
    // A whole instrument (every zone of a preset, an SFZ or a patch) in place
    // of the single sample; null when the track plays its sample.
    std::unique_ptr<InstrumentVoicePool> instrument;
    // Every preset of the instrument's SoundFont, for program changes (null
    // for other files); the instrument's voices may play any of them.
    std::unique_ptr<InstrumentPresetTable> presets;
    // Keys of each channel whose note-off the sustain pedal holds back.
    std::array<std::array<uint64_t, 2>, 16> sustainedKeys{};
    // For the sostenuto pedal: the keys of each channel that are down (a
    // note-on without its note-off yet), those that were down when the pedal
    // went down, and those of these whose note-off the pedal holds back.
    std::array<std::array<uint64_t, 2>, 16> keysDown{};
    std::array<std::array<uint64_t, 2>, 16> sostenutoKeys{};
    std::array<std::array<uint64_t, 2>, 16> sostenutoHeldKeys{};
    // What system exclusive messages set for a whole instrument: the master
    // volume's gain and tunings (on top of every channel's), the channels
    // that play drum kits (GS rhythm parts; channel index 9 by default), and
    // the preset each channel waits for (chosen before it was built).
    SysexAssembler sysex;
    float masterGain = 1.0f;
    double masterFineCents = 0.0;
    double masterCoarseCents = 0.0;
    uint16_t drumChannels = 1u << 9;
    std::array<const PresetEntry*, 16> pendingPresets{};
    uint64_t stealCounter = 0;
    int activeVoices = 0; // how many voices are active, so idle tracks cost nothing

    // The MIDI channels. On a single-sample track they start at full volume
    // (not General MIDI's 100), so notes without controllers sound at the
    // track's own level; a whole instrument starts at General MIDI's 100.
    MidiChannelStates channels = fullVolumeChannels();
    std::array<float, 16> channelGain = filled(1.0f); // volume and expression
    std::array<float, 16> channelPan = filled(0.0f);  // CC 10 as -1..+1
    // Kept by NativeSampler::renderTrack: how far each voice has rendered in
    // the current block while a channel message has moved some voices ahead
    // of the others.
    std::array<int32_t, numVoices> renderedTo{};
    // For each channel, a bit for each voice that may sound on it (every
    // voice started on the channel since it was last reset), so that a
    // channel message visits only those.
    std::array<uint64_t, 16> channelVoices{};

    // The volume of the channels no CC 7 has set yet.
    void setDefaultVolume(uint8_t volume) noexcept
    {
        for (MidiChannelState& state : channels)
            if (!state.volumeReceived)
                state.volume = volume;
    }

    static MidiChannelStates fullVolumeChannels() noexcept
    {
        MidiChannelStates states{};
        for (MidiChannelState& state : states)
            state.volume = 127;
        return states;
    }
    static std::array<float, 16> filled(float value) noexcept
    {
        std::array<float, 16> values{};
        values.fill(value);
        return values;
    }

    // Kept by NativeSampler::linkStretch: the first
    // and last of this track's notes in the current stretch of notes, valid
    // only while noteStretch matches the sampler's own count.
    uint64_t noteStretch = 0;
    uint32_t firstNote = 0;
    uint32_t lastNote = 0;

    // The peaks of what the track added in the current block.
    float peakLeft = 0.0f;
    float peakRight = 0.0f;

    // What the track renders in a block when it has no bus, after its strip,
    // laid out as the outputs are; mixed tells whether it holds anything of
    // this block. Allocated with the record, on the host side.
    std::vector<float> mixLeft = std::vector<float>(mixSamples);
    std::vector<float> mixRight = std::vector<float>(mixSamples);
    bool mixed = false;
    // A whole instrument's channel sends to the master effects (CC 91
    // reverb, CC 93 chorus, as SoundFont's default modulators scale them)
    // and channelSends, a bit for each channel with a send above 0. The
    // sends of a block, after the strip, are in the send buffers when sent
    // is set; allocated with the record, on the host side.
    std::array<float, 16> channelReverbSend = filled(0.0f);
    std::array<float, 16> channelChorusSend = filled(0.0f);
    uint32_t channelSends = 0;
    std::vector<float> reverbSendLeft = std::vector<float>(mixSamples);
    std::vector<float> reverbSendRight = std::vector<float>(mixSamples);
    std::vector<float> chorusSendLeft = std::vector<float>(mixSamples);
    std::vector<float> chorusSendRight = std::vector<float>(mixSamples);
    bool sent = false;
    // The whole instrument's sounding voices after the last block it
    // rendered, worked out by the thread that rendered it (a cost estimate
    // for the next block's scheduling; counting them takes a walk over every
    // voice, which the rendering thread has at hand).
    int instrumentVoices = 0;
    // Set by the renderer before a block: the whole instrument renders piece
    // by piece with its parts as jobs of their own (see NativeSampler::
    // beginTrackPiece); partsPlanned: the current piece's parts (-1 between
    // pieces, 0 when renderTrack rendered the track itself).
    bool partsAsJobs = false;
    int partsPlanned = 0;
};
