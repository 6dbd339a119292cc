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
// Threads: renderBlock runs on the audio thread; deviceAboutToStart and
// deviceStopped come from the device layer around it; the setters and
// prepare run on the host thread and may run while audio is rendering (they
// are atomics). Everything the components hold that the block reads belongs
// to the audio thread while it renders; the host changes it by command.

#include "render/NoteScheduler.h"

#include <atomic>
#include <cstdint>
#include <vector>

class MidiEventQueue;
class NativeSampler;
class Transport;
class AudioClipStore;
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
    void setSampler(NativeSampler* sampler);
    void setTransport(Transport* transport);
    void setScheduler(NoteScheduler* scheduler);
    void setClips(AudioClipStore* clips);
    void setMixer(Mixer* mixer);
    void setPluginHost(PluginRenderer* pluginHost);
    // Where every block publishes the peaks of its tracks after their faders.
    void setTrackMeters(TrackMeters* meters);
    // The commands that change what this renderer owns; applied at the top
    // of every block. While the host holds the render state, blocks are
    // silent and the transport stands.
    void setCommandQueue(RenderCommandQueue* commands);

    // Host thread: stores both values and restarts the test-tone phase.
    void prepare(double sampleRate, int bufferSize) noexcept;
    // Device layer: stores both values and restarts the test-tone phase.
    void deviceAboutToStart(double sampleRate, int bufferSize) noexcept;
    // Device layer or host thread: restarts the test-tone phase.
    void deviceStopped() noexcept;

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

private:
    void renderOwned(float* const* outputs, int numOutputChannels, int numSamples) noexcept;
    // Audio thread. Sends every bus through its track's strip into the
    // outputs and meters it.
    void mixBuses(const TrackBus* buses, size_t count, NativeSampler* strips, float* const* outputs,
                  int numChannels, int numSamples, TrackMeters* meters) noexcept;
    void addTestTone(float* const* outputs, int numOutputChannels, int numSamples, double rate) noexcept;

    std::atomic<double> sampleRate{44100.0};
    std::atomic<int> bufferSize{512};
    std::atomic<bool> testToneEnabled{false};
    std::atomic<float> testToneFrequency{440.0f};
    std::atomic<float> testToneLevel{0.1f};

    std::atomic<MidiEventQueue*> midiQueue{nullptr};
    std::atomic<NativeSampler*> sampler{nullptr};
    std::atomic<Transport*> transport{nullptr};
    std::atomic<NoteScheduler*> scheduler{nullptr};
    std::atomic<AudioClipStore*> clips{nullptr};
    std::atomic<Mixer*> mixer{nullptr};
    std::atomic<PluginRenderer*> pluginHost{nullptr};
    std::atomic<TrackMeters*> trackMeters{nullptr};
    std::atomic<RenderCommandQueue*> commandQueue{nullptr};

    // Set by prepare and the device notifications, honoured by the audio
    // thread at the start of its next block, so the phase itself stays owned
    // by the audio thread.
    std::atomic<bool> phaseResetPending{false};
    double testTonePhase = 0.0;
    std::vector<ScheduledNote> blockEvents;     // audio thread: live, then scheduled; capacity kept
    std::vector<ScheduledNote> scheduledEvents; // audio thread: the scheduler's part; capacity kept
};
