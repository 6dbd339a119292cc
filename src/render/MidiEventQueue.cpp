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

MidiEventQueue::MidiEventQueue() noexcept = default;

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

        const Slot::Words copy = slots[read % slotCount].load();

        std::atomic_thread_fence(std::memory_order_acquire);
        if (discardCount.load(std::memory_order_relaxed) > read)
            continue;

        readCount.store(read + 1, std::memory_order_release);
        Slot::unpack(copy, event);
        return true;
    }
    readCount.store(read, std::memory_order_release);
    return false;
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
