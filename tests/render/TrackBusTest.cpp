// Tracks on buses of their own: the sampler's routing and per-track meters,
// the block renderer sending buses through their tracks' strips, and the
// parameter timeline the plug-in host delivers changes from.

#include "RenderTestSupport.h"
#include "SampleBuffers.h"
#include "SamplerBlock.h"

#include "plugins/host/rack/ParameterTimeline.h"
#include "render/BlockRenderer.h"
#include "render/TrackMeters.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
constexpr double rate = 48000.0;

// A sample whose left frames are `left` and right frames `right`, long
// enough to sound through every block here at its own rate.
SampleBufferPtr constantSample(float left, float right)
{
    return makeBuffer(std::vector<float>(48000, left), std::vector<float>(48000, right), 48000);
}

ScheduledNote note(int32_t track, int32_t offset)
{
    return {0, offset, track, 0, 60, 1.0f, true};
}

float peakOf(const std::vector<float>& samples, int from = 0)
{
    float peak = 0.0f;
    for (size_t i = static_cast<size_t>(from); i < samples.size(); ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// The plug-in host double with a bus for each of its tracks: each chain adds
// 0.25 to its bus.
struct BusPlugins : FakePluginRenderer
{
    explicit BusPlugins(const std::vector<int32_t>& tracks, int capacity = 4096)
        : FakePluginRenderer(tracks, capacity)
    {
        busAdd = 0.25f;
    }
};
} // namespace

TEST(SamplerRouting, ATrackOnABusRendersThereAtUnityAndTheOthersAsBefore)
{
    NativeSampler sampler;
    sampler.installSample(1, constantSample(0.5f, 0.25f), 60);
    sampler.installSample(2, constantSample(0.5f, 0.25f), 60);
    for (int32_t track : {1, 2})
    {
        sampler.setTrackVolume(track, 0.5f);
        sampler.setTrackPan(track, 1.0f);
    }
    std::vector<float> busLeft(256, 0.0f), busRight(256, 0.0f);
    const TrackBus bus{2, busLeft.data(), busRight.data()};
    TrackMeters meters;
    meters.beginBlock();
    ChannelBuffers out(2, 256, 0.0f);
    const ScheduledNote notes[] = {note(1, 10), note(2, 10)};
    renderSamplerBlock(sampler, out.outputs(), 2, 256, notes, 2, rate, {&bus, 1, &meters});
    meters.endBlock();

    // Track 1 into the outputs with its strip: volume 0.5, all right.
    EXPECT_EQ(out.data[0][100], 0.0f);
    EXPECT_FLOAT_EQ(out.data[1][100], 0.125f);
    // Track 2 into its bus without the strip, from its note on.
    EXPECT_EQ(busLeft[9], 0.0f);
    EXPECT_FLOAT_EQ(busLeft[100], 0.5f);
    EXPECT_FLOAT_EQ(busRight[100], 0.25f);
    // Only track 1 is metered here: track 2 is metered after its plug-ins.
    const auto peaks = meters.snapshot();
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].trackId, 1);
    EXPECT_FLOAT_EQ(peaks[0].left, 0.0f);
    EXPECT_FLOAT_EQ(peaks[0].right, 0.125f);
}

TEST(SamplerRouting, MeteringChangesNoOutputSample)
{
    // Two samplers alike, one metered: the outputs must match bit for bit,
    // over blocks longer than the metering chunk and notes inside them.
    NativeSampler plain, metered;
    for (NativeSampler* sampler : {&plain, &metered})
        for (int32_t track = 0; track < 4; ++track)
        {
            std::vector<float> left, right;
            for (int i = 0; i < 40000; ++i)
            {
                left.push_back(std::sin(0.01f * static_cast<float>(i * (track + 1))));
                right.push_back(std::cos(0.013f * static_cast<float>(i)));
            }
            SampleBufferPtr buffer = makeBuffer(left, right, 44100);
            sampler->installSample(track, buffer, 60);
            sampler->setTrackPan(track, -0.5f + 0.3f * static_cast<float>(track));
        }
    TrackMeters meters;
    for (int block = 0; block < 20; ++block)
    {
        const int length = 100 + block * 97;
        ChannelBuffers a(2, length, 0.0f), b(2, length, 0.0f);
        const ScheduledNote notes[] = {note(block % 4, block * 7 % length),
                                       note((block + 1) % 4, length / 2)};
        renderSamplerBlock(plain, a.outputs(), 2, length, notes, 2, rate);
        meters.beginBlock();
        renderSamplerBlock(metered, b.outputs(), 2, length, notes, 2, rate, {nullptr, 0, &meters});
        meters.endBlock();
        ASSERT_EQ(a.data, b.data) << "block " << block;
        float left = 0.0f, right = 0.0f;
        for (const auto& peak : meters.snapshot())
        {
            left = std::max(left, peak.left);
            right = std::max(right, peak.right);
        }
        EXPECT_GT(left, 0.0f);
        EXPECT_LE(peakOf(b.data[0]), left * 4.0f + 1e-5f) << "a sum of four tracks";
    }
}

TEST(BlockRendererBuses, BusesGoThroughTheirTracksStripThenTheMasterInserts)
{
    NativeSampler sampler;
    TrackMeters meters;
    BusPlugins plugins({3, 4});
    BlockRenderer renderer;
    renderer.setSampler(&sampler);
    renderer.setPluginHost(&plugins);
    renderer.setTrackMeters(&meters);
    renderer.prepare(rate, 256);

    struct Row
    {
        float volume, pan;
        bool mute, solo4;
        float left, right; // of track 3 after its strip
    };
    const Row rows[] = {
        {1.0f, 0.0f, false, false, 0.25f, 0.25f}, {0.5f, 0.0f, false, false, 0.125f, 0.125f},
        {1.0f, 1.0f, false, false, 0.0f, 0.25f},  {1.0f, -0.5f, false, false, 0.25f, 0.125f},
        {1.0f, 0.0f, true, false, 0.0f, 0.0f},    {1.0f, 0.0f, false, true, 0.0f, 0.0f},
    };
    for (const Row& row : rows)
    {
        sampler.createTrack(3);
        sampler.setTrackVolume(3, row.volume);
        sampler.setTrackPan(3, row.pan);
        sampler.setTrackMute(3, row.mute);
        sampler.setTrackSolo(4, row.solo4);
        ChannelBuffers out(2, 256);
        renderer.renderBlock(out.outputs(), 2, 256);
        // Track 4 keeps the defaults (it has no record until soloed).
        EXPECT_FLOAT_EQ(out.data[0][17], row.left + 0.25f) << row.volume << " " << row.pan;
        EXPECT_FLOAT_EQ(out.data[1][17], row.right + 0.25f);
        const auto peaks = meters.snapshot();
        ASSERT_EQ(peaks.size(), 2u);
        EXPECT_EQ(peaks[0].trackId, 3);
        EXPECT_FLOAT_EQ(peaks[0].left, row.left);
        EXPECT_FLOAT_EQ(peaks[0].right, row.right);
        EXPECT_EQ(peaks[1].trackId, 4);
    }
    sampler.setTrackSolo(4, false);
    sampler.setTrackMute(3, false);
    sampler.setTrackPan(3, 0.0f);
    plugins.masterGain = 0.5f;
    ChannelBuffers out(2, 256);
    renderer.renderBlock(out.outputs(), 2, 256);
    EXPECT_FLOAT_EQ(out.data[0][0], 0.25f) << "the master inserts take the sum";
}

TEST(BlockRendererBuses, ABlockLongerThanTheBusesRendersInPieces)
{
    BusPlugins plugins({1}, 1000);
    BlockRenderer renderer;
    renderer.setPluginHost(&plugins);
    renderer.prepare(rate, 2500);
    ChannelBuffers out(3, 2500);
    renderer.renderBlock(out.outputs(), 3, 2500);
    EXPECT_EQ(plugins.timelines.size(), 3u);
    EXPECT_EQ(plugins.aligned, 2500);
    for (int c = 0; c < 2; ++c)
        for (float sample : out.data[static_cast<size_t>(c)])
            ASSERT_FLOAT_EQ(sample, 0.25f);
    for (float sample : out.data[2])
        ASSERT_EQ(sample, 0.0f) << "other channels are cleared";
}

TEST(ParameterTimeline, ChangesComeInTimeOrderWithTheirOffsets)
{
    ParameterTimeline timeline;
    const struct
    {
        int64_t time;
        float value;
    } scheduled[] = {{500, 0.5f}, {100, 0.1f}, {500, 0.55f}, {1500, 0.9f}, {20, 0.02f}};
    for (const auto& s : scheduled)
    {
        ParameterChange change;
        change.sampleTime = s.time;
        change.slotId = 1;
        change.value = s.value;
        ASSERT_TRUE(timeline.reserveRoom(change));
        timeline.insert(change);
    }
    ParameterChange out[8];
    // The block [64, 576): the change behind it acts at 0, then in time
    // order, changes at one sample in the order scheduled.
    ASSERT_EQ(timeline.collectBlock(64, 512, out, 8), 4u);
    EXPECT_EQ(out[0].value, 0.02f);
    EXPECT_EQ(out[0].blockOffset, 0);
    EXPECT_EQ(out[1].blockOffset, 36);
    EXPECT_EQ(out[2].value, 0.5f);
    EXPECT_EQ(out[2].blockOffset, 436);
    EXPECT_EQ(out[3].value, 0.55f);
    EXPECT_EQ(timeline.collectBlock(576, 512, out, 8), 0u);
    ASSERT_EQ(timeline.collectBlock(1088, 512, out, 1), 1u);
    EXPECT_EQ(out[0].blockOffset, 412);
}

// Points stay to replay: only removing them makes room.
TEST(ParameterTimeline, RoomIsCountedAgainstWhatWasRemoved)
{
    ParameterTimeline timeline;
    ParameterChange change;
    for (size_t i = 0; i < ParameterTimeline::capacity; ++i)
    {
        change.sampleTime = static_cast<int64_t>(i);
        change.slotId = i < 10 ? 2 : 1;
        ASSERT_TRUE(timeline.reserveRoom(change));
        timeline.insert(change);
    }
    EXPECT_FALSE(timeline.reserveRoom(change)) << "full";
    std::vector<ParameterChange> out(16);
    EXPECT_EQ(timeline.collectBlock(0, 10, out.data(), out.size()), 10u);
    EXPECT_FALSE(timeline.reserveRoom(change)) << "played points stay";
    const int32_t slot = 2;
    timeline.removeSlots(&slot, 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(timeline.reserveRoom(change));
    EXPECT_FALSE(timeline.reserveRoom(change));
    timeline.clear();
    EXPECT_TRUE(timeline.reserveRoom(change));
}

// Each pass plays the points again; a jump chases every parameter to its
// last point before the place; a point that arrives behind the place acts
// at the next block's start.
TEST(ParameterTimeline, PointsReplayAndAJumpChasesEachParameter)
{
    ParameterTimeline timeline;
    const struct
    {
        int64_t time;
        int32_t parameter;
        float value;
    } scheduled[] = {{10, 0, 0.1f}, {20, 1, 0.2f}, {30, 0, 0.3f}, {200, 0, 0.9f}};
    for (const auto& s : scheduled)
    {
        ParameterChange change;
        change.sampleTime = s.time;
        change.slotId = 1;
        change.parameterIndex = s.parameter;
        change.value = s.value;
        ASSERT_TRUE(timeline.reserveRoom(change));
        timeline.insert(change);
    }
    ParameterChange out[8];
    for (int pass = 0; pass < 3; ++pass)
    {
        ASSERT_EQ(timeline.collectBlock(0, 100, out, 8), 3u) << pass;
        EXPECT_EQ(out[2].blockOffset, 30);
        ASSERT_EQ(timeline.collectBlock(100, 150, out, 8), 1u);
        EXPECT_EQ(out[0].blockOffset, 100);
    }
    // Into [50, 100): parameter 1 at 0.2 and parameter 0 at 0.3, at offset 0.
    ASSERT_EQ(timeline.collectBlock(50, 50, out, 8), 2u);
    EXPECT_EQ(out[0].parameterIndex, 1);
    EXPECT_EQ(out[0].value, 0.2f);
    EXPECT_EQ(out[1].value, 0.3f);
    EXPECT_EQ(out[1].blockOffset, 0);
    ParameterChange late;
    late.sampleTime = 60;
    late.slotId = 1;
    late.parameterIndex = 2;
    late.value = 0.6f;
    ASSERT_TRUE(timeline.reserveRoom(late));
    timeline.insert(late);
    ASSERT_EQ(timeline.collectBlock(100, 50, out, 8), 1u);
    EXPECT_EQ(out[0].value, 0.6f);
    EXPECT_EQ(out[0].blockOffset, 0);
    // Stopping makes the next block a jump: the chase there includes it.
    timeline.stopped();
    ASSERT_EQ(timeline.collectBlock(150, 50, out, 8), 3u);
}
