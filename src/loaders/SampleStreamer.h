#pragma once
// The engine's one background reader of streamed samples. Loaders create
// every stream through it; it keeps each stream's region filled from the
// preload on, ahead of the furthest frame its voices reached, while any voice
// plays it, and drops the frames beyond the preload of a stream nobody has
// played for a while, so memory stays near the preloads while a piece plays
// a large library.
//
// The audio thread never calls it: voices only touch their SampleStream's
// atomics. The reader learns there is work by looking at those atomics
// every pollMillis (no wake-up from the audio thread, which must not make a
// system call). Host-side calls take a short lock the reader holds only to
// copy the list of streams.

#include "loaders/FileSampleStream.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SampleStreamer
{
public:
    struct Timing
    {
        int64_t readAheadFrames = 262144; // filled beyond the furthest frame played
        int64_t chunkFrames = 32768;      // per read, so many streams take turns
        int pollMillis = 2;               // while some stream has voices or frames to drop
        int idlePollMillis = 10;          // otherwise
        int evictAfterMillis = 1500;      // unplayed this long: frames beyond the preload dropped
    };

    SampleStreamer();
    explicit SampleStreamer(const Timing& timing);
    // Ends the reader thread; streams still held elsewhere stay readable as
    // far as they were filled.
    ~SampleStreamer();
    SampleStreamer(const SampleStreamer&) = delete;
    SampleStreamer& operator=(const SampleStreamer&) = delete;

    // Host thread. A stream of frames decoded by source, its preload read
    // before it returns; the reader thread serves it from then on. Null with
    // a message when the region cannot be reserved or the preload cannot be
    // read (the caller then reads the sample whole, which reports the file's
    // fault as it always did).
    // path names the file in failure reports.
    std::shared_ptr<FileSampleStream> open(int64_t frames, int64_t preloadFrames, size_t bytesPerFrame,
                                           std::unique_ptr<SampleStreamSource> source, std::string& error,
                                           const std::string& path = std::string());

    // Underruns counted by voices plus failed reads, over every stream this
    // process made (streams gone included).
    uint64_t underrunCount();
    // Bytes the live streams' regions may hold (filled frames).
    uint64_t residentBytes();
    size_t streamCount();

    // For a renderer that may wait (offline): returns once every stream with
    // voices is readable up to minLead frames beyond its furthest frame (or
    // its end or failed frame), or after timeoutMillis. False on timeout.
    bool waitForVoices(int64_t minLead, int timeoutMillis);

    // Host thread: starts the reader unless it runs. A child made by fork()
    // has no reader (only the forking thread goes on in it); a child that
    // plays starts its own here, as open and waitForVoices also do.
    void ensureReader();

    // In a child made by fork(), before anything else touches the streamer:
    // the parent's reader does not exist here, and the lock and conditions
    // it may have held or waited on are made anew.
    void forgetReaderInChild() noexcept;

private:
    void run();
    // One pass over the streams: a chunk for each that needs one, eviction of
    // the idle ones. True when it read anything.
    bool serve(std::vector<std::shared_ptr<FileSampleStream>>& streams, bool& anyBusy);
    int64_t target(const FileSampleStream& stream) const noexcept;
    // With mutex held: starts the reader unless it runs or the streamer ends.
    void startReaderLocked();

    const Timing timing;
    std::mutex mutex;
    std::condition_variable wake;     // new stream, a waiter, or the end
    std::condition_variable progress; // the reader read something
    std::vector<std::weak_ptr<FileSampleStream>> streams;
    bool stopping = false;
    bool kicked = false; // a new stream or a waiter: look now
    std::thread reader;
};

// The process's streamer, made on first use.
SampleStreamer& sampleStreamer();

// Frames of each streamed sample kept in memory from load on, for loads
// after the call; 0 keeps every sample whole in memory. Any thread.
int64_t samplePreloadFrames() noexcept;
void setSamplePreloadFrames(int64_t frames) noexcept;
constexpr int64_t defaultSamplePreloadFrames = 65536;
constexpr int64_t minSamplePreloadFrames = 4096;
