// A JACK server that dies under a running engine. The test starts a server of
// its own under a name of its own (jackd on its dummy backend), points the
// engine at it, and kills it while the engine plays. The engine must say so
// (the status's "deviceError", the last error), refuse to start audio on the
// dead device, and recover with InitAudioEngine: onto another type while no
// server runs, back onto JACK once one runs again.
//
// Starting and stopping a server disturbs the clients of the other servers of
// the machine (jackd 1.9.21 shares its registry between servers), so these
// cases run while no other test runs (RUN_SERIAL in CMakeLists.txt). That
// registry holds eight servers, and a killed server's entry is reclaimed only
// by a server of the same name: the test's server always has the same name,
// and the test ends it with a server of that name stopped in good order.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// Its own name per process: two test runs on one machine must not share it.
const std::string serverName = "orvanel-dying-server-" + std::to_string(getpid());

const bool environmentReady = []
{
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    return true;
}();

EngineLibrary& lib()
{
    return engineLibrary();
}

bool jackdInstalled()
{
    return std::system("command -v jackd >/dev/null 2>&1") == 0;
}

// A jackd of the test's own on the dummy backend.
class PrivateServer
{
public:
    ~PrivateServer() { release(); }

    bool start()
    {
        pid = fork();
        if (pid == 0)
        {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("jackd", "jackd", "-n", serverName.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000",
                   "-p", "256", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The server is up once the engine lists its device.
        return waitFor(
            [] {
                return std::string(lib().GetAvailableDevicesJson()).find("\"driverType\":\"JACK\"") !=
                       std::string::npos;
            },
            10.0);
    }

    void stop(int signal)
    {
        if (pid <= 0)
            return;
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
        leftItsEntry = signal == SIGKILL;
    }

    // Leaves no entry of a killed server in JACK's registry.
    void release()
    {
        if (pid <= 0 && leftItsEntry)
            start();
        stop(SIGTERM);
    }

private:
    pid_t pid = -1;
    bool leftItsEntry = false;
};

bool positionAdvances()
{
    const int64_t before = lib().GetTimelinePositionSamples();
    return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0);
}

bool positionStandsStill()
{
    const int64_t before = lib().GetTimelinePositionSamples();
    sleepSeconds(0.2);
    return lib().GetTimelinePositionSamples() == before;
}

std::string deviceError()
{
    return jsonField(lib().GetEngineStatusJson(), "deviceError");
}

// Calls InitAudioEngine and measures how long it took.
bool timedInit(double& seconds)
{
    const auto begin = std::chrono::steady_clock::now();
    const bool opened = lib().InitAudioEngine() == 1;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("[InitAudioEngine after the server's end] %s in %.3f s on %s\n", opened ? "opened" : "failed",
                seconds, lib().GetCurrentDriverType());
    return opened;
}

class DevicesJackServer : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environmentReady);
        if (!jackdInstalled())
            GTEST_SKIP() << "jackd is not installed";
        lib().ShutdownAudioEngine();
        lib().SetDriverType("JACK");
        lib().StopTestTone();
        ASSERT_TRUE(server.start()) << "the test's JACK server did not start";
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_STREQ(lib().GetCurrentDriverType(), "JACK");
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
        lib().PlayTransport();
        ASSERT_TRUE(positionAdvances());
        ASSERT_EQ(deviceError(), "");
    }

    void TearDown() override
    {
        lib().ShutdownAudioEngine();
        lib().StopTransport();
        server.release();
    }

    // What the engine shows once its server is gone.
    void expectTheDeathReported()
    {
        ASSERT_TRUE(waitFor([] { return !deviceError().empty(); }, 10.0)) << lib().GetEngineStatusJson();
        const std::string status = lib().GetEngineStatusJson();
        EXPECT_EQ(deviceError().rfind("\"The JACK server stopped: ", 0), 0u) << status;
        EXPECT_EQ(jsonField(status, "driver"), "\"JACK\"") << status;
        EXPECT_EQ(jsonField(status, "sampleRate"), "48000") << status;
        EXPECT_EQ(jsonField(status, "bufferSize"), "256") << status;
        const std::string reported = lib().lastError();
        EXPECT_EQ(reported.rfind("The JACK server stopped: ", 0), 0u) << reported;
        EXPECT_TRUE(positionStandsStill());
        // Nothing would render on the dead device.
        EXPECT_EQ(lib().StartAudio(), 0);
        EXPECT_EQ(lib().lastError(), reported);
    }

    PrivateServer server;
};
} // namespace

TEST_F(DevicesJackServer, KilledServerIsReportedAndInitMovesToAnotherType)
{
    server.stop(SIGKILL);
    expectTheDeathReported();

    double seconds = 0.0;
    ASSERT_TRUE(timedInit(seconds)) << lib().lastError();
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(lib().lastError(), "");
    const std::string driver = lib().GetCurrentDriverType();
    EXPECT_TRUE(driver == "Virtual" || driver == "ALSA") << driver;
    EXPECT_EQ(deviceError(), "") << lib().GetEngineStatusJson();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    EXPECT_TRUE(positionAdvances());
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.09; })) << lib().GetMixerMetersJson();
}

TEST_F(DevicesJackServer, StoppedServerIsReportedAndInitReturnsToARestartedOne)
{
    server.stop(SIGTERM);
    expectTheDeathReported();

    ASSERT_TRUE(server.start()) << "the test's JACK server did not start again";
    double seconds = 0.0;
    ASSERT_TRUE(timedInit(seconds)) << lib().lastError();
    EXPECT_LT(seconds, 10.0);
    EXPECT_STREQ(lib().GetCurrentDriverType(), "JACK");
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(deviceError(), "") << lib().GetEngineStatusJson();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    EXPECT_TRUE(positionAdvances());
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.09; })) << lib().GetMixerMetersJson();

    // And the next death is reported again.
    server.stop(SIGKILL);
    expectTheDeathReported();
}

namespace
{
struct EventLog
{
    std::mutex lock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> events;

    static void callback(const char* eventJson, void* userData)
    {
        auto& self = *static_cast<EventLog*>(userData);
        const std::lock_guard<std::mutex> guard(self.lock);
        self.events.emplace_back(std::chrono::steady_clock::now(), eventJson);
    }

    // When the first event of that type came, waiting up to a few seconds.
    bool arrival(const std::string& type, std::chrono::steady_clock::time_point& when, std::string& json)
    {
        return waitFor(
            [&]
            {
                const std::lock_guard<std::mutex> guard(lock);
                for (const auto& [at, text] : events)
                    if (text.find("\"type\":\"" + type + "\"") != std::string::npos)
                    {
                        when = at;
                        json = text;
                        return true;
                    }
                return false;
            },
            5.0);
    }
};

// Everything polled until an event of the type shows.
std::string pollUntilType(const std::string& type)
{
    std::string all;
    waitFor(
        [&]
        {
            all += lib().PollEngineEventsJson();
            return all.find("\"type\":\"" + type + "\"") != std::string::npos;
        },
        2.0);
    return all;
}

double millisecondsSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}
} // namespace

// The loss and the return of the device reach the host as events, by the
// callback and by the poll.
TEST_F(DevicesJackServer, KilledServerAndItsReturnAreEvents)
{
    EventLog log;
    lib().PollEngineEventsJson();
    lib().SetEngineEventCallback(&EventLog::callback, &log);
    server.stop(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point when;
    std::string json;
    ASSERT_TRUE(log.arrival("deviceLost", when, json));
    std::printf("[deviceLost] delivered %.1f ms after the server was killed\n",
                millisecondsSince(killed, when));
    EXPECT_LT(millisecondsSince(killed, when), 100.0);
    EXPECT_EQ(jsonField(json, "reason").rfind("\"The JACK server stopped: ", 0), 0u) << json;
    EXPECT_NE(std::string(lib().PollEngineEventsJson()).find(json), std::string::npos);

    // Notes for the dead device are refused and reported, not dropped unsaid.
    const char* const refusal = "The audio device has stopped: live notes are not played.";
    EXPECT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 0);
    EXPECT_EQ(lib().lastError(), refusal);
    EXPECT_EQ(lib().SendMidiMessageAt(1, 0x90, 60, 100, 0), 0);
    EXPECT_EQ(lib().lastError(), refusal);
    const std::string polled = pollUntilType("deviceLost");
    EXPECT_NE(polled.find(refusal), std::string::npos) << polled;

    ASSERT_TRUE(server.start()) << "the test's JACK server did not start again";
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    const auto reopened = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.arrival("deviceRestored", when, json));
    EXPECT_LT(millisecondsSince(reopened, when), 100.0);
    EXPECT_EQ(json, "{\"type\":\"deviceRestored\"}");
    EXPECT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1) << lib().lastError();
    lib().SetEngineEventCallback(nullptr, nullptr);
}
