/*
 * Plays instrument pools per track and mixes them into the output, passing every note event and
 * render call on to the following renderer first. Host calls edit a map of tracks, each with an
 * optional pool and its mix settings, and the audio calls look up the same map under the same
 * mutex. A track's entry may exist without a pool, so each user of a pool tests for null.
 */
#include "render/WholeInstrumentTracks.h"

#include "render/MidiEventQueue.h"

#include <algorithm>
#include <cmath>

WholeInstrumentTracks::Track& WholeInstrumentTracks::trackFor(int32_t trackId)
{
    // Creates the track with default settings if it is new, so volume, pan, mute and solo can be
    // set before an instrument is installed.
    return tracks[trackId];
}

void WholeInstrumentTracks::install(int32_t trackId, std::unique_ptr<InstrumentVoicePool> pool)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        trackFor(trackId).pool.swap(pool);
    }
    // pool now holds the previous instrument, freed here outside the lock.
}

void WholeInstrumentTracks::clearTrack(int32_t trackId)
{
    install(trackId, nullptr);
}

void WholeInstrumentTracks::allVoicesOff()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : tracks)
        if (entry.second.pool)
            entry.second.pool->reset();
}

bool WholeInstrumentTracks::hasInstrument(int32_t trackId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tracks.find(trackId);
    return found != tracks.end() && found->second.pool != nullptr;
}

int WholeInstrumentTracks::getActiveVoiceCount(int32_t trackId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tracks.find(trackId);
    // -1 sets a track without an instrument apart from one whose voices are all idle, which gives
    // 0.
    if (found == tracks.end() || !found->second.pool)
        return -1;
    return found->second.pool->getActiveVoiceCount();
}

void WholeInstrumentTracks::setTrackVolume(int32_t trackId, float volume)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The finite check comes first because the clamp alone would turn NaN into 2.0; NaN and
    // infinities give unity gain instead.
    trackFor(trackId).volume = std::isfinite(volume) ? std::max(0.0f, std::min(2.0f, volume)) : 1.0f;
}

void WholeInstrumentTracks::setTrackPan(int32_t trackId, float pan)
{
    std::lock_guard<std::mutex> lock(mutex);
    trackFor(trackId).pan = std::isfinite(pan) ? std::max(-1.0f, std::min(1.0f, pan)) : 0.0f;
}

void WholeInstrumentTracks::setTrackMute(int32_t trackId, bool mute)
{
    std::lock_guard<std::mutex> lock(mutex);
    trackFor(trackId).mute = mute;
}

void WholeInstrumentTracks::setTrackSolo(int32_t trackId, bool solo)
{
    std::lock_guard<std::mutex> lock(mutex);
    trackFor(trackId).solo = solo;
}

void WholeInstrumentTracks::sendMidiEvent(const NoteEvent& event, int sampleOffset) noexcept
{
    // Called before the mutex is taken, so the follower's work does not lengthen the time the host
    // may wait for the lock.
    if (following != nullptr)
        following->sendMidiEvent(event, sampleOffset);
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tracks.find(event.trackId);
    if (found == tracks.end() || !found->second.pool)
        return;
    InstrumentVoicePool& pool = *found->second.pool;
    // A note-on with velocity 0 counts as a release, as does every other kind of event.
    if (event.kind == 1 && event.velocity > 0.0f)
        pool.noteOn(event.channel, event.note, event.velocity, sampleOffset);
    else
        pool.noteOff(event.channel, event.note, sampleOffset);
}

void WholeInstrumentTracks::renderPlugins(float* const* outputs, int numChannels, int numSamples,
                                          double sampleRate) noexcept
{
    // The follower goes first and the loops below only add to the outputs, so they keep what it
    // wrote.
    if (following != nullptr)
        following->renderPlugins(outputs, numChannels, numSamples, sampleRate);
    if (numSamples <= 0)
        return;
    float* out0 = numChannels > 0 && outputs != nullptr ? outputs[0] : nullptr;
    float* out1 = numChannels > 1 && outputs != nullptr ? outputs[1] : nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    bool anySolo = false;
    // Solo counts even on a track without a pool, so soloing such a track silences all the
    // instruments here.
    for (const auto& entry : tracks)
        anySolo = anySolo || entry.second.solo;
    for (auto& entry : tracks)
    {
        Track& track = entry.second;
        // A muted track is skipped before its pool renders, unlike one silenced by another's solo,
        // which still renders into the scratch buffers and has the result discarded.
        if (!track.pool || track.mute)
            continue;
        track.pool->setOutputRate(sampleRate);
        const bool audible = !anySolo || track.solo;
        // Panning only turns down the opposite side: at volume 1, pan 0.5 gives left 0.5 and right
        // 1.0.
        const float gainLeft = track.volume * (track.pan > 0.0f ? 1.0f - track.pan : 1.0f);
        const float gainRight = track.volume * (track.pan < 0.0f ? 1.0f + track.pan : 1.0f);
        for (int from = 0; from < numSamples; from += scratchFrames)
        {
            // Blocks longer than the scratch buffers go in pieces: 600 samples become 256, 256 and
            // 88.
            const int n = std::min(scratchFrames, numSamples - from);
            // The buffers are shared by all tracks and pieces, so earlier samples must be cleared
            // before the pool renders.
            std::fill(scratchLeft, scratchLeft + n, 0.0f);
            std::fill(scratchRight, scratchRight + n, 0.0f);
            track.pool->renderAdd(scratchLeft, scratchRight, n);
            if (!audible)
                continue;
            if (out0 != nullptr)
                for (int i = 0; i < n; ++i)
                    out0[from + i] += scratchLeft[i] * gainLeft;
            if (out1 != nullptr)
                for (int i = 0; i < n; ++i)
                    out1[from + i] += scratchRight[i] * gainRight;
        }
    }
}
