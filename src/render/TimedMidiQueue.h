#pragma once
// Live MIDI channel messages that carry the timeline sample they are meant
// for (SendMidiMessageAt, MIDI inputs): a bounded ring for any number of
// producers and the audio thread as its one consumer, lock-free and
// allocation-free. The block that takes a message plays it at its sample if
// that falls inside the block, else at the block's start.
//
// Threads: push on any thread, several at once; pop on the audio thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TimedMidiMessage
{
    int64_t timelineSample = 0;
    // 0 or more: the offset in the block that takes it, whatever the
    // timeline sample (a JACK MIDI event's frame in its cycle).
    int32_t blockOffset = -1;
    int32_t trackId = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    // A system exclusive fragment's first four bytes (core/SysexFragments.h).
    int32_t sysexWord = 0;
};

class TimedMidiQueue
{
public:
    static constexpr size_t capacity = 4096;

    TimedMidiQueue() noexcept
    {
        for (size_t i = 0; i < capacity; ++i)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    TimedMidiQueue(const TimedMidiQueue&) = delete;
    TimedMidiQueue& operator=(const TimedMidiQueue&) = delete;

    // Any thread. False, with nothing queued, when the ring is full.
    bool push(const TimedMidiMessage& message) noexcept
    {
        uint64_t position = head.load(std::memory_order_relaxed);
        for (;;)
        {
            Slot& slot = slots[position % capacity];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            const int64_t difference = static_cast<int64_t>(sequence) - static_cast<int64_t>(position);
            if (difference == 0)
            {
                if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                {
                    slot.message = message;
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
                return false;
            else
                position = head.load(std::memory_order_relaxed);
        }
    }

    // Audio thread: the oldest message, false when none is complete.
    bool pop(TimedMidiMessage& message) noexcept
    {
        Slot& slot = slots[tail % capacity];
        if (slot.sequence.load(std::memory_order_acquire) != tail + 1)
            return false;
        message = slot.message;
        slot.sequence.store(tail + capacity, std::memory_order_release);
        ++tail;
        return true;
    }

private:
    struct Slot
    {
        std::atomic<uint64_t> sequence{0};
        TimedMidiMessage message;
    };
    Slot slots[capacity];
    std::atomic<uint64_t> head{0};
    uint64_t tail = 0; // audio thread
};
