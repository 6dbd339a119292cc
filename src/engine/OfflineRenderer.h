#pragma once
// Renders the timeline into a WAV file on a thread of its own, as fast as the
// machine allows: the thread drives the same block renderer a device drives,
// block by block at the render's rate and block size, and streams the blocks
// into a WavFileWriter. With an open length it renders until every stored
// note and clip has ended and the output has stayed below -120 dBFS for
// 0.1 s, with at most 10 s of tail after the last end.
//
// Threads: start, cancel, settle and getStatusJson run on the host thread;
// the render thread calls the source. Progress is published through atomics,
// the outcome under a mutex the render thread takes once at the end.

#include "engine/WavFileWriter.h"
#include "loaders/FileSampleStream.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// What an offline render drives; the engine supplies it.
class OfflineRenderSource
{
public:
    virtual ~OfflineRenderSource() = default;
    // Host thread, before the render thread starts: takes the renderer over
    // for the rate and block size. False with the reason in error.
    virtual bool beginOfflineRender(double sampleRate, int blockSize, std::string& error) = 0;
    // Render thread: one block of the timeline from timeline sample
    // position into two channels of numSamples samples. False when the
    // block could not be rendered now (it is to be rendered again).
    virtual bool renderOfflineBlock(float* const* outputs, int numSamples, int64_t position) noexcept = 0;
    // Render thread: the timeline sample by which every stored note and clip
    // has ended at the render's rate, or -1 when none is stored.
    virtual int64_t timelineEnd(double sampleRate) noexcept = 0;
    // Render thread, once after the last block and before the outcome is
    // published: gives the renderer back.
    virtual void endOfflineRender() noexcept = 0;
};

struct OfflineRenderRequest
{
    std::string path;
    int64_t startSample = 0;
    int64_t lengthSamples = 0; // 0 or less: open, ends on silence
    double sampleRate = 48000.0;
    int bitsPerSample = 24;
    int blockSize = 512;
};

class OfflineRenderer
{
public:
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 384000.0;
    static constexpr double silenceLevel = 1.0e-6; // -120 dBFS
    static constexpr double silenceSeconds = 0.1;
    static constexpr double maxTailSeconds = 10.0;

    explicit OfflineRenderer(OfflineRenderSource& source);
    ~OfflineRenderer(); // cancels a running render and waits for its thread
    OfflineRenderer(const OfflineRenderer&) = delete;
    OfflineRenderer& operator=(const OfflineRenderer&) = delete;

    // Host thread. The refusal text for a request, empty when it may start
    // (running renders are the caller's check).
    static std::string refusalFor(const OfflineRenderRequest& request);

    // Host thread, with no render running (isRunning false). Opens the file,
    // lets the source take the renderer and starts the thread. A file or
    // source failure ends the render at once as "failed" (the status carries
    // the reason); false then.
    bool start(const OfflineRenderRequest& request);

    // Host thread. Asks the thread to stop and waits (bounded) for it to end:
    // the file is removed and the state becomes "cancelled".
    void cancel();

    // Host thread. True while the render thread has not ended.
    bool isRunning() const noexcept;

    // Host thread, with no render running: the status reads "idle" again, as
    // before the first render. False while a render runs.
    bool forgetOutcome();

    // Host thread. Joins an ended render thread; true exactly once per
    // started render, when it did.
    bool settle();

    // Host thread. {"state":...,"renderedSamples":N,"totalSamples":N|null,
    // "path":"...","error":"...","streamErrors":N,"streamErrorPath":"..."};
    // valid until the next call. streamErrors counts the streamed reads that
    // failed during the render (their samples sound silent from there on),
    // streamErrorPath names the file of the first ("" without one).
    const char* getStatusJson();

private:
    enum class State
    {
        idle,
        rendering,
        done,
        failed,
        cancelled
    };
    static const char* stateName(State state) noexcept;

    void run();
    void finish(State outcome, const std::string& error);
    // Posts the "renderFinished" event of an ended render.
    void announceEnd(State outcome) noexcept;

    OfflineRenderSource& source;
    OfflineRenderRequest request;
    WavFileWriter writer;
    // In a child made by fork: a render thread of the parent's is not there;
    // its objects are let go of untouched (the file is the parent's).
    void forgetParentRender() noexcept;

    std::thread thread;
    bool threadJoinable = false; // host thread
    pid_t threadProcess = 0;     // the process that started the thread

    std::atomic<bool> cancelRequested{false};
    std::atomic<int64_t> renderedSamples{0};
    std::atomic<int64_t> totalSamples{0}; // -1 while the length is open

    mutable std::mutex outcomeLock;
    std::condition_variable ended;
    State state = State::idle;       // under outcomeLock
    std::string error;               // under outcomeLock
    bool threadEnded = true;         // under outcomeLock
    StreamReadFailures streamErrors; // under outcomeLock: the ended render's

    std::string statusJson;
};
