#pragma once
// Live MIDI events from the host thread to the audio thread: a fixed ring of
// 4096 slots holding at most 4095 events, one producer and one consumer,
// lock-free and allocation-free.
//
// Threads: pushes and reset run on the producer (host) thread, pops on the
// consumer (audio) thread. reset may run while the consumer is popping: the
// events it discards are never delivered, and events pushed after it are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// One note-on (kind 1), note-off (kind 0) or other channel message for a
// track. A channel message's kind holds the whole message (see
// messageKind); its note and velocity are 0.
struct NoteEvent
{
    int32_t trackId;
    int32_t channel;
    int32_t note;
    float velocity;
    int32_t kind; // 1 note-on, 0 note-off, or messageKind(status, data1, data2)

    static constexpr int32_t messageFlag = 0x01000000;
    static constexpr int32_t messageKind(int32_t status, int32_t data1, int32_t data2) noexcept
    {
        return messageFlag | ((status & 0xFF) << 16) | ((data1 & 0x7F) << 8) | (data2 & 0x7F);
    }
    bool isMessage() const noexcept { return (kind & messageFlag) != 0; }
    int32_t status() const noexcept { return (kind >> 16) & 0xFF; }
    int32_t data1() const noexcept { return (kind >> 8) & 0x7F; }
    int32_t data2() const noexcept { return kind & 0x7F; }
};
static_assert(offsetof(NoteEvent, trackId) == 0 && offsetof(NoteEvent, channel) == 4 &&
                  offsetof(NoteEvent, note) == 8 && offsetof(NoteEvent, velocity) == 12,
              "the queue's slot words mirror these field pairs");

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
        return push(pack(trackId, channel), pack(note, velocity), 1);
    }
    bool pushNoteOff(int32_t trackId, int32_t channel, int32_t note) noexcept
    {
        return push(pack(trackId, channel), pack(note, 0.0f), 0);
    }
    // Producer thread: a channel message other than a note (the caller
    // checks its bytes); it travels in the same two words and kind as a
    // note, so the ring stays as it is.
    bool pushMessage(int32_t trackId, int32_t status, int32_t data1, int32_t data2) noexcept
    {
        return push(pack(trackId, status & 0x0F), pack(0, 0.0f),
                    NoteEvent::messageKind(status, data1, data2));
    }
    // Producer thread: queues events[0..count) in order as far as there is
    // room and returns how many it queued (the first ones); fields, kind
    // included, arrive exactly as given.
    size_t pushBatch(const NoteEvent* events, size_t count) noexcept;
    // Producer thread: queues all of events[0..count) or, when they do not
    // all fit, none (false). The consumer sees them at once.
    bool pushAll(const NoteEvent* events, size_t count) noexcept;

    // Audio thread. Copies the oldest event into event and removes it; false,
    // with event untouched, when the queue is empty.
    bool pop(NoteEvent& event) noexcept;
    // Audio thread: moves up to max of the oldest events into out[0..n), in
    // order, and returns n, 0 when the queue is empty: the same events in the
    // same order as n calls of pop. out[n..max) may have been written to.
    size_t popBatch(NoteEvent* out, size_t max) noexcept;

    // Producer thread, safe while the consumer runs: discards every event
    // pushed so far.
    void reset() noexcept;

    // Producer thread: the slot the next push fills (0..4095).
    int getWriteSlot() const noexcept;
    // Consumer thread: the slot the next pop reads (0..4095).
    int getReadSlot() const noexcept;

private:
    // Slot contents are atomics (relaxed) because after a reset the producer
    // may refill a slot that a late consumer is still copying; the consumer
    // then notices the reset and drops the copy. Each slot is two words, in
    // the order of NoteEvent's first four fields, and the kind: 24 bytes, one
    // stream of memory for a run of slots, 96 KiB in all.
    struct Slot
    {
        std::atomic<uint64_t> trackAndChannel{0}; // trackId in the low half
        std::atomic<uint64_t> noteAndVelocity{0}; // note in the low half, velocity's bits above
        std::atomic<int32_t> kind{0};
    };

    static uint64_t pack(int32_t low, int32_t high) noexcept
    {
        return static_cast<uint64_t>(static_cast<uint32_t>(low)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
    }
    static uint64_t pack(int32_t low, float high) noexcept
    {
        int32_t bits;
        std::memcpy(&bits, &high, sizeof bits);
        return pack(low, bits);
    }

    static void store(Slot& slot, uint64_t trackAndChannel, uint64_t noteAndVelocity, int32_t kind) noexcept
    {
        slot.trackAndChannel.store(trackAndChannel, std::memory_order_relaxed);
        slot.noteAndVelocity.store(noteAndVelocity, std::memory_order_relaxed);
        slot.kind.store(kind, std::memory_order_relaxed);
    }
    // For events that sit in the caller's memory (batch pushes): the two
    // words read straight from it. Single pushes pack their arguments in
    // registers instead; reading a just-built event back as wide words would
    // stall on the narrow stores that built it.
    static void store(Slot& slot, const NoteEvent& e) noexcept
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        uint64_t trackAndChannel;
        uint64_t noteAndVelocity;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&e);
        std::memcpy(&trackAndChannel, bytes + offsetof(NoteEvent, trackId), sizeof trackAndChannel);
        std::memcpy(&noteAndVelocity, bytes + offsetof(NoteEvent, note), sizeof noteAndVelocity);
        store(slot, trackAndChannel, noteAndVelocity, e.kind);
#else
        store(slot, pack(e.trackId, e.channel), pack(e.note, e.velocity), e.kind);
#endif
    }
    Slot& slotAt(uint64_t position) noexcept
    {
        return slots[static_cast<size_t>(position % slotCount)];
    }
    // The raw words of a slot, turned into an event only once the copy is
    // known to be good.
    struct Copy
    {
        uint64_t trackAndChannel;
        uint64_t noteAndVelocity;
        int32_t kind;
    };
    static Copy load(const Slot& slot) noexcept
    {
        return {slot.trackAndChannel.load(std::memory_order_relaxed),
                slot.noteAndVelocity.load(std::memory_order_relaxed),
                slot.kind.load(std::memory_order_relaxed)};
    }
    static void unpack(const Copy& c, NoteEvent& e) noexcept
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The two words are NoteEvent's first 16 bytes as they lie in memory:
        // two wide stores instead of four narrow ones.
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&e);
        std::memcpy(bytes + offsetof(NoteEvent, trackId), &c.trackAndChannel, sizeof c.trackAndChannel);
        std::memcpy(bytes + offsetof(NoteEvent, note), &c.noteAndVelocity, sizeof c.noteAndVelocity);
#else
        e.trackId = static_cast<int32_t>(static_cast<uint32_t>(c.trackAndChannel));
        e.channel = static_cast<int32_t>(static_cast<uint32_t>(c.trackAndChannel >> 32));
        e.note = static_cast<int32_t>(static_cast<uint32_t>(c.noteAndVelocity));
        const uint32_t velocityBits = static_cast<uint32_t>(c.noteAndVelocity >> 32);
        std::memcpy(&e.velocity, &velocityBits, sizeof velocityBits);
#endif
        e.kind = c.kind;
    }

    bool push(uint64_t trackAndChannel, uint64_t noteAndVelocity, int32_t kind) noexcept;
    // Producer: how many events fit, reloading the consumer's counter only
    // when the last value seen leaves fewer than wanted.
    uint64_t room(uint64_t write, uint64_t wanted) noexcept;
    bool popSlow(NoteEvent& event) noexcept;

    // Copies runs of slots, no wrap inside.
    static void copyOut(const Slot* from, NoteEvent* to, size_t count) noexcept;
    static void copyIn(const NoteEvent* from, Slot* to, size_t count) noexcept;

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

inline uint64_t MidiEventQueue::room(uint64_t write, uint64_t wanted) noexcept
{
    uint64_t free = static_cast<uint64_t>(capacity) - (write - producerConsumedSeen);
    if (free < wanted)
    {
        const uint64_t discard = discardCount.load(std::memory_order_relaxed);
        const uint64_t read = readCount.load(std::memory_order_acquire);
        producerConsumedSeen = read > discard ? read : discard;
        free = static_cast<uint64_t>(capacity) - (write - producerConsumedSeen);
    }
    return free;
}

inline bool MidiEventQueue::push(uint64_t trackAndChannel, uint64_t noteAndVelocity, int32_t kind) noexcept
{
    const uint64_t write = writeCount.load(std::memory_order_relaxed);
    if (room(write, 1) == 0)
        return false;
    store(slotAt(write), trackAndChannel, noteAndVelocity, kind);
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
    const Copy copy = load(slots[static_cast<size_t>(read % slotCount)]);
    // Pairs with the release fence in reset: if any field above came from a
    // push made after a reset, that reset's discardCount is visible now.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (discardCount.load(std::memory_order_relaxed) > read)
        return popSlow(event);
    readCount.store(read + 1, std::memory_order_release);
    unpack(copy, event);
    return true;
}
