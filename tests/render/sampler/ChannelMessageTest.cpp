// MIDI channel messages on single-sample tracks, measured on rendered
// samples: pitch bend and its range, volume and expression, pan, the pedals,
// the reset messages, and messages landing at their exact sample.

#include "SamplerBlock.h"
#include "render/sampler/NativeSampler.h"

#include "SamplerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

// Used both as the rate of most samples here and as the rendering rate, so a note at root key 60
// advances one frame per output sample.
constexpr double rate = 48000.0;
constexpr int32_t track = 1;
// A power of two, so the ramp's values are exact floats; 200000 frames climb to about 3.05, and
// nothing here clips them.
constexpr float rampStep = 1.0f / 65536.0f;

// A sample whose value is its frame index times rampStep: the difference of
// two rendered samples is the voice's increment times rampStep.
SampleBufferPtr makeRamp(size_t frames)
{
    std::vector<float> values(frames);
    for (size_t i = 0; i < frames; ++i)
        values[i] = static_cast<float>(i) * rampStep;
    return makeMonoBuffer(std::move(values), static_cast<int32_t>(rate));
}

ScheduledNote noteOn(int channel, int note, int offset = 0, float velocity = 1.0f)
{
    ScheduledNote e{0, offset, track, channel, note, velocity, true};
    return e;
}

ScheduledNote noteOff(int channel, int note, int offset = 0)
{
    return ScheduledNote{0, offset, track, channel, note, 0.0f, false};
}

// channelMessageEvent is given no position within the block, so the offset is set afterwards.
ScheduledNote message(int status, int data1, int data2, int offset = 0)
{
    ScheduledNote e = channelMessageEvent(0, track, status, data1, data2);
    e.blockOffset = offset;
    return e;
}

ScheduledNote controller(int channel, int number, int value, int offset = 0)
{
    return message(0xB0 | channel, number, value, offset);
}

// value is signed, -8192 to 8191 with 0 as the centre. It is shifted to 0..16383 and sent low
// seven bits first: 4096 becomes 12288, the data bytes 0 and 96.
ScheduledNote bend(int channel, int value, int offset = 0)
{
    return message(0xE0 | channel, (value + 8192) & 0x7F, ((value + 8192) >> 7) & 0x7F, offset);
}

// The sampler with one track playing `sample` at root key 60, and a stereo
// block rendered with the given events.
struct Rig
{
    // The sampler outlives each render call, so voices, pedals and controller values carry over
    // from one block to the next.
    NativeSampler sampler;
    std::vector<float> left;
    std::vector<float> right;

    explicit Rig(SampleBufferPtr sample) { sampler.installSample(track, std::move(sample), 60); }

    void render(int numSamples, const std::vector<ScheduledNote>& events = {})
    {
        // Both sides are cleared for each block, so sample indices and event offsets count from
        // the start of the latest render.
        left.assign(static_cast<size_t>(numSamples), 0.0f);
        right.assign(static_cast<size_t>(numSamples), 0.0f);
        float* outputs[2] = {left.data(), right.data()};
        renderSamplerBlock(sampler, outputs, 2, numSamples, events.data(), events.size(), rate);
    }
    // The increment heard between samples i and i + 1 (left channel).
    double incrementAt(int i) const
    {
        // Holds only for a single voice playing makeRamp's sample at full gain on the left;
        // velocity, volume or pan would scale the difference as well. Sample i + 1 must lie within
        // the block.
        return static_cast<double>(left[static_cast<size_t>(i) + 1] - left[static_cast<size_t>(i)]) /
               rampStep;
    }
    NativeSampler::TrackState state() const
    {
        NativeSampler::TrackState s;
        sampler.getTrackState(track, s);
        return s;
    }
};

TEST(ChannelMessages, PitchBendFollowsItsRangeOnSoundingAndLaterNotes)
{
    const struct
    {
        // An empty list leaves the default range of two semitones. Controllers 101 and 100 select
        // the parameter, 6 sets whole semitones and 38 hundredths: 1 and 50 make 1.5 semitones.
        std::vector<ScheduledNote> range; // RPN 0 messages before the bend
        int bendValue;
        double semitones;
    } cases[] = {
        {{}, 8191, 2.0 * 8191.0 / 8192.0},
        {{}, -8192, -2.0},
        {{}, 4096, 1.0},
        {{}, 0, 0.0},
        {{controller(0, 101, 0), controller(0, 100, 0), controller(0, 6, 12)}, -8192, -12.0},
        {{controller(0, 101, 0), controller(0, 100, 0), controller(0, 6, 12)}, 4096, 6.0},
        {{controller(0, 101, 0), controller(0, 100, 0), controller(0, 6, 1), controller(0, 38, 50)},
         -8192,
         -1.5},
        {{controller(0, 101, 0), controller(0, 100, 0), controller(0, 6, 24)}, 8191, 24.0 * 8191.0 / 8192.0},
        // Data entry with no parameter selected, or another one, leaves the range.
        {{controller(0, 6, 12)}, -8192, -2.0},
        {{controller(0, 101, 0), controller(0, 100, 1), controller(0, 6, 12)}, -8192, -2.0},
        {{controller(0, 101, 0), controller(0, 100, 0), controller(0, 99, 0), controller(0, 6, 12)},
         -8192,
         -2.0},
    };
    for (const auto& c : cases)
    {
        // A new rig for each case, as a bend range set by one would stay on the channel for the
        // next.
        Rig rig(makeRamp(200000));
        std::vector<ScheduledNote> events = c.range;
        events.push_back(noteOn(0, 60));
        events.push_back(bend(0, c.bendValue, 100));
        rig.render(256, events);
        // Twelve semitones double the increment: a bend of -12 gives 0.5, one of +12 would give 2.
        const double expected = std::exp2(c.semitones / 12.0);
        const std::string where =
            "bend " + std::to_string(c.bendValue) + " of " + std::to_string(c.semitones);
        EXPECT_NEAR(rig.incrementAt(50), 1.0, 1e-3) << where;
        EXPECT_NEAR(rig.incrementAt(150), expected, 2e-3) << where;
        // A later note on the channel starts bent.
        rig.render(64, {noteOff(0, 60), noteOn(0, 72)});
        // Note 72 is an octave above the root, hence the factor of 2. It sits in slot 1 because
        // the released note is still fading in slot 0.
        EXPECT_NEAR(rig.state().voices[1].increment, 2.0 * expected, 1e-12) << where;
    }
}

TEST(ChannelMessages, BendActsAtItsSampleAndOnItsChannelOnly)
{
    Rig rig(makeRamp(200000));
    // The bend on channel 5 would pull the pitch down two semitones if it reached this voice; the
    // check at sample 500 would show it.
    rig.render(512, {noteOn(3, 60), bend(3, 4096, 37), bend(5, -8192, 40)});
    // This compares samples 35 and 36, both before the bend. The step from 36 to 37, across the
    // change, is not checked.
    EXPECT_NEAR(rig.incrementAt(35), 1.0, 1e-3);
    // Sample 37 is the first one read at the new increment.
    EXPECT_NEAR(rig.incrementAt(37), std::exp2(1.0 / 12.0), 2e-3);
    EXPECT_NEAR(rig.incrementAt(500), std::exp2(1.0 / 12.0), 2e-3);
    EXPECT_EQ(rig.state().voices[0].channel, 3);
}

TEST(ChannelMessages, VolumeAndExpressionFollowTheGeneralMidiLaw)
{
    // Each pair is volume (controller 7), then expression (controller 11).
    const int values[][2] = {{127, 127}, {100, 127}, {64, 127}, {0, 127},
                             {127, 64},  {100, 90},  {1, 1},    {127, 0}};
    for (const auto& v : values)
    {
        Rig rig(makeConstantBuffer(0.5f, 20000, static_cast<int32_t>(rate)));
        rig.render(128, {noteOn(2, 60, 0, 0.8f), controller(2, 7, v[0], 64), controller(2, 11, v[1], 64)});
        // Each controller acts as the square of its share of 127, and the two multiply: volume 64
        // with full expression gives about 0.254, so the 0.4 level drops to about 0.102.
        const double gain = std::pow(v[0] / 127.0, 2.0) * std::pow(v[1] / 127.0, 2.0);
        EXPECT_FLOAT_EQ(rig.left[63], 0.4f) << v[0] << "/" << v[1];
        // The new gain applies in full at the message's own sample, with no ramp towards it.
        EXPECT_NEAR(rig.left[64], 0.4 * gain, 1e-6) << v[0] << "/" << v[1];
        EXPECT_NEAR(rig.right[127], 0.4 * gain, 1e-6) << v[0] << "/" << v[1];
    }
}

TEST(ChannelMessages, PanAddsToTheTrackPan)
{
    // The two pans add up and are limited to the range -1 to 1, and only the side turned away from
    // gets quieter. Controller value 32 is -0.5, so right falls to 0.5; a track at -0.5 with value
    // 127 ends at +0.5, so left falls to 0.5.
    const struct
    {
        float trackPan;
        int cc10;
        float left;
        float right;
    } cases[] = {
        {0.0f, 64, 1.0f, 1.0f}, {0.0f, 0, 1.0f, 0.0f},    {0.0f, 127, 0.0f, 1.0f},
        {0.0f, 32, 1.0f, 0.5f}, {-0.5f, 127, 0.5f, 1.0f}, {0.5f, 127, 0.0f, 1.0f},
    };
    for (const auto& c : cases)
    {
        Rig rig(makeConstantBuffer(0.5f, 20000, static_cast<int32_t>(rate)));
        rig.sampler.setTrackPan(track, c.trackPan);
        rig.render(32, {controller(0, 10, c.cc10), noteOn(0, 60)});
        EXPECT_NEAR(rig.left[10], 0.5f * c.left, 1e-6) << c.trackPan << " " << c.cc10;
        EXPECT_NEAR(rig.right[10], 0.5f * c.right, 1e-6) << c.trackPan << " " << c.cc10;
    }
}

TEST(ChannelMessages, SustainHoldsReleasedNotesUntilThePedalIsLetUp)
{
    Rig rig(makeConstantBuffer(0.5f, 200000, static_cast<int32_t>(rate)));
    // A release is a straight fall over 30 ms, 1440 frames here. Channel 1 starts its own at
    // sample 10, so at sample 255 it has 1195 / 1440 of its 0.5 left, about 0.415, on top of
    // channel 0's full 0.5.
    rig.render(
        256, {controller(0, 64, 127), noteOn(0, 60), noteOn(1, 62), noteOff(0, 60, 10), noteOff(1, 62, 10)});
    // Channel 0 holds its note; channel 1 has no pedal down and fades.
    EXPECT_NEAR(rig.left[255], 0.5f + 0.5f * (1440.0f - 245.0f) / 1440.0f, 1e-3);
    // pendingRelease marks a note whose note-off has come while the pedal keeps it sounding at
    // full level.
    EXPECT_TRUE(rig.state().voices[0].pendingRelease);
    EXPECT_TRUE(rig.state().voices[1].releasing);
    rig.render(4800);
    EXPECT_FLOAT_EQ(rig.left[4799], 0.5f); // long past the other note's 30 ms release
    EXPECT_FALSE(rig.state().voices[1].active);
    // Pedal up at sample 100: the 30 ms release starts there.
    rig.render(2048, {controller(0, 64, 0, 100)});
    // The pedal message must leave the samples before its offset alone. One release step is 0.5 /
    // 1440, about 0.00035, so sample 101 is just below 0.5, while a cut would fall under 0.49.
    EXPECT_FLOAT_EQ(rig.left[99], 0.5f);
    EXPECT_LT(rig.left[101], 0.5f);
    EXPECT_GT(rig.left[101], 0.49f);
    // The fall that starts at sample 100 is over after 1440 frames, so the output is exactly zero
    // and the slot is free again.
    EXPECT_EQ(rig.left[100 + 1440 + 1], 0.0f);
    EXPECT_FALSE(rig.state().voices[0].active);

    // A note played again while the pedal holds it sounds twice; pedal
    // values below 64 are up.
    rig.render(
        64, {controller(0, 64, 64), noteOn(0, 60), noteOff(0, 60), noteOn(0, 60), controller(0, 64, 63, 32)});
    EXPECT_FLOAT_EQ(rig.left[31], 1.0f);
    // Only the first of the two voices had its note-off, so lifting the pedal releases that one;
    // the second still has its key down.
    EXPECT_TRUE(rig.state().voices[0].releasing);
    EXPECT_FALSE(rig.state().voices[1].releasing);
}

TEST(ChannelMessages, SostenutoHoldsOnlyTheNotesHeldWhenPressed)
{
    Rig rig(makeConstantBuffer(0.25f, 200000, static_cast<int32_t>(rate)));
    rig.render(64, {noteOn(0, 60), controller(0, 66, 127, 1), noteOn(0, 64, 2), noteOff(0, 60, 3),
                    noteOff(0, 64, 3)});
    auto s = rig.state();
    // Note 60 was down when the pedal went down at sample 1, so its note-off does not start a
    // release. Note 64 began at sample 2, too late to be held.
    EXPECT_TRUE(s.voices[0].active && !s.voices[0].releasing);
    EXPECT_TRUE(s.voices[1].releasing);
    rig.render(64, {controller(0, 66, 0, 10)});
    EXPECT_TRUE(rig.state().voices[0].releasing);
}

TEST(ChannelMessages, ResetMessages)
{
    // Both channels play 0.5, so the sum of 1.0 shows at once when one of them drops out.
    Rig rig(makeConstantBuffer(0.5f, 200000, static_cast<int32_t>(rate)));
    // All sound off: silent from its sample on, on its channel only.
    rig.render(64, {noteOn(0, 60), noteOn(1, 60), controller(0, 120, 0, 20)});
    EXPECT_FLOAT_EQ(rig.left[19], 1.0f);
    // All sound off takes the whole 0.5 away within one sample, with no release.
    EXPECT_FLOAT_EQ(rig.left[20], 0.5f);
    EXPECT_FALSE(rig.state().voices[0].active);

    // All notes off: a release, which a held pedal holds.
    rig.render(64, {controller(1, 123, 0, 10)});
    EXPECT_TRUE(rig.state().voices[1].releasing);
    // One sample into the release the level is still close to 0.5, which tells this message from
    // all sound off.
    EXPECT_GT(rig.left[11], 0.45f);
    // 2000 frames outlast the 1440-frame release, so both slots are free and the next note takes
    // slot 0.
    rig.render(2000);
    EXPECT_EQ(rig.left[1999], 0.0f);
    rig.render(64, {controller(2, 64, 127), noteOn(2, 60), controller(2, 123, 0, 8)});
    EXPECT_TRUE(rig.state().voices[0].pendingRelease);
    EXPECT_FALSE(rig.state().voices[0].releasing);

    // Reset controllers: bend, expression and pedals go back (the held note
    // is released); volume, pan, program, bank and the bend range stay.
    rig.render(64, {controller(2, 7, 64), controller(2, 11, 64), controller(2, 10, 0), message(0xC2, 5, 0),
                    controller(2, 0, 8), controller(2, 101, 0), controller(2, 100, 0), controller(2, 6, 12),
                    bend(2, 4096), controller(2, 121, 0, 16)});
    const NativeSampler::TrackState after = rig.state();
    const MidiChannelState& channel = after.channels[2];
    EXPECT_EQ(channel.pitchBend, 0);
    EXPECT_EQ(channel.expression, 127);
    EXPECT_FALSE(channel.sustain);
    EXPECT_EQ(channel.volume, 64);
    EXPECT_EQ(channel.pan, 0);
    EXPECT_EQ(channel.program, 5);
    EXPECT_EQ(channel.bankMsb, 8);
    EXPECT_EQ(channel.bendRangeSemitones, 12);
    // 127 means that no parameter is selected any more, so a later data entry would leave the
    // range of 12 alone.
    EXPECT_EQ(channel.rpnMsb, 127);
    // The reset lets the sustain pedal up, which starts the release left pending since controller
    // 123 above.
    EXPECT_TRUE(after.voices[0].releasing);
    const float volumeGain = (64.0f / 127.0f) * (64.0f / 127.0f);
    // Volume and expression are both 64 here, so the squared gain of about 0.254 applies twice:
    // 0.5 * 0.0645, about 0.032.
    EXPECT_NEAR(rig.left[15], 0.5f * volumeGain * volumeGain, 1e-6);
    // Expression is back at 127, so only the volume gain remains, about 0.127. The tolerance is
    // wider because the release begins at this same sample.
    EXPECT_NEAR(rig.left[16], 0.5f * volumeGain, 1e-3);
    // Pan 0 is hard left and outlives the reset, so the right side stays silent.
    EXPECT_EQ(rig.right[16], 0.0f);
}

TEST(ChannelMessages, ProgramAndBankAreRecordedAndDrumsUseBank128)
{
    // No note is played: the messages must be kept for a channel that has no voices.
    Rig rig(makeConstantBuffer(0.5f, 2000, static_cast<int32_t>(rate)));
    rig.render(16, {controller(4, 0, 1), controller(4, 32, 2), message(0xC4, 42, 0), message(0xC9, 16, 0),
                    message(0xD4, 99, 0), controller(4, 1, 70), controller(4, 67, 127)});
    const auto s = rig.state();
    EXPECT_EQ(s.channels[4].program, 42);
    EXPECT_EQ(s.channels[4].bankMsb, 1);
    EXPECT_EQ(s.channels[4].bankLsb, 2);
    // The bank comes from controller 0 alone; the 2 sent with controller 32 is recorded but does
    // not change it.
    EXPECT_EQ(s.channels[4].presetBank(4), 1);
    EXPECT_EQ(s.channels[9].program, 16);
    // Channel index 9 is MIDI's channel 10, the drum channel, which gets bank 128 without a bank
    // message.
    EXPECT_EQ(s.channels[9].presetBank(9), 128);
    EXPECT_EQ(s.channels[4].channelPressure, 99);
    EXPECT_EQ(s.channels[4].modulation, 70);
    EXPECT_TRUE(s.channels[4].soft);
}

// A dense stream of channel messages renders what the same block split at
// every message would, up to the order of summing.
TEST(ChannelMessages, DenseStreamsMatchRenderingSpanBySpan)
{
    // The sample is at 44100 Hz and is rendered at 48000, so even an unbent voice reads between
    // frames.
    SampleBufferPtr sample = makeMonoBuffer(makeWave(60000, 7), 44100);
    std::vector<ScheduledNote> events;
    // Sixteen notes, one to a channel, start one sample apart, so each message that follows meets
    // a sounding voice.
    for (int c = 0; c < 16; ++c)
        events.push_back(noteOn(c, 48 + c, c));
    for (int offset = 16, i = 0; offset < 1024; offset += 8, ++i)
    {
        const int c = i % 16;
        // The multipliers spread the values over the full ranges, 0..127 for expression and
        // -8192..8191 for bend.
        events.push_back(i % 3 == 0 ? controller(c, 11, (i * 7) % 128, offset)
                                    : bend(c, (i * 611) % 16384 - 8192, offset));
        // Happens at i = 39, 79 and 119, on channels 7, 15 and 7, so the last note-off meets a
        // note that is already releasing. Each shares its offset with the message before it.
        if (i % 40 == 39)
            events.push_back(noteOff(c, 48 + c, offset));
    }
    Rig whole(sample);
    whole.render(1024, events);

    Rig spans(sample);
    std::vector<float> left(1024, 0.0f);
    std::vector<float> right(1024, 0.0f);
    int cursor = 0;
    for (const ScheduledNote& e : events)
    {
        // Renders up to the event before applying it. For a second event at the same offset the
        // cursor is already there, so both take effect before the next sample.
        if (e.blockOffset > cursor)
        {
            float* outputs[2] = {left.data() + cursor, right.data() + cursor};
            renderSamplerBlock(spans.sampler, outputs, 2, e.blockOffset - cursor, nullptr, 0, rate);
            cursor = e.blockOffset;
        }
        // Each span is a block of its own, so the event belongs at offset 0 and not at its place
        // in the whole block.
        ScheduledNote now = e;
        now.blockOffset = 0;
        // A block of no samples and no outputs only applies the event; the next span is the first
        // to sound with it.
        renderSamplerBlock(spans.sampler, nullptr, 0, 0, &now, 1, rate);
    }
    float* outputs[2] = {left.data() + cursor, right.data() + cursor};
    // The last event is at offset 1016, so eight samples remain; without this call they would stay
    // zero.
    renderSamplerBlock(spans.sampler, outputs, 2, 1024 - cursor, nullptr, 0, rate);
    for (size_t i = 0; i < 1024; ++i)
    {
        // Voices may be summed in a different order in the two runs, and float sums depend on
        // order, so equality is not exact.
        ASSERT_NEAR(whole.left[i], left[i], 1e-5) << i;
        ASSERT_NEAR(whole.right[i], right[i], 1e-5) << i;
    }
}

} // namespace
