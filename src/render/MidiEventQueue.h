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
    bool pushNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity) noexcept;
    bool pushNoteOff(int32_t trackId, int32_t channel, int32_t note) noexcept;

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
        std::atomic<int32_t> trackId{0};
        std::atomic<int32_t> channel{0};
        std::atomic<int32_t> note{0};
        std::atomic<float> velocity{0.0f};
        std::atomic<int32_t> kind{0};
    };

    bool push(int32_t trackId, int32_t channel, int32_t note, float velocity, int32_t kind) noexcept;

    Slot slots[slotCount];
    // Monotonic event counters; slot = counter % slotCount.
    alignas(64) std::atomic<uint64_t> writeCount{0};   // written by the producer only
    alignas(64) std::atomic<uint64_t> discardCount{0}; // producer only: events before it are dropped
    alignas(64) std::atomic<uint64_t> readCount{0};    // written by the consumer only
};
