#pragma once
// Tracks that play whole instruments (InstrumentVoicePool), placed in front
// of the plug-in host on the block renderer's plug-in path: notes reach them
// with the plug-ins' notes, between the spans the renderer splits at every
// scheduled note, so starts stay sample-accurate. Each track applies its own
// volume, pan (linear balance), mute (voices stand still) and solo (while
// any track is soloed only soloed tracks sound).
//
// Threads: install, clear and the track settings run on the host thread; the
// PluginRenderer operations on the audio thread. One mutex guards the
// table: the host holds it only to swap pointers and settings, never while
// building or freeing a pool.

#include "render/InstrumentVoicePool.h"
#include "render/PluginRenderer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class WholeInstrumentTracks : public PluginRenderer
{
public:
    // Host thread, before rendering starts: the renderer that follows (the
    // plug-in host); may be null.
    void setNext(PluginRenderer* next) noexcept { following = next; }

    // Host thread. Replaces the track's instrument; the old pool is freed here.
    void install(int32_t trackId, std::unique_ptr<InstrumentVoicePool> pool);
    // Host thread. Removes the track's instrument (its settings stay).
    void clearTrack(int32_t trackId);
    // Host thread. Silences every voice of every track.
    void allVoicesOff();
    bool hasInstrument(int32_t trackId) const;
    // Host thread: mirrors of the sampler track's settings.
    void setTrackVolume(int32_t trackId, float volume);
    void setTrackPan(int32_t trackId, float pan);
    void setTrackMute(int32_t trackId, bool mute);
    void setTrackSolo(int32_t trackId, bool solo);
    // Host thread (tests): active voices of the track, -1 without instrument.
    int getActiveVoiceCount(int32_t trackId) const;

    // Audio thread.
    void sendMidiEvent(const NoteEvent& event, int sampleOffset) noexcept override;
    // Audio thread.
    void renderPlugins(float* const* outputs, int numChannels, int numSamples,
                       double sampleRate) noexcept override;

private:
    struct Track
    {
        std::unique_ptr<InstrumentVoicePool> pool;
        float volume = 1.0f;
        float pan = 0.0f;
        bool mute = false;
        bool solo = false;
    };
    Track& trackFor(int32_t trackId); // mutex held

    static constexpr int scratchFrames = 256;
    mutable std::mutex mutex;
    std::map<int32_t, Track> tracks;
    PluginRenderer* following = nullptr;
    float scratchLeft[scratchFrames] = {};
    float scratchRight[scratchFrames] = {};
};
