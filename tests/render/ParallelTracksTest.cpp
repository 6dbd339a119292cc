// The block renderer with its tracks on a worker pool: many sample tracks
// (some on buses through a chain with state of its own), notes and channel
// messages at offsets in every block. The output, the buses and the meters
// must be the same bit for bit with no pool, and with pools of 2 and 8
// threads; and the same as the sampler's own one-thread renderBlock.

#include "RenderTestSupport.h"

#include "../support/SampleBuffers.h"
#include "instruments/InstrumentFixtures.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/NoteScheduler.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int trackCount = 40;

// A chain per bus with a state of its own (a one-pole filter and a gain),
// rendered per track as the plug-in host does.
struct ChainPlugins : FakePluginRenderer
{
    explicit ChainPlugins(const std::vector<int32_t>& tracks)
        : FakePluginRenderer(tracks), state(tracks.size(), {0.0f, 0.0f})
    {
        chain = [this](size_t index, float* left, float* right, int numSamples) noexcept
        {
            // The events the chain heard shape it, as a synth's would.
            const float gain = 0.5f + 0.01f * static_cast<float>(eventsSeen[index] % 50);
            float* sides[2] = {left, right};
            for (int c = 0; c < 2; ++c)
            {
                float& memory = state[index][static_cast<size_t>(c)];
                float* samples = sides[c];
                for (int i = 0; i < numSamples; ++i)
                {
                    memory = memory * 0.9f + samples[i] * 0.1f;
                    samples[i] = memory * gain + samples[i] * 0.25f;
                }
            }
            return true;
        };
    }
    std::vector<std::array<float, 2>> state;
};

// Whole-instrument tracks of the runs with master effects.
const std::array<int32_t, 3> instrumentTracks{2000, 2001, 2002};

struct Session
{
    NativeSampler sampler;
    Transport transport;
    NoteScheduler scheduler;
    TrackMeters meters;
    std::unique_ptr<ChainPlugins> plugins;
    BlockRenderer renderer;

    explicit Session(int threads, bool effects = false)
    {
        std::vector<int32_t> busTracks;
        for (int32_t track = 0; track < trackCount; ++track)
        {
            const int32_t id = track * 3 - 20; // negative ids too
            sampler.installSample(id,
                                  makeNoiseBuffer(30000 + 997 * static_cast<size_t>(track),
                                                  44100 + 50 * track, static_cast<uint32_t>(track + 1)),
                                  48 + track % 20);
            sampler.setTrackVolume(id, 0.3f + 0.02f * static_cast<float>(track));
            sampler.setTrackPan(id, -0.8f + 0.04f * static_cast<float>(track));
            if (track % 5 == 2)
                busTracks.push_back(id);
        }
        busTracks.push_back(1000); // a bus with no sampler track
        plugins = std::make_unique<ChainPlugins>(busTracks);
        if (effects)
        {
            // Whole instruments whose channels send by CC 91 and CC 93, track
            // sends, and both master effects.
            for (int32_t id : instrumentTracks)
            {
                sampler.createTrack(id);
                sampler.installInstrument(id, std::make_unique<InstrumentVoicePool>(
                                                  programOf({plainRegion(constantSample(
                                                      0.2f + 0.01f * static_cast<float>(id % 7), 20000))}),
                                                  rate));
            }
            MasterEffectsSettings settings;
            settings.reverb.enabled = true;
            settings.chorus.enabled = true;
            renderer.getMasterEffects().setSettings(settings);
            std::vector<TrackSend> sends{
                {-20, 0.4f, 0.1f}, {-17, 0.2f, 0.3f}, {1, 0.5f, 0.0f}, {2001, 0.1f, 0.1f}};
            renderer.getMasterEffects().swapTrackSends(sends);
        }
        renderer.setSampler(&sampler);
        renderer.setTransport(&transport);
        renderer.setScheduler(&scheduler);
        renderer.setPluginHost(plugins.get());
        renderer.setTrackMeters(&meters);
        renderer.prepare(rate, 256);
        if (threads > 1)
        {
            auto pool = std::make_unique<RenderWorkerPool>(threads);
            renderer.swapWorkerPool(pool);
        }
        EXPECT_EQ(renderer.renderThreads(), threads);
        transport.setSampleRate(rate);
    }
};

// Notes and channel messages of the whole run, the same for every session.
std::vector<ScheduledNote> timelineEvents()
{
    std::vector<ScheduledNote> events;
    uint32_t seed = 5;
    auto next = [&seed](uint32_t range)
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % range);
    };
    for (int n = 0; n < 6000; ++n)
    {
        const int32_t track = next(trackCount) * 3 - 20;
        const int64_t at = next(256 * 400);
        const int channel = next(4);
        events.push_back({at, 0, track, channel, 30 + next(70), 0.2f + 0.01f * next(80), true});
        events.push_back({at + 1 + next(9000), 0, track, channel, events.back().note, 0.0f, false});
        if (n % 5 == 0)
        {
            static const int controllers[] = {7, 10, 11, 64, 1};
            events.push_back(
                channelMessageEvent(at + next(200), track, 0xB0 | channel, controllers[next(5)], next(128)));
        }
        if (n % 7 == 0)
            events.push_back(
                channelMessageEvent(at + next(300), track, 0xE0 | channel, next(128), next(128)));
    }
    return events;
}

struct Rendered
{
    std::vector<float> left, right;
    std::vector<float> peaks;
};

Rendered renderRun(int threads, int blockSize, bool effects = false)
{
    Session session(threads, effects);
    NoteScheduler& scheduler = session.scheduler;
    std::vector<ScheduledNote> events = timelineEvents();
    if (effects)
        for (int32_t track : instrumentTracks)
            for (int n = 0; n < 200; ++n)
            {
                const int channel = n % 4;
                const int64_t at = int64_t(n) * 509 + track % 7;
                if (n < 8)
                    events.push_back(
                        channelMessageEvent(at, track, 0xB0 | channel, n < 4 ? 91 : 93, 30 + 20 * channel));
                events.push_back({at, 0, track, channel, 40 + n % 40, 0.7f, true});
                events.push_back({at + 300 + n % 900, 0, track, channel, 40 + n % 40, 0.0f, false});
            }
    for (const ScheduledNote& event : events)
    {
        // Taken in as it goes: the feed is bounded.
        if (!scheduler.addEvent(event))
        {
            scheduler.ingestFeed();
            EXPECT_TRUE(scheduler.addEvent(event));
        }
    }
    scheduler.ingestFeed();
    Rendered out;
    session.transport.play();
    ChannelBuffers block(2, blockSize);
    for (int done = 0; done < 256 * 420; done += blockSize)
    {
        session.renderer.renderBlock(block.outputs(), 2, blockSize);
        out.left.insert(out.left.end(), block.data[0].begin(), block.data[0].end());
        out.right.insert(out.right.end(), block.data[1].begin(), block.data[1].end());
        for (const TrackMeters::Peak& peak : session.meters.snapshot())
        {
            out.peaks.push_back(peak.left);
            out.peaks.push_back(peak.right);
        }
    }
    return out;
}
} // namespace

TEST(ParallelTracks, TheOutputIsTheSameBitForBitForEveryThreadCount)
{
    for (int blockSize : {256, 97, 5000})
    {
        const Rendered one = renderRun(1, blockSize);
        float loudest = 0.0f;
        for (float value : one.left)
            loudest = std::max(loudest, std::fabs(value));
        ASSERT_GT(loudest, 0.1f) << "the run is silent";
        for (int threads : {2, 8})
        {
            const Rendered many = renderRun(threads, blockSize);
            ASSERT_EQ(many.left.size(), one.left.size());
            EXPECT_EQ(std::memcmp(many.left.data(), one.left.data(), one.left.size() * sizeof(float)), 0)
                << threads << " threads, blocks of " << blockSize;
            EXPECT_EQ(std::memcmp(many.right.data(), one.right.data(), one.right.size() * sizeof(float)), 0)
                << threads << " threads, blocks of " << blockSize;
            EXPECT_TRUE(many.peaks == one.peaks) << threads << " threads, blocks of " << blockSize;
        }
    }
}

// The same with the master effects fed by track sends and by whole
// instruments' CC 91 and CC 93: their sends are summed in track order too.
TEST(ParallelTracks, MasterEffectsSoundTheSameBitForBitForEveryThreadCount)
{
    const Rendered plain = renderRun(1, 256);
    const Rendered one = renderRun(1, 256, true);
    ASSERT_EQ(one.left.size(), plain.left.size());
    EXPECT_NE(std::memcmp(one.left.data(), plain.left.data(), one.left.size() * sizeof(float)), 0)
        << "the effects are not heard";
    for (int threads : {2, 8})
    {
        const Rendered many = renderRun(threads, 256, true);
        EXPECT_EQ(std::memcmp(many.left.data(), one.left.data(), one.left.size() * sizeof(float)), 0)
            << threads << " threads";
        EXPECT_EQ(std::memcmp(many.right.data(), one.right.data(), one.right.size() * sizeof(float)), 0)
            << threads << " threads";
    }
}

namespace
{
// A plug-in host double whose chain of one track hangs until released, as a
// plug-in stuck in its process call would.
struct HangingChain : FakePluginRenderer
{
    HangingChain(int32_t track, int32_t hangingTrack)
        : FakePluginRenderer({track, hangingTrack}), hangs(hangingTrack)
    {
        chain = [this](size_t index, float*, float*, int) noexcept
        {
            // Only on a worker: the thread that calls renderBlock, were it
            // stuck, could not give its block back.
            if (buses[index].trackId == hangs && hang.load() && std::this_thread::get_id() != renderingThread)
            {
                hanging.store(true);
                while (hang.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                hanging.store(false);
            }
            return true;
        };
    }
    std::atomic<bool> hang{false};
    std::atomic<bool> hanging{false};
    std::thread::id renderingThread = std::this_thread::get_id();
    int32_t hangs;
};
} // namespace

// A track job that does not return gives the block up after the stall limit:
// the tracks are left out of it and of every block until the job returns,
// while the test tone (as clips and the master would) goes on; then the
// tracks sound again.
TEST(ParallelTracks, AHangingTrackLeavesTheTracksOutUntilItReturns)
{
    NativeSampler sampler;
    for (int32_t track = 0; track < 24; ++track)
        sampler.installSample(track, makeConstantBuffer(0.01f, 480000, 48000), 60);
    // The hanging chain is the block's lightest job (no voices): the caller
    // takes the heaviest first, so a worker is the likely one to take it.
    HangingChain plugins(3, 1000);
    BlockRenderer renderer;
    renderer.setSampler(&sampler);
    renderer.setPluginHost(&plugins);
    renderer.prepare(rate, 256);
    auto pool = std::make_unique<RenderWorkerPool>(4);
    renderer.swapWorkerPool(pool);
    // Enough voices for every block to go to the workers.
    for (int32_t track = 0; track < 24; ++track)
        for (int note = 0; note < 24; ++note)
            sampler.noteOn(track, 0, 40 + note, 0.5f, rate);
    ChannelBuffers block(2, 256);
    auto render = [&]
    {
        const auto start = std::chrono::steady_clock::now();
        renderer.renderBlock(block.outputs(), 2, 256);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    render();
    const float sounding = block.data[0][100];
    ASSERT_GT(sounding, 0.5f);

    renderer.setTestTone(true, 1000.0f, 0.25f);
    plugins.hang.store(true);
    // Blocks until a worker, not this thread, takes the hanging job.
    double first = 0.0;
    for (int attempt = 0; attempt < 200 && !plugins.hanging.load(); ++attempt)
        first = render();
    ASSERT_TRUE(plugins.hanging.load()) << "no worker took the hanging track";
    // The block came back after the stall limit with the test tone and
    // without the tracks.
    EXPECT_GE(first, RenderWorkerPool::stallLimitMilliseconds / 1000.0 * 0.9);
    EXPECT_LT(first, 2.0);
    auto loudest = [&block]
    {
        float peak = 0.0f;
        for (float value : block.data[0])
            peak = std::max(peak, std::fabs(value));
        return peak;
    };
    EXPECT_LE(loudest(), 0.25f + 1e-6f);
    EXPECT_GT(loudest(), 0.2f);
    // Blocks while it hangs come at once, the same way.
    EXPECT_LT(render(), 0.05);
    EXPECT_LE(loudest(), 0.25f + 1e-6f);
    EXPECT_GT(loudest(), 0.2f);
    plugins.hang.store(false);
    while (plugins.hanging.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Back: the tracks sound again.
    renderer.setTestTone(false, 1000.0f, 0.0f);
    render();
    render();
    EXPECT_GT(block.data[0][100], 0.5f);
}
