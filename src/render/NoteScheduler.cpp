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
    std::push_heap(heap.begin(), heap.end(), later);
    heap.push_back({noteOff, nextSequence++});
    std::push_heap(heap.begin(), heap.end(), later);
}

void NoteScheduler::collectBlock(int64_t blockStart, int numSamples, std::vector<ScheduledNote>& out) noexcept
{
    out.clear();
    if (numSamples <= 0)
        return;
    constexpr int64_t maxSample = std::numeric_limits<int64_t>::max();
    const int64_t blockEnd = blockStart > maxSample - numSamples ? maxSample : blockStart + numSamples;

    std::lock_guard<std::mutex> lock(mutex);
    // The heap yields records in delivery order, so out needs no sort.
    while (!heap.empty() && heap.front().record.timelineSample < blockEnd)
    {
        std::pop_heap(heap.begin(), heap.end(), later);
        ScheduledNote record = heap.back().record;
        heap.pop_back();
        if (record.timelineSample < blockStart)
            continue; // behind the position: dropped unplayed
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
