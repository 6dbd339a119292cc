// The engine's JACK device type against the real server the test services
// start, and against a server name nobody serves.

#include "devices/JackAudioDevice.h"

#include "TestCallback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
// Points libjack at a server name for one scope.
class ServerName
{
public:
    explicit ServerName(const char* name)
    {
        if (const char* current = std::getenv("JACK_DEFAULT_SERVER"))
            saved = current;
        hadOne = std::getenv("JACK_DEFAULT_SERVER") != nullptr;
        if (name != nullptr)
            setenv("JACK_DEFAULT_SERVER", name, 1);
    }
    ~ServerName()
    {
        if (hadOne)
            setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
        else
            unsetenv("JACK_DEFAULT_SERVER");
    }

private:
    std::string saved;
    bool hadOne = false;
};
} // namespace

TEST(JackAudioDevice, WithoutAServerNothingIsListedOrOpened)
{
    const ServerName absent(("orvanel-absent-" + std::to_string(getpid())).c_str());
    JackAudioDeviceType type;
    type.scanForDevices();
    EXPECT_TRUE(type.getDeviceNames(false).isEmpty());
    EXPECT_TRUE(type.getDeviceNames(true).isEmpty());
    EXPECT_EQ(type.createDevice("system", {}), nullptr);

    // A device made while a server ran finds none at open.
    JackAudioDevice device(std::make_shared<JackClientLink>(), {}, "system");
    EXPECT_EQ(device.open({}, 3, 48000.0, 256), "No JACK server is running.");
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(device.getAvailableSampleRates().isEmpty());
    EXPECT_TRUE(device.getAvailableBufferSizes().isEmpty());
}

// One client serves every listing and the device: the type lists the server's
// clients without itself, and the device offers the server's rate and period
// only, renders at its pace and releases its ports on close.
TEST(JackAudioDevice, ListsTheServerAndPlaysThroughItsOneClient)
{
    JackAudioDeviceType type;
    type.scanForDevices();
    if (!type.getDeviceNames(false).contains("system"))
    {
        if (std::getenv("CI") != nullptr)
            FAIL() << "no JACK server runs; tools/test-services.sh starts one";
        GTEST_SKIP() << "no JACK server runs; tools/test-services.sh starts one";
    }
    for (int i = 0; i < 20; ++i)
        type.scanForDevices();
    EXPECT_FALSE(type.getDeviceNames(false).contains(JackClientLink::clientName));
    EXPECT_TRUE(type.getDeviceNames(true).contains("system"));

    std::unique_ptr<juce::AudioIODevice> device(type.createDevice("system", {}));
    ASSERT_NE(device, nullptr);
    EXPECT_GE(device->getOutputChannelNames().size(), 2);
    const auto rates = device->getAvailableSampleRates();
    const auto sizes = device->getAvailableBufferSizes();
    ASSERT_EQ(rates.size(), 1);
    ASSERT_EQ(sizes.size(), 1);
    EXPECT_EQ(device->open({}, 3, 12345.0, 99), "");
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->getCurrentSampleRate(), rates[0]);
    EXPECT_EQ(device->getCurrentBufferSizeSamples(), sizes[0]);
    EXPECT_GE(device->getOutputLatencyInSamples(), sizes[0]);

    RecordingCallback callback;
    device->start(&callback);
    EXPECT_EQ(callback.aboutToStart.load(), 1);
    EXPECT_TRUE(eventually([&] { return callback.blocks.load() >= 10; }));
    EXPECT_EQ(callback.lastNumOutputs.load(), 2);
    EXPECT_EQ(callback.lastNumSamples.load(), sizes[0]);
    device->stop();
    EXPECT_EQ(callback.stopped.load(), 1);
    callback.mustNotRun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callback.blocksAfterDetach.load(), 0);
    device->close();
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->getLastError(), "");
}
