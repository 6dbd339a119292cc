#pragma once
// The meeting point of a streamed sample's voices and its background reader.
//
// A sample longer than the preload keeps only its first frames in memory at
// load; the rest of its frame region is filled from the file by the reader
// thread ahead of the voices that play it. Everything the audio thread does
// with a stream is here, as lock-free atomics: it never waits for the disk.
// Frames [0, readableFrames()) hold data; a voice that reaches a frame beyond
// plays silence there and counts an underrun.
//
// Eviction protocol (frames beyond the preload dropped when nobody plays the
// sample): a voice raises `users` before it reads `readable`; the reader
// lowers `readable` to the preload before it looks at `users`, and drops the
// frames only if `users` is still 0. Both sides use sequentially consistent
// order, so a voice either sees the lowered count or the reader sees it.

#include <atomic>
#include <cstdint>

class SampleStream
{
public:
    SampleStream(int64_t totalFrames, int64_t preloadFrames) noexcept
        : frames(totalFrames), window(preloadFrames < totalFrames ? preloadFrames : totalFrames),
          preload(window), readable(window)
    {
    }
    virtual ~SampleStream() = default;
    SampleStream(const SampleStream&) = delete;
    SampleStream& operator=(const SampleStream&) = delete;

    int64_t totalFrames() const noexcept { return frames; }
    // The frames kept in memory for good: at least the preload the stream
    // was opened with, more once zones start further in.
    int64_t preloadFrames() const noexcept { return preload.load(std::memory_order_relaxed); }
    // The preload the stream was opened with: the frames a voice finds in
    // memory from its start on.
    int64_t preloadWindow() const noexcept { return window; }

    // Host thread: a voice may start at firstFrame (a zone's sample offset),
    // or, for one that plays backwards, anywhere before it. Keeps
    // [0, firstFrame + preloadWindow()) in memory for good, or all frames
    // before firstFrame when backwards, so that such a voice finds its start
    // in memory as a voice from the first frame does. False when the frames
    // could not be read.
    virtual bool keepStartResident(int64_t firstFrame, bool backwards) noexcept
    {
        (void)firstFrame;
        (void)backwards;
        return true;
    }

    // Audio thread: frames [0, n) may be read now.
    int64_t readableFrames() const noexcept { return readable.load(std::memory_order_seq_cst); }
    // Audio thread: a voice starts reading; call before readableFrames.
    void voiceStarted(int64_t fromFrame) noexcept
    {
        users.fetch_add(1, std::memory_order_seq_cst);
        voiceReached(fromFrame);
    }
    // Audio thread: the furthest frame a voice reached (the reader's hint of
    // how far ahead to fill), at most once a block per voice.
    void voiceReached(int64_t frame) noexcept
    {
        int64_t seen = furthest.load(std::memory_order_relaxed);
        while (frame > seen && !furthest.compare_exchange_weak(seen, frame, std::memory_order_relaxed))
        {
        }
    }
    void voiceStopped() noexcept { users.fetch_sub(1, std::memory_order_seq_cst); }
    // Audio thread: a voice reached frames that were not there yet.
    void countUnderrun() noexcept { underruns.fetch_add(1, std::memory_order_relaxed); }

    // Reader and status side.
    int activeVoices() const noexcept { return users.load(std::memory_order_seq_cst); }
    int64_t furthestFrame() const noexcept { return furthest.load(std::memory_order_relaxed); }
    uint64_t underrunCount() const noexcept { return underruns.load(std::memory_order_relaxed); }

protected:
    const int64_t frames;
    const int64_t window;
    std::atomic<int64_t> preload; // only grows, on the reader side's lock
    std::atomic<int64_t> readable;
    std::atomic<int64_t> furthest{0};
    std::atomic<int> users{0};
    std::atomic<uint64_t> underruns{0};
};
