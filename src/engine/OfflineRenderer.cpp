/*
 * Runs one render at a time on its own thread and reports how it went. On the host thread, start
 * stores the request, opens the writer, has the source take the renderer and launches run, which
 * goes block by block: work out the size or the end, wait for streams and presets, render, write.
 * The outcome is stored under outcomeLock first and posted as an event after that. settle joins
 * the thread before a new request replaces the one it reads, and isRunning and the destructor
 * first drop a thread inherited through a fork.
 */
#include "engine/OfflineRenderer.h"

#include "core/JsonText.h"
#include "engine/EngineEvents.h"
#include "loaders/SampleStreamer.h"
#include "render/PresetLoader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <unistd.h>
#include <vector>

namespace
{
// A cancelled render ends within one block; a plug-in that takes longer
// than this for one block leaves the render to end on its own.
constexpr auto cancelWait = std::chrono::seconds(10);
// Before each block, every played stream is read this far past its voices
// (far more than a block moves a voice at any pitch), waiting at most
// streamWaitMillis.
constexpr int64_t streamLeadFrames = 65536;
constexpr int streamWaitMillis = 1000;
// Like the stream wait, this bound applies to each block anew, not to the render as a whole.
constexpr int presetWaitMillis = 10000;
} // namespace

OfflineRenderer::OfflineRenderer(OfflineRenderSource& renderSource) : source(renderSource) {}

OfflineRenderer::~OfflineRenderer()
{
    // Must come before the join: in a forked child the parent's thread does not exist, so there
    // would be nothing to join. The join itself has no time limit, unlike the wait in cancel.
    forgetParentRender();
    cancelRequested.store(true);
    if (thread.joinable())
        thread.join();
}

std::string OfflineRenderer::refusalFor(const OfflineRenderRequest& candidate)
{
    if (candidate.path.empty())
        return "WAV path is empty.";
    // Written as a negated range so that NaN is refused too: both comparisons are false for it.
    if (!(candidate.sampleRate >= minSampleRate && candidate.sampleRate <= maxSampleRate))
        return "Sample rate must be between 8000 and 384000 Hz.";
    if (!WavFileWriter::isSupportedBitDepth(candidate.bitsPerSample))
        return "Bits per sample must be 16, 24 or 32.";
    // The resolved path is dropped here; the call serves only to learn whether the target can be
    // used.
    std::string resolved, targetError;
    if (!WavFileWriter::resolveTarget(candidate.path, resolved, targetError))
        return targetError;
    return {};
}

const char* OfflineRenderer::stateName(State value) noexcept
{
    switch (value)
    {
    case State::idle:
        return "idle";
    case State::rendering:
        return "rendering";
    case State::done:
        return "done";
    case State::failed:
        return "failed";
    case State::cancelled:
        return "cancelled";
    }
    return "idle";
}

void OfflineRenderer::forgetParentRender() noexcept
{
    // The same process id means the thread is really ours, and nothing is touched.
    if (!threadJoinable || threadProcess == getpid())
        return;
    // The parent's thread may have held the lock or waited on the condition
    // at the fork: fresh ones, and the thread object is dropped unjoined.
    new (&outcomeLock) std::mutex();
    new (&ended) std::condition_variable();
    // Built over the old object without destroying it, because the destructor of a joinable
    // std::thread ends the process.
    new (&thread) std::thread();
    threadJoinable = false;
    writer.forget();
    // A render that was still running at the fork reads as cancelled in the child; one that had
    // already ended keeps its outcome.
    if (!threadEnded)
    {
        threadEnded = true;
        state = State::cancelled;
        error.clear();
    }
}

bool OfflineRenderer::isRunning() const noexcept
{
    // Has to precede the lock, which a thread left behind in the parent may have held at the fork.
    // The cast is needed because this const query may replace the members.
    const_cast<OfflineRenderer*>(this)->forgetParentRender();
    const std::lock_guard<std::mutex> lock(outcomeLock);
    return !threadEnded;
}

bool OfflineRenderer::start(const OfflineRenderRequest& newRequest)
{
    settle(); // the caller has seen the previous render end
    request = newRequest;
    cancelRequested.store(false);
    renderedSamples.store(0);
    // -1 stands for an open length and turns into null in the status; run fills in the real count
    // once the file is committed.
    totalSamples.store(request.lengthSamples > 0 ? request.lengthSamples : -1);
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        // threadEnded stays true for now, so if a step below fails, isRunning is already false and
        // there is no thread to join.
        state = State::rendering;
        error.clear();
        streamErrors = StreamReadFailures();
    }
    restartStreamReadFailureWatch();
    std::string reason;
    // A known length over 4 GiB is written as RF64 from the start.
    if (!writer.open(request.path, request.bitsPerSample,
                     static_cast<uint32_t>(std::lround(request.sampleRate)), reason,
                     request.lengthSamples > 0 ? static_cast<uint64_t>(request.lengthSamples) : 0))
    {
        finish(State::failed, reason);
        return false;
    }
    // When the source refuses, endOfflineRender is not called: beginOfflineRender has to undo its
    // own work before it returns false.
    if (!source.beginOfflineRender(request.sampleRate, request.blockSize, reason))
    {
        writer.abandon();
        finish(State::failed, reason);
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        // Cleared before the thread exists. Done afterwards, it could overwrite the true a very
        // short render had already set, and isRunning would never turn false.
        threadEnded = false;
    }
    try
    {
        thread = std::thread([this] { run(); });
    }
    catch (...)
    {
        // The source has already handed over the renderer, so it is given back here, on the host
        // thread, in place of the run that never started.
        writer.abandon();
        source.endOfflineRender();
        {
            const std::lock_guard<std::mutex> lock(outcomeLock);
            threadEnded = true;
        }
        finish(State::failed, "The render thread could not be started.");
        return false;
    }
    threadJoinable = true;
    threadProcess = getpid();
    return true;
}

void OfflineRenderer::finish(State outcome, const std::string& reason)
{
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        state = outcome;
        error = reason;
    }
    // Called with the lock released, since announceEnd takes the same non-recursive mutex.
    announceEnd(outcome);
}

void OfflineRenderer::announceEnd(State outcome) noexcept
{
    // Building the text can run out of memory. The event is then lost, but the outcome is already
    // stored and the status still shows it.
    try
    {
        std::string event = "{\"type\":\"renderFinished\",\"state\":\"";
        event += stateName(outcome);
        event += "\",\"path\":";
        // Read without a lock: start and forgetOutcome join the render thread through settle
        // before they replace the request.
        appendJsonString(event, request.path);
        StreamReadFailures failedReads;
        {
            const std::lock_guard<std::mutex> lock(outcomeLock);
            failedReads = streamErrors;
        }
        event += ",\"streamErrors\":";
        appendJsonInt(event, static_cast<int64_t>(failedReads.count));
        event += ",\"streamErrorPath\":";
        appendJsonString(event, failedReads.firstPath);
        event += '}';
        EngineEvents::instance().post(std::move(event));
    }
    catch (...)
    {
    }
}

void OfflineRenderer::run()
{
    const int blockSize = std::max(request.blockSize, 1);
    const double rate = request.sampleRate;
    const int64_t start = request.startSample;
    const bool open = request.lengthSamples <= 0;
    // Both limits are counts of samples at the render's rate: at 48000 Hz, 4800 of silence and
    // 480000 of tail.
    const int64_t silenceNeeded = std::llround(silenceSeconds * rate);
    const int64_t maxTail = std::llround(maxTailSeconds * rate);

    State outcome = State::done;
    std::string reason;
    try
    {
        std::vector<float> left(static_cast<size_t>(blockSize)), right(static_cast<size_t>(blockSize));
        float* outputs[2] = {left.data(), right.data()};
        int64_t rendered = 0;
        int64_t eventsEnd = start; // the tail is counted from here
        // Kept outside the block loop, so a silence may span blocks.
        int64_t silentRun = 0;
        bool complete = false;
        while (!complete)
        {
            // The one place a cancel is noticed, so the waits and the block under way finish
            // first.
            if (cancelRequested.load(std::memory_order_relaxed))
            {
                outcome = State::cancelled;
                break;
            }
            int numSamples = blockSize;
            if (!open)
            {
                const int64_t remaining = request.lengthSamples - rendered;
                if (remaining <= 0)
                    break;
                // The last block may be short: a length of 1000 with blocks of 512 gives 512 and
                // then 488.
                numSamples = static_cast<int>(std::min<int64_t>(remaining, blockSize));
            }
            else
            {
                // Asked every block: notes and clips added during the render count.
                eventsEnd = std::max(eventsEnd, source.timelineEnd(rate));
            }

            const int64_t position = start + rendered;
            // Not real time: streamed samples' voices get their frames before
            // the block rather than silence in it (bounded, so a stalled disk
            // only makes the render slow).
            sampleStreamer().waitForVoices(streamLeadFrames, streamWaitMillis);
            // So do the presets program changes asked for (those of clips and
            // scheduled messages were asked for ahead of their notes).
            PresetLoader::instance().waitIdle(presetWaitMillis);
            if (!source.renderOfflineBlock(outputs, numSamples, position))
            {
                // The host holds the render state for a moment.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                // rendered has not moved, so the same position is asked for again, after another
                // look at the cancel flag.
                continue;
            }

            int keep = numSamples;
            if (open)
            {
                for (int i = 0; i < numSamples; ++i)
                {
                    const int64_t at = position + i;
                    const double peak = std::max(std::fabs(left[static_cast<size_t>(i)]),
                                                 std::fabs(right[static_cast<size_t>(i)]));
                    // Silence counts only from eventsEnd on, so a rest between notes does not end
                    // the file. With nothing stored, start 0, 48000 Hz and blocks of 512, nine
                    // silent blocks give 4608; the tenth reaches 4800 at i = 191, so keep is 192.
                    silentRun = at >= eventsEnd && peak < silenceLevel ? silentRun + 1 : 0;
                    if (silentRun >= silenceNeeded || at + 1 - eventsEnd >= maxTail)
                    {
                        keep = i + 1;
                        complete = true;
                        break;
                    }
                }
            }
            // Writes keep rather than numSamples, which cuts the file at the exact sample where
            // the tail ended.
            if (!writer.write(outputs[0], outputs[1], keep, reason))
            {
                outcome = State::failed;
                break;
            }
            rendered += keep;
            renderedSamples.store(rendered, std::memory_order_relaxed);
        }
        if (outcome == State::done)
        {
            // A failed commit changes the outcome, so the abandon below still runs for it.
            if (!writer.commit(reason))
                outcome = State::failed;
            else if (open)
                totalSamples.store(rendered);
        }
    }
    catch (const std::exception& e)
    {
        outcome = State::failed;
        reason = std::string("Unexpected render failure: ") + e.what() + ".";
    }
    catch (...)
    {
        outcome = State::failed;
        reason = "Unexpected render failure.";
    }
    // Covers a cancel, a failed write or commit and an exception alike.
    if (outcome != State::done)
        writer.abandon();
    source.endOfflineRender();
    StreamReadFailures failedReads;
    try
    {
        failedReads = watchedStreamReadFailures();
    }
    catch (...)
    {
        failedReads.count = 1; // the count at least, should the path not fit in memory
    }
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        state = outcome;
        error = outcome == State::failed ? reason : std::string();
        streamErrors = std::move(failedReads);
        // Set under the same lock as the state, so whoever sees the thread as ended also reads its
        // final outcome.
        threadEnded = true;
    }
    ended.notify_all();
    // Still on the render thread, so the join in settle also waits until the event has been
    // posted.
    announceEnd(outcome);
}

void OfflineRenderer::cancel()
{
    cancelRequested.store(true);
    std::unique_lock<std::mutex> lock(outcomeLock);
    // Returns at once when no render runs, as threadEnded is then true. After a timeout the render
    // may still be going, so isRunning has to be asked.
    ended.wait_for(lock, cancelWait, [this] { return threadEnded; });
}

bool OfflineRenderer::settle()
{
    // threadJoinable is cleared after the join, so a second call returns false, as does one after
    // a start that failed before its thread existed.
    if (!threadJoinable || isRunning())
        return false;
    thread.join();
    threadJoinable = false;
    return true;
}

bool OfflineRenderer::forgetOutcome()
{
    if (isRunning())
        return false;
    // Joins first, because the ending thread may still be reading request.path for its event.
    settle();
    const std::lock_guard<std::mutex> lock(outcomeLock);
    state = State::idle;
    error.clear();
    streamErrors = StreamReadFailures();
    request = OfflineRenderRequest{};
    return true;
}

const char* OfflineRenderer::getStatusJson()
{
    State current;
    std::string reason;
    StreamReadFailures failedReads;
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        current = state;
        reason = error;
        failedReads = streamErrors;
    }
    // streamErrors is filled in when the render ends; until then the count comes from the running
    // watch.
    if (current == State::rendering)
        failedReads = watchedStreamReadFailures();
    std::string text;
    text.reserve(160 + request.path.size() + reason.size());
    text += "{\"state\":\"";
    text += stateName(current);
    text += "\",\"renderedSamples\":";
    // The counters keep the last render's values after forgetOutcome, so idle reports 0 in their
    // place.
    appendJsonInt(text, current == State::idle ? 0 : renderedSamples.load());
    text += ",\"totalSamples\":";
    const int64_t total = current == State::idle ? 0 : totalSamples.load();
    if (total < 0)
        text += "null";
    else
        appendJsonInt(text, total);
    text += ",\"path\":\"";
    appendJsonEscaped(text, current == State::idle ? std::string() : request.path);
    text += "\",\"error\":\"";
    appendJsonEscaped(text, reason);
    text += "\",\"streamErrors\":";
    appendJsonInt(text, static_cast<int64_t>(failedReads.count));
    text += ",\"streamErrorPath\":";
    appendJsonString(text, failedReads.firstPath);
    text += '}';
    statusJson = std::move(text);
    return statusJson.c_str();
}
