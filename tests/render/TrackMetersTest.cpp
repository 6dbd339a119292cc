/*
 * Checks the two peaks a meter gives for each track: that of the last finished block, and the
 * highest since the host last took it. Blocks are written between beginBlock and endBlock;
 * snapshot only looks, while takeSnapshot also empties the held peaks. The last test writes and
 * takes on two threads at once.
 */
#include "render/TrackMeters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Writes one whole block, in the order the audio side must keep: begin, one add per track, end.
void block(TrackMeters& meters, std::initializer_list<TrackMeters::Peak> peaks)
{
    meters.beginBlock();
    for (const TrackMeters::Peak& peak : peaks)
        meters.add(peak.trackId, peak.left, peak.right);
    meters.endBlock();
}
} // namespace

TEST(TrackMeters, AHeldPeakIsTakenOnceAndSnapshotsLeaveIt)
{
    TrackMeters meters;
    block(meters, {{1, 0.25f, 0.5f}, {-7, 0.1f, 0.1f}});
    block(meters, {{1, 0.8f, 0.125f}, {-7, 0.0f, 0.0f}});
    block(meters, {{1, 0.0f, 0.0f}, {-7, 0.0f, 0.0f}});
    const auto looked = meters.snapshot();
    ASSERT_EQ(looked.size(), 2u);
    EXPECT_EQ(looked[1].heldLeft, 0.0f) << "snapshot gives the block's peaks as held";

    const auto taken = meters.takeSnapshot();
    ASSERT_EQ(taken.size(), 2u);
    // The list is sorted by track id, so -7 comes before 1 though it was added second.
    EXPECT_EQ(taken[0].trackId, -7);
    EXPECT_EQ(taken[0].heldLeft, 0.1f);
    EXPECT_EQ(taken[1].trackId, 1);
    EXPECT_EQ(taken[1].left, 0.0f) << "the last block was silent";
    // Left and right are held separately: 0.8 comes from the second block and 0.5 from the first.
    EXPECT_EQ(taken[1].heldLeft, 0.8f);
    EXPECT_EQ(taken[1].heldRight, 0.5f);
    const auto again = meters.takeSnapshot();
    EXPECT_EQ(again[1].heldLeft, 0.0f);
    EXPECT_EQ(again[1].heldRight, 0.0f);

    // Track -7 is absent from this block and so from the list, which makes track 1 the entry at
    // index 0.
    block(meters, {{1, 0.3f, 0.2f}});
    EXPECT_EQ(meters.takeSnapshot()[0].heldLeft, 0.3f);
    meters.clear();
    EXPECT_TRUE(meters.takeSnapshot().empty());
    block(meters, {{1, 0.05f, 0.05f}});
    EXPECT_EQ(meters.takeSnapshot()[0].heldLeft, 0.05f) << "clear forgets the held peaks";
}

TEST(TrackMeters, TracksBeyondTheHeldTableGiveTheirBlockPeak)
{
    TrackMeters meters;
    // More distinct ids than the held table takes, a block of 1024 at a time.
    for (int32_t first = 0; first < static_cast<int32_t>(TrackMeters::heldCapacity) * 2; first += 1024)
    {
        meters.beginBlock();
        for (int32_t id = first; id < first + 1024; ++id)
            meters.add(id, 0.5f, 0.25f);
        meters.endBlock();
    }
    const auto taken = meters.takeSnapshot();
    // Just the tracks of the last block are listed, however many ids came before.
    ASSERT_EQ(taken.size(), 1024u);
    for (const auto& peak : taken)
    {
        EXPECT_EQ(peak.heldLeft, 0.5f) << peak.trackId;
        EXPECT_EQ(peak.heldRight, 0.25f) << peak.trackId;
    }
}

TEST(TrackMeters, EveryBlockPeakIsTakenExactlyOnceWhileTheAudioThreadWrites)
{
    // Blocks peak at 1, 2, 3 ... while the host takes: each take gives the
    // highest since the previous, so the takes never go back and the last
    // block's peak is taken by the end.
    TrackMeters meters;
    // Small enough for a float to hold every count exactly; above 2^24 neighbouring blocks could
    // round to the same peak.
    constexpr int blocks = 200000;
    std::atomic<bool> done{false};
    std::thread audio(
        [&]
        {
            for (int i = 1; i <= blocks; ++i)
                block(meters, {{4, static_cast<float>(i), static_cast<float>(i)}});
            done.store(true);
        });
    float last = 0.0f;
    bool rising = true;
    while (!done.load())
        for (const auto& peak : meters.takeSnapshot())
        {
            // Zero means that no block has finished since the previous take.
            if (peak.heldLeft != 0.0f)
            {
                // Strictly greater, so a peak handed out twice fails as well as one that goes
                // back.
                rising = rising && peak.heldLeft > last;
                last = peak.heldLeft;
            }
        }
    audio.join();
    // Blocks may have finished between the loop's last take and the join, so one more take
    // collects them. If nothing is left it reads 0 and last keeps its value.
    for (const auto& peak : meters.takeSnapshot())
        if (peak.heldLeft != 0.0f)
            last = peak.heldLeft;
    EXPECT_TRUE(rising);
    EXPECT_EQ(last, static_cast<float>(blocks));
}
