/*
 * Drives the virtual output device from outside, through the JUCE device interface: a device type
 * is scanned and creates the device, which is then opened with a format, started with a callback
 * and closed. What the device did is read from the counters of a RecordingCallback, and since
 * blocks arrive on another thread, the tests wait for a block before checking what it carried.
 * Start and stop notifications are read without waiting, so they must have been given by the time
 * the call returns. A callback declared after its device is destroyed first, which is why the
 * device is stopped or closed before the scope ends.
 */
#include "devices/VirtualAudioDevice.h"

#include "TestCallback.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Mask of the lowest count channels: channels(2) sets bits 0 and 1, the stereo pair.
juce::BigInteger channels(int count)
{
    juce::BigInteger bits;
    bits.setRange(0, count, true);
    return bits;
}

// Scanning comes before createDevice because JUCE expects a type to be scanned before it is used.
// The type is a local, so the returned device has to work after its type is gone. The caller owns
// the device.
std::unique_ptr<juce::AudioIODevice> createVirtualOutput()
{
    VirtualAudioDeviceType type;
    type.scanForDevices();
    return std::unique_ptr<juce::AudioIODevice>(type.createDevice("Virtual Output", {}));
}
} // namespace

TEST(VirtualAudioDeviceType, OffersOneOutputDeviceAndNoInputs)
{
    VirtualAudioDeviceType type;
    type.scanForDevices();
    EXPECT_EQ(type.getTypeName(), "Virtual");
    EXPECT_EQ(type.getDeviceNames(false), juce::StringArray("Virtual Output"));
    EXPECT_TRUE(type.getDeviceNames(true).isEmpty());
    EXPECT_EQ(type.getDefaultDeviceIndex(false), 0);

    // The results are wrapped so that a device returned against expectation is still released. An
    // unknown output name and a known output paired with an input name both have to give null.
    EXPECT_EQ(std::unique_ptr<juce::AudioIODevice>(type.createDevice("Other", {})), nullptr);
    EXPECT_EQ(std::unique_ptr<juce::AudioIODevice>(type.createDevice("Virtual Output", "Mic")), nullptr);

    auto device = createVirtualOutput();
    ASSERT_NE(device, nullptr);
    // This device was made by another type object, the one inside createVirtualOutput, so the
    // index cannot depend on this type having created it.
    EXPECT_EQ(type.getIndexOfDevice(device.get(), false), 0);
    EXPECT_EQ(device->getName(), "Virtual Output");
    EXPECT_EQ(device->getTypeName(), "Virtual");
    EXPECT_EQ(device->getOutputChannelNames().size(), 2);
    EXPECT_TRUE(device->getInputChannelNames().isEmpty());

    const juce::Array<double> rates{8000.0,  11025.0, 16000.0, 22050.0,  32000.0, 44100.0,
                                    48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
    EXPECT_EQ(device->getAvailableSampleRates(), rates);
    const auto sizes = device->getAvailableBufferSizes();
    // 4096 - 16 + 1 = 4081 entries, the count when each whole size from 16 to 4096 is listed. The
    // count is asserted first, then both ends.
    ASSERT_EQ(sizes.size(), 4096 - 16 + 1);
    EXPECT_EQ(sizes.getFirst(), 16);
    EXPECT_EQ(sizes.getLast(), 4096);
    EXPECT_EQ(device->getDefaultBufferSize(), 512);
}

// Each row opens the device and checks what reaches the callback: the rate
// and buffer size it starts with, the block length and the channel count.
TEST(VirtualAudioDevice, OpenedFormatReachesTheCallback)
{
    // Rate and size fall back independently of each other: 12345 Hz becomes 44100 while its 256
    // samples stay, and 15 samples become 512 while 96000 Hz stays.
    struct Row
    {
        double requestedRate;
        int requestedSize;
        double rate;
        int size;
    };
    const Row rows[] = {
        {8000.0, 16, 8000.0, 16},         {44100.0, 512, 44100.0, 512},  {48000.0, 100, 48000.0, 100},
        {192000.0, 4096, 192000.0, 4096}, {12345.0, 256, 44100.0, 256},  // a rate not offered
        {96000.0, 15, 96000.0, 512},      {96000.0, 8192, 96000.0, 512}, // sizes out of range
        {0.0, 0, 44100.0, 512},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.requestedRate << " Hz, " << row.requestedSize << " samples");
        auto device = createVirtualOutput();
        // An empty string is JUCE's sign of success, so a request that had to be replaced still
        // opens without an error.
        ASSERT_EQ(device->open({}, channels(2), row.requestedRate, row.requestedSize), "");
        EXPECT_TRUE(device->isOpen());
        EXPECT_EQ(device->getCurrentSampleRate(), row.rate);
        EXPECT_EQ(device->getCurrentBufferSizeSamples(), row.size);
        // The reported output latency is one buffer: at 48000 Hz and 100 samples that is about 2.1
        // ms.
        EXPECT_EQ(device->getOutputLatencyInSamples(), row.size);
        EXPECT_EQ(device->getInputLatencyInSamples(), 0);
        EXPECT_EQ(device->getActiveOutputChannels(), channels(2));
        EXPECT_TRUE(device->getActiveInputChannels().isZero());

        RecordingCallback callback;
        device->start(&callback);
        EXPECT_TRUE(device->isPlaying());
        EXPECT_EQ(callback.aboutToStart.load(), 1);
        EXPECT_EQ(callback.startedSampleRate.load(), row.rate);
        EXPECT_EQ(callback.startedBufferSize.load(), row.size);
        // Until a block has arrived the two "last" values below say nothing about this format, so
        // the wait comes first.
        ASSERT_TRUE(eventually([&] { return callback.blocks.load() >= 2; }));
        EXPECT_EQ(callback.lastNumSamples.load(), row.size);
        EXPECT_EQ(callback.lastNumOutputs.load(), 2);
        // There is no stop before this close, so close itself has to give the stop notification.
        device->close();
        EXPECT_FALSE(device->isOpen());
        EXPECT_EQ(callback.stopped.load(), 1);
    }
}

// With only bit 1 requested the callback gets one output buffer, not two with one unused, so its
// buffer index is not the device's channel number.
TEST(VirtualAudioDevice, OnlyTheRequestedOutputsAreActive)
{
    auto device = createVirtualOutput();
    juce::BigInteger right;
    right.setBit(1);
    ASSERT_EQ(device->open({}, right, 48000.0, 64), "");
    EXPECT_EQ(device->getActiveOutputChannels(), right);
    RecordingCallback callback;
    device->start(&callback);
    ASSERT_TRUE(eventually([&] { return callback.blocks.load() >= 1; }));
    EXPECT_EQ(callback.lastNumOutputs.load(), 1);
    device->close(); // before the callback, declared later, goes
}

// Liveness at real-time pace: over half a second at 48000 Hz with 256-sample
// blocks the device delivers about 94 blocks. It never runs ahead of real time
// (deadlines are absolute); the lower bound is loose for loaded machines.
TEST(VirtualAudioDevice, CallsBackAtRealTimePace)
{
    auto device = createVirtualOutput();
    ASSERT_EQ(device->open({}, channels(2), 48000.0, 256), "");
    RecordingCallback callback;
    // Taken before start, and the end time after stop, so the measured span covers the whole time
    // in which blocks can arrive. Sleeping may last longer than asked, which is why the
    // expectation uses the measured time.
    const auto begin = std::chrono::steady_clock::now();
    device->start(&callback);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    device->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double expected = seconds * 48000.0 / 256.0;
    const int counted = callback.blocks.load();
    // For exactly half a second the expectation is 93.75 blocks, so 47 to 95 pass.
    EXPECT_LE(counted, expected + 2.0);
    EXPECT_GE(counted, expected * 0.5);
    EXPECT_EQ(device->getXRunCount(), 0);
}

// stop waits for a block in progress and no block follows it; a new callback
// replaces the old one with the start and stop notifications JUCE devices give.
TEST(VirtualAudioDevice, StopAndSwapAreClean)
{
    auto device = createVirtualOutput();
    ASSERT_EQ(device->open({}, channels(2), 48000.0, 32), "");

    RecordingCallback first;
    // A 32-sample block at 48000 Hz lasts about 667 microseconds. With 300 of them spent in the
    // callback, stop often has a block in progress to wait for.
    first.workPerBlock = std::chrono::microseconds(300);
    for (int round = 0; round < 20; ++round)
    {
        device->start(&first);
        ASSERT_TRUE(eventually([&] { return first.blocks.load() >= 1; }));
        device->stop();
        // Raised only once stop has returned and lowered before the next start. The 2 ms between
        // them are three block periods, enough for a thread that still ran to show itself.
        first.mustNotRun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        first.mustNotRun = false;
        // Cleared while the device is stopped, so that the next round's wait needs a new block.
        first.blocks = 0;
    }
    EXPECT_EQ(first.blocksAfterDetach.load(), 0);
    EXPECT_EQ(first.aboutToStart.load(), 20);
    EXPECT_EQ(first.stopped.load(), 20);
    EXPECT_FALSE(device->isPlaying());

    device->stop(); // stopping a stopped device changes nothing
    EXPECT_EQ(first.stopped.load(), 20);

    RecordingCallback second;
    device->start(&first);
    device->start(&first); // the same callback again: no new notification
    EXPECT_EQ(first.aboutToStart.load(), 21);
    // Swapped without a stop in between: the old callback's stop and the new one's start must both
    // have been given when this returns.
    device->start(&second);
    EXPECT_EQ(first.stopped.load(), 21);
    EXPECT_EQ(second.aboutToStart.load(), 1);
    first.mustNotRun = true;
    ASSERT_TRUE(eventually([&] { return second.blocks.load() >= 3; }));
    EXPECT_EQ(first.blocksAfterDetach.load(), 0);

    // Reopening at another format restarts the audio thread.
    ASSERT_EQ(device->open({}, channels(2), 96000.0, 128), "");
    // Opening a playing device stops it, notifies the callback and leaves it stopped until the
    // next start.
    EXPECT_EQ(second.stopped.load(), 1);
    EXPECT_FALSE(device->isPlaying());
    device->start(&second);
    EXPECT_EQ(second.startedSampleRate.load(), 96000.0);
    // The value may still be 32 from the earlier run, so the wait is for the new length itself.
    ASSERT_TRUE(eventually([&] { return second.lastNumSamples.load() == 128; }));
    device->close(); // before the callbacks, declared later, go
}

// Notifications come in pairs: a callback that was never started gets no stop when the device
// closes.
TEST(VirtualAudioDevice, StartBeforeOpenDoesNothing)
{
    auto device = createVirtualOutput();
    RecordingCallback callback;
    device->start(&callback);
    EXPECT_FALSE(device->isPlaying());
    EXPECT_EQ(callback.aboutToStart.load(), 0);
    device->close();
    EXPECT_EQ(callback.stopped.load(), 0);
}
