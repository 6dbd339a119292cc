#pragma once
// Every operation the host may ask of the render state, in one list: a
// reader finds here every way into the audio thread.
//
// Each command is a small type that holds what it needs, built (and
// allocated) on the host thread, and posted through RenderCommandQueue:
//
//     commands.post(rendercmd::SetTrackVolume{sampler, trackId, volume});
//
// Its apply runs on the rendering thread at the top of a block (or on the
// host with the render state to itself): noexcept, and it neither
// allocates, frees nor blocks. Whatever it takes out of the render state (a
// replaced buffer, a removed record, a table of records) it keeps, so that
// it is destroyed with the spent command, on the host side.
//
// The plug-in host's operations on its own audio-thread state (rack,
// chains, parameter timelines) are declared beside that state, on the
// plug-in side (plugins/host/rack), which this floor does not see.

#include "render/AudioClipStore.h"
#include "render/BlockRenderer.h"
#include "render/InstrumentPresetTable.h"
#include "render/NoteScheduler.h"
#include "render/RenderWorkerPool.h"
#include "render/clips/MidiClipStore.h"
#include "render/effects/MasterEffects.h"
#include "render/instrument/InstrumentVoicePool.h"
#include "render/sampler/NativeSampler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace rendercmd
{

// ---- Sampler tracks ---------------------------------------------------------

// A track record made on the host (NativeSampler::makeTrackRecord) becomes
// track trackId, unless that track exists.
struct AdoptTrack
{
    NativeSampler& sampler;
    int32_t trackId;
    NativeSampler::TrackRecord record;
    void apply() noexcept { sampler.adoptTrack(trackId, record); }
};

struct SetTrackVolume
{
    NativeSampler& sampler;
    int32_t trackId;
    float volume;
    void apply() noexcept { sampler.setTrackVolume(trackId, volume); }
};

struct SetTrackPan
{
    NativeSampler& sampler;
    int32_t trackId;
    float pan;
    void apply() noexcept { sampler.setTrackPan(trackId, pan); }
};

struct SetTrackInterpolation
{
    NativeSampler& sampler;
    int32_t trackId;
    Interpolation quality;
    void apply() noexcept { sampler.setTrackInterpolation(trackId, quality); }
};

struct SetTrackMute
{
    NativeSampler& sampler;
    int32_t trackId;
    bool mute;
    void apply() noexcept { sampler.setTrackMute(trackId, mute); }
};

struct SetTrackSolo
{
    NativeSampler& sampler;
    int32_t trackId;
    bool solo;
    void apply() noexcept { sampler.setTrackSolo(trackId, solo); }
};

// The track's sample and instrument leave it (kept here); its voices stop.
struct ClearTrack
{
    NativeSampler& sampler;
    int32_t trackId;
    SampleBufferPtr sample = {};
    std::unique_ptr<InstrumentVoicePool> instrument = {};
    std::unique_ptr<InstrumentPresetTable> presets = {};
    void apply() noexcept { sampler.clearTrack(trackId, sample, instrument, presets); }
};

// The track plays the sample; the buffer it played before stays here.
struct InstallSample
{
    NativeSampler& sampler;
    int32_t trackId;
    SampleBufferPtr buffer;
    int32_t rootKey;
    double pitchCorrectionCents;
    void apply() noexcept
    {
        buffer = sampler.installSample(trackId, std::move(buffer), rootKey, pitchCorrectionCents);
    }
};

// The track plays the whole instrument (with its SoundFont's presets, or
// none); what it played before stays here.
struct InstallInstrument
{
    NativeSampler& sampler;
    int32_t trackId;
    std::unique_ptr<InstrumentVoicePool> pool;
    std::unique_ptr<InstrumentPresetTable> presets;
    void apply() noexcept { sampler.installInstrument(trackId, pool, presets); }
};

// Every track record leaves the sampler (kept here).
struct TakeAllTracks
{
    NativeSampler& sampler;
    NativeSampler::TrackTable removed = {};
    void apply() noexcept { sampler.takeAllTracks(removed); }
};

// Every voice stops and the renderer forgets which notes are held.
struct SilenceAllVoices
{
    NativeSampler& sampler;
    BlockRenderer& renderer;
    void apply() noexcept
    {
        sampler.allVoicesOff();
        renderer.forgetHeldNotes();
    }
};

// ---- Scheduled notes --------------------------------------------------------

// The scheduled notes of one track (every track when trackId < 0) go.
struct RemoveScheduledTrack
{
    NoteScheduler& scheduler;
    int32_t trackId;
    void apply() noexcept { scheduler.removeTrack(trackId); }
};

// ---- Audio clips ------------------------------------------------------------

// A clip record made on the host (AudioClipStore::makeClipRecord) is stored;
// the clip it replaces stays here.
struct InsertAudioClip
{
    AudioClipStore& clips;
    AudioClipStore::ClipRecord record;
    void apply() noexcept { clips.insertClip(record); }
};

struct RemoveAudioClip
{
    AudioClipStore& clips;
    int32_t clipId;
    AudioClipStore::ClipRecord removed = {};
    void apply() noexcept { clips.removeClip(clipId, removed); }
};

struct ClearAudioClips
{
    AudioClipStore& clips;
    AudioClipStore::ClipTable removed = {};
    void apply() noexcept { clips.clearClips(removed); }
};

struct SetAudioClipGain
{
    AudioClipStore& clips;
    int32_t clipId;
    float gain;
    void apply() noexcept { clips.setClipGain(clipId, gain); }
};

struct SetAudioClipLoop
{
    AudioClipStore& clips;
    int32_t clipId;
    int64_t loopStartFrame;
    int64_t loopEndFrame;
    bool enabled;
    void apply() noexcept { clips.setClipLoop(clipId, loopStartFrame, loopEndFrame, enabled); }
};

struct SetAudioClipFades
{
    AudioClipStore& clips;
    int32_t clipId;
    int64_t fadeInSamples;
    int64_t fadeOutSamples;
    void apply() noexcept { clips.setClipFades(clipId, fadeInSamples, fadeOutSamples); }
};

// ---- MIDI clips -------------------------------------------------------------

// As InsertAudioClip, for a record of MidiClipStore::makeClipRecord.
struct InsertMidiClip
{
    MidiClipStore& midiClips;
    MidiClipStore::ClipRecord record;
    void apply() noexcept { midiClips.insertClip(record); }
};

struct MoveMidiClip
{
    MidiClipStore& midiClips;
    int32_t clipId;
    int32_t trackId;
    int64_t startSample;
    void apply() noexcept { midiClips.moveClip(clipId, trackId, startSample); }
};

struct RemoveMidiClip
{
    MidiClipStore& midiClips;
    int32_t clipId;
    MidiClipStore::ClipRecord removed = {};
    void apply() noexcept { midiClips.removeClip(clipId, removed); }
};

struct ClearMidiClips
{
    MidiClipStore& midiClips;
    MidiClipStore::ClipTable removed = {};
    void apply() noexcept { midiClips.clearClips(removed); }
};

// The clip plays the new content from its next block (the old content stays
// here); taken counts the swaps the render side has made.
struct SwapMidiClipContent
{
    MidiClipStore& midiClips;
    int32_t clipId;
    MidiClipContentPtr content;
    std::atomic<uint64_t>& taken;
    void apply() noexcept
    {
        midiClips.swapContent(clipId, content);
        taken.fetch_add(1, std::memory_order_release);
    }
};

// ---- Master effects ---------------------------------------------------------

// The effects take the send table; the one they held stays here.
struct SwapTrackSends
{
    MasterEffects& effects;
    std::vector<TrackSend> table;
    void apply() noexcept { effects.swapTrackSends(table); }
};

struct SetMasterEffects
{
    MasterEffects& effects;
    MasterEffectsSettings settings;
    void apply() noexcept { effects.setSettings(settings); }
};

// Default settings and no sends (the table held stays here).
struct ResetMasterEffects
{
    MasterEffects& effects;
    std::vector<TrackSend> table = {};
    void apply() noexcept
    {
        effects.setSettings(MasterEffectsSettings{});
        effects.swapTrackSends(table);
    }
};

// ---- Renderer -----------------------------------------------------------------

// The renderer takes the worker pool (null: it renders on the audio thread
// alone) and pool receives the one it let go. Posted with postAndWait, so
// that the host stops the old pool's threads once it returns.
struct SwapWorkerPool
{
    BlockRenderer& renderer;
    std::unique_ptr<RenderWorkerPool>& pool;
    void apply() noexcept { renderer.swapWorkerPool(pool); }
};

// Nothing: once it has been applied (postAndWait), every block that began
// before it was posted has finished.
struct Barrier
{
    void apply() noexcept {}
};

} // namespace rendercmd
