/*
 * Moves input samples from the audio callback to WAV files, with each slot's atomic phase deciding
 * which thread may touch it. arm fills a slot and publishes it as armed; beginBlock turns it to
 * recording and fills its ring; a stopped transport, disarm or a failure turns it to stopping;
 * runWriter empties the ring and closes the file through finish, which leaves done or failed. The
 * audio thread marks its visits with inAudio, so other threads change the phase first and then
 * wait for the mark to clear. addMonitoring relies on the inputs beginBlock stored for the same
 * block.
 */
#include "engine/TrackRecorder.h"

#include "core/JsonText.h"
#include "engine/EngineEvents.h"

#include <algorithm>
#include <chrono>

namespace
{
// Polls instead of blocking on a condition variable, because the audio thread that clears the flag
// must not have to notify anyone. The flag is tested before the deadline, so a timeout of 0 still
// gives one look. False means the flag was still set when time ran out.
bool waitWhile(const std::atomic<bool>& flag, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flag.load())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}
} // namespace

TrackRecorder::TrackRecorder() = default;

TrackRecorder::~TrackRecorder()
{
    {
        // Set under the lock so the writer thread cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> guard(writerLock);
        stopWriter = true;
    }
    writerWake.notify_all();
    // The thread exists only once a track has been armed. After the join this thread alone plays
    // the writer's part, so drain may be called from here.
    if (writerThread.joinable())
        writerThread.join();
    // A take in progress when the engine goes keeps what it has.
    for (Slot& slot : slots)
    {
        const int phase = slot.phase.load();
        if (phase == recordingPhase || phase == stoppingPhase)
        {
            slot.phase.store(stoppingPhase);
            std::string error;
            if (drain(slot, error) && slot.writer != nullptr)
                slot.writer->commit(error);
        }
    }
}

// trackId is a plain field that arm writes while the slot is configuring, so it is compared only
// in the later phases. Finished and failed slots are found too, which lets a track be armed again
// in its old slot.
TrackRecorder::Slot* TrackRecorder::find(int32_t trackId) noexcept
{
    for (Slot& slot : slots)
    {
        const int phase = slot.phase.load();
        if (phase != freePhase && phase != configuringPhase && slot.trackId == trackId)
            return &slot;
    }
    return nullptr;
}

// Refuses recording and stopping slots, which belong to the audio and writer threads until the
// take is finished. The exchange fails if the phase moved since it was read, for example when a
// block just turned armed into recording.
bool TrackRecorder::takeFromAudio(Slot& slot)
{
    int phase = slot.phase.load();
    if (phase != armedPhase && phase != donePhase && phase != failedPhase && phase != freePhase)
        return false;
    if (!slot.phase.compare_exchange_strong(phase, configuringPhase))
        return false;
    // Configuring is set before the mark is read: a block either sees it or
    // is waited for here.
    waitWhile(slot.inAudio, waitMilliseconds);
    // The exchange makes sure the count drops once per monitored slot. Arming a track again passes
    // through here as well, so its monitoring has to be switched on anew.
    if (slot.monitored.exchange(false))
        monitoredCount.fetch_sub(1);
    return true;
}

// Claims a slot, opens the file and only then publishes the slot as armed. The temporary file
// therefore exists before the transport starts, and an unusable path is reported here rather than
// during the take.
bool TrackRecorder::arm(int32_t trackId, int inputChannel, const std::string& wavPath, double sampleRate,
                        int roundTripLatency, std::string& error)
{
    if (inputChannel < 0)
    {
        error = "The input channel must be 0 or more (-1 disarms).";
        return false;
    }
    if (wavPath.empty())
    {
        error = "The recording needs a WAV file path.";
        return false;
    }
    Slot* slot = find(trackId);
    if (slot != nullptr)
    {
        const int phase = slot->phase.load();
        if (phase == recordingPhase || phase == stoppingPhase)
        {
            error = "Track " + std::to_string(trackId) +
                    " is recording; stop the transport before arming it again.";
            return false;
        }
        if (!takeFromAudio(*slot))
        {
            error = "Track " + std::to_string(trackId) + " is busy; try again.";
            return false;
        }
    }
    else
    {
        // Only free slots are claimed. A done or failed take keeps its slot, and counts towards
        // the limit, until its track is disarmed or armed again.
        for (Slot& candidate : slots)
        {
            int expected = freePhase;
            if (candidate.phase.compare_exchange_strong(expected, configuringPhase))
            {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr)
        {
            error = "Too many tracks are armed (at most " + std::to_string(maxRecordings) + ").";
            return false;
        }
    }

    auto writer = std::make_unique<WavFileWriter>();
    // The channel count has to be set before open, which derives the frame size and the size limit
    // from it. Keeping the file after a failed write is what lets finish save the part already on
    // disk.
    writer->setChannelCount(1);
    writer->setKeepAfterWriteFailure(true);
    // A rate below 1, or NaN, falls back to 44100. Others are rounded to whole hertz, so 47999.6
    // becomes 48000.
    const double rate = sampleRate >= 1.0 ? sampleRate : 44100.0;
    if (!writer->open(wavPath, 24, static_cast<uint32_t>(rate + 0.5), error))
    {
        // The slot goes back to free even if it held an earlier take, so that take leaves the
        // status list.
        slot->phase.store(freePhase);
        return false;
    }
    // The ring is allocated on the slot's first use and kept for later takes; the audio thread
    // must find it ready.
    if (slot->ring == nullptr)
        slot->ring = std::make_unique<float[]>(ringFrames);
    {
        // statusJson and finish read these texts under the same lock. Replacing the writer
        // destroys the previous one, which deletes its temporary file if that was never committed.
        std::lock_guard<std::mutex> guard(textLock);
        slot->path = wavPath;
        slot->error.clear();
        slot->writer = std::move(writer);
    }
    slot->trackId = trackId;
    slot->inputChannel = inputChannel;
    slot->roundTrip = roundTripLatency > 0 ? roundTripLatency : 0;
    slot->written.store(0);
    slot->read.store(0);
    slot->frames.store(0);
    slot->startSample.store(0);
    slot->overflowed.store(false);
    // Must come last: this store hands the plain fields above to the audio thread, which skips
    // slots below the armed phase.
    slot->phase.store(armedPhase);

    std::lock_guard<std::mutex> guard(writerLock);
    // The writer thread starts with the first successful arm and then serves all slots until the
    // recorder is destroyed.
    if (!writerThread.joinable())
        writerThread = std::thread([this] { runWriter(); });
    return true;
}

bool TrackRecorder::disarm(int32_t trackId, std::string& error)
{
    Slot* slot = find(trackId);
    if (slot == nullptr)
    {
        error = "Track " + std::to_string(trackId) + " is not armed.";
        return false;
    }
    // Twice: the audio thread may start the take between the two looks.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        int phase = recordingPhase;
        // A failed exchange leaves the actual phase in the variable, so a take that is already
        // stopping also counts as success. The file is not finished yet on return; the writer
        // thread does that.
        if (slot->phase.compare_exchange_strong(phase, stoppingPhase) || phase == stoppingPhase)
        {
            // The take ends as when the transport stops; the slot stays listed.
            if (slot->monitored.exchange(false))
                monitoredCount.fetch_sub(1);
            return true;
        }
        // Reached for armed, done and failed slots. Abandoning deletes the unused temporary file
        // of an armed slot, while a committed take has no temporary name left and keeps its file.
        if (takeFromAudio(*slot))
        {
            {
                std::lock_guard<std::mutex> guard(textLock);
                if (slot->writer != nullptr)
                    slot->writer->abandon();
                slot->writer.reset();
            }
            slot->phase.store(freePhase);
            return true;
        }
    }
    error = "Track " + std::to_string(trackId) + " is busy; try again.";
    return false;
}

bool TrackRecorder::setMonitoring(int32_t trackId, bool enabled, std::string& error)
{
    Slot* slot = find(trackId);
    if (slot == nullptr)
    {
        error = "Track " + std::to_string(trackId) + " has no input: arm it with an input channel first.";
        return false;
    }
    // The count changes only when the flag does, so enabling twice still adds 1. The audio thread
    // uses the count to leave early when nothing is monitored.
    if (slot->monitored.exchange(enabled) != enabled)
        monitoredCount.fetch_add(enabled ? 1 : -1);
    return true;
}

// Free and configuring slots are left out, and stopping is reported as recording because the file
// does not have its final name yet. The frames value counts what was handed to the file, so it
// trails the audio thread by what is still in the ring.
std::string TrackRecorder::statusJson()
{
    std::string out = "{\"recordings\":[";
    bool first = true;
    std::lock_guard<std::mutex> guard(textLock);
    for (Slot& slot : slots)
    {
        const int phase = slot.phase.load();
        const char* state = nullptr;
        switch (phase)
        {
        case armedPhase:
            state = "armed";
            break;
        case recordingPhase:
        case stoppingPhase:
            state = "recording";
            break;
        case donePhase:
            state = "done";
            break;
        case failedPhase:
            state = "failed";
            break;
        default:
            break;
        }
        if (state == nullptr)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "{\"trackId\":";
        appendJsonInt(out, slot.trackId);
        out += ",\"path\":";
        appendJsonString(out, slot.path);
        out += ",\"state\":";
        appendJsonString(out, state);
        out += ",\"startSample\":";
        appendJsonInt(out, slot.startSample.load());
        out += ",\"frames\":";
        appendJsonInt(out, static_cast<int64_t>(slot.frames.load()));
        out += ",\"error\":";
        appendJsonString(out, slot.error);
        out += '}';
    }
    out += "]}";
    return out;
}

// Looks only for the stopping phase. A take still recording does not hold this up; it starts to
// count once a block has seen the transport stopped or disarm has ended it.
bool TrackRecorder::waitUntilSettled(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        bool busy = false;
        for (const Slot& slot : slots)
            busy = busy || slot.phase.load() == stoppingPhase;
        if (!busy)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TrackRecorder::beginBlock(const float* const* inputs, int numInputs, int numSamples, bool playing,
                               int64_t timelinePosition) noexcept
{
    blockInputs = inputs;
    // Without inputs the count is 0, so every channel index falls outside it and the slots record
    // silence instead of reading a null array.
    blockInputCount = inputs != nullptr ? numInputs : 0;
    blockSamples = numSamples > 0 ? numSamples : 0;
    monitorOffset = 0;
    for (Slot& slot : slots)
    {
        // Relies on the order of the Phase values: free and configuring come before armed. It is
        // only a quick filter, since the phase is read again once inAudio is set.
        if (slot.phase.load(std::memory_order_relaxed) < armedPhase)
            continue;
        // The mark goes up before the phase is read, while the other threads change the phase
        // before they read the mark. One side therefore sees the other, and a ring is not reused
        // under a running copy.
        slot.inAudio.store(true);
        int phase = slot.phase.load();
        // If the host took the slot in the meantime, the exchange fails and puts the new phase in
        // the variable, so none of the branches below applies.
        if (phase == armedPhase && playing && slot.phase.compare_exchange_strong(phase, recordingPhase))
        {
            // The input of this block left the outputs roundTrip samples
            // ago; what came back from before the timeline's start is left out.
            const int64_t first = timelinePosition - slot.roundTrip;
            // With a round trip of 1000, a start at 48000 gives startSample 47000 and no skip. A
            // start at 0 gives startSample 0 and 1000 frames to skip: blocks of 512 drop 512, then
            // 488, and the second block records its last 24 frames.
            slot.skip = first < 0 ? -first : 0;
            slot.startSample.store(first < 0 ? 0 : first);
            phase = recordingPhase;
        }
        if (phase == recordingPhase && !playing)
            slot.phase.compare_exchange_strong(phase, stoppingPhase);
        else if (phase == recordingPhase && blockSamples > 0)
        {
            const int skipped = static_cast<int>(std::min<int64_t>(slot.skip, blockSamples));
            slot.skip -= skipped;
            uint64_t count = static_cast<uint64_t>(blockSamples - skipped);
            const uint64_t written = slot.written.load(std::memory_order_relaxed);
            // Both counters only grow during a take, so their difference is the fill level. With
            // 300000 written and 50000 read, 250000 frames wait and 12144 are free.
            const uint64_t space = ringFrames - (written - slot.read.load(std::memory_order_acquire));
            if (count > space)
            {
                slot.overflowed.store(true, std::memory_order_relaxed);
                count = space;
            }
            const float* source =
                slot.inputChannel < blockInputCount ? blockInputs[slot.inputChannel] : nullptr;
            float* ring = slot.ring.get();
            // The mask works because the ring size is a power of two: position 262143 is the last
            // element and 262144 lands on 0 again. A channel the device does not deliver is
            // recorded as silence, which keeps the take's length right.
            for (uint64_t i = 0; i < count; ++i)
                ring[(written + i) & (ringFrames - 1)] =
                    source != nullptr ? source[static_cast<uint64_t>(skipped) + i] : 0.0f;
            // The release store comes after the samples, so a writer that sees the new count also
            // sees the data.
            slot.written.store(written + count, std::memory_order_release);
        }
        slot.inAudio.store(false);
    }
}

void TrackRecorder::addMonitoring(const NativeSampler* sampler, bool anySolo, float* const* outputs,
                                  int numChannels, int numSamples) noexcept
{
    const int offset = monitorOffset;
    // Advanced before any early return, so later pieces of the block stay aligned. Pieces of 200
    // and 312 frames read the inputs from 0 and from 200.
    monitorOffset += numSamples;
    if (blockInputs == nullptr || outputs == nullptr || numChannels <= 0 ||
        monitoredCount.load(std::memory_order_acquire) == 0 || offset + numSamples > blockSamples)
        return;
    for (Slot& slot : slots)
    {
        if (!slot.monitored.load(std::memory_order_relaxed))
            continue;
        slot.inAudio.store(true);
        const int phase = slot.phase.load();
        // The flag is read again under the mark, because the slot may have been taken since the
        // first look.
        const float* source =
            phase >= armedPhase && slot.monitored.load() && slot.inputChannel < blockInputCount
                ? blockInputs[slot.inputChannel]
                : nullptr;
        if (source != nullptr)
        {
            NativeSampler::Strip strip;
            if (sampler != nullptr)
                strip = sampler->stripOf(slot.trackId, anySolo);
            else
                strip.heard = !anySolo;
            const float gains[2] = {strip.heard ? strip.volume * strip.gainLeft : 0.0f,
                                    strip.heard ? strip.volume * strip.gainRight : 0.0f};
            for (int channel = 0; channel < numChannels && channel < 2; ++channel)
                if (float* out = outputs[channel])
                    for (int i = 0; i < numSamples; ++i)
                        out[i] += source[offset + i] * gains[channel];
        }
        slot.inAudio.store(false);
    }
}

// Reads the end once, so frames arriving meanwhile wait for the next pass and the loop cannot
// chase the audio thread. On failure the unread frames stay in the ring.
bool TrackRecorder::drain(Slot& slot, std::string& error)
{
    const uint64_t written = slot.written.load(std::memory_order_acquire);
    uint64_t read = slot.read.load(std::memory_order_relaxed);
    while (read < written)
    {
        const uint64_t at = read & (ringFrames - 1);
        // Limits a write to the contiguous part of the ring. Reading from 262000 to 262500 takes
        // 144 frames up to the end, then 356 from the start.
        const uint64_t count = std::min(written - read, ringFrames - at);
        if (slot.writer == nullptr ||
            !slot.writer->write(slot.ring.get() + at, nullptr, static_cast<int>(count), error))
            return false;
        read += count;
        slot.read.store(read, std::memory_order_release);
        slot.frames.store(slot.writer->getFramesWritten());
    }
    return true;
}

// The slot must already be stopping and out of the audio thread's hands. A given reason takes
// precedence over an error from closing the file, and a take that cannot be committed becomes
// failed even when none was given.
void TrackRecorder::finish(Slot& slot, bool failed, const std::string& reason)
{
    std::string error = reason;
    bool kept = false;
    if (slot.writer != nullptr)
        kept = failed ? slot.writer->commitWhatReachedDisk(error) : slot.writer->commit(error);
    if (!kept)
        failed = true;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(textLock);
        if (failed)
            slot.error = reason.empty() ? error : reason;
        if (slot.writer != nullptr)
            slot.frames.store(slot.writer->getFramesWritten());
        path = slot.path;
    }
    // Stored after the error, frame count and file are settled, since from here on the host may
    // take the slot for a new take. The event follows, so a listener asking for the status finds
    // the failure there.
    slot.phase.store(failed ? failedPhase : donePhase);
    if (failed)
    {
        std::string event = "{\"type\":\"recordingStopped\",\"trackId\":";
        appendJsonInt(event, slot.trackId);
        event += ",\"path\":";
        appendJsonString(event, path);
        event += ",\"reason\":";
        appendJsonString(event, reason.empty() ? error : reason);
        event += '}';
        EngineEvents::instance().post(std::move(event));
    }
}

void TrackRecorder::runWriter()
{
    std::unique_lock<std::mutex> lock(writerLock);
    while (!stopWriter)
    {
        // The lock guards only the stop flag and the thread's start; file work runs without it, so
        // arm does not wait for the disk.
        lock.unlock();
        for (Slot& slot : slots)
        {
            const int phase = slot.phase.load();
            if (phase != recordingPhase && phase != stoppingPhase)
                continue;
            if (phase == stoppingPhase)
                waitWhile(slot.inAudio, waitMilliseconds); // the block that stopped it
            std::string error;
            bool ok = drain(slot, error);
            // Checked after draining, so the frames already in the ring reach the file before the
            // take is ended as failed.
            if (ok && slot.overflowed.load())
            {
                ok = false;
                error = "The recording fell behind: the disk did not keep up.";
            }
            if (!ok)
            {
                // Out of the audio thread's hands before the file is closed.
                slot.phase.store(stoppingPhase);
                waitWhile(slot.inAudio, waitMilliseconds);
                finish(slot, true, error);
            }
            else if (phase == stoppingPhase)
            {
                // Uses the phase read before the drain. A take that stopped during the drain is
                // finished on the next pass, after its last frames were fetched.
                finish(slot, false, std::string());
            }
        }
        lock.lock();
        writerWake.wait_for(lock, std::chrono::milliseconds(writerTickMilliseconds),
                            [this] { return stopWriter; });
    }
}
