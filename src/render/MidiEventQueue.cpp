#include "render/MidiEventQueue.h"

// Counters only grow, so "how many events wait" is a plain subtraction and a
// reset never has to touch the consumer's counter. reset publishes the
// producer's write count as discardCount: the consumer skips everything
// before it, and the producer counts it as consumed for its full check. A
// consumer that was copying a slot when a reset let the producer refill it
// sees the new discardCount after the copy and drops it.
//
// The consumer's view of writeCount (consumerWriteSeen) is only a lower
// bound, set from an acquire load: every slot below it was published before
// that load, so popping them needs no new look at the producer's counter.
//
// A batch pop copies a run [read, read + n) below that bound and then looks at
// discardCount once. If it is still at most read, no slot of the run can have
// been refilled: the producer refills position p only when writing p + 4096,
// which it may do only once it counts everything up to p + 1 as consumed, and
// the consumer has not moved past read, so only a reset beyond p allows it,
// and the acquire fence after the copy makes that reset's discardCount
// visible. Otherwise the whole copy is dropped and taken again from the
// discard point, as the single pop does for its one event.

MidiEventQueue::MidiEventQueue() noexcept = default;

void MidiEventQueue::copyOut(const Slot* from, NoteEvent* to, size_t count) noexcept
{
    for (const Slot* const end = from + count; from != end; ++from, ++to)
        unpack(load(*from), *to);
}

void MidiEventQueue::copyIn(const NoteEvent* from, Slot* to, size_t count) noexcept
{
    for (const NoteEvent* const end = from + count; from != end; ++from, ++to)
        store(*to, *from);
}

bool MidiEventQueue::popSlow(NoteEvent& event) noexcept
{
    uint64_t read = readCount.load(std::memory_order_relaxed);
    // Each retry means the producer reset the queue during the copy; a few
    // are plenty, after that the rest waits for the next block.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const uint64_t discard = discardCount.load(std::memory_order_acquire);
        if (read < discard)
            read = discard;
        const uint64_t write = writeCount.load(std::memory_order_acquire);
        consumerWriteSeen = write;
        if (read >= write)
            break;

        const Copy copy = load(slots[static_cast<size_t>(read % slotCount)]);

        std::atomic_thread_fence(std::memory_order_acquire);
        if (discardCount.load(std::memory_order_relaxed) > read)
            continue;

        readCount.store(read + 1, std::memory_order_release);
        unpack(copy, event);
        return true;
    }
    readCount.store(read, std::memory_order_release);
    return false;
}

size_t MidiEventQueue::popBatch(NoteEvent* out, size_t max) noexcept
{
    if (max == 0)
        return 0;
    uint64_t read = readCount.load(std::memory_order_relaxed);
    uint64_t write = consumerWriteSeen;
    bool reload = write - read < max;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        if (reload)
        {
            const uint64_t discard = discardCount.load(std::memory_order_acquire);
            if (read < discard)
                read = discard;
            write = writeCount.load(std::memory_order_acquire);
            consumerWriteSeen = write;
        }
        const uint64_t waiting = write - read;
        if (waiting == 0)
            break;
        const size_t n = waiting < max ? static_cast<size_t>(waiting) : max;

        // Raw words first, straight into out; a dropped copy leaves them there,
        // which the caller never reads.
        const size_t first = static_cast<size_t>(read % slotCount);
        const size_t head = n < slotCount - first ? n : slotCount - first;
        copyOut(slots + first, out, head);
        copyOut(slots, out + head, n - head);

        std::atomic_thread_fence(std::memory_order_acquire);
        if (discardCount.load(std::memory_order_relaxed) > read)
        {
            reload = true;
            continue;
        }
        readCount.store(read + n, std::memory_order_release);
        return n;
    }
    readCount.store(read, std::memory_order_release);
    return 0;
}

size_t MidiEventQueue::pushBatch(const NoteEvent* events, size_t count) noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    const uint64_t free = room(write, count);
    const size_t n = count < free ? count : static_cast<size_t>(free);
    const size_t first = static_cast<size_t>(write % slotCount);
    const size_t head = n < slotCount - first ? n : slotCount - first;
    copyIn(events, slots + first, head);
    copyIn(events + head, slots, n - head);
    if (n != 0)
        writeCount.store(write + n, std::memory_order_release);
    return n;
}

bool MidiEventQueue::pushAll(const NoteEvent* events, size_t count) noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    if (room(write, count) < count)
        return false;
    return pushBatch(events, count) == count;
}

void MidiEventQueue::reset() noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    discardCount.store(write, std::memory_order_release);
    // Everything before write now counts as consumed: the whole capacity is
    // free for the next push.
    producerConsumedSeen = write;
    // Orders the store above before every slot write of later pushes.
    std::atomic_thread_fence(std::memory_order_release);
}

int MidiEventQueue::getWriteSlot() const noexcept
{
    return static_cast<int>(writeCount.load(std::memory_order_relaxed) % slotCount);
}

int MidiEventQueue::getReadSlot() const noexcept
{
    uint64_t read = readCount.load(std::memory_order_relaxed);
    const uint64_t discard = discardCount.load(std::memory_order_acquire);
    if (read < discard)
        read = discard;
    return static_cast<int>(read % slotCount);
}
