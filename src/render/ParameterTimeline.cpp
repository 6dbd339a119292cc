/*
 * Holds timed parameter changes in a heap and hands each block those due before its end, earliest
 * first. A change needs room from reserveRoom before it goes to insert. Whatever leaves the heap,
 * or is refused by insert, is added to taken, which gives that room back.
 */
#include "render/ParameterTimeline.h"

#include <limits>

#include <algorithm>

namespace
{
// The heap keeps the earliest change on top.
bool later(const ParameterChange& a, const ParameterChange& b) noexcept
{
    return a.sampleTime != b.sampleTime ? a.sampleTime > b.sampleTime : a.order > b.order;
}
} // namespace

ParameterTimeline::ParameterTimeline()
{
    heap.reserve(capacity);
}

bool ParameterTimeline::reserveRoom(ParameterChange& change) noexcept
{
    if (sent - taken.load(std::memory_order_acquire) >= capacity)
        return false;
    // Doubles as the tie-breaker in later: changes at the same sample come out in the order they
    // reserved room.
    change.order = sent++;
    return true;
}

void ParameterTimeline::insert(const ParameterChange& change) noexcept
{
    if (heap.size() >= heap.capacity())
    {
        taken.fetch_add(1, std::memory_order_release); // never with reserved room
        return;
    }
    heap.push_back(change); // within the capacity: no allocation
    std::push_heap(heap.begin(), heap.end(), later);
}

size_t ParameterTimeline::collectBlock(int64_t blockStart, int numSamples, ParameterChange* out,
                                       size_t maxChanges) noexcept
{
    size_t count = 0;
    const int64_t length = numSamples > 0 ? numSamples : 0;
    // Saturated: a position near the end of the timeline must not overflow.
    const int64_t blockEnd =
        blockStart > std::numeric_limits<int64_t>::max() - length ? std::numeric_limits<int64_t>::max()
                                                                  : blockStart + length;
    // Changes beyond maxChanges stay in the heap for a later call.
    while (!heap.empty() && count < maxChanges && heap.front().sampleTime < blockEnd)
    {
        std::pop_heap(heap.begin(), heap.end(), later);
        ParameterChange change = heap.back();
        heap.pop_back();
        // Late changes are delivered at the block's start, not dropped: with blockStart 1000, a
        // change at 1010 gets offset 10, one at 990 gets 0.
        change.blockOffset =
            change.sampleTime > blockStart ? static_cast<int32_t>(change.sampleTime - blockStart) : 0;
        out[count++] = change;
    }
    if (count > 0)
        taken.fetch_add(count, std::memory_order_release);
    return count;
}

void ParameterTimeline::clear() noexcept
{
    // Counted before the heap is emptied, while its size is still known.
    taken.fetch_add(heap.size(), std::memory_order_release);
    heap.clear();
}

void ParameterTimeline::removeSlots(const int32_t* slots, size_t count) noexcept
{
    // The binary search needs slots in ascending order.
    const auto kept = std::remove_if(heap.begin(), heap.end(),
                                     [slots, count](const ParameterChange& change)
                                     { return std::binary_search(slots, slots + count, change.slotId); });
    const size_t removed = static_cast<size_t>(heap.end() - kept);
    heap.erase(kept, heap.end()); // shrinking: no allocation
    // Closing the gaps breaks the heap order, which push_heap and pop_heap rely on.
    std::make_heap(heap.begin(), heap.end(), later);
    if (removed > 0)
        taken.fetch_add(removed, std::memory_order_release);
}
