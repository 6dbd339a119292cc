#pragma once
// A JACK client of the test's own: it records what arrives at its two input
// ports from the JACK client the engine of this process opened. libjack is
// loaded at run time, as the engine loads it.

#include "EngineProbe.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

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
    int (*set_xrun_callback)(jack_client_t*, JackXRunCallback, void*) = nullptr;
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
    jack_nframes_t (*last_frame_time)(const jack_client_t*) = nullptr;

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
        load(set_xrun_callback, "jack_set_xrun_callback");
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
        load(last_frame_time, "jack_last_frame_time");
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

inline const JackApi& jack()
{
    static const JackApi api;
    return api;
}

// A JACK client with two input ports that records what arrives there, and
// that finds the JACK client the engine of this process opened.
class Recorder
{
public:
    // Room for recordings of up to maxSeconds.
    bool open(double maxSeconds = 2.0)
    {
        client = jack().open("orvanel-recorder");
        if (client == nullptr)
            return false;
        left = jack().port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        right = jack().port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        sampleRate = static_cast<int>(jack().get_sample_rate(client));
        bufferSize = static_cast<int>(jack().get_buffer_size(client));
        storageLeft.assign(static_cast<size_t>(maxSeconds * sampleRate), 0.0f);
        storageRight.assign(static_cast<size_t>(maxSeconds * sampleRate), 0.0f);
        jack().set_process_callback(client, &Recorder::process, this);
        if (jack().set_xrun_callback != nullptr)
            jack().set_xrun_callback(client, &Recorder::countXrun, this);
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

    // Starts recording the given number of seconds (at most the room) from
    // the next JACK period on; finishRecording waits for them.
    void beginRecording(double seconds)
    {
        frames = std::min(storageLeft.size(), static_cast<size_t>(seconds * sampleRate));
        target = 0;
        written = 0;
        target = frames;
    }

    bool finishRecording(double timeoutSeconds)
    {
        const bool full = waitFor([&] { return written.load() == frames; }, timeoutSeconds);
        target = 0;
        const auto end = static_cast<std::ptrdiff_t>(written.load());
        leftSamples.assign(storageLeft.begin(), storageLeft.begin() + end);
        rightSamples.assign(storageRight.begin(), storageRight.begin() + end);
        return full;
    }

    // Records the given number of seconds (at most the room) from now.
    bool record(double seconds)
    {
        beginRecording(seconds);
        return finishRecording(seconds + 5.0);
    }

    // Periods the server reported late (a client missed its deadline), and
    // periods that began more than three periods after the one before (the
    // server or this process stalled): a recording that spans one may have
    // lost, repeated or torn audio.
    int xruns() const { return xrunCount.load() + stallCount.load(); }

    int sampleRate = 0;
    int bufferSize = 0;
    // The server's frame time of the recording's first frame.
    std::atomic<jack_nframes_t> firstFrameTime{0};
    std::string engineClient;
    std::vector<float> leftSamples, rightSamples;

private:
    // JACK's process thread: copies the inputs into the preallocated storage
    // until the requested number of frames is there.
    static int process(jack_nframes_t frames, void* self)
    {
        auto& recorder = *static_cast<Recorder*>(self);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
        if (recorder.lastCycle > 0.0 && recorder.sampleRate > 0 &&
            seconds - recorder.lastCycle > 3.0 * frames / recorder.sampleRate)
            ++recorder.stallCount;
        recorder.lastCycle = seconds;
        const size_t end = std::min(recorder.target.load(), recorder.storageLeft.size());
        size_t at = recorder.written.load();
        if (at >= end)
            return 0;
        if (at == 0)
            recorder.firstFrameTime = jack().last_frame_time(recorder.client);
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

    static int countXrun(void* self)
    {
        ++static_cast<Recorder*>(self)->xrunCount;
        return 0;
    }

    std::atomic<int> xrunCount{0};
    std::atomic<int> stallCount{0};
    double lastCycle = 0.0; // JACK's process thread only
    std::vector<float> storageLeft, storageRight;
    std::atomic<size_t> target{0};
    std::atomic<size_t> written{0};
    size_t frames = 0;
    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
};
