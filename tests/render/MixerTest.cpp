/*
 * Checks the mixer by sending small blocks through applyMasterAndMeter and reading back the
 * samples and the meter text. That call scales the first two outputs in place by the master gain
 * and measures their peaks, while setChannel, setMasterGain and setLimiter change settings between
 * blocks. getMetersJson can be read repeatedly without side effects on the held peaks, but
 * takeMetersJson reports those peaks and clears them, so the order of blocks and takes matters.
 * Where a whole text is compared, key order and number format are checked as well.
 */
#include "render/Mixer.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
// One block whose channels 0 and 1 peak at the given values.
void renderPeaks(Mixer& mixer, float left, float right)
{
    // The left sample is negative, so a peak has to be an absolute value. The two peaks sit at
    // different frames, away from the start of the block.
    ChannelBuffers buffers(2, 64, 0.0f);
    buffers.data[0][10] = -left;
    buffers.data[1][20] = right;
    mixer.applyMasterAndMeter(buffers.outputs(), 2, 64);
}
} // namespace

TEST(Mixer, MetersTextBeforeAndAfterABlock)
{
    Mixer mixer;
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0,\"right\":0},\"channels\":[]}");

    mixer.setChannel(3, 0.8f, -0.5f, true, false);
    // The text is built when asked: a channel shows at once, its peaks stay
    // those of the last block.
    EXPECT_EQ(mixer.getMetersJson(),
              "{\"master\":{\"left\":0,\"right\":0},\"channels\":[{\"id\":3,"
              "\"gain\":0.8,\"pan\":-0.5,\"mute\":true,\"solo\":false,\"left\":0,\"right\":0}]}");
    renderPeaks(mixer, 0.5f, 0.25f);
    EXPECT_EQ(mixer.getMetersJson(),
              "{\"master\":{\"left\":0.5,\"right\":0.25},\"channels\":[{\"id\":3,\"gain\":0.8,"
              "\"pan\":-0.5,\"mute\":true,\"solo\":false,\"left\":0,\"right\":0}]}");

    // Ids are added as 3, 9, -2, 7 but must be listed in ascending order. Channel 7 shows its
    // limited values, gain 5 as 2 and pan -3 as -1. The master's left peak drops from 0.5 to 0,
    // since these values belong to the latest block only, and 1.5 shows that a peak above full
    // scale is reported as it is.
    mixer.setChannel(9, 1.0f, 0.0f, false, false);
    mixer.setChannel(-2, 1.0f, 1.0f, false, true);
    mixer.setChannel(7, 5.0f, -3.0f, true, true);
    renderPeaks(mixer, 0.0f, 1.5f);
    EXPECT_EQ(mixer.getMetersJson(),
              "{\"master\":{\"left\":0,\"right\":1.5},\"channels\":["
              "{\"id\":-2,\"gain\":1,\"pan\":1,\"mute\":false,\"solo\":true,\"left\":0,\"right\":0},"
              "{\"id\":3,\"gain\":0.8,\"pan\":-0.5,\"mute\":true,\"solo\":false,\"left\":0,\"right\":0},"
              "{\"id\":7,\"gain\":2,\"pan\":-1,\"mute\":true,\"solo\":true,\"left\":0,\"right\":0},"
              "{\"id\":9,\"gain\":1,\"pan\":0,\"mute\":false,\"solo\":false,\"left\":0,\"right\":0}]}");
}

TEST(Mixer, LimitsGainsAndPans)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Gain is held to 0..2 and pan to -1..1. NaN ends up at the upper limit of each, 2 and 1, so
    // it never reaches the text.
    const struct
    {
        float gain;
        float pan;
        const char* text;
    } cases[] = {
        {3.0f, 0.0f, "\"gain\":2,\"pan\":0"},     {-1.0f, -3.0f, "\"gain\":0,\"pan\":-1"},
        {nan, nan, "\"gain\":2,\"pan\":1"},       {0.25f, 0.75f, "\"gain\":0.25,\"pan\":0.75"},
        {1e30f, -1e30f, "\"gain\":2,\"pan\":-1"},
    };
    for (const auto& c : cases)
    {
        // A new mixer for each row keeps a channel from an earlier row out of the searched text.
        Mixer mixer;
        mixer.setChannel(1, c.gain, c.pan, false, false);
        renderPeaks(mixer, 0.0f, 0.0f);
        EXPECT_NE(mixer.getMetersJson().find(c.text), std::string::npos) << mixer.getMetersJson();

        mixer.setMasterGain(c.gain);
        // NaN is the only value unequal to itself, so the first test picks it out; the comparisons
        // after it would both be false and pass NaN through.
        const float expected =
            c.gain != c.gain ? 2.0f : (c.gain > 2.0f ? 2.0f : (c.gain < 0.0f ? 0.0f : c.gain));
        EXPECT_EQ(mixer.getMasterGain(), expected);
    }
}

TEST(Mixer, MasterGainScalesOnlyTheFirstTwoChannels)
{
    Mixer mixer;
    mixer.setMasterGain(0.5f);
    // Three channels filled with 0.4 and halved give 0.2 in the first two, while the third keeps
    // 0.4. The right peak is |-0.8 * 0.5| = 0.4, so metering comes after the gain.
    ChannelBuffers buffers(3, 16, 0.4f);
    buffers.data[1][3] = -0.8f;
    mixer.applyMasterAndMeter(buffers.outputs(), 3, 16);
    EXPECT_EQ(buffers.data[0][0], 0.2f);
    EXPECT_EQ(buffers.data[1][0], 0.2f);
    EXPECT_EQ(buffers.data[1][3], -0.4f);
    EXPECT_EQ(buffers.data[2][0], 0.4f);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0.2,\"right\":0.4},\"channels\":[]}");

    // A negative gain is limited to 0 and silences the block instead of inverting it. The buffers
    // still hold the first call's output, and the third channel is again left alone.
    mixer.setMasterGain(-1.0f);
    mixer.applyMasterAndMeter(buffers.outputs(), 3, 16);
    EXPECT_EQ(buffers.data[0][5], 0.0f);
    EXPECT_EQ(buffers.data[2][5], 0.4f);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0,\"right\":0},\"channels\":[]}");
}

TEST(Mixer, MonoOrMissingRightChannelReportsTheLeftPeak)
{
    Mixer mixer;
    ChannelBuffers mono(1, 32, 0.0f);
    // The peak is in the last of the 32 frames, so a scan that stopped early would miss it.
    mono.data[0][31] = 0.75f;
    mixer.applyMasterAndMeter(mono.outputs(), 1, 32);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0.75,\"right\":0.75},\"channels\":[]}");

    ChannelBuffers stereo(2, 32, 0.0f);
    stereo.data[0][4] = -0.125f;
    // The channel count stays 2 while the second pointer is null; the left peak then stands in for
    // the right one.
    stereo.pointers[1] = nullptr;
    mixer.applyMasterAndMeter(stereo.outputs(), 2, 32);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0.125,\"right\":0.125},\"channels\":[]}");

    // Nothing to measure: the last text stays.
    mixer.applyMasterAndMeter(nullptr, 2, 32);
    // With no channels or no frames the call returns without touching the peaks, so 0.125 from the
    // earlier block remains.
    mixer.applyMasterAndMeter(stereo.outputs(), 0, 32);
    mixer.applyMasterAndMeter(stereo.outputs(), 2, 0);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0.125,\"right\":0.125},\"channels\":[]}");

    // A left channel that is null reports 0 on both sides of a mono output.
    stereo.pointers[0] = nullptr;
    // Unlike the empty calls above, this one counts as a measured block: it replaces 0.125 with 0.
    mixer.applyMasterAndMeter(stereo.outputs(), 1, 32);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0,\"right\":0},\"channels\":[]}");
}

TEST(Mixer, NonFinitePeaksStillGiveValidJson)
{
    Mixer mixer;
    ChannelBuffers buffers(2, 8, 0.0f);
    // JSON has no infinity, so that peak is written as null. A NaN sample is passed over, and the
    // 0.5 right after it must still be found.
    buffers.data[0][2] = std::numeric_limits<float>::infinity();
    buffers.data[1][2] = std::numeric_limits<float>::quiet_NaN();
    buffers.data[1][3] = 0.5f;
    mixer.applyMasterAndMeter(buffers.outputs(), 2, 8);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":null,\"right\":0.5},\"channels\":[]}");
}

TEST(Mixer, TheHighestPeakSinceTheLastTakeIsReportedOnce)
{
    Mixer mixer;
    EXPECT_EQ(mixer.takeMetersJson(),
              "{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0,\"peakRight\":0},\"channels\":[]}");
    // Each side holds its own maximum: the left 0.75 comes from the second block, the right 0.25
    // from the first. The silent third block brings the current values to 0, so only the held ones
    // can show them.
    renderPeaks(mixer, 0.5f, 0.25f);
    renderPeaks(mixer, 0.75f, 0.125f);
    renderPeaks(mixer, 0.0f, 0.0f);
    EXPECT_EQ(mixer.getMetersJson(), "{\"master\":{\"left\":0,\"right\":0},\"channels\":[]}")
        << "getMetersJson leaves the held peaks";
    EXPECT_EQ(mixer.takeMetersJson(),
              "{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0.75,\"peakRight\":0.25},\"channels\":[]}");
    // The take just before emptied the held peaks, and no block has run since.
    EXPECT_EQ(mixer.takeMetersJson(),
              "{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0,\"peakRight\":0},\"channels\":[]}");

    // The limiter's path holds its peaks too.
    mixer.setLimiter(true);
    // The earlier takes left nothing held, so 0.5 can only come from this block, rendered with the
    // limiter on.
    renderPeaks(mixer, 0.5f, 0.5f);
    renderPeaks(mixer, 0.0f, 0.0f);
    EXPECT_EQ(mixer.takeMetersJson(),
              "{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0.5,\"peakRight\":0.5},\"channels\":[]}");
}
