// The Windows driver layer through the C interface (built on Windows only;
// run under Wine with an ALSA device that plays into a JACK dummy server):
// the framework's type names in the lists, the host's names mapped onto
// them, the fallback order, and devices opened through "Windows Audio" and
// "DirectSound" that call back in real time.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const char* const windowsDrivers =
    "{\"drivers\":[\"Windows Audio\",\"Windows Audio (Exclusive Mode)\","
    "\"Windows Audio (Low Latency Mode)\",\"DirectSound\",\"Virtual\",\"Host\"]}";

class WindowsDrivers : public testing::Test
{
protected:
    void TearDown() override
    {
        lib().StopAudio();
        lib().ShutdownAudioEngine();
    }

    // Samples the transport moved over about a second, against the time
    // that passed: about 1 when the device calls back in real time.
    static double realTimeRatio()
    {
        lib().PlayTransport();
        // The first periods of a fresh device may come in a burst.
        sleepSeconds(0.5);
        const int64_t before = lib().GetTimelinePositionSamples();
        const auto begin = std::chrono::steady_clock::now();
        sleepSeconds(1.5);
        const int64_t after = lib().GetTimelinePositionSamples();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return static_cast<double>(after - before) / (elapsed * lib().GetCurrentSampleRate());
    }
};
} // namespace

TEST_F(WindowsDrivers, InitTriesAsioFirstAndEndsOnWindowsAudio)
{
    EXPECT_STREQ(lib().GetCurrentDriverType(), "ASIO");
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetAvailableDriverTypesJson(), windowsDrivers);
    // ASIO is not built in; exclusive mode does not open under Wine and
    // low-latency mode has no device there: shared mode is the first that opens.
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Windows Audio");
    const std::string devices = lib().GetAvailableDevicesJson();
    EXPECT_NE(devices.find("\"driverType\":\"Windows Audio\""), std::string::npos) << devices;
    EXPECT_NE(devices.find("\"driverType\":\"DirectSound\""), std::string::npos) << devices;
    EXPECT_EQ(devices.find("WASAPI"), std::string::npos) << devices;
}

TEST_F(WindowsDrivers, HostNamesMapOntoTheFrameworksTypes)
{
    const struct
    {
        const char* asked;
        const char* opened;
    } cases[] = {
        {"wasapi", "Windows Audio"}, {"WASAPI Shared", "Windows Audio"}, {"DirectSound", "DirectSound"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.asked);
        ASSERT_EQ(lib().SetDriverType(c.asked), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        EXPECT_STREQ(lib().GetCurrentDriverType(), c.opened);
        lib().ShutdownAudioEngine();
    }
    // A type that is not there falls back in the fixed order.
    ASSERT_EQ(lib().SetDriverType("No Such Driver"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Windows Audio");
    // On an initialised engine an absent type fails and the open one stays.
    EXPECT_EQ(lib().SetDriverType("ASIO"), 0);
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Windows Audio");
}

TEST_F(WindowsDrivers, WindowsAudioAndDirectSoundCallBackInRealTime)
{
    for (const char* driver : {"Windows Audio", "DirectSound"})
    {
        SCOPED_TRACE(driver);
        ASSERT_EQ(lib().SetDriverType(driver), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_STREQ(lib().GetCurrentDriverType(), driver);
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1) << lib().lastError();
        const double ratio = realTimeRatio();
        EXPECT_GT(ratio, 0.8) << lib().GetEngineStatusJson();
        EXPECT_LT(ratio, 1.25) << lib().GetEngineStatusJson();
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.09; })) << lib().GetMixerMetersJson();
        lib().StopAudio();
        lib().ShutdownAudioEngine();
    }
}
