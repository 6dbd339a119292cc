/*
 * Fills a sample's fixed memory region from its source, front to back, and drops what lies beyond
 * the preload when no voice uses it. fillPreload, keepStartResident and fillNext take fillMutex
 * and share fillLocked, which writes the frames first and publishes their count in readable
 * afterwards; evict lowers that count before it discards pages. Failed reads also go to a
 * process-wide watch, and a stream's counters are added to a global total when it is destroyed.
 */
#include "loaders/FileSampleStream.h"

#include "platform/VirtualMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace
{
// Streamed samples end their life counting here what their voices counted,
// so the engine's total survives them.
std::atomic<uint64_t> retiredUnderruns{0};

// The failure watch: reader side only (never the audio thread).
std::mutex watchMutex;
StreamReadFailures watched;

// Runs with the stream's fillMutex held, so watchMutex is the inner lock: code holding it must not
// call into a stream's fill. The count rises before the path is copied, so a failure is counted
// even if the copy throws.
void noteReadFailure(const std::string& path) noexcept
{
    try
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (watched.count++ == 0)
            watched.firstPath = path;
    }
    catch (...)
    {
    }
}
} // namespace

void restartStreamReadFailureWatch() noexcept
{
    try
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        watched.count = 0;
        watched.firstPath.clear();
    }
    catch (...)
    {
    }
}

// Returns a copy made under the lock, so count and path belong together.
StreamReadFailures watchedStreamReadFailures()
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    return watched;
}

uint64_t retiredStreamUnderruns() noexcept
{
    // Relaxed order is enough for a lone tally: no other data is published through it.
    return retiredUnderruns.load(std::memory_order_relaxed);
}

std::shared_ptr<FileSampleStream> FileSampleStream::create(int64_t frames, int64_t preload,
                                                           size_t bytesPerFrame,
                                                           std::unique_ptr<SampleStreamSource> source,
                                                           std::string& error)
{
    // Dividing the limit instead of multiplying frames keeps the size computed below from
    // overflowing. The earlier tests must come first: they rule out a negative frames in the cast
    // and a division by zero.
    if (frames <= 0 || bytesPerFrame == 0 || !source ||
        static_cast<uint64_t>(frames) > (SIZE_MAX - paddingBytes) / bytesPerFrame)
    {
        error = "Sample is too long to stream.";
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(frames) * bytesPerFrame + paddingBytes;
    void* mapped = platform::reserveZeroedRegion(bytes);
    if (mapped == nullptr)
    {
        error = std::string("Sample region could not be reserved: ") + std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<FileSampleStream> stream(
        new (std::nothrow) FileSampleStream(frames, preload < 0 ? 0 : preload, bytesPerFrame,
                                            static_cast<uint8_t*>(mapped), bytes, std::move(source)));
    if (!stream)
    {
        // No stream exists to release the region in its destructor, so it is released here.
        platform::releaseRegion(mapped, bytes);
        error = "Out of memory.";
    }
    return stream;
}

FileSampleStream::FileSampleStream(int64_t totalFrames, int64_t preloadFrames, size_t frameBytes,
                                   uint8_t* region, size_t mapped,
                                   std::unique_ptr<SampleStreamSource> frameSource) noexcept
    : SampleStream(totalFrames, preloadFrames), bytesPerFrame(frameBytes), base(region), mappedBytes(mapped),
      source(std::move(frameSource)), limit(totalFrames)
{
}

FileSampleStream::~FileSampleStream()
{
    // Failed reads are added to the underruns here, so the retired total holds both.
    retiredUnderruns.fetch_add(underrunCount() + readFailures(), std::memory_order_relaxed);
    platform::releaseRegion(base, mappedBytes);
}

bool FileSampleStream::fillPreload() noexcept
{
    const std::lock_guard<std::mutex> lock(fillMutex);
    const int64_t want = preloadFrames();
    // A short read lowers the limit to the frames filled, so the next round gets 0 and the loop
    // ends with false instead of retrying forever.
    while (filledFrames() < want)
        if (fillLocked(want - filledFrames()) == 0)
            return false;
    return true;
}

bool FileSampleStream::keepStartResident(int64_t firstFrame, bool backwards) noexcept
{
    const int64_t start = std::max<int64_t>(0, std::min(firstFrame, frames));
    // Filling always runs from frame 0, so backward play needs everything before start, forward
    // play everything up to a window past it. With 1000 frames and a window of 300, start 200
    // wants 500 forwards and 200 backwards; start 900 wants 1000 forwards.
    const int64_t want = backwards ? start : std::min(frames, start + std::min(window, frames - start));
    const std::lock_guard<std::mutex> lock(fillMutex);
    if (want <= preloadFrames())
        return true;
    // The preload is never lowered here. evict takes the same lock and keeps the raised part from
    // now on, even if the read below falls short.
    preload.store(want, std::memory_order_relaxed);
    while (filledFrames() < want)
        if (fillLocked(want - filledFrames()) == 0)
            return false;
    return true;
}

int64_t FileSampleStream::fillNext(int64_t maxFrames) noexcept
{
    const std::lock_guard<std::mutex> lock(fillMutex);
    return fillLocked(maxFrames);
}

// The caller holds fillMutex. Counts are capped by readableLimit(), so the source is never asked
// for frames beyond the region or past a failure.
int64_t FileSampleStream::fillLocked(int64_t maxFrames) noexcept
{
    const int64_t from = filledFrames();
    const int64_t count = std::min(maxFrames, readableLimit() - from);
    if (count <= 0)
        return 0;
    const int64_t got = source->readFrames(from, count, base + static_cast<size_t>(from) * bytesPerFrame);
    const int64_t kept = got < 0 ? 0 : std::min(got, count);
    const int64_t now = from + kept;
    filled.store(now, std::memory_order_relaxed);
    // If 500 frames are asked for from 1000 and 200 come, filled and limit both become 1200. Later
    // calls then return 0 at once, so the failure is counted once until evict resets the limit.
    if (kept < count)
    {
        limit.store(now, std::memory_order_relaxed);
        failures.fetch_add(1, std::memory_order_relaxed);
        noteReadFailure(sourcePath);
    }
    // Published after the frames are in place, so a voice that sees the new count finds their
    // bytes. While the preload is being filled, readable already stands at its end and must not be
    // lowered.
    if (now > readable.load(std::memory_order_relaxed))
        readable.store(now, std::memory_order_seq_cst);
    return kept;
}

bool FileSampleStream::evict() noexcept
{
    const std::lock_guard<std::mutex> lock(fillMutex);
    const int64_t resident = preloadFrames();
    if (filledFrames() <= resident)
        return false;
    // The hint restarts before any voice can see the lowered count: a voice
    // that comes in from now on leaves its own frame here.
    furthest.store(0, std::memory_order_seq_cst);
    // The lowered count must be visible before users is checked; with weaker ordering the check
    // could take effect first and miss a voice that still saw the old count.
    readable.store(resident, std::memory_order_seq_cst);
    if (users.load(std::memory_order_seq_cst) != 0)
    {
        // A voice came in meanwhile: it may already read beyond the preload.
        readable.store(filledFrames(), std::memory_order_seq_cst);
        return false;
    }
    // Whole pages from the first one after the preload's last byte (the
    // system rounds the length up to the mapping's last page).
    const size_t page = platform::pageSize();
    // The page holding the preload's last byte stays. With 4096-byte pages and 10000 bytes to
    // keep, discarding starts at 12288. Rounding up can reach the end of the mapping, hence the
    // test before the discard.
    const size_t keep = static_cast<size_t>(resident) * bytesPerFrame;
    const size_t from = (keep + page - 1) / page * page;
    if (from < mappedBytes)
        platform::discardPages(base + from, mappedBytes - from);
    // The next fill resumes at the preload's end and reads the dropped frames from the source
    // again.
    filled.store(resident, std::memory_order_relaxed);
    // A file that failed may read again (restored): it is tried once more
    // when played next.
    limit.store(frames, std::memory_order_relaxed);
    return true;
}
