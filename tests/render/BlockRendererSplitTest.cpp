// The block renderer with sampler, clips and plug-ins against the algorithm
// it replaced: every component rendering span by span between the block's
// scheduled notes. Output samples must match bit for bit, and the plug-ins
// must be handed the same spans and events in the same order.

#include "RenderTestSupport.h"
#include "SampleBuffers.h"
#include "SamplerBlock.h"
#include "render/AudioClipStore.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/NoteOrder.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double deviceRate = 48000.0;
constexpr int maxBlock = 700;
constexpr int maxChannels = 10;

// One engine's worth of components and its own output channels.
struct Components
{
    Components() : buffers(maxChannels, maxBlock), plugins(buffers.data[0].data(), 0.03125f) {}
    std::unique_ptr<MidiEventQueue> queue = std::make_unique<MidiEventQueue>();
    NativeSampler sampler;
    Transport transport;
    NoteScheduler scheduler;
    NoteOrder order;
    AudioClipStore clips;
    ChannelBuffers buffers;
    RecordingPlugins plugins;
};

void dispatch(Components& c, const ScheduledNote& event)
{
    if (startsNote(event))
        c.sampler.noteOn(event.trackId, event.note, event.velocity, deviceRate);
    else
        c.sampler.noteOff(event.trackId, event.note, deviceRate);
}

// The block rendered the plain way: the whole block split at every note
// offset, sampler and clips span after span; then the plug-ins' master stage
// once for the whole block, every event sent at its offset (live ones at 0,
// first).
void renderSpanBySpan(Components& c, int numChannels, int numSamples, std::vector<ScheduledNote>& notes)
{
    float* const* outputs = c.buffers.outputs();
    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            outputs[channel][i] = 0.0f;
    std::vector<ScheduledNote> events;
    NoteEvent live;
    while (c.queue->pop(live))
        events.push_back({0, 0, live.trackId, live.channel, live.note, live.velocity, live.kind == 1});
    const bool playing = c.transport.isPlaying();
    const int64_t blockStart = c.transport.getPositionSamples();
    notes.clear();
    if (playing)
        c.scheduler.collectBlock(blockStart, numSamples, notes);
    // Live events at offset 0, then the scheduled ones, each sample's events
    // in delivery order.
    events.insert(events.end(), notes.begin(), notes.end());
    c.order.apply(events.data(), events.size());

    const int spanChannels = numChannels < 8 ? numChannels : 8;
    auto renderSpan = [&](int start, int length)
    {
        float* span[8] = {};
        for (int channel = 0; channel < spanChannels; ++channel)
            span[channel] = outputs[channel] + start;
        renderSampler(c.sampler, span, spanChannels, length);
        if (playing)
            c.clips.render(span, spanChannels, length, blockStart + start, deviceRate);
    };
    int cursor = 0;
    for (const ScheduledNote& note : events)
    {
        int split = note.blockOffset < numSamples ? note.blockOffset : numSamples;
        split = split > 0 ? split : 0;
        if (split > cursor)
        {
            renderSpan(cursor, split - cursor);
            cursor = split;
        }
        dispatch(c, note);
    }
    if (cursor < numSamples)
        renderSpan(cursor, numSamples - cursor);
    for (const ScheduledNote& event : events)
        c.plugins.sendMidiEvent(event, std::max(0, std::min(event.blockOffset, numSamples - 1)));
    float* whole[8] = {};
    for (int channel = 0; channel < spanChannels; ++channel)
        whole[channel] = outputs[channel];
    // The master stage, as the block protocol has it (no buses here).
    const BlockTiming timing{blockStart, 120.0, deviceRate, playing, {}};
    size_t buses = 0;
    c.plugins.beginBlock(numSamples, timing, buses);
    c.plugins.alignDirectSound(whole, spanChannels, numSamples);
    c.plugins.renderMaster(whole, spanChannels, numSamples, timing);
    c.transport.advance(numSamples);
}

std::string describe(const RecordingPlugins::Entry& e)
{
    if (e.isSpan)
        return "span [" + std::to_string(e.start) + "," + std::to_string(e.start + e.length) + ") of " +
               std::to_string(e.numChannels) + " channels";
    return "event track " + std::to_string(e.event.trackId) + " note " + std::to_string(e.event.note) +
           " on " + std::to_string(e.event.isNoteOn) + " at " + std::to_string(e.length);
}

} // namespace

TEST(BlockRendererSplit, RandomDenseBlocksMatchSpanBySpanRenderingBitForBit)
{
    Components whole;
    Components spans;
    BlockRenderer renderer;
    renderer.setMidiQueue(whole.queue.get());
    renderer.setSampler(&whole.sampler);
    renderer.setTransport(&whole.transport);
    renderer.setScheduler(&whole.scheduler);
    renderer.setClips(&whole.clips);
    renderer.setPluginHost(&whole.plugins);
    renderer.prepare(deviceRate, 256);

    std::mt19937 rng(99u);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto both = [&](auto&& f)
    {
        f(whole);
        f(spans);
    };

    // Eight tracks of samples at several rates and lengths; clips at both
    // rates that start and end inside blocks, some from a source offset, one
    // to the end of its file, each alone on a track of its own (clips sound
    // through their tracks, so these are summed after the sampler's tracks
    // at the default strip, as the plain way adds them).
    for (int t = 0; t < 8; ++t)
    {
        SampleBufferPtr sample = makeNoiseBuffer(static_cast<size_t>(500 + 3000 * t),
                                                 t % 3 == 0 ? 44100 : 48000, static_cast<uint32_t>(t + 1));
        both(
            [&](Components& c)
            {
                c.sampler.installSample(t, sample, 60 + t % 3);
                c.sampler.setTrackPan(t, -0.9f + 0.25f * static_cast<float>(t));
            });
    }
    for (int k = 0; k < 12; ++k)
    {
        SampleBufferPtr clip = makeNoiseBuffer(static_cast<size_t>(2000 + 1777 * k), k % 2 ? 44100 : 48000,
                                               static_cast<uint32_t>(50 + k));
        const int64_t start = 37 + 913 * k;
        const int64_t offset = k % 3 == 0 ? 0 : 11 * k;
        const int64_t length = k % 4 == 0 ? 0 : 900 + 451 * k;
        both([&](Components& c) { c.clips.addClipBuffer(k, 20 + k, clip, start, offset, length); });
    }
    // Dense notes: several per block on average, many at one position.
    for (int n = 0; n < 3000; ++n)
    {
        const int64_t start = uniform(0, 9) == 0 ? 256 * uniform(0, 60) : uniform(0, 16000);
        const int32_t track = uniform(0, 9); // 8 and 9 have no sample
        const int32_t note = uniform(55, 66);
        const float velocity = uniform(0, 9) == 0 ? 0.0f : static_cast<float>(uniform(1, 100)) / 100.0f;
        const int64_t length = uniform(1, 3000);
        both([&](Components& c) { c.scheduler.addNote(track, 0, note, velocity, start, length); });
    }
    both([](Components& c) { c.transport.play(); });

    std::vector<ScheduledNote> scratch;
    scratch.reserve(BlockRenderer::reservedBlockEvents);
    int eventsCompared = 0;
    for (int block = 0; block < 200; ++block)
    {
        const int numSamples = uniform(0, 4) == 0 ? uniform(0, maxBlock) : 128 * uniform(1, 3);
        const int layout = uniform(0, 9);
        const int numChannels = layout == 0 ? 1 : (layout == 1 ? maxChannels : 2);
        if (block == 120) // a jump back, later stopped and played again
            both([](Components& c) { c.transport.setPositionSamples(3000); });
        if (block == 150)
            both([](Components& c) { c.transport.stop(); });
        if (block == 155)
            both([](Components& c) { c.transport.play(); });
        for (int live = uniform(0, 3); live > 0; --live)
        {
            const int32_t track = uniform(0, 9);
            const int32_t note = uniform(55, 66);
            const bool on = uniform(0, 1) == 0;
            both([&](Components& c)
                 { on ? c.queue->pushNoteOn(track, 0, note, 0.6f) : c.queue->pushNoteOff(track, 0, note); });
        }
        whole.plugins.log.clear();
        spans.plugins.log.clear();

        renderer.renderBlock(whole.buffers.outputs(), numChannels, numSamples);
        renderSpanBySpan(spans, numChannels, numSamples, scratch);

        const std::string where = "block " + std::to_string(block);
        for (int c = 0; c < numChannels; ++c)
            ASSERT_EQ(0, std::memcmp(whole.buffers.data[c].data(), spans.buffers.data[c].data(),
                                     sizeof(float) * static_cast<size_t>(numSamples)))
                << where << " channel " << c;
        ASSERT_EQ(whole.plugins.log.size(), spans.plugins.log.size()) << where;
        for (size_t i = 0; i < whole.plugins.log.size(); ++i)
        {
            const auto& a = whole.plugins.log[i];
            const auto& b = spans.plugins.log[i];
            const bool same = a.isSpan == b.isSpan && a.start == b.start && a.length == b.length &&
                              a.numChannels == b.numChannels && a.event.trackId == b.event.trackId &&
                              a.event.channel == b.event.channel && a.event.note == b.event.note &&
                              a.event.velocity == b.event.velocity && a.event.isNoteOn == b.event.isNoteOn;
            ASSERT_TRUE(same) << where << " entry " << i << ": " << describe(a) << " vs " << describe(b);
            eventsCompared += a.isSpan ? 0 : 1;
        }
        ASSERT_EQ(whole.transport.getPositionSamples(), spans.transport.getPositionSamples()) << where;
    }
    // Dense blocks: far more events than blocks reached the plug-ins.
    EXPECT_GT(eventsCompared, 600);
}
