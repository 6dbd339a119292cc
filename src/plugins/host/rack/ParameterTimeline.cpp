/*
 * Moves automation points from the host's numbering to the audio block they act in. A change gets
 * its room and order number from reserveRoom, is appended unsorted by insert, and is merged into
 * the sorted points by the next collectBlock. That call then chases earlier values if the block is
 * a jump, and walks the cursor up to the block's end. Points stay stored after they are played, so
 * their room returns only through clear and removeSlots, which add to the dropped count that
 * reserveRoom reads.
 */
#include "plugins/host/rack/ParameterTimeline.h"

#include <algorithm>
#include <limits>

namespace
{
constexpr size_t chaseSlots = 8192; // a power of two, above any block's list of changes

bool earlier(const ParameterChange& a, const ParameterChange& b) noexcept
{
    return a.sampleTime != b.sampleTime ? a.sampleTime < b.sampleTime : a.order < b.order;
}

// The slot fills the high 32 bits and the parameter the low ones: slot 2, parameter 5 gives
// 0x0000000200000005. Going through uint32_t keeps a negative index from spreading its sign into
// the slot's half.
uint64_t keyOf(const ParameterChange& change) noexcept
{
    return static_cast<uint64_t>(static_cast<uint32_t>(change.slotId)) << 32 |
           static_cast<uint32_t>(change.parameterIndex);
}
} // namespace

ParameterTimeline::ParameterTimeline() : chasedKeys(chaseSlots), chasedStamps(chaseSlots)
{
    points.reserve(capacity);
    incoming.reserve(capacity);
}

bool ParameterTimeline::reserveRoom(ParameterChange& change) noexcept
{
    // Both are running totals, so their difference also counts points not yet inserted. With 32770
    // sent and 2 dropped, 32768 are outstanding and the next is refused.
    if (sent - dropped.load(std::memory_order_acquire) >= capacity)
        return false;
    change.order = sent++;
    return true;
}

void ParameterTimeline::insert(const ParameterChange& change) noexcept
{
    if (points.size() + incoming.size() >= capacity)
    {
        dropped.fetch_add(1, std::memory_order_release); // never with reserved room
        return;
    }
    incoming.push_back(change); // within the capacity: no allocation
}

size_t ParameterTimeline::placeOf(int64_t sample) const noexcept
{
    return static_cast<size_t>(std::lower_bound(points.begin(), points.end(), sample,
                                                [](const ParameterChange& change, int64_t at)
                                                { return change.sampleTime < at; }) -
                               points.begin());
}

void ParameterTimeline::mergeIncoming(ParameterChange* out, size_t maxChanges, size_t& count) noexcept
{
    if (incoming.empty())
        return;
    // std::sort is not stable; the order number in the comparison is what keeps points at one
    // sample in scheduling order.
    std::sort(incoming.begin(), incoming.end(), earlier);
    // Points behind a place the store continues from have been passed: they
    // act at once (after a jump the chase covers them).
    if (expected >= 0)
        for (const ParameterChange& change : incoming)
        {
            if (change.sampleTime >= expected || count >= maxChanges)
                break;
            out[count] = change;
            out[count++].blockOffset = 0;
        }
    // The cursor's point, to find again among the merged ones.
    const bool held = cursor < points.size();
    // A copy, because the merge below moves the points and the index would then name another one.
    const ParameterChange next = held ? points[cursor] : ParameterChange{};
    // Merged from the back into the room reserved behind the points.
    size_t from = points.size();
    size_t add = incoming.size();
    points.resize(from + add); // within the capacity: no allocation
    size_t to = from + add;
    while (add > 0)
    {
        // Filling from the back never overwrites an unread point. With points at 100 and 300 and
        // an arrival at 200, 300 moves to index 2, 200 goes to index 1, and 100 is already in
        // place.
        if (from > 0 && earlier(incoming[add - 1], points[from - 1]))
            points[--to] = points[--from];
        else
            points[--to] = incoming[--add];
    }
    incoming.clear();
    if (expected < 0)
        return;
    // A full list can leave the cursor's point before expected. If the last block ended at 512
    // with the point at 400 still waiting, the place of 512 alone would skip it, so the earlier of
    // the two places is used.
    cursor = placeOf(expected);
    if (held)
        cursor = std::min(cursor,
                          static_cast<size_t>(std::lower_bound(points.begin(), points.end(), next, earlier) -
                                              points.begin()));
}

void ParameterTimeline::chase(int64_t before, ParameterChange* out, size_t maxChanges, size_t& count) noexcept
{
    // Stamp 0 marks a slot never used. When the counter wraps, old stamps could match new ones, so
    // they are wiped and counting restarts at 1.
    if (++chaseStamp == 0)
    {
        std::fill(chasedStamps.begin(), chasedStamps.end(), 0u);
        chaseStamp = 1;
    }
    // The last point of each parameter before the place, newest first.
    const size_t first = count;
    // Going backwards, the first point met for a parameter is its latest. With points at 10 and 50
    // and a jump to 100, only the one at 50 is sent.
    for (size_t i = placeOf(before); i-- > 0 && count < maxChanges;)
    {
        const uint64_t key = keyOf(points[i]);
        // The shift leaves the top 13 bits, 0 to 8191, which matches the 8192 slots; the two must
        // change together.
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 51) & (chaseSlots - 1);
        bool seen = false;
        for (size_t probe = 0; probe < chaseSlots; ++probe, slot = (slot + 1) & (chaseSlots - 1))
        {
            // An old stamp means the slot is free for this chase, so the key is new; a current
            // stamp with another key moves the probe on.
            if (chasedStamps[slot] != chaseStamp)
            {
                chasedStamps[slot] = chaseStamp;
                chasedKeys[slot] = key;
                break;
            }
            if (chasedKeys[slot] == key)
            {
                seen = true;
                break;
            }
        }
        if (seen)
            continue;
        out[count] = points[i];
        out[count++].blockOffset = 0;
    }
    std::reverse(out + first, out + count); // in time order
}

size_t ParameterTimeline::collectBlock(int64_t blockStart, int numSamples, ParameterChange* out,
                                       size_t maxChanges) noexcept
{
    size_t count = 0;
    const int64_t length = numSamples > 0 ? numSamples : 0;
    // Saturated: a position near the end of the timeline must not overflow.
    const int64_t blockEnd = blockStart > std::numeric_limits<int64_t>::max() - length
                                 ? std::numeric_limits<int64_t>::max()
                                 : blockStart + length;
    const bool jump = expected != blockStart;
    // This also stops mergeIncoming from sending late points itself, which the chase would send a
    // second time.
    if (jump)
        expected = -1;
    mergeIncoming(out, maxChanges, count);
    if (jump)
    {
        chase(blockStart, out, maxChanges, count);
        cursor = placeOf(blockStart);
    }
    // A block of 256 samples from 1000 sets 1256; the next block continues without a chase only if
    // it starts exactly there.
    expected = blockEnd;
    // A full list leaves the rest for the next block, at its first sample.
    while (cursor < points.size() && points[cursor].sampleTime < blockEnd && count < maxChanges)
    {
        const ParameterChange& change = points[cursor++];
        out[count] = change;
        // A point at 1100 in a block from 1000 gets offset 100; one left over from an earlier
        // block would come out negative and gets 0.
        out[count++].blockOffset =
            change.sampleTime > blockStart ? static_cast<int32_t>(change.sampleTime - blockStart) : 0;
    }
    return count;
}

void ParameterTimeline::clear() noexcept
{
    dropped.fetch_add(points.size() + incoming.size(), std::memory_order_release);
    points.clear();
    incoming.clear();
    cursor = 0;
}

void ParameterTimeline::removeSlots(const int32_t* slots, size_t count) noexcept
{
    auto inSlots = [slots, count](const ParameterChange& change)
    { return std::binary_search(slots, slots + count, change.slotId); };
    size_t removed = 0;
    for (std::vector<ParameterChange>* list : {&points, &incoming})
    {
        const auto kept = std::remove_if(list->begin(), list->end(), inSlots);
        removed += static_cast<size_t>(list->end() - kept);
        list->erase(kept, list->end()); // shrinking: no allocation
    }
    // Erasing shifts the indices, so the cursor is found again from the expected sample; with
    // none, 0 serves until the next jump places it.
    cursor = expected >= 0 ? placeOf(expected) : 0;
    if (removed > 0)
        dropped.fetch_add(removed, std::memory_order_release);
}
