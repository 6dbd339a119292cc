#include "render/NoteScheduler.h"
#include "render/Transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace
{
// (timeline sample, offset, note, on) of every record, in delivery order.
using Row = std::tuple<int64_t, int32_t, int32_t, bool>;

std::vector<Row> rows(const std::vector<ScheduledNote>& notes)
{
    std::vector<Row> out;
    for (const ScheduledNote& n : notes)
        out.emplace_back(n.timelineSample, n.blockOffset, n.note, n.isNoteOn);
    return out;
}

std::vector<Row> collect(NoteScheduler& scheduler, int64_t blockStart, int numSamples)
{
    std::vector<ScheduledNote> out;
    scheduler.collectBlock(blockStart, numSamples, out);
    return rows(out);
}

// The rule the store must follow, kept in a plain list.
struct Plain
{
    std::vector<ScheduledNote> notes;
    void add(int32_t track, int32_t note, float velocity, int64_t start, int64_t length)
    {
        notes.push_back({start, 0, track, 0, note, velocity, true});
        notes.push_back({start + length, 0, track, 0, note, 0.0f, false});
    }
    // What removeTrack keeps: other tracks' records and every note-off.
    void removeTrack(int32_t track)
    {
        notes.erase(std::remove_if(notes.begin(), notes.end(),
                                   [&](const ScheduledNote& n) { return n.trackId == track && n.isNoteOn; }),
                    notes.end());
    }
    std::vector<Row> collect(int64_t blockStart, int numSamples)
    {
        std::vector<ScheduledNote> out, kept;
        for (const ScheduledNote& n : notes)
        {
            if (n.timelineSample < blockStart)
                continue;
            if (n.timelineSample < blockStart + numSamples)
            {
                out.push_back(n);
                out.back().blockOffset = static_cast<int32_t>(n.timelineSample - blockStart);
            }
            else
                kept.push_back(n);
        }
        notes.swap(kept);
        std::stable_sort(out.begin(), out.end(),
                         [](const ScheduledNote& a, const ScheduledNote& b)
                         {
                             if (a.blockOffset != b.blockOffset)
                                 return a.blockOffset < b.blockOffset;
                             return !a.isNoteOn && b.isNoteOn;
                         });
        return rows(out);
    }
};
} // namespace

TEST(NoteScheduler, StoresNoteOnAndNoteOffFromBeats)
{
    Transport transport;
    transport.setSampleRate(48000.0);
    NoteScheduler scheduler;
    // What ScheduleMidiNoteBeats(0, 0, 60, 0.8, 1.5, 0.25) stores.
    const int64_t length = transport.beatsToSamples(0.25);
    const int64_t start = transport.beatsToSamples(1.5);
    scheduler.addNote(0, 0, 60, 0.8f, start, length);
    EXPECT_EQ(scheduler.size(), 2u);

    std::vector<ScheduledNote> out;
    scheduler.collectBlock(36000, 512, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timelineSample, 36000);
    EXPECT_EQ(out[0].blockOffset, 0);
    EXPECT_EQ(out[0].trackId, 0);
    EXPECT_EQ(out[0].channel, 0);
    EXPECT_EQ(out[0].note, 60);
    EXPECT_EQ(out[0].velocity, 0.8f);
    EXPECT_TRUE(out[0].isNoteOn);

    scheduler.collectBlock(41900, 512, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timelineSample, 42000);
    EXPECT_EQ(out[0].blockOffset, 100);
    EXPECT_EQ(out[0].velocity, 0.0f);
    EXPECT_FALSE(out[0].isNoteOn);
    EXPECT_EQ(scheduler.size(), 0u);
}

TEST(NoteScheduler, LimitsVelocityStartAndLength)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        float velocity;
        int64_t start;
        int64_t length;
        float storedVelocity;
        int64_t storedStart;
        int64_t storedEnd;
    } cases[] = {
        {1.0f, 1000, 0, 1.0f, 1000, 1001}, {0.5f, 1000, -50, 0.5f, 1000, 1001},
        {-1.0f, -300, 10, 0.0f, 0, 10},    {2.0f, 5, 5, 1.0f, 5, 10},
        {nan, 5, 5, 1.0f, 5, 10},
    };
    for (const auto& c : cases)
    {
        NoteScheduler scheduler;
        scheduler.addNote(1, 0, 64, c.velocity, c.start, c.length);
        std::vector<ScheduledNote> on;
        scheduler.collectBlock(c.storedStart, 1, on);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_TRUE(on[0].isNoteOn);
        EXPECT_EQ(on[0].velocity, c.storedVelocity);
        std::vector<ScheduledNote> off;
        scheduler.collectBlock(c.storedEnd - 1, 1, off);
        scheduler.collectBlock(c.storedEnd, 1, off);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_FALSE(off[0].isNoteOn);
        EXPECT_EQ(off[0].timelineSample, c.storedEnd);
    }

    // The end of a note that would pass the largest position stops there
    // (and is never reached), and blocks up there do not overflow either.
    constexpr int64_t last = std::numeric_limits<int64_t>::max();
    NoteScheduler scheduler;
    scheduler.addNote(1, 0, 64, 0.25f, last - 3, 100);
    EXPECT_EQ(collect(scheduler, last - 10, 512), (std::vector<Row>{{last - 3, 7, 64, true}}));
    EXPECT_EQ(scheduler.size(), 1u);
}

TEST(NoteScheduler, CollectsTheBlockSortedWithNoteOffsFirst)
{
    NoteScheduler scheduler;
    scheduler.addNote(0, 0, 1, 1.0f, 300, 212); // off at 512: next block
    scheduler.addNote(0, 0, 2, 1.0f, 100, 100); // off at 200
    scheduler.addNote(0, 0, 3, 1.0f, 200, 50);  // back to back with note 2
    scheduler.addNote(0, 0, 4, 1.0f, 0, 10);
    scheduler.addNote(0, 0, 5, 1.0f, 400, 1000);

    const std::vector<Row> first = {
        {0, 0, 4, true},     {10, 10, 4, false},   {100, 100, 2, true}, {200, 200, 2, false},
        {200, 200, 3, true}, {250, 250, 3, false}, {300, 300, 1, true}, {400, 400, 5, true},
    };
    EXPECT_EQ(collect(scheduler, 0, 512), first);
    // A record exactly at the end of a block belongs to the next one.
    EXPECT_EQ(collect(scheduler, 512, 512), (std::vector<Row>{{512, 0, 1, false}}));
    EXPECT_EQ(scheduler.size(), 1u);

    // Note-on and note-off of one key at one sample: the note-off of the
    // earlier note first, whatever the order they were stored in.
    NoteScheduler same;
    same.addNote(0, 0, 7, 1.0f, 64, 64); // on at 64
    same.addNote(0, 0, 7, 1.0f, 0, 64);  // off at 64
    EXPECT_EQ(collect(same, 32, 64), (std::vector<Row>{{64, 32, 7, false}, {64, 32, 7, true}}));
}

TEST(NoteScheduler, DiscardsRecordsBehindTheBlockAndPlaysEachOnce)
{
    NoteScheduler scheduler;
    scheduler.addNote(0, 0, 60, 1.0f, 5000, 100);  // entirely behind 10000
    scheduler.addNote(0, 0, 61, 1.0f, 9000, 1200); // its note-off at 10200 is ahead
    scheduler.addNote(0, 0, 62, 1.0f, 20000, 100); // ahead, waits
    EXPECT_EQ(scheduler.size(), 6u);

    EXPECT_EQ(collect(scheduler, 10000, 512), (std::vector<Row>{{10200, 200, 61, false}}));
    EXPECT_EQ(scheduler.size(), 2u);
    // Moving back does not bring anything back.
    EXPECT_TRUE(collect(scheduler, 0, 512).empty());
    EXPECT_EQ(scheduler.size(), 2u);

    // Empty or negative blocks touch nothing but still empty the output.
    std::vector<ScheduledNote> out(3);
    scheduler.collectBlock(20000, 0, out);
    EXPECT_TRUE(out.empty());
    scheduler.collectBlock(20000, -5, out);
    EXPECT_EQ(scheduler.size(), 2u);

    // A jump far ahead discards the note-offs too.
    EXPECT_TRUE(collect(scheduler, 1000000, 512).empty());
    EXPECT_EQ(scheduler.size(), 0u);
}

TEST(NoteScheduler, ClearRemovesEverythingAndManyNotesAheadWait)
{
    NoteScheduler scheduler;
    for (int i = 0; i < 10000; ++i)
        scheduler.addNote(i % 4, 0, i % 128, 0.5f, 48000 + int64_t(i) * 100, 50);
    EXPECT_EQ(scheduler.size(), 20000u);
    // Blocks before the first note take and discard nothing.
    for (int64_t start = 0; start < 48000; start += 480)
        ASSERT_TRUE(collect(scheduler, start, 480).empty());
    EXPECT_EQ(scheduler.size(), 20000u);
    EXPECT_EQ(collect(scheduler, 48000, 160).size(), 4u); // on, off, on, off
    scheduler.clearNotes();
    EXPECT_EQ(scheduler.size(), 0u);
    EXPECT_TRUE(collect(scheduler, 48000, 1 << 30).empty());
}

// Random notes, blocks, jumps forward and back and additions while playing,
// against the plain rule: walk the stored records, take those of the block,
// drop those behind it, keep the rest in order, and sort what was taken by
// offset, note-offs first, then in the order stored. Jumps past hundreds of
// records and past everything exercise the scheduler's bulk drops.
TEST(NoteScheduler, RandomScheduleMatchesThePlainRule)
{
    uint32_t rng = 77;
    auto next = [&](uint32_t range)
    {
        rng = rng * 1664525u + 1013904223u;
        return (rng >> 8) % range;
    };
    NoteScheduler scheduler;
    Plain plain;
    int64_t position = 0;
    size_t taken = 0;
    for (int step = 0; step < 20000; ++step)
    {
        const uint32_t action = next(100);
        if (action < 30)
        {
            // Notes near the position (some behind it), far ahead, on the
            // same samples as others.
            int64_t start = next(4) == 0 ? position + static_cast<int64_t>(next(200000))
                                         : position - 500 + static_cast<int64_t>(next(5000));
            const int64_t length = 1 + static_cast<int64_t>(next(3) == 0 ? 0 : next(3000));
            // Half of them on a grid of 64 samples, where the jumps land too.
            if (next(2) == 0)
                start &= ~int64_t{63};
            const int32_t note = static_cast<int32_t>(next(128));
            const int64_t clipped = start > 0 ? start : 0;
            scheduler.addNote(1, 0, note, 0.5f, start, length);
            plain.add(1, note, 0.5f, clipped, length);
        }
        else if (action < 32)
        {
            // A burst of notes ahead, so that jumps pass hundreds of records.
            for (int i = 0; i < 300; ++i)
            {
                int64_t start = position + static_cast<int64_t>(next(300000));
                if (next(2) == 0)
                    start &= ~int64_t{63};
                const int32_t note = static_cast<int32_t>(next(128));
                scheduler.addNote(2, 0, note, 0.25f, start, 100);
                plain.add(2, note, 0.25f, start, 100);
            }
        }
        else if (action < 35)
        {
            // Past many records, landing on a record now and then.
            position = (position + static_cast<int64_t>(next(300000))) & ~int64_t{63};
            for (const ScheduledNote& n : plain.notes)
                if (n.timelineSample > position && next(3) == 0)
                {
                    position = n.timelineSample;
                    break;
                }
        }
        else if (action < 36)
            position = position > 100000 ? position - static_cast<int64_t>(next(100000)) : 0;
        else if (action < 37 && step > 10000)
            position += 10000000; // past everything stored
        const int numSamples = 1 + static_cast<int>(next(1024));
        const std::vector<Row> got = collect(scheduler, position, numSamples);
        ASSERT_EQ(got, plain.collect(position, numSamples)) << "step " << step;
        taken += got.size();
        position += numSamples;
    }
    EXPECT_EQ(scheduler.size(), plain.notes.size());
    EXPECT_GT(taken, 1000u);
}

// An offline render plays the timeline without using it up: the records of
// a snapshot that blocks have taken out come back, beside records stored
// since, in their order; a record still stored is not doubled.
TEST(NoteScheduler, ASnapshotPutsBackWhatBlocksTookOut)
{
    NoteScheduler scheduler;
    scheduler.addNote(1, 0, 60, 1.0f, 100, 50);
    scheduler.addNote(1, 0, 62, 0.5f, 700, 1000);
    const NoteScheduler::Snapshot snapshot = scheduler.takeSnapshot();
    scheduler.holdStorageFor(snapshot.records.size());
    const std::vector<Row> firstBlock = collect(scheduler, 0, 512);
    EXPECT_EQ(firstBlock, (std::vector<Row>{{100, 100, 60, true}, {150, 150, 60, false}}));
    scheduler.addNote(1, 0, 64, 1.0f, 800, 10);  // stored during the "render" and reached by it
    scheduler.addNote(1, 0, 65, 1.0f, 5000, 10); // stored during the "render", not reached
    EXPECT_EQ(collect(scheduler, 512, 512).size(), 3u);
    EXPECT_EQ(scheduler.size(), 3u); // 1700, 5000, 5010

    scheduler.restoreSnapshot(snapshot);
    EXPECT_EQ(scheduler.size(), 6u);
    EXPECT_EQ(scheduler.getLatestSample(), 5010);
    EXPECT_EQ(collect(scheduler, 0, 512), firstBlock);
    EXPECT_EQ(collect(scheduler, 512, 512), (std::vector<Row>{{700, 188, 62, true}}));
    EXPECT_EQ(scheduler.size(), 3u);
    // Without a snapshot's storage held, a restore adds nothing.
    scheduler.restoreSnapshot(snapshot);
    EXPECT_EQ(scheduler.size(), 3u);
}

// The storage held for a restore stays usable while records are played and
// as many new ones are stored: the restore never needs a chunk the host did
// not allocate.
TEST(NoteScheduler, ARestoreFitsTheStorageHeldForItWhileTheStoreRefills)
{
    NoteScheduler scheduler;
    constexpr int notes = 5000; // 10000 records: more than two storage chunks
    for (int i = 0; i < notes; ++i)
        scheduler.addNote(1, 0, 60, 1.0f, i * 10, 5);
    const NoteScheduler::Snapshot snapshot = scheduler.takeSnapshot();
    scheduler.holdStorageFor(snapshot.records.size());
    ASSERT_EQ(snapshot.records.size(), size_t(2 * notes));
    EXPECT_EQ(collect(scheduler, 0, notes * 10).size(), size_t(2 * notes));
    for (int i = 0; i < notes; ++i)
        scheduler.addNote(1, 0, 61, 1.0f, notes * 10 + i * 10, 5);
    scheduler.ingestFeed();
    scheduler.restoreSnapshot(snapshot);
    EXPECT_EQ(scheduler.size(), size_t(4 * notes));
    const std::vector<Row> all = collect(scheduler, 0, notes * 20);
    ASSERT_EQ(all.size(), size_t(4 * notes));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const Row& a, const Row& b) { return std::get<0>(a) < std::get<0>(b); }));
    EXPECT_EQ(std::get<2>(all.front()), 60);
    EXPECT_EQ(std::get<2>(all.back()), 61);
}

// The host stores any number of records without the store's owner taking any
// in meanwhile; blocks of a standing transport take them in, and then every
// record plays once, in order.
TEST(NoteScheduler, StoresAnyNumberWithoutTheOwnerAndIngestsABoundedNumberPerBlock)
{
    NoteScheduler scheduler;
    constexpr int notes = 300000; // far beyond one feed chunk, and beyond what the feed once held
    for (int i = notes - 1; i >= 0; --i)
        ASSERT_TRUE(scheduler.addNote(1, 0, i % 128, 0.5f, int64_t(i) * 4, 2));
    EXPECT_EQ(scheduler.size(), size_t(notes) * 2);

    // A standing transport's blocks take the feed in, a bounded number each.
    std::vector<ScheduledNote> out;
    out.reserve(1024);
    for (size_t taken = 0; taken < size_t(notes) * 2; taken += NoteScheduler::ingestPerBlock)
        scheduler.ingestBlock();

    // Then everything plays, in time order.
    size_t taken = 0;
    int64_t last = -1;
    for (int64_t start = 0; start < int64_t(notes) * 4 + 4; start += 512)
    {
        scheduler.collectBlock(start, 512, out);
        for (const ScheduledNote& n : out)
        {
            ASSERT_GE(n.timelineSample, last);
            last = n.timelineSample;
        }
        taken += out.size();
    }
    EXPECT_EQ(taken, size_t(notes) * 2);
    EXPECT_EQ(scheduler.size(), 0u);

    // The freed feed takes more.
    ASSERT_TRUE(scheduler.addNote(1, 0, 60, 0.5f, 0, 10));
    scheduler.collectBlock(0, 64, out);
    EXPECT_EQ(out.size(), 2u);
}

// A piece written from start to end: overlapping notes (each note-off lies
// beyond the next note-ons), now and then a long one, a group far ahead that
// later notes fall before, a note behind, a track removed, jumps; delivered as
// the plain rule says at every block.
TEST(NoteScheduler, AScheduleWrittenInTimeOrderMatchesThePlainRule)
{
    uint32_t rng = 5;
    auto next = [&](uint32_t range)
    {
        rng = rng * 1664525u + 1013904223u;
        return (rng >> 8) % range;
    };
    NoteScheduler scheduler;
    Plain plain;
    auto add = [&](int32_t track, int64_t start, int64_t length)
    {
        const int32_t note = static_cast<int32_t>(next(128));
        const int64_t clipped = start > 0 ? start : 0;
        ASSERT_TRUE(scheduler.addNote(track, 0, note, 0.5f, start, length));
        plain.add(track, note, 0.5f, clipped, length);
    };
    int64_t position = 0;
    int64_t writeCursor = 0;
    size_t taken = 0;
    for (int step = 0; step < 12000; ++step)
    {
        const uint32_t action = next(1000);
        // Written ahead of the position, mostly in time order.
        for (int i = static_cast<int>(next(6)); i > 0; --i)
        {
            writeCursor += next(4) == 0 ? 0 : static_cast<int64_t>(next(300));
            const int64_t length = next(50) == 0 ? 200000 : 1 + static_cast<int64_t>(next(2000));
            add(1 + static_cast<int32_t>(next(3)), writeCursor, length);
        }
        if (action < 2)
            for (int i = 0; i < 150; ++i) // far ahead: what follows falls before them
                add(1, writeCursor + 3000000 + static_cast<int64_t>(i) * 64, 10);
        else if (action < 30)
            add(1, position - 100 + static_cast<int64_t>(next(400)), 50); // at or behind the position
        else if (action < 35)
        {
            scheduler.removeTrack(3);
            plain.removeTrack(3);
        }
        else if (action < 40)
            position += static_cast<int64_t>(next(50000)); // forward, past many
        else if (action < 42)
            position = position > 20000 ? position - 20000 : 0;
        else if (action < 43 && step > 9000)
        {
            scheduler.clearNotes();
            plain.notes.clear();
        }
        if (writeCursor < position)
            writeCursor = position;
        const int numSamples = 1 + static_cast<int>(next(512));
        const std::vector<Row> got = collect(scheduler, position, numSamples);
        ASSERT_EQ(got, plain.collect(position, numSamples)) << "step " << step;
        taken += got.size();
        position += numSamples;
    }
    EXPECT_EQ(scheduler.size(), plain.notes.size());
    EXPECT_GT(taken, 20000u);
}
