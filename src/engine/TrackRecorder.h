#pragma once
// Records device input channels onto tracks: while the transport plays, each
// armed track's input channel goes from the audio thread through a bounded
// lock-free ring of its own to one writer thread, which writes it as a mono
// 24-bit WAV file (a temporary file, renamed when the transport stops). The
// file's first frame is the input that came back from the timeline sample
// startSample: the input lags the output by the device's input and output
// latency, which arming takes from the device.
//
// A track whose input is monitored has its input channel added, through its
// strip, to the block the renderer mixes.
//
// Threads: arm, disarm, setMonitoring and statusJson run on host threads
// (one at a time: the engine's host lock); beginBlock and addMonitoring on
// the audio thread, which only reads atomics and the rings (no lock, no
// allocation, no system call); the writer thread does the file I/O and
// posts "recordingStopped" when a recording ends by a failure. A slot the
// host changes is first taken from the audio thread and the writer, and
// waited for (bounded) while either is inside it.

#include "engine/WavFileWriter.h"
#include "render/InputMonitor.h"
#include "render/sampler/NativeSampler.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TrackRecorder final : public InputMonitor
{
public:
    static constexpr int maxRecordings = 32;
    // Each recording's ring: about 5 seconds at 48 kHz ahead of the writer.
    static constexpr uint64_t ringFrames = uint64_t{1} << 18;
    static constexpr int writerTickMilliseconds = 5;
    static constexpr int waitMilliseconds = 2000;

    TrackRecorder();
    ~TrackRecorder() override; // keeps a take in progress, abandons recordings in progress
    TrackRecorder(const TrackRecorder&) = delete;
    TrackRecorder& operator=(const TrackRecorder&) = delete;

    // Host thread. Arms the track to record its device input channel into
    // wavPath at sampleRate; roundTripLatency is the device's input plus
    // output latency. False with the reason in error.
    bool arm(int32_t trackId, int inputChannel, const std::string& wavPath, double sampleRate,
             int roundTripLatency, std::string& error);
    // Host thread: ends the track's arm; a recording in progress is kept (it
    // ends as if the transport had stopped). False when the track is not armed.
    bool disarm(int32_t trackId, std::string& error);
    bool setMonitoring(int32_t trackId, bool enabled, std::string& error);
    // {"recordings":[{"trackId":2,"path":"…","state":…,"startSample":N,"frames":N,"error":""}]}
    std::string statusJson();
    // Host thread: waits (bounded) until no recording is being finished.
    bool waitUntilSettled(int timeoutMs);

    // Audio thread, before the block renders: the device's inputs of the
    // block, whether the transport plays and where it stands.
    void beginBlock(const float* const* inputs, int numInputs, int numSamples, bool playing,
                    int64_t timelinePosition) noexcept;
    // Audio thread, inside the block (possibly in pieces, in order): adds
    // the next numSamples frames of each monitored input through its track's
    // strip into the first two outputs.
    void addMonitoring(const NativeSampler* sampler, bool anySolo, float* const* outputs, int numChannels,
                       int numSamples) noexcept override;
    // Audio thread, after the block: its inputs are gone.
    void endBlock() noexcept { blockInputs = nullptr; }
    bool anyMonitored() const noexcept { return monitoredCount.load(std::memory_order_acquire) > 0; }

private:
    enum Phase : int
    {
        freePhase,
        configuringPhase, // the host changes the slot
        armedPhase,
        recordingPhase,
        stoppingPhase, // the writer finishes the file
        donePhase,
        failedPhase,
    };
    struct Slot
    {
        std::atomic<int> phase{freePhase};
        std::atomic<bool> inAudio{false};
        std::atomic<bool> monitored{false};
        std::atomic<bool> overflowed{false};
        int32_t trackId = 0;
        int inputChannel = 0;
        int roundTrip = 0;
        std::unique_ptr<float[]> ring;
        std::atomic<uint64_t> written{0}; // audio thread
        std::atomic<uint64_t> read{0};    // writer thread
        std::atomic<int64_t> startSample{0};
        int64_t skip = 0; // audio thread: frames before the timeline's start
        std::atomic<uint64_t> frames{0};
        // Host and writer threads, under textLock.
        std::string path;
        std::string error;
        std::unique_ptr<WavFileWriter> writer;
    };

    Slot* find(int32_t trackId) noexcept;
    // Host thread: takes the slot from the audio thread (phase configuring).
    bool takeFromAudio(Slot& slot);
    void runWriter();
    // Writer thread: the ring's frames into the file; false on a failure.
    bool drain(Slot& slot, std::string& error);
    void finish(Slot& slot, bool failed, const std::string& reason);

    Slot slots[maxRecordings];
    std::atomic<int> monitoredCount{0};
    // The audio thread's block: inputs and how far monitoring has read.
    const float* const* blockInputs = nullptr;
    int blockInputCount = 0;
    int blockSamples = 0;
    int monitorOffset = 0;

    std::mutex textLock;
    std::mutex writerLock;
    std::condition_variable writerWake;
    bool stopWriter = false;
    std::thread writerThread;
    std::vector<float> drainBuffer; // writer thread
};
