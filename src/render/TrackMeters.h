#pragma once
// Per-track peaks of the last block, after each track's fader.
//
// Threads: the audio thread writes one table per block (beginBlock, add,
// endBlock) and flips which of two tables is the published one; the host
// reads the published one (snapshot). Everything is allocated at
// construction; entries are atomics, so a host read that overlaps two
// flips sees values of either block, never torn numbers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class TrackMeters
{
public:
    static constexpr uint32_t capacity = 1024;

    struct Peak
    {
        int32_t trackId;
        float left;
        float right;
    };

    TrackMeters();

    // Audio thread.
    void beginBlock() noexcept;
    void add(int32_t trackId, float left, float right) noexcept;
    void endBlock() noexcept;

    // Host thread. The published tracks in id order.
    std::vector<Peak> snapshot() const;
    // Host thread. Forgets the published peaks (engine shutdown).
    void clear() noexcept;

private:
    struct Entry
    {
        std::atomic<int32_t> trackId{0};
        std::atomic<float> left{0.0f};
        std::atomic<float> right{0.0f};
    };
    struct Table
    {
        std::unique_ptr<Entry[]> entries;
        std::atomic<uint32_t> count{0};
    };

    Table tables[2];
    std::atomic<int> published{0};
    uint32_t writing = 0; // audio thread
};
