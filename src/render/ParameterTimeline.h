#pragma once
// Plug-in parameter changes placed on the timeline, delivered in time order
// to the block they fall in.
//
// Threads: the store has one owner, the audio thread while a renderer runs
// (the host hands each change over by render command). Its heap is reserved
// at construction for `capacity` changes; the host asks reserveRoom before
// it sends one, which counts changes sent against those the owner has taken
// out, so the owner never needs to grow it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ParameterChange
{
    int64_t sampleTime = 0;
    uint64_t order = 0; // among changes at one sample, the order they were scheduled in
    int32_t slotId = 0;
    int32_t parameterIndex = 0;
    float value = 0.0f;
    int32_t blockOffset = 0; // set when collected
};

class ParameterTimeline
{
public:
    static constexpr size_t capacity = 32768;

    ParameterTimeline();

    // Host thread. Claims room for one change and numbers it; false when the
    // store is full.
    bool reserveRoom(ParameterChange& change) noexcept;
    // Owner. Adds a change for which room was reserved.
    void insert(const ParameterChange& change) noexcept;
    // Owner. Moves up to maxChanges changes due before blockStart +
    // numSamples into out, in time order, with their offsets in the block
    // (changes already behind the block act at offset 0). Returns how many.
    size_t collectBlock(int64_t blockStart, int numSamples, ParameterChange* out, size_t maxChanges) noexcept;
    // Owner. Drops every change.
    void clear() noexcept;
    // Owner. Drops the changes of the given slots (sorted ascending).
    void removeSlots(const int32_t* slots, size_t count) noexcept;

private:
    std::vector<ParameterChange> heap; // owner; capacity reserved once
    std::atomic<uint64_t> taken{0};    // written by the owner
    uint64_t sent = 0;                 // host thread
};
