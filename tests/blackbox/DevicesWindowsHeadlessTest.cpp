// A Windows machine without audio endpoints (built on Windows only; under
// Wine with an ALSA configuration whose only device is absent): every
// Windows driver type fails to open and InitAudioEngine ends on the engine's
// Virtual device, as on a headless Linux machine.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}
} // namespace

TEST(WindowsWithoutEndpoints, InitEndsOnTheVirtualDeviceWhichPlays)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Virtual Output");
    const std::string devices = lib().GetAvailableDevicesJson();
    EXPECT_EQ(devices.find("Windows Audio"), std::string::npos) << devices;
    EXPECT_EQ(devices.find("DirectSound"), std::string::npos) << devices;
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1) << lib().lastError();
    lib().PlayTransport();
    const int64_t before = lib().GetTimelinePositionSamples();
    EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 10.0));
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.09; })) << lib().GetMixerMetersJson();
    lib().ShutdownAudioEngine();
}
