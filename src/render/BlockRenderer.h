#pragma once
// The whole algorithm of one audio block, free of any framework: apply the
// host's commands, clear the outputs, take the live events and then the
// scheduled notes of the block into one list of events with their offsets,
// let the sampler render the block with them (each track split at its own
// notes; tracks with plug-ins into buses of their own), the clips render it
// in one pass, and the plug-ins render it in one go with every event at its
// offset (instrument, then insert effects, on each track's bus), send the
// buses through their tracks' strips, run the master inserts, add the test
// tone, apply the master gain and meters, advance the transport. The device callback adapter
// forwards to it.
//
// Every track is one job of the block: its notes, voices or whole
// instrument, its plug-in chain and its strip, into a buffer of its own
// (its bus, or the sampler track's buffer). A heavy block runs the jobs on
// the worker pool and this thread together; then this thread sums the
// buffers in track order, so the output is the same bit for bit whatever
// the number of threads.
//
// Threads: renderBlock runs on the audio thread; deviceAboutToStart and
// deviceStopped come from the device layer around it; the setters and
// prepare run on the host thread and may run while audio is rendering (they
// are atomics). Everything the components hold that the block reads belongs
// to the audio thread while it renders; the host changes it by command.

#include "render/NoteOrder.h"
#include "render/NoteScheduler.h"
#include "render/RenderWorkerPool.h"
#include "render/effects/MasterEffects.h"
#include "render/sampler/NativeSampler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class MidiClipStore;
class MidiEventQueue;
class TimedMidiQueue;
class Transport;
class AudioClipStore;
class InputMonitor;
class Mixer;
class PluginRenderer;
class RenderCommandQueue;
class TrackMeters;
struct NoteEvent;
struct TrackBus;

class BlockRenderer
{
public:
    static constexpr int maxSpanChannels = 8;
    static constexpr double twoPi = 6.283185307179586;
    // blockEvents is reserved up front for this many notes per block (a full
    // live queue and as many scheduled notes); a block with more grows it
    // once on the audio thread.
    static constexpr size_t reservedBlockEvents = 8192;
    // A block longer than the plug-in buses is rendered in pieces; its
    // channels beyond this many are silent then.
    static constexpr int maxPieceChannels = 64;

    BlockRenderer();
    BlockRenderer(const BlockRenderer&) = delete;
    BlockRenderer& operator=(const BlockRenderer&) = delete;

    // Host thread. Non-owning references; null means absent.
    void setMidiQueue(MidiEventQueue* queue);
    // Live messages with the timeline sample they are meant for: each plays
    // at its offset when it falls inside the block, else at the block's start.
    void setTimedMidiQueue(TimedMidiQueue* queue);
    void setSampler(NativeSampler* sampler);
    void setTransport(Transport* transport);
    void setScheduler(NoteScheduler* scheduler);
    void setClips(AudioClipStore* clips);
    void setMidiClips(MidiClipStore* midiClips);
    void setMixer(Mixer* mixer);
    void setPluginHost(PluginRenderer* pluginHost);
    // Where every block publishes the peaks of its tracks after their faders.
    void setTrackMeters(TrackMeters* meters);
    // The commands that change what this renderer owns; applied at the top
    // of every block. While the host holds the render state, blocks are
    // silent and the transport stands.
    void setCommandQueue(RenderCommandQueue* commands);
    // The device inputs heard through their tracks' strips (null: none).
    void setInputMonitor(InputMonitor* monitor);
    Transport* getTransport() const noexcept { return transport.load(std::memory_order_acquire); }
    // The reverb and chorus on the master bus: the rendering thread's; the
    // host changes them by render command.
    MasterEffects& getMasterEffects() noexcept { return effects; }

    // Host thread: stores both values and restarts the test-tone phase.
    void prepare(double sampleRate, int bufferSize) noexcept;
    // Audio thread (or the owner of the render state): every key counts
    // as released, after every voice was silenced.
    void forgetHeldNotes() noexcept { noteOrder.forget(); }
    // Device layer: stores both values and restarts the test-tone phase.
    void deviceAboutToStart(double sampleRate, int bufferSize) noexcept;
    // Host thread (or the device layer): restarts the test-tone phase.
    void deviceStopped() noexcept;

    // Any thread: the rate timeline positions count in while it differs from
    // the rendering rate (an offline bounce at another rate); 0: the
    // rendering rate itself.
    void setTimelineRate(double rate) noexcept { timelineRate.store(rate, std::memory_order_relaxed); }

    // Host thread. Stored as given (no range check); the phase is kept.
    void setTestTone(bool enabled, float frequencyHz, float level) noexcept;

    double getSampleRate() const noexcept;
    int getBufferSize() const noexcept;
    bool isTestToneEnabled() const noexcept;
    float getTestToneFrequency() const noexcept;
    float getTestToneLevel() const noexcept;

    // Audio thread. outputs holds numOutputChannels channel pointers of
    // numSamples samples each; entries may be null.
    void renderBlock(float* const* outputs, int numOutputChannels, int numSamples) noexcept;

    // Owner (a render command, or the host while nothing renders): the pool
    // the tracks render on from the next block; pool receives the one before
    // (null: every track renders on the rendering thread itself).
    void swapWorkerPool(std::unique_ptr<RenderWorkerPool>& pool) noexcept;
    // Owner: the threads tracks render on (1 without a pool).
    int renderThreads() const noexcept;
    // Any thread: how long a block waits for a track job before it gives the
    // tracks up (0: RenderWorkerPool::stallLimitMilliseconds, for devices).
    // An offline render may wait longer: it has no period to keep.
    void setStallLimitMilliseconds(int milliseconds) noexcept
    {
        stallLimitMs.store(milliseconds, std::memory_order_relaxed);
    }
    // The limit an offline render sets.
    static constexpr int offlineStallLimitMilliseconds = 10000;

    // Tracks whose estimated work in a block stays below this many
    // voice-frames (a single-sample voice counts 1 a frame, an instrument
    // voice 2, a plug-in weightOfPlugin voices) render on the rendering
    // thread alone: waking the workers costs more than it saves. Measured:
    // handing a block to 8 threads asleep since the block before takes about
    // 11 us (30 us at the 99th percentile), and this much work is 35 to 130
    // us on one thread (1 to 4 ns a voice-frame).
    static constexpr int64_t lightBlockVoiceFrames = 128 * 256;
    static constexpr int weightOfPlugin = 16;
    // Track jobs reserved up front; a block with more tracks grows the list
    // once on the audio thread.
    static constexpr size_t reservedTrackJobs = 4096;

private:
    // One track's work in a block: its sampler part (if it has a record) and
    // its plug-in chain and strip (if it has a bus).
    struct TrackJob
    {
        int32_t trackId = 0;
        SamplerTrack* samplerTrack = nullptr;
        const TrackBus* bus = nullptr;
        size_t busIndex = 0;
        NativeSampler::Strip strip;
        bool metered = false; // tracks without a bus: whether the track has a meter
        int weight = 0;       // estimated cost, for the order the threads take jobs in
        float peakLeft = 0.0f;
        float peakRight = 0.0f;
    };
    // Audio thread or a render worker: runs job index of the current block.
    static void runTrackJob(void* renderer, size_t index) noexcept;
    // The same for the index-th job of jobOrder.
    static void runOrderedJob(void* renderer, size_t index) noexcept;
    // Audio thread: the pool's jobs ran out of time; gives up the chains
    // inside a plug-in.
    static size_t giveUpJobs(void* renderer) noexcept;
    // Audio thread or a render worker: the track's strip over its bus, and its peaks.
    static void applyStrip(TrackJob& job, int numSamples) noexcept;
    // Builds the jobs of the block from the sampler's tracks and the buses,
    // in track order; returns the block's estimated work in voice-frames.
    int64_t collectJobs(NativeSampler* noteSampler, PluginRenderer* plugins, const TrackBus* buses,
                        size_t busCount, int numSamples) noexcept;
    // Audio thread: runs every job, on the pool when the block is heavy;
    // false when a job stalled.
    bool runJobs(size_t count, bool heavy) noexcept;

    // Audio thread: the tracks that hold clips, in track order.
    void collectClipTracks(const AudioClipStore* store) noexcept;
    bool hasClips(int32_t trackId) const noexcept;
    static bool hasBus(const TrackBus* buses, size_t busCount, int32_t trackId) noexcept;
    // Audio thread: adds the track's own sound (when it has mixed some) and
    // its clips through its strip into the outputs, and their peaks; false
    // (nothing added) when no clip of the track sounds in the block.
    bool addClipTrack(AudioClipStore& store, int32_t trackId, const SamplerTrack* track,
                      const NativeSampler::Strip& strip, float* const* outputs, int numChannels,
                      int numSamples, int64_t position, double rate, const TimelineScale& scale,
                      float& peakLeft, float& peakRight) noexcept;

    // The block split at the loop's end, then into pieces the buses hold,
    // each piece rendered by renderOwned.
    void renderLooped(float* const* outputs, int numOutputChannels, int numSamples) noexcept;
    void renderPieces(float* const* outputs, int numOutputChannels, int numSamples) noexcept;
    void renderOwned(float* const* outputs, int numOutputChannels, int numSamples) noexcept;
    // Audio thread. Adds every bus (through its track's strip) into the
    // outputs in track order and meters it.
    void mixBuses(float* const* outputs, int numChannels, int numSamples, TrackMeters* meters) noexcept;
    void addTestTone(float* const* outputs, int numOutputChannels, int numSamples, double rate) noexcept;
    // Audio thread: a sampler track's own sound into the effects' sends, as
    // addTrackInto lays it out for the outputs.
    void sendTrack(int32_t trackId, const SamplerTrack& track, float* const* outputs, int numChannels,
                   int numSamples) noexcept;

    std::atomic<double> sampleRate{44100.0};
    std::atomic<double> timelineRate{0.0};
    std::atomic<int> bufferSize{512};
    std::atomic<bool> testToneEnabled{false};
    std::atomic<float> testToneFrequency{440.0f};
    std::atomic<float> testToneLevel{0.1f};

    std::atomic<MidiEventQueue*> midiQueue{nullptr};
    std::atomic<TimedMidiQueue*> timedMidiQueue{nullptr};
    std::atomic<NativeSampler*> sampler{nullptr};
    std::atomic<Transport*> transport{nullptr};
    std::atomic<NoteScheduler*> scheduler{nullptr};
    std::atomic<AudioClipStore*> clips{nullptr};
    std::atomic<MidiClipStore*> midiClips{nullptr};
    std::atomic<Mixer*> mixer{nullptr};
    std::atomic<PluginRenderer*> pluginHost{nullptr};
    std::atomic<TrackMeters*> trackMeters{nullptr};
    std::atomic<RenderCommandQueue*> commandQueue{nullptr};
    std::atomic<InputMonitor*> inputMonitor{nullptr};

    // Set by prepare and the device notifications, honoured by the audio
    // thread at the start of its next block, so the phase itself stays owned
    // by the audio thread.
    std::atomic<bool> phaseResetPending{false};
    // Set with it: the workers take the rendering thread's scheduling again.
    std::atomic<bool> schedulingRefresh{false};
    double testTonePhase = 0.0;
    // Set with it too: the effects start the next block without a tail.
    std::atomic<bool> effectsClearPending{false};
    MasterEffects effects;                      // audio thread
    NoteOrder noteOrder;                        // audio thread: each sample's delivery order
    std::vector<ScheduledNote> blockEvents;     // audio thread: live, then scheduled; capacity kept
    std::vector<ScheduledNote> scheduledEvents; // audio thread: the scheduler's part; capacity kept
    std::vector<ScheduledNote> clipEvents;      // audio thread: the MIDI clips' part; capacity kept
    std::vector<ScheduledNote> mergedEvents;    // audio thread: both merged; capacity kept

    std::unique_ptr<RenderWorkerPool> workerPool; // owner
    std::atomic<int> stallLimitMs{0};
    std::vector<TrackJob> trackJobs; // audio thread; capacity kept, in track order
    std::vector<uint32_t> jobOrder;  // audio thread: plug-in jobs first, then the heaviest first
    // Audio thread: the parts of whole instruments rendered as jobs of their
    // own (a track job's index, a part), in track order.
    struct PartJob
    {
        uint32_t trackJob;
        uint32_t part;
    };
    std::vector<PartJob> partJobs;
    int partSamples = 0; // the samples of the piece partJobs render
    // Audio thread: marks the whole instruments whose parts become jobs of
    // their own when a heavy block has fewer heavy tracks than threads;
    // false when none is marked. markedWeight: the marked tracks' weight.
    bool markPartTracks(NativeSampler* noteSampler, int64_t& markedWeight) noexcept;
    // Audio thread: after the last stretch, the marked tracks' parts on the
    // pool, then their sums; every mark cleared. False when a job stalled.
    bool runPartJobs(NativeSampler* noteSampler, bool rendered) noexcept;
    static void runPartJob(void* renderer, size_t index) noexcept;
    size_t pluginJobs = 0;           // audio thread: the jobs of jobOrder that run plug-in chains
    std::vector<int32_t> clipTracks; // audio thread: tracks with clips, sorted; capacity kept
    std::vector<float> clipLeft;     // audio thread: one track's clips in a block
    std::vector<float> clipRight;
    // The block the jobs belong to, read by every rendering thread.
    NativeSampler* jobSampler = nullptr;
    PluginRenderer* jobPlugins = nullptr;
    int jobSamples = 0;
    bool jobLastStretch = true;
    // Which part of each job a run does (a heavy block with chains on the
    // workers runs the tracks' voices and their chains apart).
    enum JobPass
    {
        wholeJob,
        samplerPart,
        chainPart
    };
    // Read by a job as it starts, also by one that is then given up.
    std::atomic<JobPass> jobPass{wholeJob};
    uint32_t jobFpControl = 0; // the rendering thread's floating-point control
    BlockTiming jobTiming;
};
