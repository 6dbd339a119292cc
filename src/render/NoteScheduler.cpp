#include "render/NoteScheduler.h"

#include <algorithm>
#include <limits>
#include <new>

namespace
{
// Upper bound first, so that NaN ends at the upper bound.
float limitVelocity(float velocity) noexcept
{
    velocity = velocity < 1.0f ? velocity : 1.0f;
    return velocity > 0.0f ? velocity : 0.0f;
}
} // namespace

bool NoteScheduler::later(const Entry& a, const Entry& b) noexcept
{
    // std::push_heap and friends keep the largest element on top; "larger"
    // here means "due earlier".
    if (a.record.timelineSample != b.record.timelineSample)
        return a.record.timelineSample > b.record.timelineSample;
    if (a.record.isNoteOn != b.record.isNoteOn)
        return !a.record.isNoteOn;
    return a.sequence > b.sequence;
}

namespace
{
constexpr size_t arity = 4;
// Records dropped one by one before the rest behind the block are dropped
// by a linear pass.
constexpr int dropsBeforePass = 64;
} // namespace

void NoteScheduler::siftUp(size_t index) noexcept
{
    Entry moving = heap[index];
    while (index > 0)
    {
        const size_t parent = (index - 1) / arity;
        if (!later(heap[parent], moving))
            break;
        heap[index] = heap[parent];
        index = parent;
    }
    heap[index] = moving;
}

void NoteScheduler::siftDown(size_t index) noexcept
{
    const size_t count = heap.size();
    Entry moving = heap[index];
    for (;;)
    {
        const size_t first = index * arity + 1;
        if (first >= count)
            break;
        const size_t last = first + arity < count ? first + arity : count;
        size_t best = first;
        for (size_t child = first + 1; child < last; ++child)
            if (later(heap[best], heap[child]))
                best = child;
        if (!later(moving, heap[best]))
            break;
        heap[index] = heap[best];
        index = best;
    }
    heap[index] = moving;
}

void NoteScheduler::popFront() noexcept
{
    heap.front() = heap.back();
    heap.pop_back();
    if (!heap.empty())
        siftDown(0);
}

void NoteScheduler::dropBehind(int64_t blockStart) noexcept
{
    size_t kept = 0;
    for (size_t i = 0; i < heap.size(); ++i)
        if (heap[i].record.timelineSample >= blockStart)
            heap[kept++] = heap[i];
    heap.resize(kept); // shrinks: no allocation
    if (heap.size() > 1)
        for (size_t i = (heap.size() - 2) / arity + 1; i-- > 0;)
            siftDown(i);
}

void NoteScheduler::addNote(int32_t trackId, int32_t channel, int32_t note, float velocity,
                            int64_t startSample, int64_t lengthSamples)
{
    constexpr int64_t maxSample = std::numeric_limits<int64_t>::max();
    const int64_t start = startSample > 0 ? startSample : 0;
    const int64_t length = lengthSamples > 1 ? lengthSamples : 1;
    const int64_t end = start > maxSample - length ? maxSample : start + length;

    const ScheduledNote noteOn{start, 0, trackId, channel, note, limitVelocity(velocity), true};
    const ScheduledNote noteOff{end, 0, trackId, channel, note, 0.0f, false};

    std::lock_guard<std::mutex> lock(mutex);
    // Make room for both records first, so a failed allocation stores neither.
    if (heap.capacity() - heap.size() < 2)
    {
        try
        {
            heap.reserve(std::max<size_t>(heap.size() * 2, 64));
        }
        catch (const std::bad_alloc&)
        {
            return;
        }
    }
    heap.push_back({noteOn, nextSequence++});
    siftUp(heap.size() - 1);
    heap.push_back({noteOff, nextSequence++});
    siftUp(heap.size() - 1);
    if (heap.size() == 2 || end > latestSample)
        latestSample = end;
}

void NoteScheduler::collectBlock(int64_t blockStart, int numSamples, std::vector<ScheduledNote>& out) noexcept
{
    out.clear();
    if (numSamples <= 0)
        return;
    constexpr int64_t maxSample = std::numeric_limits<int64_t>::max();
    const int64_t blockEnd = blockStart > maxSample - numSamples ? maxSample : blockStart + numSamples;

    std::lock_guard<std::mutex> lock(mutex);
    // Everything stored lies behind the block (the position jumped past the
    // last note): all of it goes at once, capacity kept.
    if (!heap.empty() && latestSample < blockStart)
        heap.clear();
    // The heap yields records in delivery order, so out needs no sort.
    int dropped = 0;
    while (!heap.empty() && heap.front().record.timelineSample < blockEnd)
    {
        ScheduledNote record = heap.front().record;
        if (record.timelineSample < blockStart)
        {
            // Behind the position: dropped unplayed. Many of them (a jump
            // forward) go in one linear pass rather than one by one.
            if (++dropped == dropsBeforePass)
                dropBehind(blockStart);
            else
                popFront();
            continue;
        }
        popFront();
        record.blockOffset = static_cast<int32_t>(record.timelineSample - blockStart);
        try
        {
            out.push_back(record);
        }
        catch (const std::bad_alloc&)
        {
            // Only when the caller's capacity was exceeded and memory is
            // exhausted; the record is lost rather than the block.
        }
    }
}

void NoteScheduler::clearNotes()
{
    std::vector<Entry> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(heap);
    }
}

size_t NoteScheduler::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return heap.size();
}
