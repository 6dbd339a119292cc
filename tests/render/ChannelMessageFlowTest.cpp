// Channel messages on their way to the renderers: through the live queue and
// the scheduler into the block's one event list, in delivery order; and the
// master limiter that keeps General MIDI mixes below full scale.

#include "RenderTestSupport.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
// "M<status hex>.<data1>.<data2>@offset" for a message, "N<note><+|->@offset"
// for a note, as the plug-ins received them.
std::string received(const RecordingPlugins& plugins)
{
    std::string out;
    char text[48];
    for (const RecordingPlugins::Entry& e : plugins.log)
    {
        // Spans are dropped so that only events are compared. For an event, length holds its
        // offset within the block, not a duration.
        if (e.isSpan)
            continue;
        // Notes carry status 0. A channel message keeps its status byte, which is 0x80 or higher,
        // so the two cannot be confused.
        if (e.event.status != 0)
            std::snprintf(text, sizeof text, "M%02X.%d.%d@%d ", e.event.status, e.event.data1, e.event.data2,
                          e.length);
        else
            std::snprintf(text, sizeof text, "N%d%c@%d ", e.event.note, e.event.isNoteOn ? '+' : '-',
                          e.length);
        // The text is built with a space after each entry, so expected strings must end in one as
        // well.
        out += text;
    }
    return out;
}

// Fixes the track id at 3 and leaves the sample, status and data bytes to the caller.
ScheduledNote at(int64_t sample, int status, int data1, int data2)
{
    return channelMessageEvent(sample, 3, status, data1, data2);
}
} // namespace

TEST(ChannelMessageFlow, MessageEventsKeepNotesAsNotes)
{
    // The high half of 0x92 says note-on and the low half gives channel 2; velocity 127 scales to
    // 1.0.
    const ScheduledNote on = channelMessageEvent(5, 1, 0x92, 60, 127);
    EXPECT_TRUE(isNoteEvent(on) && startsNote(on));
    EXPECT_EQ(on.channel, 2);
    EXPECT_FLOAT_EQ(on.velocity, 1.0f);
    // By MIDI convention a note-on with velocity 0 is a note-off, so it must come out as a note
    // that does not start.
    const ScheduledNote zero = channelMessageEvent(5, 1, 0x92, 60, 0);
    EXPECT_TRUE(isNoteEvent(zero) && !zero.isNoteOn);
    const ScheduledNote off = channelMessageEvent(5, 1, 0x8F, 61, 64);
    EXPECT_TRUE(isNoteEvent(off) && !off.isNoteOn && off.channel == 15 && off.note == 61);
    // A pitch bend is not a note: it keeps its raw data bytes, and only the channel, 4, is split
    // off the status.
    const ScheduledNote bend = channelMessageEvent(5, 1, 0xE4, 1, 64);
    EXPECT_FALSE(isNoteEvent(bend) || startsNote(bend));
    EXPECT_EQ(bend.channel, 4);
    EXPECT_EQ(bend.data2, 64);

    // Valid means a status from 0x80 to 0xEF and both data bytes from 0 to 127. The value 0x180
    // would pass as 0x80 if it were cut to a byte before the check. The last row shows that the
    // second data byte is checked even for a program change, which uses only one.
    const struct
    {
        int status, data1, data2;
        bool valid;
    } bytes[] = {{0x80, 0, 0, true},    {0xEF, 127, 127, true}, {0x7F, 0, 0, false},  {0xF0, 0, 0, false},
                 {0xFF, 0, 0, false},   {-1, 0, 0, false},      {0x180, 0, 0, false}, {0xB0, 128, 0, false},
                 {0xB0, 0, 128, false}, {0xB0, -1, 0, false},   {0xC0, 0, -5, false}};
    for (const auto& b : bytes)
        EXPECT_EQ(isValidChannelMessage(b.status, b.data1, b.data2), b.valid) << b.status << " " << b.data1;
}

TEST(ChannelMessageFlow, TheLiveQueueCarriesWholeMessages)
{
    auto queue = std::make_unique<MidiEventQueue>();
    ASSERT_TRUE(queue->pushMessage(-7, 0xB5, 64, 127));
    ASSERT_TRUE(queue->pushNoteOn(-7, 5, 60, 0.5f));
    // The largest track id, status and data values together show that no field loses its top bits
    // or spills into another.
    ASSERT_TRUE(queue->pushMessage(2147483647, 0xEF, 127, 127));
    // One object receives all three pops, so a note popped after a message must also reset what
    // marked it as a message.
    NoteEvent e{};
    ASSERT_TRUE(queue->pop(e));
    EXPECT_TRUE(e.isMessage());
    EXPECT_EQ(e.trackId, -7);
    EXPECT_EQ(e.channel, 5);
    EXPECT_EQ(e.status(), 0xB5);
    EXPECT_EQ(e.data1(), 64);
    EXPECT_EQ(e.data2(), 127);
    ASSERT_TRUE(queue->pop(e));
    EXPECT_FALSE(e.isMessage());
    EXPECT_EQ(e.kind, 1);
    ASSERT_TRUE(queue->pop(e));
    EXPECT_EQ(e.trackId, 2147483647);
    EXPECT_EQ(e.status(), 0xEF);
    EXPECT_EQ(e.data1(), 127);
}

// At one sample, messages go first so that a controller or program change is in force before a
// note starts, and note-offs precede note-ons so that a re-struck key is not cut off.
TEST(ChannelMessageFlow, AtOneSampleTheSchedulerGivesMessagesThenNoteOffsThenNoteOns)
{
    NoteScheduler scheduler;
    scheduler.addNote(3, 0, 60, 1.0f, 0, 100);  // off at 100
    scheduler.addEvent(at(100, 0x90, 62, 100)); // on at 100
    scheduler.addEvent(at(100, 0xB0, 64, 127)); // sustain at 100
    scheduler.addEvent(at(100, 0x80, 61, 0));   // off at 100
    scheduler.addEvent(at(100, 0xC1, 5, 0));    // program at 100
    scheduler.addEvent(at(99, 0xE0, 0, 64));    // bend before
    scheduler.addEvent(at(-40, 0xB0, 7, 100));  // negative: at 0
    std::vector<ScheduledNote> out;
    out.reserve(64);
    scheduler.collectBlock(0, 512, out);
    // Eight entries: addNote stores a note-on and a note-off, and the six addEvent calls store one
    // each.
    ASSERT_EQ(out.size(), 8u);
    // The event at -40 is moved to 0, where it precedes the note-on of key 60. At 100 the order is
    // sustain, program, off 60, off 61, on 62, although 62 was stored before the other events
    // there.
    const int64_t samples[] = {0, 0, 99, 100, 100, 100, 100, 100};
    const int statuses[] = {0xB0, 0, 0xE0, 0xB0, 0xC1, 0, 0, 0};
    for (size_t i = 0; i < out.size(); ++i)
    {
        EXPECT_EQ(out[i].timelineSample, samples[i]) << i;
        // The block starts at timeline sample 0, so offset and timeline position coincide.
        EXPECT_EQ(out[i].blockOffset, samples[i]) << i;
        EXPECT_EQ(out[i].status, statuses[i]) << i;
    }
    EXPECT_FALSE(out[5].isNoteOn);
    EXPECT_EQ(out[5].note, 60); // note-offs in the order stored
    EXPECT_FALSE(out[6].isNoteOn);
    EXPECT_EQ(out[6].note, 61);
    EXPECT_TRUE(out[7].isNoteOn && out[7].note == 62); // the note-on
    EXPECT_EQ(scheduler.size(), 0u);
}

TEST(ChannelMessageFlow, PluginsReceiveLiveAndScheduledMessagesAtTheirOffsets)
{
    auto queue = std::make_unique<MidiEventQueue>();
    Transport transport;
    NoteScheduler scheduler;
    BlockRenderer renderer;
    renderer.setMidiQueue(queue.get());
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.prepare(48000.0, 256);
    ChannelBuffers buffers(2, 256);
    RecordingPlugins plugins(buffers.data[0].data());
    renderer.setPluginHost(&plugins);

    // A live message has no timeline position, so it acts at offset 0 of the next block rendered.
    ASSERT_TRUE(queue->pushMessage(3, 0xB2, 7, 90));
    scheduler.addEvent(at(300, 0xE2, 0, 96));
    scheduler.addEvent(at(256, 0xC9, 40, 0));
    scheduler.addEvent(at(511, 0xD2, 77, 0));
    scheduler.addEvent(at(300, 0x92, 60, 127));
    transport.play();
    renderer.renderBlock(buffers.outputs(), 2, 256);
    // The first block covers samples 0 to 255, so the event at 256 must wait although it is only
    // one sample away.
    EXPECT_EQ(received(plugins), "MB2.7.90@0 ");
    plugins.log.clear();
    renderer.renderBlock(buffers.outputs(), 2, 256);
    // The second block starts at 256, so 300 becomes offset 44 and 511 becomes 255, the last
    // sample. At 44 the bend precedes the note it shares the sample with.
    EXPECT_EQ(received(plugins), "MC9.40.0@0 ME2.0.96@44 N60+@44 MD2.77.0@255 ");
}

TEST(ChannelMessageFlow, TheMasterLimiterKeepsEverySampleBelowItsCeiling)
{
    // Gain applies before the limiter, so the products decide: 0.5, 0.966, 1.5, 6 and 3. The last
    // row is still limited although its gain halves the signal.
    const struct
    {
        float masterGain;
        float peak;
    } cases[] = {{1.0f, 0.5f}, {1.0f, 0.966f}, {1.0f, 1.5f}, {2.0f, 3.0f}, {0.5f, 6.0f}};
    for (const auto& c : cases)
    {
        Mixer mixer;
        mixer.setMasterGain(c.masterGain);
        mixer.setLimiter(true);
        ChannelBuffers buffers(2, 4800, 0.0f);
        for (int i = 0; i < 4800; ++i)
        {
            // One period is about 126 samples, so the buffer holds some 38 periods and the peak
            // recurs often. The second channel is inverted at half level, so the first one sets
            // the highest peak.
            const float wave = std::sin(static_cast<float>(i) * 0.05f);
            buffers.data[0][static_cast<size_t>(i)] = c.peak * wave;
            buffers.data[1][static_cast<size_t>(i)] = -0.5f * c.peak * wave;
        }
        mixer.applyMasterAndMeter(buffers.outputs(), 2, 4800, 48000.0);
        float highest = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (float v : buffers.data[static_cast<size_t>(ch)])
                highest = std::fmax(highest, std::fabs(v));
        const float expected = std::fmin(c.peak * c.masterGain, Mixer::limiterCeiling);
        EXPECT_LE(highest, Mixer::limiterCeiling * 1.000001f) << c.peak; // up to rounding
        EXPECT_LT(highest, 1.0f) << c.peak;
        EXPECT_NEAR(highest, expected, 0.01f) << c.peak;
        // A quiet signal passes untouched.
        if (c.peak * c.masterGain < Mixer::limiterCeiling)
        {
            // Sample 31 lies at 1.55 radians, next to the first crest, where any gain reduction
            // would show most clearly.
            EXPECT_FLOAT_EQ(buffers.data[0][31], c.peak * c.masterGain * std::sin(31 * 0.05f));
        }
    }

    // Off (the default), nothing is limited; after a loud block the gain
    // comes back within the release.
    Mixer off;
    ChannelBuffers loud(2, 64, 4.0f);
    off.applyMasterAndMeter(loud.outputs(), 2, 64, 48000.0);
    EXPECT_EQ(loud.data[0][63], 4.0f);
    // This mixer takes the same buffer, which still holds 4.0 because the mixer without a limiter
    // left it unchanged.
    Mixer on;
    on.setLimiter(true);
    on.applyMasterAndMeter(loud.outputs(), 2, 64, 48000.0);
    EXPECT_NEAR(loud.data[0][63], Mixer::limiterCeiling, 1e-6);
    // One second at 48 kHz. The limiter's gain carries over from the loud call, so the first
    // sample is still turned down and the last is back to within 0.001 of its input.
    ChannelBuffers quiet(2, 48000, 0.1f);
    on.applyMasterAndMeter(quiet.outputs(), 2, 48000, 48000.0);
    EXPECT_LT(quiet.data[0][0], 0.1f);
    EXPECT_NEAR(quiet.data[0][47999], 0.1f, 1e-3);
}
