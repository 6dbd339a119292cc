#include "render/BlockRenderer.h"
#include "RenderTestSupport.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
using Entry = RecordingPlugins::Entry;

std::vector<std::pair<int, int>> spans(const RecordingPlugins& plugins)
{
    std::vector<std::pair<int, int>> out;
    for (const Entry& e : plugins.log)
        if (e.isSpan)
            out.emplace_back(e.start, e.start + e.length);
    return out;
}

// The log as text: "E<note><+|->@<offset>" for an event, "[a,b)" for a span.
std::string sequence(const RecordingPlugins& plugins)
{
    std::string out;
    for (const Entry& e : plugins.log)
    {
        if (e.isSpan)
            out += "[" + std::to_string(e.start) + "," + std::to_string(e.start + e.length) + ")";
        else
            out += "E" + std::to_string(e.event.note) + (e.event.isNoteOn ? "+" : "-") + "@" +
                   std::to_string(e.length);
    }
    return out;
}

struct Rig
{
    Rig()
    {
        renderer.setMidiQueue(queue.get());
        renderer.setTransport(&transport);
        renderer.setScheduler(&scheduler);
        renderer.setMixer(&mixer);
        renderer.prepare(48000.0, 512);
    }
    std::unique_ptr<MidiEventQueue> queue = std::make_unique<MidiEventQueue>();
    Transport transport;
    NoteScheduler scheduler;
    Mixer mixer;
    BlockRenderer renderer;
};
} // namespace

TEST(BlockRenderer, DefaultsAndStoredSettings)
{
    BlockRenderer renderer;
    EXPECT_EQ(renderer.getSampleRate(), 44100.0);
    EXPECT_EQ(renderer.getBufferSize(), 512);
    EXPECT_FALSE(renderer.isTestToneEnabled());
    EXPECT_EQ(renderer.getTestToneFrequency(), 440.0f);
    EXPECT_EQ(renderer.getTestToneLevel(), 0.1f);

    renderer.setTestTone(true, -20.0f, 3.0f); // stored as given
    EXPECT_TRUE(renderer.isTestToneEnabled());
    EXPECT_EQ(renderer.getTestToneFrequency(), -20.0f);
    EXPECT_EQ(renderer.getTestToneLevel(), 3.0f);
    renderer.prepare(96000.0, 128);
    EXPECT_EQ(renderer.getSampleRate(), 96000.0);
    EXPECT_EQ(renderer.getBufferSize(), 128);
    renderer.deviceAboutToStart(22050.0, 64);
    EXPECT_EQ(renderer.getSampleRate(), 22050.0);
    EXPECT_EQ(renderer.getBufferSize(), 64);
}

TEST(BlockRenderer, TestToneSamplesOnEveryChannelAndPhaseAcrossBlocks)
{
    BlockRenderer renderer;
    renderer.prepare(48000.0, 512);
    renderer.setTestTone(true, 440.0f, 0.1f);

    // Ten channels, one null: every non-null channel gets the same tone,
    // also beyond the eighth, and nothing else (no renderers are present).
    ChannelBuffers buffers(10, 4);
    buffers.pointers[5] = nullptr;
    renderer.renderBlock(buffers.outputs(), 10, 4);
    const float expected[] = {0.0f, 0.0057564f, 0.0114937f, 0.0171929f};
    for (int c = 0; c < 10; ++c)
    {
        if (c == 5)
            continue;
        EXPECT_EQ(buffers.data[c][0], 0.0f);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_NEAR(buffers.data[c][i], expected[i], 5e-8) << "channel " << c << " sample " << i;
            EXPECT_EQ(buffers.data[c][i], buffers.data[0][i]);
        }
    }
    EXPECT_EQ(buffers.data[5][0], 7.0f); // the null channel's memory is untouched

    // The phase runs on between blocks: 4 blocks of one sample equal one of 4.
    BlockRenderer split;
    split.prepare(48000.0, 1);
    split.setTestTone(true, 440.0f, 0.1f);
    for (int i = 0; i < 4; ++i)
    {
        ChannelBuffers one(1, 1);
        split.renderBlock(one.outputs(), 1, 1);
        EXPECT_EQ(one.data[0][0], buffers.data[0][i]);
    }
    // Switching the tone off and on keeps the phase; prepare, a device start
    // and a device stop restart it.
    split.setTestTone(false, 440.0f, 0.0f);
    split.setTestTone(true, 440.0f, 0.1f);
    ChannelBuffers next(1, 1);
    split.renderBlock(next.outputs(), 1, 1);
    EXPECT_NEAR(next.data[0][0], 0.1f * std::sin(4 * 440.0 * BlockRenderer::twoPi / 48000.0), 1e-7);
    split.deviceStopped();
    split.renderBlock(next.outputs(), 1, 1);
    EXPECT_EQ(next.data[0][0], 0.0f);
    split.renderBlock(next.outputs(), 1, 1);
    split.deviceAboutToStart(48000.0, 1);
    split.renderBlock(next.outputs(), 1, 1);
    EXPECT_EQ(next.data[0][0], 0.0f);
    split.renderBlock(next.outputs(), 1, 1);
    split.prepare(48000.0, 1);
    split.renderBlock(next.outputs(), 1, 1);
    EXPECT_EQ(next.data[0][0], 0.0f);

    // No tone without a positive sample rate; output stays cleared.
    BlockRenderer silent;
    silent.prepare(0.0, 512);
    silent.setTestTone(true, 440.0f, 0.1f);
    ChannelBuffers quiet(2, 8);
    silent.renderBlock(quiet.outputs(), 2, 8);
    silent.renderBlock(quiet.outputs(), 2, 8);
    for (const auto& channel : quiet.data)
        for (float v : channel)
            EXPECT_EQ(v, 0.0f);
}

TEST(BlockRenderer, RenderersGetAtMostEightChannels)
{
    ChannelBuffers buffers(10, 64);
    RecordingPlugins plugins(buffers.data[0].data(), 1.0f);
    BlockRenderer renderer;
    renderer.setPluginHost(&plugins);
    renderer.prepare(48000.0, 64);
    renderer.setTestTone(true, 440.0f, 0.1f);
    renderer.renderBlock(buffers.outputs(), 10, 64);

    ASSERT_EQ(spans(plugins), (std::vector<std::pair<int, int>>{{0, 64}}));
    EXPECT_EQ(plugins.log[0].numChannels, 8);
    for (int i = 1; i < 64; ++i)
    {
        const float tone = buffers.data[8][i];
        EXPECT_NE(tone, 0.0f);
        EXPECT_EQ(buffers.data[9][i], tone);
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(buffers.data[c][i], 1.0f + tone);
    }

    // Fewer channels than eight pass through as they are.
    ChannelBuffers three(3, 64);
    renderer.renderBlock(three.outputs(), 3, 64);
    EXPECT_EQ(plugins.log.back().numChannels, 3);
}

TEST(BlockRenderer, PluginsGetTheWholeBlockWithEveryEventAtItsOffset)
{
    const struct
    {
        std::vector<std::pair<int64_t, int64_t>> notes; // start, length (note numbers 1, 2, ...)
        int blockSize;
        std::string expected;
    } cases[] = {
        {{}, 512, "[0,512)"},
        {{{0, 1000}}, 512, "E1+@0[0,512)"},
        {{{100, 1000}}, 512, "E1+@100[0,512)"},
        {{{511, 1000}}, 512, "E1+@511[0,512)"},
        {{{512, 1000}}, 512, "[0,512)"},
        // At one offset the note-offs of earlier notes come before note-ons.
        {{{0, 100}, {100, 1000}}, 512, "E1+@0E1-@100E2+@100[0,512)"},
        {{{300, 10}, {300, 10}, {40, 260}}, 512, "E3+@40E3-@300E1+@300E2+@300E1-@310E2-@310[0,512)"},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        ChannelBuffers buffers(2, c.blockSize);
        RecordingPlugins plugins(buffers.data[0].data());
        rig.renderer.setPluginHost(&plugins);
        int number = 1;
        for (const auto& [start, length] : c.notes)
            rig.scheduler.addNote(0, 0, number++, 0.9f, start, length);
        rig.transport.play();
        rig.renderer.renderBlock(buffers.outputs(), 2, c.blockSize);
        EXPECT_EQ(sequence(plugins), c.expected);
        EXPECT_EQ(rig.transport.getPositionSamples(), c.blockSize);
    }
}

// Live events of one block act at its first sample: a key held from an
// earlier block is re-struck whichever event came first, a key struck and
// let go within the block starts and ends, and a scheduled note-off at that
// sample ends the held note before a live note-on.
TEST(BlockRenderer, LiveAndScheduledEventsAtOneSampleEndEarlierNotesFirst)
{
    Rig rig;
    ChannelBuffers buffers(2, 256);
    RecordingPlugins plugins(buffers.data[0].data());
    rig.renderer.setPluginHost(&plugins);
    const struct
    {
        std::vector<std::pair<int, bool>> live; // key, note-on
        std::string expected;
    } blocks[] = {
        {{{64, true}}, "E64+@0[0,256)"},
        {{{64, true}, {64, false}}, "E64-@0E64+@0[0,256)"}, // re-struck: note-on sent first
        {{{64, false}, {64, true}}, "E64-@0E64+@0[0,256)"}, // re-struck: note-off sent first
        {{{65, false}, {65, true}}, "E65+@0E65-@0[0,256)"}, // no length: starts, then ends
        {{{64, false}, {66, true}}, "E64-@0E66+@0[0,256)"},
    };
    for (const auto& block : blocks)
    {
        plugins.log.clear();
        for (const auto& [key, on] : block.live)
            ASSERT_TRUE(on ? rig.queue->pushNoteOn(1, 0, key, 0.7f) : rig.queue->pushNoteOff(1, 0, key));
        rig.renderer.renderBlock(buffers.outputs(), 2, 256);
        EXPECT_EQ(sequence(plugins), block.expected);
    }
    // Key 66 sounds; the timeline ends it where a live note-on re-strikes it.
    plugins.log.clear();
    rig.transport.setPositionSamples(1000);
    rig.transport.play();
    rig.scheduler.addEvent(channelMessageEvent(1000, 1, 0x80, 66, 0));
    ASSERT_TRUE(rig.queue->pushNoteOn(1, 0, 66, 0.5f));
    rig.renderer.renderBlock(buffers.outputs(), 2, 256);
    EXPECT_EQ(sequence(plugins), "E66-@0E66+@0[0,256)");
    EXPECT_EQ(plugins.log[1].event.velocity, 0.5f);
}

TEST(BlockRenderer, LiveEventsComeFirstAndScheduledOnesFollowTheTransport)
{
    Rig rig;
    ChannelBuffers buffers(2, 256);
    RecordingPlugins plugins(buffers.data[0].data());
    rig.renderer.setPluginHost(&plugins);

    rig.scheduler.addNote(4, 3, 50, 0.6f, 300, 10);
    ASSERT_TRUE(rig.queue->pushNoteOn(1, 2, 60, 0.7f));
    ASSERT_TRUE(rig.queue->pushNoteOff(1, 2, 60));
    ASSERT_TRUE(rig.queue->pushNoteOn(9, 0, 61, 0.0f));

    // Stopped: live events still play, nothing is collected or discarded,
    // the position stays.
    rig.renderer.renderBlock(buffers.outputs(), 2, 256);
    EXPECT_EQ(sequence(plugins), "E60+@0E60-@0E61+@0[0,256)");
    EXPECT_EQ(plugins.log[0].event.trackId, 1);
    EXPECT_EQ(plugins.log[0].event.channel, 2);
    EXPECT_EQ(plugins.log[0].event.velocity, 0.7f);
    EXPECT_EQ(plugins.log[2].event.velocity, 0.0f);
    EXPECT_TRUE(plugins.log[2].event.isNoteOn);
    EXPECT_EQ(rig.transport.getPositionSamples(), 0);
    EXPECT_EQ(rig.scheduler.size(), 2u);

    // Playing from 256: the note at 300 lands at offset 44 of the next block.
    plugins.log.clear();
    rig.transport.setPositionSamples(256);
    rig.transport.play();
    ASSERT_TRUE(rig.queue->pushNoteOff(1, 2, 62));
    rig.renderer.renderBlock(buffers.outputs(), 2, 256);
    EXPECT_EQ(sequence(plugins), "E62-@0E50+@44E50-@54[0,256)");
    const Entry& scheduled = plugins.log[1];
    EXPECT_EQ(scheduled.event.trackId, 4);
    EXPECT_EQ(scheduled.event.channel, 3);
    EXPECT_EQ(scheduled.event.velocity, 0.6f);
    EXPECT_EQ(rig.transport.getPositionSamples(), 512);
    EXPECT_EQ(rig.scheduler.size(), 0u);

    // A block of no samples drains the queue and does nothing else.
    plugins.log.clear();
    rig.scheduler.addNote(0, 0, 70, 1.0f, 512, 10);
    ASSERT_TRUE(rig.queue->pushNoteOn(1, 0, 63, 1.0f));
    rig.renderer.renderBlock(buffers.outputs(), 2, 0);
    EXPECT_EQ(sequence(plugins), "E63+@0");
    EXPECT_EQ(rig.transport.getPositionSamples(), 512);
    EXPECT_EQ(rig.scheduler.size(), 2u);
}

TEST(BlockRendererDeathFree, AbsentComponentsAndNullChannelsAreSkipped)
{
    BlockRenderer renderer;
    ChannelBuffers buffers(3, 32);
    buffers.pointers[1] = nullptr;
    renderer.renderBlock(buffers.outputs(), 3, 32);
    EXPECT_EQ(buffers.data[0][31], 0.0f);
    EXPECT_EQ(buffers.data[1][31], 7.0f);
    EXPECT_EQ(buffers.data[2][31], 0.0f);
    renderer.renderBlock(nullptr, 2, 32);
    renderer.renderBlock(buffers.outputs(), 0, 32);
    renderer.renderBlock(buffers.outputs(), -1, 32);
    renderer.renderBlock(buffers.outputs(), 3, -8);

    // With a plug-in host, channel counts of 0 reach it unchanged.
    RecordingPlugins plugins;
    renderer.setPluginHost(&plugins);
    renderer.renderBlock(buffers.outputs(), 0, 32);
    ASSERT_EQ(plugins.log.size(), 1u);
    EXPECT_EQ(plugins.log[0].numChannels, 0);
    EXPECT_EQ(plugins.log[0].length, 32);
}

TEST(BlockRenderer, MetersSeeTheToneAfterTheMasterGain)
{
    Rig rig;
    rig.renderer.setTestTone(true, 440.0f, 0.1f);
    ChannelBuffers buffers(3, 512);
    for (int block = 0; block < 4; ++block)
        rig.renderer.renderBlock(buffers.outputs(), 3, 512);
    const std::string text = rig.mixer.getMetersJson();
    const double left = std::strtod(text.c_str() + text.find("\"left\":") + 7, nullptr);
    const double right = std::strtod(text.c_str() + text.find("\"right\":") + 8, nullptr);
    EXPECT_NEAR(left, 0.1, 1e-4) << text;
    EXPECT_NEAR(right, 0.1, 1e-4) << text;

    rig.mixer.setMasterGain(0.5f);
    rig.renderer.renderBlock(buffers.outputs(), 3, 512);
    float peak0 = 0.0f;
    float peak2 = 0.0f;
    for (int i = 0; i < 512; ++i)
    {
        peak0 = std::max(peak0, std::fabs(buffers.data[0][i]));
        peak2 = std::max(peak2, std::fabs(buffers.data[2][i]));
    }
    EXPECT_NEAR(peak0, 0.05f, 1e-4);
    EXPECT_NEAR(peak2, 0.1f, 1e-4); // the third channel is not scaled
}

// The host thread changes everything it may change while the audio thread
// renders; run under ThreadSanitizer this shows the shared state is guarded.
TEST(BlockRenderer, HostCallsWhileRendering)
{
    Rig rig;
    RecordingPlugins plugins;
    rig.renderer.setPluginHost(&plugins);
    rig.transport.play();
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio(
        [&]
        {
            ChannelBuffers buffers(2, 128);
            while (!stop.load())
            {
                rig.renderer.renderBlock(buffers.outputs(), 2, 128);
                blocks.fetch_add(1);
                if (plugins.log.size() > 60000)
                    plugins.log.clear();
            }
        });
    for (int i = 0; i < 3000 || blocks.load() < 3000; ++i)
    {
        rig.queue->pushNoteOn(i % 3, 0, i % 128, 0.5f);
        rig.queue->pushNoteOff(i % 3, 0, i % 128);
        rig.scheduler.addNote(i % 3, 0, 60, 0.5f, rig.transport.getPositionSamples() + (i % 1000), 64);
        rig.mixer.setChannel(i % 50, 1.0f, 0.0f, i % 2, false);
        rig.mixer.setMasterGain(0.9f);
        (void)rig.mixer.getMetersJson();
        rig.renderer.setTestTone(i % 2 == 0, 440.0f + i, 0.1f);
        if (i % 100 == 0)
        {
            rig.renderer.prepare(i % 200 ? 44100.0 : 48000.0, 256);
            rig.queue->reset();
            rig.renderer.setMidiQueue(rig.queue.get());
            rig.transport.setPositionSamples(i * 10);
        }
        if (i % 500 == 0)
            rig.scheduler.clearNotes();
    }
    stop.store(true);
    audio.join();
    ChannelBuffers last(2, 128);
    rig.renderer.renderBlock(last.outputs(), 2, 128);
    EXPECT_NE(rig.mixer.getMetersJson().find("\"channels\":[{\"id\":0,"), std::string::npos);
}
