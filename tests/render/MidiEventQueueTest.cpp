#include "render/MidiEventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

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

// The batch forms against the single ones on one thread: the same random
// script of pushes (single and batched, note-ons and note-offs with odd field
// values, NaN velocity bits included), resets and pops is played on two
// queues; one pops singly, the other in batches of random size. Both must
// deliver bit-identical events in the same order, nothing from before a
// reset, and both producers must see the same room.
TEST(MidiEventQueue, BatchAndSinglePopsDeliverTheSameEvents)
{
    auto single = std::make_unique<MidiEventQueue>();
    auto batched = std::make_unique<MidiEventQueue>();
    std::mt19937 random(7);
    std::vector<NoteEvent> fromSingle;
    std::vector<NoteEvent> fromBatch;
    std::vector<NoteEvent> expected; // a plain model: what is queued, oldest first
    size_t expectedHead = 0;
    NoteEvent scratch[300];
    int32_t serial = 0;
    auto makeEvent = [&](int32_t kind)
    {
        uint32_t velocityBits = random();
        if (serial % 5 == 0)
            velocityBits = 0x7fa00001u; // a signalling NaN's bits
        float velocity;
        std::memcpy(&velocity, &velocityBits, sizeof velocity);
        const NoteEvent e{serial, static_cast<int32_t>(random()), static_cast<int32_t>(random()),
                          kind == 1 ? velocity : 0.0f, kind};
        ++serial;
        return e;
    };
    auto sameBits = [](const NoteEvent& a, const NoteEvent& b) { return std::memcmp(&a, &b, sizeof a) == 0; };

    for (int step = 0; step < 20000; ++step)
    {
        const int action = static_cast<int>(random() % 100);
        if (action < 40)
        {
            const NoteEvent e = makeEvent(static_cast<int32_t>(random() % 2));
            const bool okSingle = e.kind == 1 ? single->pushNoteOn(e.trackId, e.channel, e.note, e.velocity)
                                              : single->pushNoteOff(e.trackId, e.channel, e.note);
            const size_t okBatch = batched->pushBatch(&e, 1);
            ASSERT_EQ(okSingle, okBatch == 1);
            ASSERT_EQ(okSingle, expected.size() - expectedHead < 4095u);
            if (okSingle)
                expected.push_back(e);
        }
        else if (action < 50)
        {
            // A run pushed singly into one queue and at once into the other.
            const size_t count = random() % 300;
            std::vector<NoteEvent> run;
            for (size_t i = 0; i < count; ++i)
                run.push_back(makeEvent(static_cast<int32_t>(random() % 2)));
            size_t pushedSingly = 0;
            for (const NoteEvent& e : run)
            {
                const bool ok = e.kind == 1 ? single->pushNoteOn(e.trackId, e.channel, e.note, e.velocity)
                                            : single->pushNoteOff(e.trackId, e.channel, e.note);
                if (!ok)
                    break;
                ++pushedSingly;
            }
            ASSERT_EQ(batched->pushBatch(run.data(), run.size()), pushedSingly);
            ASSERT_EQ(pushedSingly, std::min(run.size(), 4095u - (expected.size() - expectedHead)));
            expected.insert(expected.end(), run.begin(),
                            run.begin() + static_cast<std::ptrdiff_t>(pushedSingly));
        }
        else if (action < 53)
        {
            single->reset();
            batched->reset();
            expectedHead = expected.size();
        }
        else
        {
            const size_t max = random() % 300;
            NoteEvent e{};
            size_t poppedSingly = 0;
            while (poppedSingly < max && single->pop(e))
            {
                fromSingle.push_back(e);
                ++poppedSingly;
            }
            const size_t n = batched->popBatch(scratch, max);
            ASSERT_EQ(n, poppedSingly);
            fromBatch.insert(fromBatch.end(), scratch, scratch + n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_TRUE(sameBits(fromSingle[fromSingle.size() - n + i], expected[expectedHead + i]));
            expectedHead += n;
        }
        ASSERT_EQ(single->getWriteSlot(), batched->getWriteSlot());
        ASSERT_EQ(single->getReadSlot(), batched->getReadSlot());
    }
    ASSERT_EQ(fromSingle.size(), fromBatch.size());
    for (size_t i = 0; i < fromSingle.size(); ++i)
        ASSERT_TRUE(sameBits(fromSingle[i], fromBatch[i])) << i;
    EXPECT_GT(fromSingle.size(), 10000u);
    NoteEvent untouched{1, 2, 3, 4.0f, 5};
    while (single->pop(untouched))
    {
    }
    while (batched->popBatch(scratch, 64) != 0)
    {
    }
    EXPECT_EQ(batched->popBatch(scratch, 64), 0u);
    EXPECT_EQ(batched->popBatch(scratch, 0), 0u);
}

// Resets land while a consumer thread drains with a random mix of single and
// batch pops, and the producer pushes singly and in batches. As in the test
// above with one consumer: per generation the indices arrive as 0, 1, 2, ...
// without gaps, never an older generation after a newer one, every field
// intact, and the last generation, never reset away, arrives whole.
TEST(MidiEventQueue, BatchPopsStaySafeAgainstResetsFromAnotherThread)
{
    auto queue = std::make_unique<MidiEventQueue>();
    std::atomic<bool> producerDone{false};
    std::atomic<int> failures{0};
    std::atomic<int64_t> batchDelivered{0};
    constexpr int generations = 3000;
    constexpr int lastCount = 1000;
    // A note-off carries velocity 0, as pushNoteOff queues it.
    auto valueOf = [](int32_t generation, int32_t i) {
        return NoteEvent{generation, i % 16, i, (i % 2) ? static_cast<float>(i) * 0.25f : 0.0f, i % 2};
    };

    std::thread consumer(
        [&]
        {
            std::mt19937 random(3);
            int generation = -1;
            int nextIndex = 0;
            NoteEvent events[128];
            int64_t fromBatches = 0;
            auto check = [&](const NoteEvent& e)
            {
                if (e.trackId == generation && e.note == nextIndex)
                    ++nextIndex;
                else if (e.trackId > generation && e.note == 0)
                {
                    generation = e.trackId;
                    nextIndex = 1;
                }
                else
                    failures.fetch_add(1);
                const NoteEvent want = valueOf(e.trackId, e.note);
                if (std::memcmp(&want, &e, sizeof e) != 0)
                    failures.fetch_add(1);
            };
            for (;;)
            {
                const bool finished = producerDone.load(std::memory_order_acquire);
                for (;;)
                {
                    size_t n;
                    if (random() % 3 == 0)
                        n = queue->pop(events[0]) ? 1 : 0;
                    else
                    {
                        n = queue->popBatch(events, 1 + random() % 128);
                        fromBatches += static_cast<int64_t>(n);
                    }
                    if (n == 0)
                        break;
                    for (size_t i = 0; i < n; ++i)
                        check(events[i]);
                }
                if (finished)
                    break;
                std::this_thread::yield();
            }
            batchDelivered.store(fromBatches);
            if (generation != generations - 1 || nextIndex != lastCount)
                failures.fetch_add(1000000);
        });

    std::mt19937 random(5);
    std::uniform_int_distribution<int> batch(1, 700);
    std::vector<NoteEvent> run;
    int refusedPushes = 0;
    for (int generation = 0; generation < generations; ++generation)
    {
        queue->reset();
        const int count =
            generation == generations - 1 ? lastCount : (generation % 97 == 0 ? 4095 : batch(random));
        for (int i = 0; i < count;)
        {
            if (random() % 2)
            {
                const NoteEvent e = valueOf(generation, i);
                const bool ok = e.kind == 1 ? queue->pushNoteOn(e.trackId, e.channel, e.note, e.velocity)
                                            : queue->pushNoteOff(e.trackId, e.channel, e.note);
                refusedPushes += ok ? 0 : 1;
                ++i;
            }
            else
            {
                const int n = std::min(count - i, 1 + static_cast<int>(random() % 200));
                run.clear();
                for (int k = 0; k < n; ++k)
                    run.push_back(valueOf(generation, i + k));
                refusedPushes += n - static_cast<int>(queue->pushBatch(run.data(), run.size()));
                i += n;
            }
        }
        if (generation % 3 == 0)
            std::this_thread::yield();
    }
    producerDone.store(true, std::memory_order_release);
    consumer.join();
    EXPECT_EQ(refusedPushes, 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(batchDelivered.load(), 0);
}

// Batches under load with no resets: everything arrives once, in order,
// while the producer retries whatever part of a batch did not fit.
TEST(MidiEventQueue, BatchesDeliverEverythingInOrderUnderLoad)
{
    auto queue = std::make_unique<MidiEventQueue>();
    constexpr int total = 500000;
    std::atomic<bool> ok{true};
    std::thread consumer(
        [&]
        {
            NoteEvent events[64];
            int expected = 0;
            while (expected < total)
            {
                const size_t n = queue->popBatch(events, 64);
                if (n == 0)
                    std::this_thread::yield();
                for (size_t i = 0; i < n; ++i, ++expected)
                    if (events[i].trackId != expected / 1000 || events[i].note != expected % 1000)
                        ok.store(false);
            }
        });
    std::vector<NoteEvent> run;
    for (int i = 0; i < total;)
    {
        run.clear();
        for (int k = i; k < total && k < i + 300; ++k)
            run.push_back(NoteEvent{k / 1000, 0, k % 1000, 0.5f, 1});
        const size_t n = queue->pushBatch(run.data(), run.size());
        if (n == 0)
            std::this_thread::yield();
        i += static_cast<int>(n);
    }
    consumer.join();
    EXPECT_TRUE(ok.load());
}
