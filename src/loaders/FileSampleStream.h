#pragma once
// A streamed sample's frame region and its reader-side state. The region is
// reserved for the whole sample at creation (anonymous, private, without
// committing memory), so its address never changes while pages are filled
// from the source and dropped again; its zero padding lies behind the last
// frame. The audio thread sees only the SampleStream base.
//
// Reader side: fill, evict and a raise of the preload (a loader's, while the
// reader thread may fill) take turns on the stream's own lock, which the
// audio thread never touches.

#include "loaders/SampleStreamSource.h"
#include "samples/OrvanelSampleBuffer.h"
#include "samples/SampleStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class FileSampleStream : public SampleStream
{
public:
    // Bytes of zeros behind the last frame (kernels may load a little past it).
    static constexpr size_t paddingBytes = sampleRegionPadding;

    // Reserves the region for frames of bytesPerFrame bytes; nothing is read
    // yet (readableFrames() already says preload: call fillPreload before any
    // voice sees the stream). Null with a message when the address space
    // cannot be reserved.
    static std::shared_ptr<FileSampleStream> create(int64_t frames, int64_t preload, size_t bytesPerFrame,
                                                    std::unique_ptr<SampleStreamSource> source,
                                                    std::string& error);
    ~FileSampleStream() override;

    uint8_t* region() const noexcept { return base; }
    // The file the frames come from, named in failure reports; set before
    // the stream is shared.
    void setSourcePath(std::string path) noexcept { sourcePath = std::move(path); }
    const std::string& getSourcePath() const noexcept { return sourcePath; }
    size_t frameBytes() const noexcept { return bytesPerFrame; }

    // Reads the preload frames. False when the source gives fewer.
    bool fillPreload() noexcept;
    // SampleStream: raises the preload and reads what it adds at once.
    bool keepStartResident(int64_t firstFrame, bool backwards) noexcept override;

    // Reads at most maxFrames frames from filledFrames() on and makes them
    // readable. Returns the frames read; a short read marks the stream failed
    // at the first frame that did not come (readFailures() grows by one, the
    // stream is not read beyond it again).
    int64_t fillNext(int64_t maxFrames) noexcept;

    // Drops the frames beyond the preload when no voice plays the stream (the
    // eviction protocol of SampleStream). True when they were dropped.
    bool evict() noexcept;

    int64_t filledFrames() const noexcept { return filled.load(std::memory_order_relaxed); }
    // The frame the source failed at, or totalFrames() while none did.
    // Any thread.
    int64_t readableLimit() const noexcept { return limit.load(std::memory_order_relaxed); }
    bool hasFailed() const noexcept { return readableLimit() < frames; }
    uint64_t readFailures() const noexcept { return failures.load(std::memory_order_relaxed); }
    // Bytes of the region that may hold committed pages (the filled frames).
    size_t residentBytes() const noexcept { return static_cast<size_t>(filled) * bytesPerFrame; }

    // Reader-side bookkeeping of the streamer: when it last saw a voice.
    int64_t lastPlayedNanos = 0;

private:
    FileSampleStream(int64_t frames, int64_t preload, size_t bytesPerFrame, uint8_t* base, size_t mapped,
                     std::unique_ptr<SampleStreamSource> source) noexcept;

    int64_t fillLocked(int64_t maxFrames) noexcept;

    std::mutex fillMutex;
    const size_t bytesPerFrame;
    uint8_t* const base;
    const size_t mappedBytes;
    std::unique_ptr<SampleStreamSource> source;
    std::atomic<int64_t> filled{0}; // written with fillMutex held
    std::atomic<int64_t> limit;
    std::atomic<uint64_t> failures{0};
    std::string sourcePath;
};

// The underruns and failed reads counted by streams that no longer exist.
uint64_t retiredStreamUnderruns() noexcept;

// Failed reads of streamed samples since the watch was last restarted, and
// the file of the first of them. One watcher at a time (the offline render,
// which restarts it as it begins); any thread.
struct StreamReadFailures
{
    uint64_t count = 0;
    std::string firstPath;
};
void restartStreamReadFailureWatch() noexcept;
StreamReadFailures watchedStreamReadFailures();
