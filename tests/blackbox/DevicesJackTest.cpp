// Audio devices with a real JACK server: the one the test services start for
// the whole run (jackd on its dummy backend). Other test programs use the same
// server at the same time, so the test finds its own engine's JACK client
// among the sockets of its own process, and a JACK client of the test's own
// records what arrives at that client's output ports.
//
// Only one JACK server may run on the machine during the tests: jackd 1.9.21
// makes clients of one server fail or hang while a second server starts or
// stops, so the test never starts a server of its own.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "JackRecorder.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

struct ToneMeasurement
{
    double frequency = 0.0;
    double peak = 0.0;
    double largestChannelDifference = 0.0;
};

// Frequency from the median period between upward zero crossings (found with
// linear interpolation), so a rare late block does not move the result.
ToneMeasurement measureTone(const std::vector<float>& left, const std::vector<float>& right, int sampleRate)
{
    ToneMeasurement result;
    std::vector<double> crossings;
    for (size_t i = 1; i < left.size(); ++i)
    {
        result.peak = std::max(result.peak, static_cast<double>(std::fabs(left[i])));
        result.largestChannelDifference =
            std::max(result.largestChannelDifference, static_cast<double>(std::fabs(left[i] - right[i])));
        if (left[i - 1] < 0.0f && left[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]));
    }
    if (crossings.size() < 3)
        return result;
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    result.frequency = sampleRate / periods[periods.size() / 2];
    return result;
}

bool peaksNear(double expected)
{
    const MasterPeaks peaks = currentPeaks(lib());
    return std::fabs(peaks.left - expected) <= expected * 0.02 &&
           std::fabs(peaks.right - expected) <= expected * 0.02;
}

bool positionAdvances()
{
    const int64_t before = lib().GetTimelinePositionSamples();
    return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0);
}

class DevicesWithJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!jack().usable())
            GTEST_SKIP() << "libjack is not installed";
        if (!recorder.open())
        {
            // CI starts the server (tools/test-services.sh); a developer may not have.
            if (std::getenv("CI") != nullptr)
                FAIL() << "no JACK server runs; tools/test-services.sh starts one";
            GTEST_SKIP() << "no JACK server runs; tools/test-services.sh starts one";
        }
        closeWithInitialRequests(lib());
    }

    void TearDown() override { lib().ShutdownAudioEngine(); }

    // Records a quarter second from the engine's ports and measures it.
    ToneMeasurement recordTone()
    {
        EXPECT_TRUE(recorder.connectToEngine()) << recorder.engineClient;
        sleepSeconds(0.05); // let the new connection carry a few blocks first
        EXPECT_TRUE(recorder.record(0.25));
        const ToneMeasurement tone =
            measureTone(recorder.leftSamples, recorder.rightSamples, recorder.sampleRate);
        std::printf("[recorded from %s] %.4f Hz, peak %.6f, largest left-right difference %g\n",
                    recorder.engineClient.c_str(), tone.frequency, tone.peak, tone.largestChannelDifference);
        return tone;
    }

    void initOnJack()
    {
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_STREQ(lib().GetCurrentDriverType(), "JACK");
        ASSERT_TRUE(recorder.findEngineClient());
    }

    Recorder recorder;
};
} // namespace

// The engine asks for 44100 Hz and 512 samples by default; the server's own
// rate and period win, and the tone arriving at 440 Hz shows that the
// callback renders at the device's rate, not the requested one.
TEST_F(DevicesWithJack, InitChoosesTheServerAndTheToneArrivesThere)
{
    initOnJack();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "system");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), recorder.sampleRate);
    EXPECT_EQ(lib().GetCurrentBufferSize(), recorder.bufferSize);
    const double latencySamples = lib().GetCurrentLatencyMs() * recorder.sampleRate / 1000.0;
    EXPECT_GE(latencySamples, recorder.bufferSize - 0.01);
    EXPECT_NEAR(latencySamples, std::round(latencySamples), 0.01);
    const std::string devices = lib().GetAvailableDevicesJson();
    EXPECT_NE(devices.find("{\"deviceName\":\"system\",\"driverType\":\"JACK\",\"isDefault\":false}"),
              std::string::npos)
        << devices;
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_EQ(jsonField(status, "driver"), "\"JACK\"") << status;
    EXPECT_EQ(jsonField(status, "outputDevice"), "\"system\"") << status;
    EXPECT_EQ(jsonField(status, "sampleRate"), std::to_string(recorder.sampleRate)) << status;
    EXPECT_EQ(jsonField(status, "bufferSize"), std::to_string(recorder.bufferSize)) << status;

    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    EXPECT_TRUE(waitFor([] { return peaksNear(0.1); })) << lib().GetMixerMetersJson();

    ToneMeasurement tone = recordTone();
    EXPECT_NEAR(tone.frequency, 440.0, 0.5);
    EXPECT_NEAR(tone.peak, 0.1, 0.001);
    EXPECT_LT(tone.largestChannelDifference, 1e-6);

    lib().SetMasterGain(0.5f);
    EXPECT_TRUE(waitFor([] { return peaksNear(0.05); })) << lib().GetMixerMetersJson();
    sleepSeconds(0.05);
    tone = recordTone();
    EXPECT_NEAR(tone.frequency, 440.0, 0.5);
    EXPECT_NEAR(tone.peak, 0.05, 0.0005);

    // StopAudio: the engine's ports carry silence and the callback stands still.
    lib().PlayTransport();
    ASSERT_TRUE(positionAdvances());
    lib().StopAudio();
    const int64_t stoppedAt = lib().GetTimelinePositionSamples();
    tone = recordTone();
    EXPECT_EQ(tone.peak, 0.0);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), stoppedAt);

    ASSERT_EQ(lib().StartAudio(), 1);
    tone = recordTone();
    EXPECT_NEAR(tone.peak, 0.05, 0.0005);
}

TEST_F(DevicesWithJack, DriverChangeWhileRunningMovesTheAudio)
{
    initOnJack();
    ASSERT_EQ(lib().StartAudio(), 1);
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    lib().PlayTransport();

    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Virtual");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Virtual Output");
    EXPECT_TRUE(positionAdvances());
    EXPECT_TRUE(waitFor([] { return peaksNear(0.1); })) << lib().GetMixerMetersJson();
    // The engine keeps its one JACK client (it lists the devices) without ports.
    EXPECT_TRUE(waitFor([&] { return recorder.engineHasNoPorts(); })) << "the JACK ports stayed";

    ASSERT_EQ(lib().SetDriverType("JACK"), 1);
    ASSERT_TRUE(recorder.findEngineClient());
    EXPECT_STREQ(lib().GetCurrentDriverType(), "JACK");
    EXPECT_TRUE(positionAdvances());
    const ToneMeasurement tone = recordTone();
    EXPECT_NEAR(tone.frequency, 440.0, 0.5);
    EXPECT_NEAR(tone.peak, 0.1, 0.001);
}

TEST_F(DevicesWithJack, InitTwiceWhileRunningStaysOnTheServer)
{
    initOnJack();
    ASSERT_EQ(lib().StartAudio(), 1);
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_TRUE(recorder.findEngineClient());
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_STREQ(lib().GetCurrentDriverType(), "JACK");
    lib().PlayTransport();
    EXPECT_TRUE(positionAdvances());
    const ToneMeasurement tone = recordTone();
    EXPECT_NEAR(tone.frequency, 440.0, 0.5);
    EXPECT_NEAR(tone.peak, 0.1, 0.001);
}

// JACK's rate and period belong to the server: a request for another rate or
// size is refused and the device keeps running as it was; the server's own
// values are accepted.
TEST_F(DevicesWithJack, RequestsForOtherRatesAndSizesAreRefused)
{
    initOnJack();
    ASSERT_EQ(lib().StartAudio(), 1);
    lib().PlayTransport();
    const double otherRate = recorder.sampleRate == 48000 ? 44100.0 : 48000.0;
    const int otherSize = recorder.bufferSize == 512 ? 256 : 512;
    EXPECT_EQ(lib().SetSampleRate(otherRate), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported sample rate.");
    EXPECT_EQ(lib().SetBufferSize(otherSize), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), recorder.sampleRate);
    EXPECT_EQ(lib().GetCurrentBufferSize(), recorder.bufferSize);
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_EQ(jsonField(status, "sampleRate"), std::to_string(recorder.sampleRate)) << status;
    EXPECT_EQ(jsonField(status, "bufferSize"), std::to_string(recorder.bufferSize)) << status;
    EXPECT_TRUE(positionAdvances());
    EXPECT_EQ(lib().GetTimelinePositionSamples() % recorder.bufferSize, 0);

    EXPECT_EQ(lib().SetSampleRate(recorder.sampleRate), 1) << lib().lastError();
    EXPECT_EQ(lib().SetBufferSize(recorder.bufferSize), 1) << lib().lastError();
    EXPECT_TRUE(positionAdvances());
}

// A failed change to another type leaves the JACK device playing.
TEST_F(DevicesWithJack, FailedDriverChangeKeepsPlayingOnTheServer)
{
    initOnJack();
    ASSERT_EQ(lib().StartAudio(), 1);
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    if (std::string(lib().GetAvailableDevicesJson()).find("\"driverType\":\"ALSA\"") != std::string::npos)
        GTEST_SKIP() << "this machine has a sound card";
    EXPECT_EQ(lib().SetDriverType("ALSA"), 0);
    EXPECT_STREQ(lib().GetCurrentDriverType(), "JACK");
    lib().PlayTransport();
    EXPECT_TRUE(positionAdvances());
    EXPECT_EQ(jsonField(lib().GetEngineStatusJson(), "driver"), "\"JACK\"");
    const ToneMeasurement tone = recordTone();
    EXPECT_NEAR(tone.frequency, 440.0, 0.5);
    EXPECT_NEAR(tone.peak, 0.1, 0.001);
}

namespace
{
// A JACK client whose process callback, asked to, takes longer than a
// period once: the server misses that period and tells every client.
class StallingClient
{
public:
    bool open()
    {
        client = jack().open(("orvanel-stall-" + std::to_string(getpid())).c_str());
        if (client == nullptr)
            return false;
        jack().set_process_callback(client, &StallingClient::process, this);
        periodMicros = 1000000.0 * jack().get_buffer_size(client) / jack().get_sample_rate(client);
        return jack().activate(client) == 0;
    }
    ~StallingClient()
    {
        if (client != nullptr)
            jack().client_close(client);
    }
    void stallOnce() { stall.store(true); }

private:
    static int process(jack_nframes_t, void* self)
    {
        auto& stalling = *static_cast<StallingClient*>(self);
        if (stalling.stall.exchange(false))
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int64_t>(4 * stalling.periodMicros)));
        return 0;
    }
    jack_client_t* client = nullptr;
    double periodMicros = 0.0;
    std::atomic<bool> stall{false};
};
} // namespace

// A period the server misses (a client that overruns it) reaches the host as
// an "xrun" event with the device's count so far, by the poll as by the
// callback's queue.
TEST_F(DevicesWithJack, AMissedPeriodIsAnXrunEvent)
{
    initOnJack();
    ASSERT_EQ(lib().StartAudio(), 1);
    StallingClient stalling;
    ASSERT_TRUE(stalling.open());
    sleepSeconds(0.1);
    lib().PollEngineEventsJson(); // what came before
    stalling.stallOnce();
    std::string events;
    ASSERT_TRUE(waitFor(
        [&]
        {
            events += lib().PollEngineEventsJson();
            return events.find("{\"type\":\"xrun\",") != std::string::npos;
        },
        2.0))
        << events;
    const size_t at = events.find("{\"type\":\"xrun\",");
    const std::string event = events.substr(at, events.find('}', at) + 1 - at);
    EXPECT_EQ(event.rfind("{\"type\":\"xrun\",\"count\":", 0), 0u) << event;
    EXPECT_GE(std::atoi(jsonField(event, "count").c_str()), 1) << event;
    EXPECT_GE(recorder.xruns(), 1) << "the server saw no xrun";
}
