#pragma once
// Live note events from the host thread to the audio thread: a fixed ring of
// 4096 slots holding at most 4095 events, one producer and one consumer,
// lock-free and allocation-free.
//
// Threads: push and reset run on the producer (host) thread, pop on the
// consumer (audio) thread. reset may run while the consumer is popping: the
// events it discards are never delivered, and events pushed after it are.

#include <atomic>
#include <cstdint>
#include <cstring>

// One note-on (kind 1) or note-off (kind 0) for a track; also what the block
// renderer builds for scheduled notes.
struct NoteEvent
{
    int32_t trackId;
    int32_t channel;
    int32_t note;
    float velocity;
    int32_t kind; // 1 note-on, 0 note-off
};

class MidiEventQueue
{
public:
    static constexpr int slotCount = 4096;
    static constexpr int capacity = slotCount - 1;

    MidiEventQueue() noexcept;
    MidiEventQueue(const MidiEventQueue&) = delete;
    MidiEventQueue& operator=(const MidiEventQueue&) = delete;

    // Producer thread. False, with nothing queued, when 4095 events wait.
    bool pushNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity) noexcept
    {
        return push(trackId, channel, note, velocity, 1);
    }
    bool pushNoteOff(int32_t trackId, int32_t channel, int32_t note) noexcept
    {
        return push(trackId, channel, note, 0.0f, 0);
    }

    // Audio thread. Copies the oldest event into event and removes it; false,
    // with event untouched, when the queue is empty.
    bool pop(NoteEvent& event) noexcept;

    // Producer thread, safe while the consumer runs: discards every event
    // pushed so far.
    void reset() noexcept;

    // Producer thread: the slot the next push fills (0..4095).
    int getWriteSlot() const noexcept;
    // Consumer thread: the slot the next pop reads (0..4095).
    int getReadSlot() const noexcept;

private:
    // Slot fields are atomics (relaxed) because after a reset the producer may
    // refill a slot that a late consumer is still copying; the consumer then
    // notices the reset and drops the copy.
    struct Slot
    {
        std::atomic<uint64_t> trackAndChannel{0}; // trackId in the low half
        std::atomic<uint64_t> noteAndVelocity{0}; // note in the low half, velocity's bits above
        std::atomic<int32_t> kind{0};

        void store(const NoteEvent& e) noexcept
        {
            uint32_t velocityBits;
            std::memcpy(&velocityBits, &e.velocity, sizeof velocityBits);
            trackAndChannel.store(pack(static_cast<uint32_t>(e.trackId), static_cast<uint32_t>(e.channel)),
                                  std::memory_order_relaxed);
            noteAndVelocity.store(pack(static_cast<uint32_t>(e.note), velocityBits),
                                  std::memory_order_relaxed);
            kind.store(e.kind, std::memory_order_relaxed);
        }
        // The raw words, unpacked into an event only once the copy is known
        // to be good.
        struct Words
        {
            uint64_t trackAndChannel;
            uint64_t noteAndVelocity;
            int32_t kind;
        };
        Words load() const noexcept
        {
            return {trackAndChannel.load(std::memory_order_relaxed),
                    noteAndVelocity.load(std::memory_order_relaxed), kind.load(std::memory_order_relaxed)};
        }
        static void unpack(const Words& w, NoteEvent& e) noexcept
        {
            e.trackId = static_cast<int32_t>(static_cast<uint32_t>(w.trackAndChannel));
            e.channel = static_cast<int32_t>(static_cast<uint32_t>(w.trackAndChannel >> 32));
            e.note = static_cast<int32_t>(static_cast<uint32_t>(w.noteAndVelocity));
            const uint32_t velocityBits = static_cast<uint32_t>(w.noteAndVelocity >> 32);
            std::memcpy(&e.velocity, &velocityBits, sizeof velocityBits);
            e.kind = w.kind;
        }
        static uint64_t pack(uint32_t low, uint32_t high) noexcept
        {
            return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
        }
    };

    bool push(int32_t trackId, int32_t channel, int32_t note, float velocity, int32_t kind) noexcept;
    bool popSlow(NoteEvent& event) noexcept;

    Slot slots[slotCount];
    // Monotonic event counters; slot = counter % slotCount. Each side keeps
    // the last value it saw of the other side's counter on a line of its own
    // and reloads it only when that value says the queue is full (producer)
    // or empty (consumer), so a stream of events does not move the other
    // side's cache line on every call.
    alignas(64) std::atomic<uint64_t> writeCount{0};   // written by the producer only
    alignas(64) std::atomic<uint64_t> discardCount{0}; // producer only: events before it are dropped
    alignas(64) std::atomic<uint64_t> readCount{0};    // written by the consumer only
    alignas(64) uint64_t producerConsumedSeen = 0;     // producer: a lower bound of max(read, discard)
    alignas(64) uint64_t consumerWriteSeen = 0;        // consumer: a lower bound of writeCount
};

inline bool MidiEventQueue::push(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                 int32_t kind) noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    if (write - producerConsumedSeen >= static_cast<uint64_t>(capacity))
    {
        const uint64_t discard = discardCount.load(std::memory_order_relaxed);
        const uint64_t read = readCount.load(std::memory_order_acquire);
        producerConsumedSeen = read > discard ? read : discard;
        if (write - producerConsumedSeen >= static_cast<uint64_t>(capacity))
            return false;
    }
    slots[write % slotCount].store(NoteEvent{trackId, channel, note, velocity, kind});
    writeCount.store(write + 1, std::memory_order_release);
    return true;
}

inline bool MidiEventQueue::pop(NoteEvent& event) noexcept
{
    const uint64_t read = readCount.load(std::memory_order_relaxed);
    // The common case: an event already known to be there. Otherwise (empty
    // as far as this side knows, or a reset seen after the copy) the slow
    // path reloads the producer's counters.
    if (read >= consumerWriteSeen)
        return popSlow(event);
    const Slot::Words copy = slots[read % slotCount].load();
    // Pairs with the release fence in reset: if any field above came from a
    // push made after a reset, that reset's discardCount is visible now.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (discardCount.load(std::memory_order_relaxed) > read)
        return popSlow(event);
    readCount.store(read + 1, std::memory_order_release);
    Slot::unpack(copy, event);
    return true;
}
