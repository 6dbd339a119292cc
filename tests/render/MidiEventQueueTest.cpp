#include "render/MidiEventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

TEST(MidiEventQueue, HoldsAtMost4095EventsUntilDrained)
{
    auto queue = std::make_unique<MidiEventQueue>();
    for (int i = 0; i < 4095; ++i)
        ASSERT_TRUE(queue->pushNoteOn(0, 0, i, 1.0f)) << i;
    EXPECT_FALSE(queue->pushNoteOn(0, 0, 9999, 1.0f));
    EXPECT_FALSE(queue->pushNoteOff(0, 0, 9999));

    NoteEvent event{};
    ASSERT_TRUE(queue->pop(event));
    EXPECT_EQ(event.note, 0);
    EXPECT_TRUE(queue->pushNoteOff(0, 0, 4095));
    EXPECT_FALSE(queue->pushNoteOff(0, 0, 9999));

    for (int i = 1; i <= 4095; ++i)
    {
        ASSERT_TRUE(queue->pop(event));
        ASSERT_EQ(event.note, i);
    }
    EXPECT_FALSE(queue->pop(event));
}

TEST(MidiEventQueue, CarriesFieldsUnchangedAndLeavesEventAloneWhenEmpty)
{
    MidiEventQueue queue;
    NoteEvent event{7, 7, 7, 7.0f, 7};
    EXPECT_FALSE(queue.pop(event));
    EXPECT_EQ(event.trackId, 7);
    EXPECT_EQ(event.kind, 7);

    ASSERT_TRUE(queue.pushNoteOn(-3, 15, 200, 0.0f));
    ASSERT_TRUE(queue.pushNoteOn(4, 0, 60, 5.0f));
    ASSERT_TRUE(queue.pushNoteOff(4, 2, 60));

    ASSERT_TRUE(queue.pop(event));
    EXPECT_EQ(event.trackId, -3);
    EXPECT_EQ(event.channel, 15);
    EXPECT_EQ(event.note, 200);
    EXPECT_EQ(event.velocity, 0.0f);
    EXPECT_EQ(event.kind, 1); // a zero-velocity note-on stays a note-on here
    ASSERT_TRUE(queue.pop(event));
    EXPECT_EQ(event.velocity, 5.0f);
    EXPECT_EQ(event.kind, 1);
    ASSERT_TRUE(queue.pop(event));
    EXPECT_EQ(event.channel, 2);
    EXPECT_EQ(event.velocity, 0.0f);
    EXPECT_EQ(event.kind, 0);
    EXPECT_FALSE(queue.pop(event));
}

TEST(MidiEventQueue, WrapsAroundKeepingOrder)
{
    MidiEventQueue queue;
    NoteEvent event{};
    int pushed = 0;
    int popped = 0;
    // Uneven batches so that both sides cross the end of the ring at many
    // different fill levels.
    for (int round = 0; round < 40; ++round)
    {
        const int batch = 1 + (round * 977) % 4095;
        for (int i = 0; i < batch; ++i)
            ASSERT_TRUE(queue.pushNoteOn((pushed + i) / 128, 0, (pushed + i) % 128, 1.0f));
        pushed += batch;
        while (queue.pop(event))
        {
            ASSERT_EQ(event.trackId * 128 + event.note, popped);
            ++popped;
        }
        ASSERT_EQ(popped, pushed);
        EXPECT_EQ(queue.getReadSlot(), pushed % MidiEventQueue::slotCount);
        EXPECT_EQ(queue.getWriteSlot(), pushed % MidiEventQueue::slotCount);
    }

    MidiEventQueue exact;
    for (int i = 0; i < MidiEventQueue::slotCount; ++i)
    {
        ASSERT_TRUE(exact.pushNoteOff(0, 0, i));
        ASSERT_TRUE(exact.pop(event));
        ASSERT_EQ(event.note, i);
    }
    EXPECT_EQ(exact.getWriteSlot(), 0);
    EXPECT_EQ(exact.getReadSlot(), 0);
}

TEST(MidiEventQueue, ResetDiscardsQueuedEventsAndFreesTheWholeCapacity)
{
    MidiEventQueue queue;
    NoteEvent event{};
    for (int i = 0; i < 4095; ++i)
        ASSERT_TRUE(queue.pushNoteOn(1, 0, 60, 1.0f));
    queue.reset();
    EXPECT_FALSE(queue.pop(event));

    for (int i = 0; i < 4095; ++i)
        ASSERT_TRUE(queue.pushNoteOn(2, 0, i % 128, 1.0f)) << i;
    EXPECT_FALSE(queue.pushNoteOn(2, 0, 0, 1.0f));
    for (int i = 0; i < 4095; ++i)
    {
        ASSERT_TRUE(queue.pop(event));
        ASSERT_EQ(event.trackId, 2);
        ASSERT_EQ(event.note, i % 128);
    }
    EXPECT_FALSE(queue.pop(event));

    // A reset of an empty, partly consumed queue changes nothing visible.
    ASSERT_TRUE(queue.pushNoteOff(3, 0, 1));
    ASSERT_TRUE(queue.pop(event));
    queue.reset();
    ASSERT_TRUE(queue.pushNoteOff(3, 0, 2));
    ASSERT_TRUE(queue.pop(event));
    EXPECT_EQ(event.note, 2);
    EXPECT_FALSE(queue.pop(event));
}

// Resets land while a real consumer thread pops. Events carry their
// generation (resets before them) in trackId and their index within the
// generation in note. Because the consumer pops in push order and a reset
// drops everything not yet popped, it must see, per generation, exactly the
// indices 0, 1, 2, ... without gaps, and never an older generation after a
// newer one: a stale slot played after a reset breaks one of these. Right
// after a reset the producer must find the whole capacity free.
TEST(MidiEventQueue, ResetIsSafeAgainstARunningConsumer)
{
    auto queue = std::make_unique<MidiEventQueue>();
    std::atomic<bool> producerDone{false};
    std::atomic<int> failures{0};
    std::atomic<int64_t> consumed{0};
    constexpr int generations = 3000;

    std::thread consumer(
        [&]
        {
            int generation = -1;
            int nextIndex = 0;
            NoteEvent event{};
            int64_t count = 0;
            for (;;)
            {
                const bool finished = producerDone.load(std::memory_order_acquire);
                while (queue->pop(event))
                {
                    ++count;
                    if (event.trackId == generation && event.note == nextIndex)
                        ++nextIndex;
                    else if (event.trackId > generation && event.note == 0)
                    {
                        generation = event.trackId;
                        nextIndex = 1;
                    }
                    else
                        failures.fetch_add(1);
                    if (event.kind != (event.note % 2) || event.channel != event.note % 16)
                        failures.fetch_add(1);
                }
                if (finished)
                    break;
                std::this_thread::yield();
            }
            consumed.store(count);
            // The last generation was not reset away: all of it arrived.
            if (generation != generations - 1 || nextIndex != 100)
                failures.fetch_add(1000000);
        });

    std::mt19937 random(1);
    std::uniform_int_distribution<int> batch(1, 700);
    int64_t pushed = 0;
    int refusedPushes = 0;
    for (int generation = 0; generation < generations; ++generation)
    {
        queue->reset();
        const int count = generation == generations - 1 ? 100 : (generation % 97 == 0 ? 4095 : batch(random));
        for (int i = 0; i < count; ++i)
        {
            const bool ok = (i % 2) ? queue->pushNoteOn(generation, i % 16, i, 1.0f)
                                    : queue->pushNoteOff(generation, i % 16, i);
            if (!ok)
                ++refusedPushes;
        }
        pushed += count;
        if (generation % 3 == 0)
            std::this_thread::yield();
    }
    producerDone.store(true, std::memory_order_release);
    consumer.join();
    EXPECT_EQ(refusedPushes, 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(consumed.load(), 0);
    EXPECT_LE(consumed.load(), pushed);
}

// The plain producer/consumer case under load: nothing lost, nothing
// repeated, order kept, with the producer retrying when the ring is full.
TEST(MidiEventQueue, DeliversEverythingInOrderUnderLoad)
{
    auto queue = std::make_unique<MidiEventQueue>();
    constexpr int total = 500000;
    std::atomic<bool> ok{true};
    std::thread consumer(
        [&]
        {
            NoteEvent event{};
            int expected = 0;
            while (expected < total)
            {
                if (!queue->pop(event))
                {
                    std::this_thread::yield();
                    continue;
                }
                if (event.trackId != expected / 1000 || event.note != expected % 1000)
                    ok.store(false);
                ++expected;
            }
        });
    for (int i = 0; i < total;)
    {
        if (queue->pushNoteOn(i / 1000, 0, i % 1000, 0.5f))
            ++i;
        else
            std::this_thread::yield();
    }
    consumer.join();
    EXPECT_TRUE(ok.load());
}
