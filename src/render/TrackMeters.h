#pragma once
// Per-track peaks of the last block, after each track's fader, and the
// highest peak of each track since the host last took it.
//
// Threads: the audio thread writes one table per block (beginBlock, add,
// endBlock) and flips which of two tables is the published one; the host
// reads the published one (snapshot, takeSnapshot). Everything is allocated
// at construction; entries are atomics, so a host read that overlaps two
// flips sees values of either block, never torn numbers. The held peaks
// live in a fixed open-addressed table keyed by track id: only the audio
// thread claims its slots (raising each peak by compare-and-swap), the host
// takes a peak by exchanging it with 0, and slots are given back only by
// clear(). A track that finds no slot (more than heldCapacity / 4 ids met
// since the last clear, in practice) has its held peak given as the block's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class TrackMeters
{
public:
    static constexpr uint32_t capacity = 1024;
    static constexpr uint32_t heldCapacity = 4096; // a power of two

    struct Peak
    {
        int32_t trackId;
        float left;
        float right;
        // The highest peak since the previous takeSnapshot (snapshot: left
        // and right).
        float heldLeft = 0.0f;
        float heldRight = 0.0f;
    };

    TrackMeters();

    // Audio thread.
    void beginBlock() noexcept;
    void add(int32_t trackId, float left, float right) noexcept;
    void endBlock() noexcept;

    // Host thread. The published tracks in id order.
    std::vector<Peak> snapshot() const;
    // Host thread. As snapshot, with each listed track's held peaks taken
    // (and so set back to 0). Host threads take turns for it.
    std::vector<Peak> takeSnapshot();
    // Host thread, with the audio thread not writing (engine shutdown).
    // Forgets the published and the held peaks.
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

    struct Held
    {
        std::atomic<bool> used{false};
        std::atomic<int32_t> trackId{0};
        std::atomic<float> left{0.0f};
        std::atomic<float> right{0.0f};
    };

    // Audio thread: the track's slot, claimed when it is new; nullptr when
    // none is free within a bounded probe. Host: the slot or nullptr.
    Held* claimHeld(int32_t trackId) noexcept;
    Held* findHeld(int32_t trackId) const noexcept;
    std::vector<Peak> collect() const;

    Table tables[2];
    std::unique_ptr<Held[]> held;
    std::atomic<int> published{0};
    uint32_t writing = 0; // audio thread
};
