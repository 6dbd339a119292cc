#pragma once
// Notes placed on the timeline: each scheduled note is stored as a note-on and
// a note-off record at absolute sample positions; every block that the
// transport plays takes out the records that fall inside it and discards the
// ones that lie behind it.
//
// Threads: the host thread adds records to a single-producer feed and never
// touches the store; the audio thread owns the store, moves what the feed
// holds into it (a bounded number each block, whether the transport plays or
// stands) and takes the block's records out. They share atomics only: the
// feed's counters, the chunk pointers of the feed and of the store (all
// allocated by the host ahead of need, so the audio thread never allocates)
// and the count of records taken out. The feed grows by chunks as the host
// adds and the host frees the chunks the audio thread has passed, so the host
// never waits for a block whatever it stores: memory is the only bound.
//
// Records arrive mostly in time order (a piece written from start to end, a
// stream scheduled ahead of the position), so the store is a sorted run plus
// a heap. The run stays where the feed put it: a record due no earlier than
// the run's last joins it, one due a little earlier is moved into place among
// its last few; a block takes from the run's front in O(1) and touches only
// the memory at its two ends, whatever it holds. Every other record goes into
// a four-ary min-heap (half the depth of a binary one, the four children of a
// node side by side in memory), O(log stored) a record. A block merges the two
// fronts, so the delivery order is that of one ordered store. Records left
// behind by a jump of the position are dropped all at once when every stored
// record lies behind, and by one linear pass when many in the heap do.

#include "core/NoteEvent.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class NoteScheduler
{
public:
    // The most records the audio thread moves from the feed into the store
    // in one block.
    static constexpr size_t ingestPerBlock = 8192;

    NoteScheduler();
    ~NoteScheduler();
    NoteScheduler(const NoteScheduler&) = delete;
    NoteScheduler& operator=(const NoteScheduler&) = delete;

    // Host thread. Velocity is limited to 0..1, startSample to at least 0,
    // lengthSamples to at least 1; the note-off lands at start + length
    // (saturated at the largest 64-bit value). Never waits for the audio
    // thread. False when the records could not be stored (memory): then
    // neither is.
    bool addNote(int32_t trackId, int32_t channel, int32_t note, float velocity, int64_t startSample,
                 int64_t lengthSamples);

    // Host thread. One event (a note-on or note-off, or any other channel
    // message) at sampleTime (at least 0), as addNote stores. False when it
    // could not be stored.
    bool addEvent(const ScheduledNote& event);

    // The store's owner (the host only where no other thread renders):
    // moves every record the feed holds into the store.
    void ingestFeed() noexcept;
    // Audio thread, in a block that plays no records (a standing
    // transport): moves at most ingestPerBlock records into the store.
    void ingestBlock() noexcept;

    // Audio thread. Empties out, then moves into it the records in
    // [blockStart, blockStart + numSamples) with their blockOffset, sorted by
    // offset; at one offset channel messages (controllers, program changes,
    // pitch bend, pressure) come first, then note-offs, then note-ons, each
    // in the order they were stored (NoteOrder then moves the note-offs of
    // notes that start at that offset behind the note-ons). Records before
    // blockStart are dropped unplayed. Allocates only if out lacks capacity.
    void collectBlock(int64_t blockStart, int numSamples, std::vector<ScheduledNote>& out) noexcept;

    // Host thread: removes every record stored so far (at the audio thread's
    // next look at the store).
    void clearNotes() noexcept;
    // Owner: removes the stored records of one track (a negative trackId:
    // of every track), the feed's included, but the note-offs (whose
    // note-ons may have played).
    void removeTrack(int32_t trackId) noexcept;
    // Host thread: records added and not yet played, dropped or cleared.
    size_t size() const noexcept;
    // Any thread (an atomic the host writes): the latest position of a record
    // added since the last clear (0 when none).
    int64_t getLatestSample() const noexcept { return latestAdded.load(std::memory_order_relaxed); }

    // The stored records with their storage order, to be put back later.
    struct Snapshot
    {
        std::vector<ScheduledNote> records;
        std::vector<uint64_t> sequences;
    };
    // Owner: moves the feed into the store and copies the store (allocates:
    // not for a device's audio thread).
    Snapshot takeSnapshot();
    // Host thread: keeps storage for count records beyond the pending ones
    // until restoreSnapshot, so that a restore never needs a new chunk.
    void holdStorageFor(size_t count);
    // Owner: stores again every record of the snapshot that is no longer
    // stored (played or dropped since), and lets the held storage go
    // (allocates: not for a device's audio thread).
    void restoreSnapshot(const Snapshot& snapshot);

private:
    struct Entry
    {
        ScheduledNote record;
        // The order at one position: the delivery rank (channel messages,
        // note-offs, note-ons) above the insertion sequence.
        uint64_t order;
    };
    static uint64_t orderOf(const ScheduledNote& record, uint64_t sequence) noexcept
    {
        const uint64_t rank = record.status != 0 ? 0 : record.isNoteOn ? 2 : 1;
        return rank << 62 | sequence;
    }
    static constexpr size_t chunkShift = 12;
    static constexpr size_t chunkEntries = size_t(1) << chunkShift;
    static constexpr size_t maxChunks = size_t(1) << 16;

    Entry& at(size_t index) noexcept
    {
        return chunks[index >> chunkShift].load(std::memory_order_relaxed)[index & (chunkEntries - 1)];
    }
    // Heap order: the earliest position first; at one position channel
    // messages, then note-offs, then note-ons; then insertion order.
    static bool later(const Entry& a, const Entry& b) noexcept;
    void siftUp(size_t index) noexcept;
    void siftDown(size_t index) noexcept;
    void popFront() noexcept;
    void push(const Entry& entry) noexcept;
    // The run: the records in [runHead, scanHead) of the feed not marked as
    // taken out (blockOffset 1: moved into the heap, dropped or removed),
    // runCount of them, sorted in delivery order.
    Entry* runFront() noexcept;
    void popRunFront() noexcept;
    // Places the feed's record at scanHead in the run when it is due no
    // earlier than all but the last few of it (moving those into the heap
    // when there are more than a few); false when it belongs in the heap.
    bool joinRun(Entry& entry) noexcept;
    // Moves the oldest records of a run thinned out by records taken from
    // between them into the heap, a bounded number a block, so that the feed
    // chunks they keep alive can be freed.
    void thinRun() noexcept;
    void publishRunHead() noexcept
    {
        if (runHead != publishedRunHead)
            feedHead.store(publishedRunHead = runHead, std::memory_order_release);
    }
    // Removes every record before blockStart in one pass and rebuilds the heap.
    void dropBehind(int64_t blockStart) noexcept;
    void applyClear() noexcept;
    // Moves up to limit records from the feed, dropping those before behind.
    void ingest(size_t limit, int64_t behind) noexcept;
    // Host thread: storage for count more records than are pending.
    bool reserveFor(size_t count);
    Entry& feedAt(uint64_t position) noexcept
    {
        return feedChunks[(position >> chunkShift) & (feedSlots - 1)].load(
            std::memory_order_relaxed)[position & (chunkEntries - 1)];
    }
    void pushFeed(const Entry& entry) noexcept; // within the room made
    // Host thread: frees the feed chunks the owner has passed, then makes
    // room for count records in the feed and the store.
    bool makeRoom(size_t count);

    // Storage: chunk pointers published by the host with release order
    // before any record that needs them enters the feed.
    std::unique_ptr<std::atomic<Entry*>[]> chunks;
    size_t chunksAllocated = 0; // host thread

    // Feed: host writes feedTail, the store's owner advances feedHead (the
    // oldest position it still reads: the run's head). The
    // chunk of position p sits in slot (p / chunkEntries) % feedSlots, so
    // up to feedSlots chunks wait at once.
    static constexpr size_t feedSlots = size_t(1) << 16;
    std::unique_ptr<std::atomic<Entry*>[]> feedChunks;
    uint64_t feedChunksFrom = 0; // host thread: the oldest chunk index still allocated
    uint64_t feedChunksTo = 0;   // host thread: one past the newest
    static constexpr size_t spareFeedChunkCount = 8;
    std::vector<Entry*> spareFeedChunks; // host thread: passed chunks kept for reuse
    std::atomic<uint64_t> feedHead{0};
    std::atomic<uint64_t> feedTail{0};

    // Clearing: the host bumps the request after noting how far the feed
    // had been written; the owner drops the store and the feed up to there.
    std::atomic<uint64_t> clearRequests{0};
    std::atomic<uint64_t> clearFeedPosition{0};
    uint64_t clearsApplied = 0;           // owner
    std::atomic<uint64_t> clearsTaken{0}; // owner writes
    uint64_t addedAtClear = 0;            // host thread

    std::atomic<uint64_t> recordsAdded{0};   // host writes
    std::atomic<uint64_t> recordsRemoved{0}; // owner writes
    std::atomic<int64_t> latestAdded{0};     // host writes
    std::atomic<uint64_t> heldRecords{0};    // storage kept for a restore

    // Owner of the store.
    size_t heapSize = 0;
    int64_t latestSample = 0; // no record in the heap lies later
    uint64_t scanHead = 0;    // the feed's records before it have been taken in
    uint64_t runHead = 0;     // no record of the run lies before it
    uint64_t publishedRunHead = 0;
    size_t runCount = 0;
    Entry runLast{};             // no record of the run is due later
    uint64_t placementSteps = 0; // left for the current ingest

    // Host thread.
    uint64_t nextSequence = 0;
};
