#pragma once
// Notes placed on the timeline: each scheduled note is stored as a note-on and
// a note-off record at absolute sample positions; every block that the
// transport plays takes out the records that fall inside it and discards the
// ones that lie behind it.
//
// Threads: addNote, clearNotes and size run on the host thread, collectBlock
// on the audio thread; each takes the scheduler's mutex for its own duration.
// Records are kept in a four-ary min-heap (half the depth of a binary one,
// the four children of a node side by side in memory), so a block costs
// O(taken * log stored) however many notes wait further ahead. Records left
// behind by a jump of the position are dropped all at once when every stored
// record lies behind, and by one linear pass when many do.

#include <cstdint>
#include <mutex>
#include <vector>

struct ScheduledNote
{
    int64_t timelineSample;
    int32_t blockOffset; // 0 while stored, the offset inside the block once collected
    int32_t trackId;
    int32_t channel;
    int32_t note;
    float velocity; // 0..1 for the note-on, 0 for the note-off
    bool isNoteOn;
};

class NoteScheduler
{
public:
    // Host thread. Velocity is limited to 0..1, startSample to at least 0,
    // lengthSamples to at least 1; the note-off lands at start + length
    // (saturated at the largest 64-bit value).
    void addNote(int32_t trackId, int32_t channel, int32_t note, float velocity, int64_t startSample,
                 int64_t lengthSamples);

    // Audio thread. Empties out, then moves into it the records in
    // [blockStart, blockStart + numSamples) with their blockOffset, sorted by
    // offset, note-ons before note-offs at one offset, then in the order they
    // were stored. Records before blockStart are dropped unplayed. Allocates
    // only if out lacks capacity.
    void collectBlock(int64_t blockStart, int numSamples, std::vector<ScheduledNote>& out) noexcept;

    // Host thread.
    void clearNotes();
    size_t size() const;

private:
    struct Entry
    {
        ScheduledNote record;
        uint64_t sequence;
    };
    // Heap order: the earliest position first, a note-on before a note-off at
    // one position, then insertion order.
    static bool later(const Entry& a, const Entry& b) noexcept;
    void siftUp(size_t index) noexcept;
    void siftDown(size_t index) noexcept;
    void popFront() noexcept;
    // Removes every record before blockStart in one pass and rebuilds the heap.
    void dropBehind(int64_t blockStart) noexcept;

    mutable std::mutex mutex;
    std::vector<Entry> heap;
    uint64_t nextSequence = 0;
    int64_t latestSample = 0; // no stored record lies later
};
