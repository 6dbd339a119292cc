#pragma once
// A whole block of the built-in sampler on the calling thread, for the tests
// of the sampler alone: the steps a BlockRenderer takes with its jobs
// (beginTracks, linkStretch and renderTrack per stretch, addTrackInto), one
// track after another.
//
// Each track renders up to each of its own notes, takes it and renders on,
// as rendering the block span by span between all the notes would, but
// without splitting a track at another track's notes. A note-on with a
// velocity above 0 acts as noteOn, any other note as noteOff, both at
// deviceSampleRate and on the event's channel. A note's offset counts from
// the block's start, limited to [0, numSamples] and to no earlier than the
// note before it; notes at one offset act in the order given. With no
// outputs (or numSamples <= 0) the notes still act and nothing renders.
//
// routing: tracks with a bus (in track order) render their voices into it
// at volume 1 and pan 0 instead of into the outputs (mute and solo still
// hold their voices). Every other track renders into a buffer of its own,
// added into the outputs in track order; with meters, the peaks of what each
// one that holds a sample or instrument added are added. Blocks longer than
// SamplerTrack::mixSamples render in pieces; then only the first
// maxPieceBuses buses are honoured (the tracks of any further ones render as
// tracks without a bus).

#include "render/BlockPieces.h"
#include "render/NoteScheduler.h"
#include "render/TrackBus.h"
#include "render/TrackMeters.h"
#include "render/sampler/NativeSampler.h"

#include <cstddef>
#include <cstdint>

// Which tracks render on buses of their own, and where peaks go.
struct SamplerRouting
{
    const TrackBus* buses = nullptr;
    size_t busCount = 0;
    TrackMeters* meters = nullptr;
};

namespace samplerblock
{
constexpr size_t maxPieceBuses = 256;

inline void renderPiece(NativeSampler& sampler, float* const* outputs, int numChannels, int numSamples,
                        const ScheduledNote* notes, size_t count, double deviceSampleRate,
                        const SamplerRouting& routing, int32_t offsetShift) noexcept
{
    const size_t stretches =
        sampler.beginTracks(outputs, numChannels, numSamples, notes, count, deviceSampleRate, offsetShift);
    for (size_t stretch = 0; stretch < stretches; ++stretch)
    {
        sampler.linkStretch(stretch);
        size_t bus = 0; // the buses come in track order, as the tracks do
        sampler.visitTracks(
            [&](int32_t trackId, SamplerTrack& track) noexcept
            {
                while (bus < routing.busCount && routing.buses[bus].trackId < trackId)
                    ++bus;
                const bool routed = bus < routing.busCount && routing.buses[bus].trackId == trackId;
                sampler.renderTrack(track, routed ? &routing.buses[bus] : nullptr, stretch + 1 == stretches);
            });
    }
    size_t bus = 0;
    sampler.visitTracks(
        [&](int32_t trackId, SamplerTrack& track) noexcept
        {
            while (bus < routing.busCount && routing.buses[bus].trackId < trackId)
                ++bus;
            const bool routed = bus < routing.busCount && routing.buses[bus].trackId == trackId;
            if (routed)
                return;
            NativeSampler::addTrackInto(track, outputs, numChannels, numSamples);
            // Tracks on buses are metered after their plug-ins and strip.
            if (routing.meters != nullptr && NativeSampler::isMetered(track))
                routing.meters->add(trackId, track.peakLeft, track.peakRight);
        });
}
} // namespace samplerblock

inline void renderSamplerBlock(NativeSampler& sampler, float* const* outputs, int numChannels, int numSamples,
                               const ScheduledNote* notes, size_t count, double deviceSampleRate,
                               const SamplerRouting& routing = {}) noexcept
{
    const bool audible = outputs != nullptr && numChannels > 0 && numSamples > 0;
    if (notes == nullptr)
        count = 0;
    if (!audible && count == 0)
        return;
    // Longer blocks than a track's buffer go piece by piece.
    const int piece = SamplerTrack::mixSamples;
    if (numSamples > piece)
    {
        float* pieceOutputs[2] = {};
        const int channels = numChannels < 2 ? numChannels : 2;
        size_t taken = 0;
        for (const BlockPiece at : BlockPieces(numSamples, piece))
        {
            size_t upTo = taken;
            while (upTo < count && notes[upTo].blockOffset < at.offset + at.length)
                ++upTo;
            if (at.last)
                upTo = count;
            // The buses from the piece's first sample on.
            TrackBus pieceBuses[samplerblock::maxPieceBuses];
            SamplerRouting pieceRouting = routing;
            pieceRouting.busCount = routing.busCount < samplerblock::maxPieceBuses
                                        ? routing.busCount
                                        : samplerblock::maxPieceBuses;
            for (size_t b = 0; b < pieceRouting.busCount; ++b)
                pieceBuses[b] = {routing.buses[b].trackId, routing.buses[b].left + at.offset,
                                 routing.buses[b].right + at.offset};
            pieceRouting.buses = pieceRouting.busCount > 0 ? pieceBuses : nullptr;
            samplerblock::renderPiece(sampler, offsetChannels(outputs, channels, at.offset, pieceOutputs),
                                      channels, at.length, notes + taken, upTo - taken, deviceSampleRate,
                                      pieceRouting, at.offset);
            taken = upTo;
        }
        return;
    }
    samplerblock::renderPiece(sampler, outputs, numChannels, numSamples, notes, count, deviceSampleRate,
                              routing, 0);
}

// A block without notes: adds into channel 0 and (numChannels >= 2) channel
// 1; null entries are skipped.
inline void renderSampler(NativeSampler& sampler, float* const* outputs, int numChannels,
                          int numSamples) noexcept
{
    renderSamplerBlock(sampler, outputs, numChannels, numSamples, nullptr, 0, 0.0);
}
