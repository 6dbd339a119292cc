// Audio devices on a machine without a JACK server: the engine ends on its
// virtual output device (or on ALSA where a sound card exists) and renders in
// real time there. The test points libjack at a server name that does not
// exist, so a JACK server running for other tests is not seen.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
const bool environmentReady = []
{
    const std::string server = "orvanel-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    return true;
}();

EngineLibrary& lib()
{
    return engineLibrary();
}

// Starts every case from a closed engine with the initial requests.
class DevicesWithoutServer : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environmentReady);
        closeWithInitialRequests(lib());
    }

    void TearDown() override { lib().ShutdownAudioEngine(); }

    // The type a headless machine ends on; ALSA where ALSA lists a device.
    static std::string expectedDriver()
    {
        const std::string devices = lib().GetAvailableDevicesJson();
        return devices.find("\"driverType\":\"ALSA\"") != std::string::npos ? "ALSA" : "Virtual";
    }

    static bool near(double value, double expected, double tolerance)
    {
        return std::fabs(value - expected) <= tolerance;
    }

    static bool peaksNear(double expected)
    {
        const MasterPeaks peaks = currentPeaks(lib());
        return near(peaks.left, expected, expected * 0.02) && near(peaks.right, expected, expected * 0.02);
    }

    // True when the transport position moves, i.e. the device calls back.
    static bool positionAdvances()
    {
        const int64_t before = lib().GetTimelinePositionSamples();
        return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0);
    }

    static bool positionStandsStill()
    {
        const int64_t before = lib().GetTimelinePositionSamples();
        sleepSeconds(0.15);
        return lib().GetTimelinePositionSamples() == before;
    }
};
} // namespace

TEST_F(DevicesWithoutServer, InitEndsOnTheVirtualDeviceAndPlaysTheTestTone)
{
    if (expectedDriver() != "Virtual")
        GTEST_SKIP() << "this machine has a sound card";

    EXPECT_STREQ(lib().GetAvailableDriverTypesJson(),
                 "{\"drivers\":[\"ALSA\",\"JACK\",\"Virtual\",\"Host\"]}");
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Virtual Output");
    EXPECT_STREQ(
        lib().GetAvailableDevicesJson(),
        "{\"devices\":[{\"deviceName\":\"Virtual Output\",\"driverType\":\"Virtual\",\"isDefault\":false},"
        "{\"deviceName\":\"Host Output\",\"driverType\":\"Host\",\"isDefault\":false}]}");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 44100.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 512);
    EXPECT_NEAR(lib().GetCurrentLatencyMs(), 512.0 / 44100.0 * 1000.0, 1e-9);
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_NE(status.find("\"driver\":\"Virtual\",\"outputDevice\":\"Virtual Output\",\"sampleRate\":44100,"
                          "\"bufferSize\":512,\"latencyMs\":11.61,\"pluginLatencySamples\":0,"
                          "\"streamUnderruns\":0,\"midiInputSysexDropped\":0,\"renderThreads\":" +
                          std::to_string(defaultRenderThreads()) + "}"),
              std::string::npos)
        << status;

    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    EXPECT_TRUE(waitFor([] { return peaksNear(0.1); })) << lib().GetMixerMetersJson();
    lib().SetMasterGain(0.5f);
    EXPECT_TRUE(waitFor([] { return peaksNear(0.05); })) << lib().GetMixerMetersJson();

    // StopAudio detaches the callback: the position and the meters stand still.
    lib().PlayTransport();
    EXPECT_TRUE(positionAdvances());
    lib().StopAudio();
    (void)lib().GetMixerMetersJson(); // takes the held peaks of the last blocks
    const std::string meters = lib().GetMixerMetersJson();
    EXPECT_TRUE(positionStandsStill());
    EXPECT_EQ(lib().GetMixerMetersJson(), meters);
    EXPECT_NE(meters.find("\"peakLeft\":0,\"peakRight\":0}"), std::string::npos)
        << "no block since: " << meters;

    ASSERT_EQ(lib().StartAudio(), 1);
    EXPECT_TRUE(positionAdvances());

    // A second InitAudioEngine on the running engine keeps audio running.
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_TRUE(positionAdvances());
    EXPECT_TRUE(waitFor([] { return peaksNear(0.05); })) << lib().GetMixerMetersJson();
}

TEST_F(DevicesWithoutServer, SampleRateAndBufferSizeReachTheRunningDevice)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    if (std::string(lib().GetCurrentDriverType()) != "Virtual")
        GTEST_SKIP() << "this machine has a sound card";
    ASSERT_EQ(lib().StartAudio(), 1);
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    lib().PlayTransport();

    ASSERT_EQ(lib().SetSampleRate(48000.0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetBufferSize(256), 1) << lib().lastError();
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 48000.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 256);
    EXPECT_NEAR(lib().GetCurrentLatencyMs(), 256.0 / 48000.0 * 1000.0, 1e-9);
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_NE(status.find("\"sampleRate\":48000,\"bufferSize\":256,\"latencyMs\":5.33333,"
                          "\"pluginLatencySamples\":0,\"streamUnderruns\":0,\"midiInputSysexDropped\":0,"
                          "\"renderThreads\":" +
                          std::to_string(defaultRenderThreads()) + "}"),
              std::string::npos)
        << status;

    // Blocks of 256 samples at about 48000 samples a second reach the callback.
    lib().SetTimelinePositionSamples(0);
    const auto begin = std::chrono::steady_clock::now();
    sleepSeconds(0.4);
    const int64_t position = lib().GetTimelinePositionSamples();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(position % 256, 0) << position;
    EXPECT_LE(position, elapsed * 48000.0 + 2 * 256);
    EXPECT_GE(position, elapsed * 48000.0 * 0.5);
    EXPECT_TRUE(waitFor([] { return peaksNear(0.1); })) << lib().GetMixerMetersJson();

    // Refusals leave the device as it is: values outside the accepted range
    // and values the device does not run at (it offers 8000 to 192000 Hz
    // and 16 to 4096 samples).
    const struct
    {
        double rate;
        int size;
    } refusals[] = {{7999.0, 0}, {500000.0, 0}, {44099.0, 0}, {0.0, 15}, {0.0, 4097}, {0.0, 65536}};
    for (const auto& row : refusals)
    {
        SCOPED_TRACE(row.rate > 0.0 ? std::to_string(row.rate) : std::to_string(row.size));
        if (row.rate > 0.0)
        {
            EXPECT_EQ(lib().SetSampleRate(row.rate), 0);
            EXPECT_EQ(lib().lastError(), "Unsupported sample rate.");
        }
        else
        {
            EXPECT_EQ(lib().SetBufferSize(row.size), 0);
            EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");
        }
        EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 48000.0);
        EXPECT_EQ(lib().GetCurrentBufferSize(), 256);
        const std::string afterRefusal = lib().GetEngineStatusJson();
        EXPECT_NE(afterRefusal.find("\"sampleRate\":48000,\"bufferSize\":256,"), std::string::npos)
            << afterRefusal;
    }
    EXPECT_TRUE(positionAdvances());
    EXPECT_EQ(lib().GetTimelinePositionSamples() % 256, 0);

    // The highest rate and the largest size it offers are taken.
    ASSERT_EQ(lib().SetSampleRate(192000.0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetBufferSize(4096), 1) << lib().lastError();
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 192000.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 4096);
    EXPECT_EQ(lib().SetSampleRate(500000.0), 0);
    EXPECT_EQ(lib().SetBufferSize(4097), 0);
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 192000.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 4096);
    EXPECT_TRUE(positionAdvances());
}

TEST_F(DevicesWithoutServer, RequestsMadeBeforeInitAreUsedByIt)
{
    ASSERT_EQ(lib().SetSampleRate(96000.0), 1);
    ASSERT_EQ(lib().SetBufferSize(128), 1);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    EXPECT_NE(std::string(lib().GetEngineStatusJson()).find("\"sampleRate\":96000,\"bufferSize\":128,"),
              std::string::npos);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 96000.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 128);
    ASSERT_EQ(lib().StartAudio(), 1);
    lib().PlayTransport();
    EXPECT_TRUE(positionAdvances());
    EXPECT_EQ(lib().GetTimelinePositionSamples() % 128, 0);
}

TEST_F(DevicesWithoutServer, DriverTypeChoices)
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    lib().PlayTransport();
    ASSERT_TRUE(positionAdvances());

    // Framework names are compared with letter case; failures leave the
    // engine's last error alone and, before anything was closed, the audio too.
    lib().SetBufferSize(15); // a known last error
    EXPECT_EQ(lib().SetDriverType("virtual"), 0);
    EXPECT_EQ(lib().SetDriverType("Windows Audio"), 0);
    EXPECT_EQ(lib().SetDriverType(nullptr), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_TRUE(positionAdvances());

    // JACK without a server and ALSA without a card fail, and the previous
    // type stays open with audio running: position, meters and status.
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    for (const char* type : {"JACK", "ALSA"})
    {
        SCOPED_TRACE(type);
        if (std::string(type) == "ALSA" && expectedDriver() == "ALSA")
            continue; // this machine has a sound card
        EXPECT_EQ(lib().SetDriverType(type), 0);
        EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
        EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Virtual Output");
        EXPECT_TRUE(positionAdvances());
        lib().SetMasterGain(0.0f);
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
        lib().SetMasterGain(1.0f);
        EXPECT_TRUE(waitFor([] { return peaksNear(0.1); })) << lib().GetMixerMetersJson();
        const std::string status = lib().GetEngineStatusJson();
        EXPECT_EQ(jsonField(status, "driver"), "\"Virtual\"") << status;
        EXPECT_EQ(jsonField(status, "outputDevice"), "\"Virtual Output\"") << status;
    }
    EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");

    // An unknown output device is refused, the device keeps running and the
    // name is not kept: later requests work.
    EXPECT_EQ(lib().SetOutputDevice("No Such Output"), 0);
    EXPECT_TRUE(positionAdvances());
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Virtual Output");
    EXPECT_EQ(lib().SetBufferSize(256), 1) << lib().lastError();
    EXPECT_EQ(lib().SetSampleRate(48000.0), 1) << lib().lastError();
    EXPECT_EQ(lib().GetCurrentBufferSize(), 256);
    EXPECT_EQ(lib().SetInputDevice("No Such Input"), 0);
    EXPECT_EQ(lib().SetBufferSize(128), 1) << lib().lastError();
    EXPECT_EQ(lib().SetOutputDevice("Virtual Output"), 1);
    EXPECT_TRUE(positionAdvances());
}

TEST_F(DevicesWithoutServer, ShutdownClosesTheDevice)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    lib().PlayTransport();
    ASSERT_TRUE(positionAdvances());
    lib().ShutdownAudioEngine();
    EXPECT_TRUE(positionStandsStill());
    // No device open: the queries answer with the requested values.
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 44100.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 512);
    EXPECT_EQ(lib().StartAudio(), 0);
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");
}
