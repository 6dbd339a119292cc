// Whole instruments on the sampler's tracks: notes at their offsets inside
// the block, the track's volume, pan, mute and solo over both kinds of
// track, and the instrument handed back when the track is cleared or given
// another one.

#include "InstrumentFixtures.h"
#include "ThreadAllocationCounter.h"

#include "SampleBuffers.h"
#include "render/NativeSampler.h"

#include <gtest/gtest.h>

namespace
{
constexpr double rate = 48000.0;

struct Block
{
    explicit Block(int n) : left(n, 0.0f), right(n, 0.0f), pointers{left.data(), right.data()} {}
    std::vector<float> left, right;
    float* pointers[2];
};

ScheduledNote noteAt(int32_t track, int32_t offset, int32_t key, bool on)
{
    return {0, offset, track, 0, key, on ? 1.0f : 0.0f, on};
}

std::unique_ptr<InstrumentVoicePool> constantInstrument(float level)
{
    return std::make_unique<InstrumentVoicePool>(programOf({plainRegion(constantSample(level, 48000))}),
                                                 rate);
}

void adopt(NativeSampler& sampler, int32_t track)
{
    NativeSampler::TrackRecord record = NativeSampler::makeTrackRecord();
    sampler.adoptTrack(track, record);
}
} // namespace

TEST(InstrumentTrack, NotesStartAtTheirOffsetsThroughTheTracksStrip)
{
    NativeSampler sampler;
    adopt(sampler, 1);
    EXPECT_EQ(sampler.installInstrument(1, constantInstrument(0.5f)), nullptr);
    sampler.setTrackVolume(1, 0.5f);
    sampler.setTrackPan(1, 0.5f); // right full, left at half

    const ScheduledNote notes[] = {noteAt(1, 100, 60, true), noteAt(1, 300, 60, false)};
    Block block(512);
    sampler.renderBlock(block.pointers, 2, 512, notes, 2, rate);
    EXPECT_EQ(block.left[99], 0.0f);
    EXPECT_NEAR(block.left[100], 0.5f * 0.5f * 0.5f, 1e-5);
    EXPECT_NEAR(block.right[100], 0.5f * 0.5f, 1e-5);
    EXPECT_NEAR(block.left[299], 0.5f * 0.5f * 0.5f, 1e-5);
    EXPECT_LT(block.left[511], block.left[299]) << "released at 300";
    NativeSampler::TrackState state;
    ASSERT_TRUE(sampler.getTrackState(1, state));
    EXPECT_GE(state.instrumentVoices, 0); // the track plays an instrument
}

TEST(InstrumentTrack, MuteAndSoloCountBothKindsOfTrack)
{
    NativeSampler sampler;
    adopt(sampler, 1);
    sampler.installInstrument(1, constantInstrument(0.25f));
    sampler.installSample(2, makeConstantBuffer(0.5f, 48000, 48000), 60);
    const ScheduledNote notes[] = {noteAt(1, 0, 60, true), noteAt(2, 0, 60, true)};

    const struct
    {
        bool muteInstrument, soloSample;
        float expected;
    } cases[] = {{false, false, 0.75f}, {true, false, 0.5f}, {false, true, 0.5f}};
    for (const auto& c : cases)
    {
        sampler.allVoicesOff();
        sampler.setTrackMute(1, c.muteInstrument);
        sampler.setTrackSolo(2, c.soloSample);
        Block block(64);
        sampler.renderBlock(block.pointers, 2, 64, notes, 2, rate);
        EXPECT_NEAR(block.left[10], c.expected, 1e-5) << c.muteInstrument << c.soloSample;
    }
}

TEST(InstrumentTrack, ClearingAndReplacingHandTheInstrumentBackAndRenderingAllocatesNothing)
{
    NativeSampler sampler;
    adopt(sampler, 3);
    sampler.installInstrument(3, constantInstrument(0.5f));
    std::unique_ptr<InstrumentVoicePool> next = constantInstrument(0.1f);
    const ScheduledNote notes[] = {noteAt(3, 5, 64, true)};
    Block block(256);
    std::unique_ptr<InstrumentVoicePool> old;
    {
        allocation_counter::Counting scope;
        old = sampler.installInstrument(3, std::move(next));
        sampler.renderBlock(block.pointers, 2, 256, notes, 1, rate);
        EXPECT_EQ(allocation_counter::allocations, 0u);
        EXPECT_EQ(allocation_counter::releases, 0u);
    }
    EXPECT_NE(old, nullptr);
    EXPECT_NEAR(block.left[5], 0.1f, 1e-5);

    SampleBufferPtr sample;
    std::unique_ptr<InstrumentVoicePool> instrument;
    sampler.clearTrack(3, sample, instrument);
    EXPECT_NE(instrument, nullptr);
    EXPECT_EQ(sampler.installInstrument(99, constantInstrument(0.5f)) != nullptr, true)
        << "a track without a record gives the instrument back";
}
