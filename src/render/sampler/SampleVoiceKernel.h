#pragma once
// The single-sample voice kernel as the sampler's block code calls it: how
// voices reach the outputs, and the render, reset and stream steps of a
// track's voices.

#include "render/sampler/SamplerTrack.h"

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

Targets targetsOf(float* const* outputs, int numChannels) noexcept;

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
void leaveStream(SamplerVoice& voice) noexcept;
void clearVoice(SamplerVoice& voice) noexcept;

inline int32_t channelIndex(int32_t channel) noexcept
{
    return channel < 0 ? 0 : channel > 15 ? 15 : channel;
}

} // namespace samplevoice
