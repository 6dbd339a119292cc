#pragma once
// The single-sample voice kernel as the sampler's block code calls it: how
// voices reach the outputs, and the render, reset and stream steps of a
// track's voices.

#include "render/sampler/SamplerTrack.h"
#include "samples/SampleStream.h"

#include <cstdint>

namespace samplevoice
{

// Where the voice's samples go: both channels, one of them, the average of
// both into channel 0 (mono device), or nowhere (null pointers) while the
// voice still advances.
enum class Output
{
    stereo,
    leftOnly,
    rightOnly,
    mono,
    none
};

// The two output channels of a render call and how the voices reach them.
struct Targets
{
    float* out0;
    float* out1;
    Output mode;
};

inline Targets targetsOf(float* const* outputs, int numChannels) noexcept
{
    Targets t{outputs[0], numChannels >= 2 ? outputs[1] : nullptr, Output::none};
    if (numChannels == 1)
        t.mode = t.out0 != nullptr ? Output::mono : Output::none;
    else if (t.out0 != nullptr && t.out1 != nullptr)
        t.mode = Output::stereo;
    else if (t.out0 != nullptr)
        t.mode = Output::leftOnly;
    else if (t.out1 != nullptr)
        t.mode = Output::rightOnly;
    return t;
}

// Adds one track's voices into the outputs up to sample index `to`, voice by
// voice in voice order: every voice from `from` on, or (ragged) each voice
// from the later of `from` and where it stands (renderedTo); only the voices
// of one MIDI channel when channel >= 0, which then stand at `to`. Voices
// that end are reset; the track still holds their buffer, so this never
// frees it.
void renderVoices(SamplerTrack& track, const Targets& targets, int from, int to, bool ragged, int channel,
                  bool withStrip = true) noexcept;

// The voice stops reading its sample's stream (every path that ends, steals
// or resets a voice comes here once).
inline void leaveStream(SamplerVoice& voice) noexcept
{
    if (voice.streaming)
    {
        voice.streaming = false;
        if (voice.sample && voice.sample->stream)
            voice.sample->stream->voiceStopped();
    }
}

inline void clearVoice(SamplerVoice& voice) noexcept
{
    leaveStream(voice);
    voice.active = false;
    voice.releasing = false;
    voice.pendingRelease = false;
    voice.sostenutoLatched = false;
    voice.note = -1;
    voice.channel = 0;
    voice.baseIncrement = 1.0;
    voice.position = 0.0;
    voice.increment = 1.0;
    voice.velocity = 0.0f;
    voice.releaseStartLevel = 0.0f;
    voice.releaseRemaining = 0;
    voice.releaseTotal = 0;
    voice.sample.reset();
    voice.exactStep = 0.0;
    voice.exactStepsLeft = 0;
    voice.safeSamplesLeft = 0;
    voice.readableFrames = 0;
    voice.underrunCounted = false;
}

inline int32_t channelIndex(int32_t channel) noexcept
{
    return channel < 0 ? 0 : channel > 15 ? 15 : channel;
}

} // namespace samplevoice
