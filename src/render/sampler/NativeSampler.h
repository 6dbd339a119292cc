#pragma once
// The built-in sampled instrument: one sample per track number, 64 voices per
// track, linear release, volume, pan, mute and solo, and sixteen MIDI
// channels per track: volume and expression, pan, sustain and sostenuto,
// pitch bend and the reset messages act on the voices of their channel.
//
// Threads: the sampler has one owner at a time and no lock. While a renderer
// runs, the owner is the audio thread: the host changes tracks through
// render commands that call the operations below there, and it inspects
// them only with the render state to itself. Operations that may run on the
// audio thread are noexcept and never allocate or free: a track record is
// made on the host (makeTrackRecord) and adopted, and every operation that
// lets go of a sample buffer hands it back to the caller, which frees it on
// the host side.
//
// Files: NativeSampler.cpp (tracks, notes and channel messages),
// SamplerBlock.cpp (a block: notes in order, tracks as jobs, instruments),
// SampleVoiceKernel (a track's single-sample voices into the outputs) with
// its interpolating loops in SampleVoiceRuns.h; SamplerTrack.h the records.
//
#include "render/NoteScheduler.h"
#include "render/TrackBus.h"
#include "render/TrackMeters.h"
#include "render/sampler/SamplerTrack.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class NativeSampler
{
public:
    static constexpr int voicesPerTrack = SamplerTrack::numVoices;
    static constexpr double releaseSeconds = 0.03;
    // beginTracks takes the notes of a block this many at a time; a block
    // with more renders in stretches of this many notes, still without
    // allocating.
    static constexpr size_t reservedBlockNotes = 4096;

    NativeSampler();
    ~NativeSampler();
    NativeSampler(const NativeSampler&) = delete;
    NativeSampler& operator=(const NativeSampler&) = delete;

    // A track record made on the host side, for adoptTrack.
    using TrackRecord = std::map<int32_t, SamplerTrack>::node_type;
    static TrackRecord makeTrackRecord();

    // Owner. Notes for a track without a record do nothing (it has nothing
    // to play); records are made on the host side only.
    void noteOn(int32_t trackId, int32_t note, float velocity, double deviceSampleRate) noexcept;
    void noteOff(int32_t trackId, int32_t note, double deviceSampleRate) noexcept;
    // Owner. The same on one MIDI channel (0..15, others limited to it);
    // noteOff above releases the note on every channel.
    void noteOn(int32_t trackId, int32_t channel, int32_t note, float velocity,
                double deviceSampleRate) noexcept;
    void noteOff(int32_t trackId, int32_t channel, int32_t note, double deviceSampleRate) noexcept;
    // Owner. Any channel message other than a note (status 0xA0..0xEF).
    void channelMessage(int32_t trackId, int status, int data1, int data2, double deviceSampleRate) noexcept;

    // A block with its scheduled notes as jobs, one per track, which a
    // renderer may run on several threads at once:
    //  1. beginTracks: the block's outputs' layout, its notes and the solo
    //     state; returns how many stretches of notes it has (1 but in huge
    //     blocks). numSamples is at most SamplerTrack::mixSamples.
    //  2. for each stretch: linkStretch, then renderTrack for every track
    //     (any thread, each track on one thread; lastStretch on the last).
    //  3. addTrackInto for every track without a bus, in track order.
    // Each track renders up to each of its own notes, takes it and renders
    // on, as rendering the block span by span between all the notes would,
    // but without splitting a track at another track's notes. A note-on with
    // a velocity above 0 acts as noteOn, any other note as noteOff, both at
    // deviceSampleRate and on the event's channel. A channel message only
    // splits the voices of its channel, and only when it changes how they
    // sound (a voice's samples are then summed in a different order than
    // span by span, which may differ in the last bit). A note's offset
    // counts from the block's start, limited to [0, numSamples] and to no
    // earlier than the note before it; notes at one offset act in the order
    // given. With no outputs the notes still act and nothing renders.
    // Owner (audio thread), noexcept and allocation-free.
    size_t beginTracks(float* const* outputs, int numChannels, int numSamples, const ScheduledNote* notes,
                       size_t count, double deviceSampleRate, int32_t offsetShift = 0) noexcept;
    void linkStretch(size_t stretch) noexcept;
    // Renders the track's part of the current stretch: into the bus when it
    // has one (without its strip), else into its own buffer (with it), and
    // on the last stretch works out its peaks. Touches this track and reads
    // the block's shared state only, so tracks may render concurrently.
    void renderTrack(SamplerTrack& track, const TrackBus* bus, bool lastStretch) noexcept;
    // Adds the track's own buffer into the outputs.
    static void addTrackInto(const SamplerTrack& track, float* const* outputs, int numChannels,
                             int numSamples) noexcept;
    // Whether the track has a meter (it holds a sample or an instrument).
    static bool isMetered(const SamplerTrack& track) noexcept;
    // A rough cost of rendering the track now, in single-sample voices.
    static int trackWeight(const SamplerTrack& track) noexcept;
    // The longest block a track renders into its own buffer.
    static constexpr int mixSamples = SamplerTrack::mixSamples;
    // What a track rendered in the current block (after renderTrack on its
    // last stretch): its own buffer when it has no bus (null when it holds
    // nothing of this block) and the peaks of what it added.
    struct TrackSound
    {
        const float* left = nullptr;
        const float* right = nullptr;
        float peakLeft = 0.0f;
        float peakRight = 0.0f;
    };
    static TrackSound soundOf(const SamplerTrack& track) noexcept
    {
        TrackSound sound;
        if (track.mixed)
        {
            sound.left = track.mixLeft.data();
            sound.right = track.mixRight.data();
        }
        sound.peakLeft = track.peakLeft;
        sound.peakRight = track.peakRight;
        return sound;
    }
    // Owner: calls visit(trackId, SamplerTrack&) for every track in order.
    template <typename Visit> void visitTracks(Visit&& visit) noexcept
    {
        for (auto& entry : tracks)
            visit(entry.first, entry.second);
    }

    // Owner. A track's strip as gains for audio that reaches it on a bus: a
    // track with no record has the defaults (heard unless another is soloed).
    struct Strip
    {
        float volume = 1.0f;
        float gainLeft = 1.0f;
        float gainRight = 1.0f;
        bool heard = true;
    };
    Strip stripOf(int32_t trackId, bool anySolo) const noexcept;
    static Strip stripOf(const SamplerTrack& track, bool anySolo) noexcept;
    bool anyTrackSoloed() const noexcept;
    // Owner: whether the track has a record.
    bool hasTrack(int32_t trackId) const noexcept { return tracks.find(trackId) != tracks.end(); }
    // Owner: whether a track was soloed when beginTracks described the block.
    bool soloInBlock() const noexcept { return block.anySolo; }
    // Owner, before beginTracks: whether the master effects take sends in
    // the coming blocks. While they do, a whole instrument on a track
    // without a bus renders its channels with a CC 91 or CC 93 send apart
    // and leaves their sends in its send buffers (SamplerTrack::sent).
    void setEffectSends(bool reverb, bool chorus) noexcept
    {
        sendsToReverb = reverb;
        sendsToChorus = chorus;
    }
    // CC 91 and CC 93 at 127 send this much, as SoundFont's default
    // modulators (and FluidSynth) have them.
    static constexpr float fullChannelSend = 0.2f;

    // Owner, never allocating: inserts the record as track trackId unless the
    // track exists; record is left empty when it was taken.
    void adoptTrack(int32_t trackId, TrackRecord& record) noexcept;

    // Owner. The track operations below make a missing track's record on the
    // spot (allocating): on the audio thread, adopt the record first.
    void createTrack(int32_t trackId); // CreateSamplerInstrument
    // Drops the sample and the whole instrument and frees the voices; hands
    // both back. The one-argument form frees them on the calling thread.
    void clearTrack(int32_t trackId, SampleBufferPtr& sample,
                    std::unique_ptr<InstrumentVoicePool>& instrument,
                    std::unique_ptr<InstrumentPresetTable>& presets) noexcept;
    SampleBufferPtr clearTrack(int32_t trackId) noexcept;
    // Owner, never allocating: the track plays the whole instrument from now
    // on (its sample voices stop); returns the instrument it played before.
    // The track must exist (adoptTrack); otherwise the pool comes back.
    std::unique_ptr<InstrumentVoicePool>
    installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool> pool) noexcept;
    // As above with the SoundFont's preset table; pool and presets receive
    // what the track played before (both go together: the voices may play
    // any program of the table).
    void installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool>& pool,
                           std::unique_ptr<InstrumentPresetTable>& presets) noexcept;
    void allVoicesOff() noexcept; // every voice of every track
    // Owner, never allocating: every track record (voices, channel states,
    // samples, instruments) moves into removed, for the host to free.
    using TrackTable = std::map<int32_t, SamplerTrack>;
    void takeAllTracks(TrackTable& removed) noexcept { removed.swap(tracks); }
    void setTrackVolume(int32_t trackId, float volume);
    void setTrackPan(int32_t trackId, float pan);
    void setTrackMute(int32_t trackId, bool mute);
    void setTrackSolo(int32_t trackId, bool solo);

    // Owner. Installs a decoded sample: creates the track if needed, sets
    // its root key and sample and frees all its voices. Returns
    // the previous buffer, for the caller to free.
    SampleBufferPtr installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                                  double pitchCorrectionCents = 0.0) noexcept;

    // Owner, for inspection (tests, status). A copy of one record
    // without its buffer references; false when the track does not exist.
    struct VoiceState
    {
        bool active = false;
        bool releasing = false;
        bool pendingRelease = false;
        int32_t note = -1;
        int32_t channel = 0;
        double position = 0.0;
        double increment = 1.0;
        float velocity = 0.0f;
        float releaseStartLevel = 0.0f;
        int32_t releaseRemaining = 0;
        int32_t releaseTotal = 0;
        const OrvanelSampleBuffer* sample = nullptr;
    };
    struct TrackState
    {
        int32_t rootKey = 60;
        float volume = 1.0f;
        float pan = 0.0f;
        bool mute = false;
        bool solo = false;
        const OrvanelSampleBuffer* sample = nullptr;
        uint64_t stealCounter = 0;
        MidiChannelStates channels{};
        std::array<VoiceState, SamplerTrack::numVoices> voices;
        int instrumentVoices = -1; // sounding voices of the whole instrument, -1 without one
    };
    bool getTrackState(int32_t trackId, TrackState& state) const;
    size_t getNumTracks() const;

private:
    using TrackMap = std::map<int32_t, SamplerTrack>;

    SamplerTrack* findTrack(int32_t trackId) noexcept;
    // Allocates a missing record (null if that fails).
    SamplerTrack* getOrCreateTrack(int32_t trackId) noexcept;
    static void resetVoice(SamplerVoice& voice) noexcept;
    static void resetAllVoices(SamplerTrack& track) noexcept;
    // What noteOn and noteOff do to a track that exists.
    static void startVoice(SamplerTrack& track, int32_t channel, int32_t note, float velocity,
                           double deviceSampleRate) noexcept;
    // channel -1: every channel.
    static void releaseNote(SamplerTrack& track, int32_t channel, int32_t note,
                            double deviceSampleRate) noexcept;
    static void startRelease(SamplerVoice& voice, double deviceSampleRate) noexcept;
    // Applies a channel message to the channel state and the voices it
    // changes; returns the channel state's Change bits.
    static uint32_t applyChannelMessage(SamplerTrack& track, int status, int data1, int data2,
                                        double deviceSampleRate) noexcept;

    // One scheduled note of the stretch being rendered: its offset once
    // limited, and the index of its track's next note in the stretch.
    struct NoteLink
    {
        int32_t offset;
        uint32_t next;
    };

    // Owner: a channel message or a note for the track's whole instrument.
    // A whole instrument's channel: its mix and bend from its state and the
    // master volume and tuning; the preset its bank and program choose (or,
    // while that is being built, silence until it is).
    static void followChannel(SamplerTrack& track, int channel) noexcept;
    static void chooseProgram(SamplerTrack& track, int channel) noexcept;
    // A whole system exclusive message for a whole instrument.
    static void applySysex(SamplerTrack& track, const unsigned char* data, int length) noexcept;
    static void instrumentEvent(SamplerTrack& track, const ScheduledNote& event, int offset,
                                double deviceSampleRate) noexcept;
    // Any rendering thread: adds the track's whole instrument once per block
    // (on a bus at volume 1 and pan 0).
    void renderInstrument(SamplerTrack& track, float* out0, float* out1, bool mono, int numSamples,
                          bool routed) noexcept;

    // The block beginTracks describes; read-only while tracks render.
    struct BlockContext
    {
        const ScheduledNote* notes = nullptr;
        size_t count = 0;
        int numSamples = 0;
        double rate = 0.0;
        bool audible = false;
        bool anySolo = false;
        int mode = 0; // how voices reach the outputs
        int32_t offsetShift = 0;
        size_t stretches = 1;
        size_t stretch = 0;
        size_t first = 0; // the stretch's notes
        size_t last = 0;
        int stretchStart = 0;
        int stretchEnd = 0;
        int32_t lastOffset = 0;
    };

    TrackMap tracks;
    std::vector<NoteLink> noteLinks; // owner; capacity reserved once
    static constexpr int instrumentChunk = 256;
    uint64_t noteStretch = 0;   // owner
    BlockContext block;         // owner
    bool sendsToReverb = false; // owner; read while tracks render
    bool sendsToChorus = false;
};
