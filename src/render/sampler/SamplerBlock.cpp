#include "render/sampler/NativeSampler.h"

#include "render/BlockPieces.h"
#include "render/sampler/SampleVoiceKernel.h"

#include <algorithm>
#include <cstring>

using samplevoice::channelIndex;
using samplevoice::Output;
using samplevoice::renderVoices;
using samplevoice::Targets;
using samplevoice::targetsOf;

namespace
{

// Whether a channel message changes the samples of its channel's voices
// (volume, pan, expression, pedals, bend and its range, the reset messages).
inline bool changesSound(const ScheduledNote& message) noexcept
{
    if ((message.status & 0xF0) == 0xE0)
        return true;
    if ((message.status & 0xF0) != 0xB0)
        return false;
    switch (message.data1)
    {
    case 6:
    case 7:
    case 10:
    case 11:
    case 38:
    case 64:
    case 66:
    case 120:
    case 121:
    case 123:
        return true;
    default:
        return false;
    }
}
// A note's offset in the block: within [0, numSamples] and not before the
// offset of the note before it (previous).
inline int32_t noteOffset(int32_t offset, int numSamples, int32_t previous) noexcept
{
    int32_t at = offset < numSamples ? offset : numSamples;
    at = at > 0 ? at : 0;
    return at > previous ? at : previous;
}

} // namespace

size_t NativeSampler::beginTracks(float* const* outputs, int numChannels, int numSamples,
                                  const ScheduledNote* notes, size_t count, double deviceSampleRate,
                                  int32_t offsetShift) noexcept
{
    BlockContext& b = block;
    b.offsetShift = offsetShift;
    b.audible = outputs != nullptr && numChannels > 0 && numSamples > 0;
    b.notes = notes;
    b.count = notes != nullptr ? count : 0;
    b.numSamples = numSamples > 0 ? numSamples : 0;
    b.rate = deviceSampleRate;
    b.anySolo = anyTrackSoloed();
    b.mode = static_cast<int>(b.audible ? targetsOf(outputs, numChannels).mode : Output::none);
    b.stretch = 0;
    b.first = 0;
    b.last = 0;
    b.stretchStart = 0;
    b.stretchEnd = 0;
    b.lastOffset = 0;
    const size_t stretchSize = noteLinks.capacity() > 0 ? noteLinks.capacity() : 1;
    b.stretches = b.count > 0 ? (b.count + stretchSize - 1) / stretchSize : 1;
    return b.stretches;
}

void NativeSampler::linkStretch(size_t stretch) noexcept
{
    // The notes go in stretches of at most the reserved number (one stretch
    // in all but huge blocks). Each stretch first links every note to the
    // track it acts on, in the order given; then every track renders and
    // takes its own notes up to where the next stretch's first note acts.
    // Tracks never see each other's notes, so this is the same as the whole
    // block span by span, only each track is split at its own notes alone.
    BlockContext& b = block;
    const size_t stretchSize = noteLinks.capacity() > 0 ? noteLinks.capacity() : 1;
    b.stretch = stretch;
    b.first = stretch * stretchSize < b.count ? stretch * stretchSize : b.count;
    b.last = b.count - b.first > stretchSize ? b.first + stretchSize : b.count;
    b.stretchStart = stretch == 0 ? 0 : b.stretchEnd;
    ++noteStretch;
    noteLinks.clear();
    for (size_t i = b.first; i < b.last; ++i)
    {
        const ScheduledNote& note = b.notes[i];
        b.lastOffset = noteOffset(note.blockOffset - b.offsetShift, b.numSamples, b.lastOffset);
        // A note of a track that does not exist does nothing.
        SamplerTrack* track = findTrack(note.trackId);
        const uint32_t index = static_cast<uint32_t>(i - b.first);
        noteLinks.push_back({b.lastOffset, 0}); // within the capacity: no allocation
        if (track == nullptr)
            continue;
        if (track->noteStretch != noteStretch)
        {
            track->noteStretch = noteStretch;
            track->firstNote = index;
        }
        else
        {
            noteLinks[track->lastNote].next = index;
        }
        track->lastNote = index;
    }
    b.stretchEnd = b.last < b.count
                       ? noteOffset(b.notes[b.last].blockOffset - b.offsetShift, b.numSamples, b.lastOffset)
                       : b.numSamples;
}

bool NativeSampler::isMetered(const SamplerTrack& track) noexcept
{
    return track.sample != nullptr || track.instrument != nullptr;
}

void NativeSampler::renderTrack(SamplerTrack& track, const TrackBus* bus, bool lastStretch) noexcept
{
    const BlockContext& b = block;
    const Output mode = static_cast<Output>(b.mode);
    const bool routed = bus != nullptr;
    const int numSamples = b.numSamples;
    if (b.stretch == 0)
    {
        track.peakLeft = 0.0f;
        track.peakRight = 0.0f;
        track.mixed = false;
        track.sent = false;
    }
    // A track on a bus renders into it without its strip; every other one
    // into its own buffer with it, laid out as the outputs are.
    const bool intoLeft = mode == Output::stereo || mode == Output::leftOnly || mode == Output::mono;
    const bool intoRight = mode == Output::stereo || mode == Output::rightOnly;
    const Targets targets = routed ? Targets{bus->left, bus->right, Output::stereo}
                                   : Targets{intoLeft ? track.mixLeft.data() : nullptr,
                                             intoRight ? track.mixRight.data() : nullptr, mode};
    const bool heard = b.audible && !track.mute && !(b.anySolo && !track.solo);
    auto startMix = [&]() noexcept
    {
        if (track.mixed || routed)
            return;
        track.mixed = true;
        const size_t bytes = sizeof(float) * static_cast<size_t>(numSamples);
        if (targets.out0 != nullptr)
            std::memset(targets.out0, 0, bytes);
        if (targets.out1 != nullptr)
            std::memset(targets.out1, 0, bytes);
    };
    const ScheduledNote* notes = b.notes + b.first;

    if (track.instrument)
    {
        // A whole instrument takes its notes at their offsets and renders
        // the block once, after the last stretch.
        if (track.noteStretch == noteStretch)
            for (uint32_t index = track.firstNote;; index = noteLinks[index].next)
            {
                instrumentEvent(track, notes[index], noteLinks[index].offset, b.rate);
                if (index == track.lastNote)
                    break;
            }
        track.partsPlanned = 0;
        if (lastStretch && heard && numSamples > 0)
        {
            startMix();
            if (track.partsAsJobs && !routed)
            {
                // The renderer renders the voices piece by piece, each
                // piece's parts as jobs (renderTrackPiece and what follows).
                track.instrument->setOutputRate(b.rate);
                track.partsPlanned = -1;
                return;
            }
            renderInstrument(track, targets.out0, mode == Output::mono ? nullptr : targets.out1,
                             mode == Output::mono, numSamples, routed);
        }
        if (lastStretch)
            track.instrumentVoices = track.instrument->getActiveVoiceCount();
    }
    else
    {
        // Skipped tracks keep their voices exactly where they are, and
        // still take their notes.
        auto renderRange = [&](int from, int to, bool raggedNow, int channel) noexcept
        {
            startMix();
            renderVoices(track, targets, from, to, raggedNow, channel, !routed);
        };
        int at = b.stretchStart;
        // Some voices (of the channels whose messages came) stand further
        // than at, each at its renderedTo.
        bool ragged = false;
        if (track.noteStretch == noteStretch)
        {
            for (uint32_t index = track.firstNote;; index = noteLinks[index].next)
            {
                const NoteLink& link = noteLinks[index];
                const ScheduledNote& note = notes[index];
                if (isNoteEvent(note))
                {
                    if (link.offset > at)
                    {
                        if (heard && track.activeVoices > 0)
                            renderRange(at, link.offset, ragged, -1);
                        at = link.offset;
                        ragged = false;
                    }
                    const int32_t channel = channelIndex(note.channel);
                    if (startsNote(note))
                        startVoice(track, channel, note.note, note.velocity, b.rate);
                    else
                        releaseNote(track, channel, note.note, b.rate);
                }
                else
                {
                    // Only the voices of the message's channel render up to
                    // it, and only when it changes how they sound.
                    if (link.offset > at && heard && track.activeVoices > 0 && changesSound(note))
                    {
                        if (!ragged)
                        {
                            track.renderedTo.fill(at);
                            ragged = true;
                        }
                        renderRange(at, link.offset, true, note.status & 0x0F);
                    }
                    applyChannelMessage(track, note.status, note.data1, note.data2, b.rate);
                }
                if (index == track.lastNote)
                    break;
            }
        }
        if ((b.stretchEnd > at || ragged) && heard && track.activeVoices > 0)
            renderRange(at, b.stretchEnd, ragged, -1);
    }

    // The peaks of what the track adds (a mono target meters both sides
    // alike); tracks on buses are metered after their plug-ins and strip.
    if (lastStretch && track.mixed && !routed)
        measurePeaks(track);
}

void NativeSampler::measurePeaks(SamplerTrack& track) noexcept
{
    const BlockContext& b = block;
    const Output mode = static_cast<Output>(b.mode);
    const int numSamples = b.numSamples;
    const bool intoLeft = mode == Output::stereo || mode == Output::leftOnly || mode == Output::mono;
    const bool intoRight = mode == Output::stereo || mode == Output::rightOnly;
    const Targets targets{intoLeft ? track.mixLeft.data() : nullptr,
                          intoRight ? track.mixRight.data() : nullptr, mode};
    {
        auto peakOf = [numSamples](const float* samples) noexcept
        {
            float peak = 0.0f;
            for (int i = 0; i < numSamples; ++i)
            {
                const float value = std::fabs(samples[i]);
                peak = value > peak ? value : peak;
            }
            return peak;
        };
        track.peakLeft = targets.out0 != nullptr ? peakOf(targets.out0) : 0.0f;
        track.peakRight = targets.out1 != nullptr ? peakOf(targets.out1) : 0.0f;
        if (mode == Output::mono)
            track.peakRight = track.peakLeft;
        else if (mode == Output::rightOnly)
            track.peakLeft = track.peakRight;
    }
}

void NativeSampler::addTrackInto(const SamplerTrack& track, float* const* outputs, int numChannels,
                                 int numSamples) noexcept
{
    if (!track.mixed || outputs == nullptr || numChannels <= 0 || numSamples > SamplerTrack::mixSamples)
        return;
    const Targets targets = targetsOf(outputs, numChannels);
    const bool fromLeft =
        targets.mode == Output::stereo || targets.mode == Output::leftOnly || targets.mode == Output::mono;
    const bool fromRight = targets.mode == Output::stereo || targets.mode == Output::rightOnly;
    if (fromLeft)
        for (int i = 0; i < numSamples; ++i)
            targets.out0[i] += track.mixLeft[static_cast<size_t>(i)];
    if (fromRight)
        for (int i = 0; i < numSamples; ++i)
            targets.out1[i] += track.mixRight[static_cast<size_t>(i)];
}

int NativeSampler::trackWeight(const SamplerTrack& track) noexcept
{
    if (track.instrument)
        return 2 * track.instrumentVoices;
    return track.activeVoices;
}
void NativeSampler::instrumentEvent(SamplerTrack& track, const ScheduledNote& event, int offset,
                                    double deviceSampleRate) noexcept
{
    InstrumentVoicePool& pool = *track.instrument;
    pool.setOutputRate(deviceSampleRate);
    if (isNoteEvent(event))
    {
        const int channel = event.channel < 0 ? 0 : (event.channel > 15 ? 15 : event.channel);
        const int key = event.note < 0 ? 0 : (event.note > 127 ? 127 : event.note);
        const size_t c = static_cast<size_t>(channel);
        const size_t word = static_cast<size_t>(key >> 6);
        const uint64_t bit = uint64_t{1} << (key & 63);
        if (startsNote(event))
        {
            // A channel whose preset is still being built stays silent
            // until it is there.
            if (const PresetEntry* pending = track.pendingPresets[c])
            {
                if (const InstrumentProgram* ready = pending->request())
                    pool.setChannelProgram(channel, ready);
                else if (!pending->failed.load(std::memory_order_relaxed))
                    return;
                track.pendingPresets[c] = nullptr;
            }
            track.keysDown[c][word] |= bit;
            pool.noteOn(channel, key, event.velocity, offset);
            // The pool has taken the CC 84 glide for this note.
            track.channels[c].portamentoKey = -1;
            return;
        }
        track.keysDown[c][word] &= ~bit;
        // The sustain pedal holds the note-off back until the pedal goes up;
        // so does the sostenuto pedal for the keys that were down when it
        // went down.
        if (track.channels[c].sustain)
        {
            track.sustainedKeys[c][word] |= bit;
            return;
        }
        if (track.channels[c].sostenuto && (track.sostenutoKeys[c][word] & bit) != 0)
        {
            track.sostenutoHeldKeys[c][word] |= bit;
            return;
        }
        pool.noteOff(channel, key, offset);
        return;
    }
    if (isSysexFragment(event))
    {
        if (track.sysex.add(event))
            applySysex(track, track.sysex.data(), track.sysex.length());
        return;
    }
    const int channel = event.status & 0x0F;
    if ((event.status & 0xF0) == 0xB0 && (event.data1 == 91 || event.data1 == 93))
    {
        const size_t c = static_cast<size_t>(channel);
        const float send = fullChannelSend * static_cast<float>(event.data2 & 0x7F) / 127.0f;
        (event.data1 == 91 ? track.channelReverbSend : track.channelChorusSend)[c] = send;
        const bool sends = track.channelReverbSend[c] > 0.0f || track.channelChorusSend[c] > 0.0f;
        track.channelSends =
            sends ? track.channelSends | (1u << channel) : track.channelSends & ~(1u << channel);
    }
    MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    const uint32_t changes = state.apply(event.status, event.data1, event.data2);
    if ((event.status & 0xF0) == 0xB0)
        pool.setController(channel, event.data1, event.data2); // SFZ regions read any controller
    else if ((event.status & 0xF0) == 0xA0)
        pool.setPolyPressure(channel, event.data1, event.data2);
    if (changes & MidiChannelState::programChanged)
    {
        pool.setProgramNumber(channel, state.program); // SFZ loprog/hiprog
        chooseProgram(track, channel);
    }
    // Every message a modulator may read reaches the voices.
    if (changes != MidiChannelState::none)
        followChannel(track, channel);
    std::array<uint64_t, 2>& pedalled = track.sustainedKeys[static_cast<size_t>(channel)];
    std::array<uint64_t, 2>& caught = track.sostenutoKeys[static_cast<size_t>(channel)];
    std::array<uint64_t, 2>& caughtUp = track.sostenutoHeldKeys[static_cast<size_t>(channel)];
    if (changes & (MidiChannelState::allSoundOff | MidiChannelState::allNotesOff))
    {
        if (changes & MidiChannelState::allSoundOff)
            pool.silenceChannel(channel);
        else
            pool.releaseChannel(channel);
        for (auto* keys : {&pedalled, &caught, &caughtUp, &track.keysDown[static_cast<size_t>(channel)]})
            *keys = {0, 0};
        return;
    }
    if (changes & MidiChannelState::sustainReleased)
    {
        for (size_t word = 0; word < 2; ++word)
        {
            // Keys the sostenuto pedal still holds wait for it instead.
            const uint64_t stillCaught = state.sostenuto ? pedalled[word] & caught[word] : 0;
            caughtUp[word] |= stillCaught;
            pedalled[word] &= ~stillCaught;
        }
        for (int key = 0; key < 128; ++key)
            if ((pedalled[static_cast<size_t>(key >> 6)] >> (key & 63)) & 1u)
                pool.noteOff(channel, key, offset);
        pedalled = {0, 0};
    }
    if (changes & MidiChannelState::sostenutoPressed)
    {
        caught = track.keysDown[static_cast<size_t>(channel)];
        caughtUp = {0, 0};
    }
    if (changes & MidiChannelState::sostenutoReleased)
    {
        for (int key = 0; key < 128; ++key)
        {
            const size_t word = static_cast<size_t>(key >> 6);
            const uint64_t bit = uint64_t{1} << (key & 63);
            if ((caughtUp[word] & bit) == 0)
                continue;
            if (state.sustain)
                pedalled[word] |= bit; // the sustain pedal takes the note over
            else
                pool.noteOff(channel, key, offset);
        }
        caught = {0, 0};
        caughtUp = {0, 0};
    }
}
void NativeSampler::addInstrumentMix(const SamplerTrack& track, const float* left, const float* right,
                                     float* out0, float* out1, bool mono, int from, int n,
                                     bool routed) noexcept
{
    // On its bus the track takes its strip after its plug-ins.
    const float gainLeft = routed ? 1.0f : track.volume * (track.pan > 0.0f ? 1.0f - track.pan : 1.0f);
    const float gainRight = routed ? 1.0f : track.volume * (track.pan < 0.0f ? 1.0f + track.pan : 1.0f);
    if (routed)
    {
        for (int i = 0; i < n; ++i)
        {
            out0[from + i] += left[i];
            out1[from + i] += right[i];
        }
        return;
    }
    if (mono)
    {
        for (int i = 0; i < n; ++i)
            out0[from + i] += (left[i] * gainLeft + right[i] * gainRight) * 0.5f;
        return;
    }
    if (out0 != nullptr)
        for (int i = 0; i < n; ++i)
            out0[from + i] += left[i] * gainLeft;
    if (out1 != nullptr)
        for (int i = 0; i < n; ++i)
            out1[from + i] += right[i] * gainRight;
}

void NativeSampler::renderInstrument(SamplerTrack& track, float* out0, float* out1, bool mono, int numSamples,
                                     bool routed) noexcept
{
    InstrumentVoicePool& pool = *track.instrument;
    pool.setOutputRate(block.rate);
    // On its bus the track takes its strip after its plug-ins.
    const float gainLeft = routed ? 1.0f : track.volume * (track.pan > 0.0f ? 1.0f - track.pan : 1.0f);
    const float gainRight = routed ? 1.0f : track.volume * (track.pan < 0.0f ? 1.0f + track.pan : 1.0f);
    alignas(32) float instrumentLeft[instrumentChunk];
    alignas(32) float instrumentRight[instrumentChunk];
    // Channels with a send render apart, so that their sound can go to the
    // effects at their own sends (after the track's strip); the others
    // render together as always. Not on a bus: there the track's sound goes
    // through its plug-ins, and its own sends take it after them.
    const uint32_t sendChannels =
        !routed && (sendsToReverb || sendsToChorus) && numSamples <= SamplerTrack::mixSamples
            ? track.channelSends
            : 0u;
    if (sendChannels != 0 && !track.sent)
    {
        track.sent = true;
        const size_t count = static_cast<size_t>(numSamples);
        std::fill_n(track.reverbSendLeft.begin(), count, 0.0f);
        std::fill_n(track.reverbSendRight.begin(), count, 0.0f);
        std::fill_n(track.chorusSendLeft.begin(), count, 0.0f);
        std::fill_n(track.chorusSendRight.begin(), count, 0.0f);
    }
    for (const BlockPiece piece : BlockPieces(numSamples, instrumentChunk))
    {
        const int from = piece.offset;
        const int n = piece.length;
        for (int i = 0; i < n; ++i)
            instrumentLeft[i] = instrumentRight[i] = 0.0f;
        if (sendChannels == 0)
            pool.renderAdd(instrumentLeft, instrumentRight, n);
        else
        {
            pool.renderAdd(instrumentLeft, instrumentRight, n, 0xFFFFu & ~sendChannels);
            alignas(32) float channelLeft[instrumentChunk];
            alignas(32) float channelRight[instrumentChunk];
            for (uint32_t mask = sendChannels; mask != 0; mask &= mask - 1)
            {
                const int channel = __builtin_ctz(mask);
                for (int i = 0; i < n; ++i)
                    channelLeft[i] = channelRight[i] = 0.0f;
                pool.renderAdd(channelLeft, channelRight, n, 1u << channel);
                const float reverbLeft = track.channelReverbSend[static_cast<size_t>(channel)] * gainLeft;
                const float reverbRight = track.channelReverbSend[static_cast<size_t>(channel)] * gainRight;
                const float chorusLeft = track.channelChorusSend[static_cast<size_t>(channel)] * gainLeft;
                const float chorusRight = track.channelChorusSend[static_cast<size_t>(channel)] * gainRight;
                for (int i = 0; i < n; ++i)
                {
                    const size_t at = static_cast<size_t>(from + i);
                    instrumentLeft[i] += channelLeft[i];
                    instrumentRight[i] += channelRight[i];
                    track.reverbSendLeft[at] += reverbLeft * channelLeft[i];
                    track.reverbSendRight[at] += reverbRight * channelRight[i];
                    track.chorusSendLeft[at] += chorusLeft * channelLeft[i];
                    track.chorusSendRight[at] += chorusRight * channelRight[i];
                }
            }
        }
        if (routed)
        {
            for (int i = 0; i < n; ++i)
            {
                out0[from + i] += instrumentLeft[i];
                out1[from + i] += instrumentRight[i];
            }
            continue;
        }
        if (mono)
        {
            for (int i = 0; i < n; ++i)
                out0[from + i] += (instrumentLeft[i] * gainLeft + instrumentRight[i] * gainRight) * 0.5f;
            continue;
        }
        if (out0 != nullptr)
            for (int i = 0; i < n; ++i)
                out0[from + i] += instrumentLeft[i] * gainLeft;
        if (out1 != nullptr)
            for (int i = 0; i < n; ++i)
                out1[from + i] += instrumentRight[i] * gainRight;
    }
}

bool NativeSampler::mayRenderInParts(const SamplerTrack& track, const TrackBus* bus) const noexcept
{
    // Not while channels send to the effects: those render channel by
    // channel (renderInstrument).
    return track.instrument != nullptr && bus == nullptr &&
           track.instrumentVoices > InstrumentVoicePool::partVoices &&
           !((sendsToReverb || sendsToChorus) && track.channelSends != 0);
}

int NativeSampler::beginTrackPiece(SamplerTrack& track, int from, int n) noexcept
{
    if (!track.instrument || track.partsPlanned == 0)
        return 0;
    // As renderInstrument renders a piece: the streams and the parts of
    // this piece; one part renders here at once.
    const int parts = track.instrument->beginParts();
    track.partsPlanned = parts > 1 ? parts : -1;
    if (parts == 1)
    {
        alignas(32) float left[instrumentChunk] = {};
        alignas(32) float right[instrumentChunk] = {};
        track.instrument->renderParts(left, right, n);
        addPieceMix(track, left, right, from, n);
    }
    return parts > 1 ? parts : 0;
}

void NativeSampler::renderTrackPart(SamplerTrack& track, int part, int numSamples) noexcept
{
    if (track.instrument && part < track.partsPlanned)
        track.instrument->renderPart(part, numSamples);
}

void NativeSampler::finishTrackPiece(SamplerTrack& track, int from, int n) noexcept
{
    if (!track.instrument || track.partsPlanned <= 1)
        return;
    alignas(32) float left[instrumentChunk] = {};
    alignas(32) float right[instrumentChunk] = {};
    track.instrument->addParts(left, right, n);
    addPieceMix(track, left, right, from, n);
    track.partsPlanned = -1;
}

void NativeSampler::addPieceMix(SamplerTrack& track, const float* left, const float* right, int from,
                                int n) noexcept
{
    const Output mode = static_cast<Output>(block.mode);
    const bool intoLeft = mode == Output::stereo || mode == Output::leftOnly || mode == Output::mono;
    const bool intoRight = mode == Output::stereo || mode == Output::rightOnly;
    addInstrumentMix(track, left, right, intoLeft ? track.mixLeft.data() : nullptr,
                     mode == Output::mono || !intoRight ? nullptr : track.mixRight.data(),
                     mode == Output::mono, from, n, false);
}

void NativeSampler::finishTrackParts(SamplerTrack& track) noexcept
{
    if (!track.instrument || track.partsPlanned == 0)
        return;
    track.instrumentVoices = track.instrument->getActiveVoiceCount();
    track.partsPlanned = 0;
    measurePeaks(track);
}
