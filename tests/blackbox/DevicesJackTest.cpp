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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// The few libjack functions the test's own client needs, loaded at run time
// as the engine loads them.
struct JackApi
{
    void* handle = nullptr;
    jack_client_t* (*client_open)(const char*, jack_options_t, jack_status_t*, ...) = nullptr;
    int (*client_close)(jack_client_t*) = nullptr;
    jack_port_t* (*port_register)(jack_client_t*, const char*, const char*, unsigned long,
                                  unsigned long) = nullptr;
    int (*set_process_callback)(jack_client_t*, JackProcessCallback, void*) = nullptr;
    int (*activate)(jack_client_t*) = nullptr;
    int (*connect)(jack_client_t*, const char*, const char*) = nullptr;
    const char** (*get_ports)(jack_client_t*, const char*, const char*, unsigned long) = nullptr;
    void (*free)(void*) = nullptr;
    void* (*port_get_buffer)(jack_port_t*, jack_nframes_t) = nullptr;
    const char* (*port_name)(const jack_port_t*) = nullptr;
    int (*port_connected)(const jack_port_t*) = nullptr;
    jack_nframes_t (*get_sample_rate)(jack_client_t*) = nullptr;
    jack_nframes_t (*get_buffer_size)(jack_client_t*) = nullptr;
    void (*set_error_function)(void (*)(const char*)) = nullptr;
    void (*set_info_function)(void (*)(const char*)) = nullptr;

    static void quiet(const char*) {}

    JackApi()
    {
        handle = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        load(client_open, "jack_client_open");
        load(client_close, "jack_client_close");
        load(port_register, "jack_port_register");
        load(set_process_callback, "jack_set_process_callback");
        load(activate, "jack_activate");
        load(connect, "jack_connect");
        load(get_ports, "jack_get_ports");
        load(free, "jack_free");
        load(port_get_buffer, "jack_port_get_buffer");
        load(port_name, "jack_port_name");
        load(port_connected, "jack_port_connected");
        load(get_sample_rate, "jack_get_sample_rate");
        load(get_buffer_size, "jack_get_buffer_size");
        load(set_error_function, "jack_set_error_function");
        load(set_info_function, "jack_set_info_function");
    }

    template <typename F> void load(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(handle, name));
    }

    bool usable() const { return handle != nullptr && client_open != nullptr && free != nullptr; }

    jack_client_t* open(const char* clientName) const
    {
        set_error_function(quiet); // "Cannot connect to server socket" when none runs
        set_info_function(quiet);
        jack_status_t status{};
        return client_open(clientName, JackNoStartServer, &status);
    }

    std::vector<std::string> ports(jack_client_t* client, const char* pattern, unsigned long flags) const
    {
        std::vector<std::string> names;
        if (const char** list = get_ports(client, pattern, JACK_DEFAULT_AUDIO_TYPE, flags))
        {
            for (const char** name = list; *name != nullptr; ++name)
                names.emplace_back(*name);
            free(list);
        }
        return names;
    }
};

const JackApi& jack()
{
    static const JackApi api;
    return api;
}

// A JACK client with two input ports that records what arrives there, and
// that finds the JACK client the engine of this process opened.
class Recorder
{
public:
    bool open()
    {
        client = jack().open("orvanel-recorder");
        if (client == nullptr)
            return false;
        left = jack().port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        right = jack().port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        sampleRate = static_cast<int>(jack().get_sample_rate(client));
        bufferSize = static_cast<int>(jack().get_buffer_size(client));
        storageLeft.assign(static_cast<size_t>(2 * sampleRate), 0.0f);
        storageRight.assign(static_cast<size_t>(2 * sampleRate), 0.0f);
        jack().set_process_callback(client, &Recorder::process, this);
        return left != nullptr && right != nullptr && jack().activate(client) == 0;
    }

    ~Recorder()
    {
        if (client != nullptr)
            jack().client_close(client);
    }

    // Names of the JACK clients the engine of this process has open. libjack
    // binds one socket per client, "jack_<client>_<uid>_0" in its temporary
    // folder; the sockets among this process's own file descriptors name its
    // clients, whatever other programs connect to the same server.
    static std::vector<std::string> engineClientsOfThisProcess()
    {
        std::set<std::string> socketInodes;
        if (DIR* folder = opendir("/proc/self/fd"))
        {
            while (const dirent* entry = readdir(folder))
            {
                char target[64] = {};
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
                const std::string text(target, length > 0 ? static_cast<size_t>(length) : 0);
                if (text.rfind("socket:[", 0) == 0)
                    socketInodes.insert(text.substr(8, text.size() - 9));
            }
            closedir(folder);
        }
        const std::string suffix = "_" + std::to_string(getuid()) + "_0";
        std::vector<std::string> names;
        std::ifstream sockets("/proc/net/unix");
        std::string line;
        std::getline(sockets, line); // header
        while (std::getline(sockets, line))
        {
            std::istringstream fields(line);
            std::string slot, refs, protocol, flags, type, state, inode, path;
            fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
            const std::string base = path.substr(path.find_last_of('/') + 1);
            if (socketInodes.count(inode) == 0 || base.rfind("jack_OrvanelAudioEngine", 0) != 0 ||
                base.size() <= suffix.size() ||
                base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            names.push_back(base.substr(5, base.size() - 5 - suffix.size()));
        }
        return names;
    }

    // Waits until the engine of this process has exactly one JACK client.
    bool findEngineClient()
    {
        engineClient.clear();
        return waitFor(
            [&]
            {
                const auto names = engineClientsOfThisProcess();
                if (names.size() != 1)
                    return false;
                engineClient = names.front();
                return true;
            },
            3.0);
    }

    bool engineHasNoPorts() const { return jack().ports(client, (engineClient + ":.*").c_str(), 0).empty(); }

    bool connectToEngine() const
    {
        const std::string out1 = engineClient + ":out_1";
        const std::string out2 = engineClient + ":out_2";
        const int first = jack().connect(client, out1.c_str(), jack().port_name(left));
        const int second = jack().connect(client, out2.c_str(), jack().port_name(right));
        if ((first != 0 && first != EEXIST) || (second != 0 && second != EEXIST))
            return false;
        // A connection carries audio from the server's next graph on, which
        // under load can be many periods after jack_connect returned.
        return waitFor([&] { return jack().port_connected(left) > 0 && jack().port_connected(right) > 0; },
                       3.0);
    }

    // Records the given number of seconds (at most two) from now.
    bool record(double seconds)
    {
        const size_t frames = std::min(storageLeft.size(), static_cast<size_t>(seconds * sampleRate));
        written = 0;
        target = frames;
        const bool full = waitFor([&] { return written.load() == frames; }, seconds + 5.0);
        target = 0;
        const auto end = static_cast<std::ptrdiff_t>(written.load());
        leftSamples.assign(storageLeft.begin(), storageLeft.begin() + end);
        rightSamples.assign(storageRight.begin(), storageRight.begin() + end);
        return full;
    }

    int sampleRate = 0;
    int bufferSize = 0;
    std::string engineClient;
    std::vector<float> leftSamples, rightSamples;

private:
    // JACK's process thread: copies the inputs into the preallocated storage
    // until the requested number of frames is there.
    static int process(jack_nframes_t frames, void* self)
    {
        auto& recorder = *static_cast<Recorder*>(self);
        const size_t end = std::min(recorder.target.load(), recorder.storageLeft.size());
        size_t at = recorder.written.load();
        if (at >= end)
            return 0;
        const auto* inLeft = static_cast<const float*>(jack().port_get_buffer(recorder.left, frames));
        const auto* inRight = static_cast<const float*>(jack().port_get_buffer(recorder.right, frames));
        for (size_t i = 0; i < frames && at < end; ++at, ++i)
        {
            recorder.storageLeft[at] = inLeft[i];
            recorder.storageRight[at] = inRight[i];
        }
        recorder.written = at;
        return 0;
    }

    std::vector<float> storageLeft, storageRight;
    std::atomic<size_t> target{0};
    std::atomic<size_t> written{0};
    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
};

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
    return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 3.0);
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
