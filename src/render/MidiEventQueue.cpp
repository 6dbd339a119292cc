#include "render/MidiEventQueue.h"

// Counters only grow, so "how many events wait" is a plain subtraction and a
// reset never has to touch the consumer's counter. reset publishes the
// producer's write count as discardCount: the consumer skips everything
// before it, and the producer counts it as consumed for its full check. A
// consumer that was copying a slot when a reset let the producer refill it
// sees the new discardCount after the copy and drops it.

MidiEventQueue::MidiEventQueue() noexcept = default;

bool MidiEventQueue::pushNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity) noexcept
{
    return push(trackId, channel, note, velocity, 1);
}

bool MidiEventQueue::pushNoteOff(int32_t trackId, int32_t channel, int32_t note) noexcept
{
    return push(trackId, channel, note, 0.0f, 0);
}

bool MidiEventQueue::push(int32_t trackId, int32_t channel, int32_t note, float velocity,
                          int32_t kind) noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    const uint64_t discard = discardCount.load(std::memory_order_relaxed);
    const uint64_t read = readCount.load(std::memory_order_acquire);
    const uint64_t consumed = read > discard ? read : discard;
    if (write - consumed >= static_cast<uint64_t>(capacity))
        return false;

    Slot& slot = slots[write % slotCount];
    slot.trackId.store(trackId, std::memory_order_relaxed);
    slot.channel.store(channel, std::memory_order_relaxed);
    slot.note.store(note, std::memory_order_relaxed);
    slot.velocity.store(velocity, std::memory_order_relaxed);
    slot.kind.store(kind, std::memory_order_relaxed);
    writeCount.store(write + 1, std::memory_order_release);
    return true;
}

bool MidiEventQueue::pop(NoteEvent& event) noexcept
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
        if (read >= write)
            break;

        const Slot& slot = slots[read % slotCount];
        NoteEvent copy;
        copy.trackId = slot.trackId.load(std::memory_order_relaxed);
        copy.channel = slot.channel.load(std::memory_order_relaxed);
        copy.note = slot.note.load(std::memory_order_relaxed);
        copy.velocity = slot.velocity.load(std::memory_order_relaxed);
        copy.kind = slot.kind.load(std::memory_order_relaxed);

        // Pairs with the release fence in reset: if any field above came
        // from a push made after a reset, that reset's discardCount is
        // visible now.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (discardCount.load(std::memory_order_relaxed) > read)
            continue;

        readCount.store(read + 1, std::memory_order_release);
        event = copy;
        return true;
    }
    readCount.store(read, std::memory_order_release);
    return false;
}

void MidiEventQueue::reset() noexcept
{
    discardCount.store(writeCount.load(std::memory_order_relaxed), std::memory_order_release);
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
