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

constexpr size_t arity = 4;

// Records dropped one by one before the rest behind the block are dropped
// by a linear pass.
constexpr int dropsBeforePass = 64;

// How far back among the run's last records a record may be moved into
// place: the notes sounding at once in a piece written note by note (each
// note-off lies beyond the note-ons that follow it).
constexpr size_t runPlacementReach = 32;
// How far back the later records may instead move into the heap, so that the
// record ends the run.
constexpr uint64_t runEvictionReach = 256;
// The steps one ingest may spend looking back, whatever the order of what
// it takes in: after them, records due before the run's last go to the heap.
constexpr uint64_t placementStepsPerIngest = 16 * NoteScheduler::ingestPerBlock;

// A run whose span in the feed exceeds this many times its records (plus two
// chunks) is thinned, at most runThinPerBlock records a block.
constexpr size_t runSparseness = 4;
constexpr size_t runThinPerBlock = 1024;

// The store's chunks are raw memory: only what the heap reaches is touched,
// so storage kept for records that stay in the run costs no resident memory.
template <class T> T* allocateUntouched(size_t count) noexcept
{
    return static_cast<T*>(::operator new[](sizeof(T) * count, std::nothrow));
}

constexpr int32_t takenFromRun = 1; // blockOffset of a feed record no longer in the run
} // namespace

NoteScheduler::NoteScheduler()
    : chunks(new std::atomic<Entry*>[maxChunks]), feedChunks(new std::atomic<Entry*>[feedSlots])
{
    for (size_t i = 0; i < maxChunks; ++i)
        chunks[i].store(nullptr, std::memory_order_relaxed);
    for (size_t i = 0; i < feedSlots; ++i)
        feedChunks[i].store(nullptr, std::memory_order_relaxed);
    spareFeedChunks.reserve(spareFeedChunkCount);
}

NoteScheduler::~NoteScheduler()
{
    for (size_t i = 0; i < chunksAllocated; ++i)
        ::operator delete[](chunks[i].load(std::memory_order_relaxed));
    for (uint64_t index = feedChunksFrom; index < feedChunksTo; ++index)
        delete[] feedChunks[index & (feedSlots - 1)].load(std::memory_order_relaxed);
    for (Entry* chunk : spareFeedChunks)
        delete[] chunk;
}

bool NoteScheduler::later(const Entry& a, const Entry& b) noexcept
{
    // "Larger" here means "due earlier".
    if (a.record.timelineSample != b.record.timelineSample)
        return a.record.timelineSample > b.record.timelineSample;
    return a.order > b.order;
}

void NoteScheduler::siftUp(size_t index) noexcept
{
    const Entry moving = at(index);
    while (index > 0)
    {
        const size_t parent = (index - 1) / arity;
        const Entry& above = at(parent);
        if (!later(above, moving))
            break;
        at(index) = above;
        index = parent;
    }
    at(index) = moving;
}

void NoteScheduler::siftDown(size_t index) noexcept
{
    const size_t count = heapSize;
    const Entry moving = at(index);
    for (;;)
    {
        const size_t first = index * arity + 1;
        if (first >= count)
            break;
        const size_t last = first + arity < count ? first + arity : count;
        size_t best = first;
        for (size_t child = first + 1; child < last; ++child)
            if (later(at(best), at(child)))
                best = child;
        if (!later(moving, at(best)))
            break;
        at(index) = at(best);
        index = best;
    }
    at(index) = moving;
}

void NoteScheduler::push(const Entry& entry) noexcept
{
    at(heapSize) = entry;
    ++heapSize;
    siftUp(heapSize - 1);
    if (heapSize == 1 || entry.record.timelineSample > latestSample)
        latestSample = entry.record.timelineSample;
}

void NoteScheduler::popFront() noexcept
{
    --heapSize;
    if (heapSize > 0)
    {
        at(0) = at(heapSize);
        siftDown(0);
    }
}

NoteScheduler::Entry* NoteScheduler::runFront() noexcept
{
    if (runCount == 0)
        return nullptr;
    // Unmarked records remain before scanHead, so this stops there.
    while (feedAt(runHead).record.blockOffset != 0)
        ++runHead;
    return &feedAt(runHead);
}

void NoteScheduler::popRunFront() noexcept
{
    ++runHead;
    if (--runCount == 0)
        runHead = scanHead;
}

bool NoteScheduler::joinRun(Entry& entry) noexcept
{
    if (runCount == 0 || !later(runLast, entry))
    {
        if (runCount++ == 0)
            runHead = scanHead;
        runLast = entry;
        return true;
    }
    // Due before the run's last: find its place among the last records
    // (marked ones count as later), within the steps left for this ingest.
    const uint64_t span = scanHead - runHead;
    const uint64_t reach = std::min<uint64_t>({span, runEvictionReach, placementSteps});
    placementSteps -= reach;
    uint64_t place = scanHead;
    const uint64_t reachEnd = scanHead - reach;
    while (place > reachEnd)
    {
        const Entry& before = feedAt(place - 1);
        if (before.record.blockOffset == 0 && !later(before, entry))
            break;
        --place;
    }
    if (place == reachEnd && place != runHead)
        return false;
    if (scanHead - place <= runPlacementReach)
    {
        // A few later records: they shift up by one.
        const Entry moving = entry;
        for (uint64_t position = scanHead; position > place; --position)
            feedAt(position) = feedAt(position - 1);
        feedAt(place) = moving;
        ++runCount;
        return true;
    }
    // More: they go into the heap (a few notes held long, the note-offs at
    // the head of a piece), and the record ends the run.
    for (uint64_t position = place; position < scanHead; ++position)
    {
        Entry& evicted = feedAt(position);
        if (evicted.record.blockOffset != 0)
            continue;
        push(evicted);
        evicted.record.blockOffset = takenFromRun;
        --runCount;
    }
    if (runCount++ == 0)
        runHead = scanHead;
    runLast = entry;
    return true;
}

void NoteScheduler::thinRun() noexcept
{
    if (runCount == 0 || scanHead - runHead <= runSparseness * runCount + 2 * chunkEntries)
        return;
    for (size_t moved = 0; moved < runThinPerBlock && runCount > 0; ++moved)
    {
        Entry* front = runFront();
        push(*front);
        front->record.blockOffset = takenFromRun;
        popRunFront();
    }
}

void NoteScheduler::dropBehind(int64_t blockStart) noexcept
{
    size_t kept = 0;
    for (size_t i = 0; i < heapSize; ++i)
        if (at(i).record.timelineSample >= blockStart)
            at(kept++) = at(i);
    recordsRemoved.fetch_add(heapSize - kept, std::memory_order_release);
    heapSize = kept;
    if (heapSize > 1)
        for (size_t i = (heapSize - 2) / arity + 1; i-- > 0;)
            siftDown(i);
}

namespace
{
// Note-offs stay: the note-on of one may have played already.
bool removedWithTrack(const ScheduledNote& record, int32_t trackId) noexcept
{
    return (trackId < 0 || record.trackId == trackId) && !(record.status == 0 && !record.isNoteOn);
}
} // namespace

void NoteScheduler::removeTrack(int32_t trackId) noexcept
{
    ingestFeed();
    size_t kept = 0;
    for (size_t i = 0; i < heapSize; ++i)
    {
        const ScheduledNote& record = at(i).record;
        if (!removedWithTrack(record, trackId))
            at(kept++) = at(i);
    }
    size_t removed = heapSize - kept;
    for (uint64_t position = runHead; position < scanHead; ++position)
    {
        ScheduledNote& record = feedAt(position).record;
        if (record.blockOffset == 0 && removedWithTrack(record, trackId))
        {
            record.blockOffset = takenFromRun;
            --runCount;
            ++removed;
        }
    }
    if (runCount == 0)
        runHead = scanHead;
    publishRunHead();
    recordsRemoved.fetch_add(removed, std::memory_order_release);
    heapSize = kept;
    if (heapSize > 1)
        for (size_t i = (heapSize - 2) / arity + 1; i-- > 0;)
            siftDown(i);
}

bool NoteScheduler::reserveFor(size_t count)
{
    // The held count first: once a restore has let it go, the removals it
    // took back are seen too.
    const uint64_t held = heldRecords.load(std::memory_order_acquire);
    const uint64_t pending =
        recordsAdded.load(std::memory_order_relaxed) - recordsRemoved.load(std::memory_order_acquire) + held;
    while (pending + count > chunksAllocated * chunkEntries)
    {
        if (chunksAllocated == maxChunks)
            return false;
        Entry* chunk = allocateUntouched<Entry>(chunkEntries);
        if (chunk == nullptr)
            return false;
        chunks[chunksAllocated].store(chunk, std::memory_order_release);
        ++chunksAllocated;
    }
    return true;
}

void NoteScheduler::pushFeed(const Entry& entry) noexcept
{
    const uint64_t tail = feedTail.load(std::memory_order_relaxed);
    feedAt(tail) = entry;
    feedTail.store(tail + 1, std::memory_order_release);
}

bool NoteScheduler::addNote(int32_t trackId, int32_t channel, int32_t note, float velocity,
                            int64_t startSample, int64_t lengthSamples)
{
    constexpr int64_t maxSample = std::numeric_limits<int64_t>::max();
    const int64_t start = startSample > 0 ? startSample : 0;
    const int64_t length = lengthSamples > 1 ? lengthSamples : 1;
    const int64_t end = start > maxSample - length ? maxSample : start + length;

    // Both records or neither: room in the feed and in the store first.
    if (!makeRoom(2))
        return false;

    const ScheduledNote on{start, 0, trackId, channel, note, limitVelocity(velocity), true};
    const ScheduledNote off{end, 0, trackId, channel, note, 0.0f, false};
    const Entry noteOn{on, orderOf(on, nextSequence++)};
    const Entry noteOff{off, orderOf(off, nextSequence++)};
    recordsAdded.fetch_add(2, std::memory_order_relaxed);
    pushFeed(noteOn);
    pushFeed(noteOff);
    if (end > latestAdded.load(std::memory_order_relaxed))
        latestAdded.store(end, std::memory_order_relaxed);
    return true;
}

bool NoteScheduler::makeRoom(size_t count)
{
    // The chunks wholly behind the owner's head are read no more.
    const uint64_t passed = feedHead.load(std::memory_order_acquire) >> chunkShift;
    for (; feedChunksFrom < passed && feedChunksFrom < feedChunksTo; ++feedChunksFrom)
    {
        std::atomic<Entry*>& slot = feedChunks[feedChunksFrom & (feedSlots - 1)];
        // A few are kept for the next burst: the system's mapping and
        // unmapping of fresh ones is what a call could otherwise wait for.
        if (spareFeedChunks.size() < spareFeedChunks.capacity())
            spareFeedChunks.push_back(slot.load(std::memory_order_relaxed));
        else
            delete[] slot.load(std::memory_order_relaxed);
        slot.store(nullptr, std::memory_order_relaxed);
    }
    if (feedChunksFrom < passed)
        feedChunksFrom = feedChunksTo = passed;
    // Chunks for every position the records will take, published before the
    // tail that lets the owner read them.
    const uint64_t last = (feedTail.load(std::memory_order_relaxed) + count - 1) >> chunkShift;
    while (feedChunksTo <= last)
    {
        if (feedChunksTo - feedChunksFrom >= feedSlots)
            return false;
        Entry* chunk = nullptr;
        if (!spareFeedChunks.empty())
        {
            chunk = spareFeedChunks.back();
            spareFeedChunks.pop_back();
        }
        else
        {
            chunk = new (std::nothrow) Entry[chunkEntries];
        }
        if (chunk == nullptr)
            return false;
        feedChunks[feedChunksTo & (feedSlots - 1)].store(chunk, std::memory_order_release);
        ++feedChunksTo;
    }
    return reserveFor(count);
}

bool NoteScheduler::addEvent(const ScheduledNote& event)
{
    if (!makeRoom(1))
        return false;
    Entry entry{event, 0};
    entry.record.blockOffset = 0;
    if (entry.record.timelineSample < 0)
        entry.record.timelineSample = 0;
    entry.record.velocity = limitVelocity(entry.record.velocity);
    entry.order = orderOf(entry.record, nextSequence++);
    recordsAdded.fetch_add(1, std::memory_order_relaxed);
    pushFeed(entry);
    if (entry.record.timelineSample > latestAdded.load(std::memory_order_relaxed))
        latestAdded.store(entry.record.timelineSample, std::memory_order_relaxed);
    return true;
}

void NoteScheduler::applyClear() noexcept
{
    const uint64_t requests = clearRequests.load(std::memory_order_acquire);
    if (requests == clearsApplied)
        return;
    clearsApplied = requests;
    const uint64_t upTo = clearFeedPosition.load(std::memory_order_acquire);
    uint64_t dropped = heapSize + runCount;
    if (upTo > scanHead)
    {
        dropped += upTo - scanHead;
        scanHead = upTo;
    }
    heapSize = 0;
    runCount = 0;
    runHead = scanHead;
    publishRunHead();
    recordsRemoved.fetch_add(dropped, std::memory_order_release);
    clearsTaken.store(requests, std::memory_order_release);
}

void NoteScheduler::ingest(size_t limit, int64_t behind) noexcept
{
    applyClear();
    const uint64_t tail = feedTail.load(std::memory_order_acquire);
    uint64_t dropped = 0;
    placementSteps = placementStepsPerIngest;
    for (size_t taken = 0; scanHead != tail && taken < limit; ++scanHead, ++taken)
    {
        Entry& entry = feedAt(scanHead);
        // Already behind the position: it would only be dropped unplayed.
        if (entry.record.timelineSample < behind)
        {
            entry.record.blockOffset = takenFromRun;
            ++dropped;
        }
        else if (!joinRun(entry))
        {
            push(entry);
            entry.record.blockOffset = takenFromRun;
        }
    }
    if (runCount == 0)
        runHead = scanHead;
    thinRun();
    publishRunHead();
    if (dropped != 0)
        recordsRemoved.fetch_add(dropped, std::memory_order_release);
}

void NoteScheduler::ingestFeed() noexcept
{
    ingest(std::numeric_limits<size_t>::max(), std::numeric_limits<int64_t>::min());
}

void NoteScheduler::ingestBlock() noexcept
{
    ingest(ingestPerBlock, std::numeric_limits<int64_t>::min());
}

void NoteScheduler::collectBlock(int64_t blockStart, int numSamples, std::vector<ScheduledNote>& out) noexcept
{
    out.clear();
    ingest(ingestPerBlock, blockStart);
    if (numSamples <= 0)
        return;
    constexpr int64_t maxSample = std::numeric_limits<int64_t>::max();
    const int64_t blockEnd = blockStart > maxSample - numSamples ? maxSample : blockStart + numSamples;

    // Everything stored lies behind the block (the position jumped past the
    // last note): all of it goes at once.
    const bool heapBehind = heapSize == 0 || latestSample < blockStart;
    const bool runBehind = runCount == 0 || runLast.record.timelineSample < blockStart;
    if (heapBehind && runBehind && heapSize + runCount > 0)
    {
        recordsRemoved.fetch_add(heapSize + runCount, std::memory_order_release);
        heapSize = 0;
        runCount = 0;
        runHead = scanHead;
    }
    // The heap and the run each yield records in delivery order: the earlier
    // of their fronts comes next, so out needs no sort.
    int dropped = 0;
    uint64_t taken = 0;
    for (;;)
    {
        const Entry* run = runFront();
        const bool fromHeap = heapSize > 0 && (run == nullptr || later(*run, at(0)));
        const Entry* front = fromHeap ? &at(0) : run;
        if (front == nullptr || front->record.timelineSample >= blockEnd)
            break;
        ScheduledNote record = front->record;
        ++taken;
        if (record.timelineSample < blockStart)
        {
            // Behind the position: dropped unplayed. Many of them in the
            // heap (a jump forward) go in one linear pass rather than one by
            // one; the run's go from its front.
            if (!fromHeap)
                popRunFront();
            else if (++dropped == dropsBeforePass)
            {
                --taken; // counted by the pass
                dropBehind(blockStart);
            }
            else
                popFront();
            continue;
        }
        if (fromHeap)
            popFront();
        else
            popRunFront();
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
    if (taken != 0)
        recordsRemoved.fetch_add(taken, std::memory_order_release);
    publishRunHead();
}

void NoteScheduler::clearNotes() noexcept
{
    addedAtClear = recordsAdded.load(std::memory_order_relaxed);
    clearFeedPosition.store(feedTail.load(std::memory_order_relaxed), std::memory_order_release);
    clearRequests.fetch_add(1, std::memory_order_acq_rel);
    latestAdded.store(0, std::memory_order_relaxed);
}

size_t NoteScheduler::size() const noexcept
{
    const uint64_t added = recordsAdded.load(std::memory_order_relaxed);
    // A clear the owner has not taken yet already counts as done.
    if (clearsTaken.load(std::memory_order_acquire) != clearRequests.load(std::memory_order_relaxed))
        return static_cast<size_t>(added - addedAtClear);
    return static_cast<size_t>(added - recordsRemoved.load(std::memory_order_acquire));
}

NoteScheduler::Snapshot NoteScheduler::takeSnapshot()
{
    ingestFeed();
    std::vector<Entry> copy;
    copy.reserve(heapSize + runCount);
    for (size_t i = 0; i < heapSize; ++i)
        copy.push_back(at(i));
    for (uint64_t position = runHead; position < scanHead; ++position)
        if (feedAt(position).record.blockOffset == 0)
            copy.push_back(feedAt(position));
    std::sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
    Snapshot snapshot;
    snapshot.records.reserve(copy.size());
    snapshot.sequences.reserve(copy.size());
    for (const Entry& entry : copy)
    {
        snapshot.records.push_back(entry.record);
        snapshot.sequences.push_back(entry.order);
    }
    return snapshot;
}

void NoteScheduler::holdStorageFor(size_t count)
{
    heldRecords.store(count, std::memory_order_release);
    reserveFor(0);
}

void NoteScheduler::restoreSnapshot(const Snapshot& snapshot)
{
    std::vector<uint64_t> present;
    present.reserve(heapSize + runCount);
    for (size_t i = 0; i < heapSize; ++i)
        present.push_back(at(i).order);
    for (uint64_t position = runHead; position < scanHead; ++position)
        if (feedAt(position).record.blockOffset == 0)
            present.push_back(feedAt(position).order);
    std::sort(present.begin(), present.end());
    // Within the storage held since the snapshot: the store never holds
    // more than the pending records and the held ones together.
    const uint64_t capacity = static_cast<uint64_t>(heldRecords.load(std::memory_order_acquire)) + heapSize;
    uint64_t restored = 0;
    for (size_t i = 0; i < snapshot.records.size() && heapSize < capacity; ++i)
        if (!std::binary_search(present.begin(), present.end(), snapshot.sequences[i]))
        {
            at(heapSize++) = {snapshot.records[i], snapshot.sequences[i]};
            ++restored;
        }
    latestSample = 0;
    for (size_t i = 0; i < heapSize; ++i)
        latestSample = std::max(latestSample, at(i).record.timelineSample);
    if (heapSize > 1)
        for (size_t i = (heapSize - 2) / arity + 1; i-- > 0;)
            siftDown(i);
    recordsRemoved.fetch_sub(restored, std::memory_order_release);
    heldRecords.store(0, std::memory_order_release);
}
