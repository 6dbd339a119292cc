// Lifecycle under load: the library unloaded with dlclose while audio runs,
// with voices sounding, a clip playing, the test tone on and the test synth
// hosted, again and again in a child process; and InitAudioEngine and
// ShutdownAudioEngine repeated while notes keep coming. Nothing may crash,
// the library must really leave the process each time, and memory must not
// grow from cycle to cycle (LeakSanitizer checks the child at its exit in the
// sanitizer build; the resident size is watched in the others).
//
//   ORVANEL_UNLOAD_CYCLES   dlopen/dlclose cycles (default 12)
//   ORVANEL_RESTART_CYCLES  init/shutdown cycles (default 40)

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "HostileInputs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANEL_SANITIZED 1
#endif
#endif

namespace
{
int envInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

long statusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length);
    return -1;
}

long residentKilobytes()
{
    return statusField("VmRSS:");
}

long threadCount()
{
    return statusField("Threads:");
}

bool libraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libOrvanelAudioEngine.so") != std::string::npos)
            return true;
    return false;
}

// Runs body in a child process and returns its exit status; the child's
// messages arrive on stderr, its figures through the pipe as one line.
int inChild(const std::function<int(FILE*)>& body, std::string& figures)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        const int code = body(out);
        std::fclose(out);
        std::exit(code); // static destructors and LeakSanitizer run here
    }
    close(fds[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        figures.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// One cycle's load on a freshly opened library: everything that can sound
// sounds, and the engine is seen rendering before the library goes.
bool loadTheEngine(EngineLibrary& lib, const hostile::Files& files, const std::string& synth, int cycle)
{
    if (lib.InitAudioEngine() != 1 || lib.StartAudio() != 1)
    {
        std::fprintf(stderr, "cycle %d: %s\n", cycle, lib.lastError().c_str());
        return false;
    }
    lib.LoadInstrumentToTrack(1, files.goodWav.c_str(), 60);
    lib.LoadInstrumentToTrack(2, files.goodSfz.c_str(), 60);
    lib.AddAudioClip(1, 3, files.goodStereoWav.c_str(), 0, 0, 0);
    if (!synth.empty() && lib.LoadVST3(1, synth.c_str(), 4) != 1)
        std::fprintf(stderr, "cycle %d: test synth: %s\n", cycle, lib.lastError().c_str());
    for (int i = 0; i < 8; ++i)
    {
        lib.SendMidiNoteOn(1 + i % 2, 0, 55 + i, 0.8f);
        lib.SendMidiNoteOn(4, i, 60 + i, 0.8f);
    }
    lib.ScheduleMidiNoteSamples(2, 0, 64, 0.9f, 0, 1000000);
    lib.PlayTransport();
    lib.PlayTestTone(440.0f, 0.1f);
    const bool rendering = waitFor([&] { return currentPeaks(lib).left > 0.0; }, 30.0);
    if (!rendering)
        std::fprintf(stderr, "cycle %d: no audio before unloading: %s\n", cycle, lib.GetMixerMetersJson());
    return rendering;
}
} // namespace

TEST(Unload, DlcloseWhileAudioRunsWithVoicesClipsAndAPlugin)
{
    const int cycles = envInt("ORVANEL_UNLOAD_CYCLES", 12);
    std::string figures;
    const int status = inChild(
        [cycles](FILE* out)
        {
            unsetenv("DISPLAY");
            hostile::Files files;
            const std::string synth = hostile::testSynthPath();
            long rssAfterWarmUp = 0, rssLast = 0, threadsBefore = threadCount(), threadsMost = 0;
            int stillMapped = 0;
            for (int cycle = 0; cycle < cycles; ++cycle)
            {
                {
                    EngineLibrary lib;
                    if (!loadTheEngine(lib, files, synth, cycle))
                        return 2;
                } // dlclose here, with the device running
                if (libraryMapped())
                    ++stillMapped;
                const long rss = residentKilobytes();
                if (cycle == 2)
                    rssAfterWarmUp = rss;
                rssLast = rss;
                threadsMost = std::max(threadsMost, threadCount() - threadsBefore);
            }
            std::fprintf(out, "%d %ld %ld %d %d %ld", cycles, rssAfterWarmUp, rssLast, stillMapped,
                         synth.empty() ? 0 : 1, threadsMost);
            return 0;
        },
        figures);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "see the child's messages above";
    int done = 0, mapped = 0, plugin = 0;
    long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(figures.c_str(), "%d %ld %ld %d %d", &done, &first, &last, &mapped, &plugin), 5);
    std::printf(
        "[unload] %d dlopen/dlclose cycles with audio running%s; resident %ld kB after 3 cycles, %ld kB "
        "after the last; library still mapped after %d of them\n",
        done, plugin ? " and the test synth hosted" : "", first, last, mapped);
    EXPECT_EQ(mapped, 0) << "dlclose did not unload the library";
#ifndef ORVANEL_SANITIZED
    // One cycle's working set comes and goes; growth beyond a few megabytes
    // over the cycles is memory that every load leaves behind. The resident
    // size also moves in steps of about 4.3 MB on some runs, once or twice
    // whatever the number of cycles (the allocator taking fresh space, seen
    // before and after the recent changes alike), which the fixed term allows.
    if (done > 5)
    {
        EXPECT_LT(last - first, 12 * 1024 + 256L * (done - 3)) << "resident size grows with every cycle";
    }
#endif
}

TEST(Unload, InitAndShutdownRepeatedWhileNotesKeepComing)
{
    const int cycles = envInt("ORVANEL_RESTART_CYCLES", 40);
    std::string figures;
    const int status = inChild(
        [cycles](FILE* out)
        {
            unsetenv("DISPLAY");
            hostile::Files files;
            const std::string synth = hostile::testSynthPath();
            EngineLibrary lib;
            long notes = 0, refused = 0, rssWarm = 0, rssLast = 0;
            auto sendSome = [&](int count)
            {
                for (int i = 0; i < count; ++i)
                {
                    const bool sent =
                        lib.SendMidiNoteOn(1 + i % 3, i % 16, 48 + i % 24, 0.7f) == 1 &&
                        lib.SendMidiNoteOff(1 + (i + 5) % 3, (i + 5) % 16, 48 + (i + 5) % 24) == 1;
                    ++notes;
                    if (!sent)
                        ++refused;
                }
            };
            lib.LoadInstrumentToTrack(1, files.goodWav.c_str(), 60);
            lib.LoadInstrumentToTrack(2, files.goodStereoWav.c_str(), 60);
            for (int cycle = 0; cycle < cycles; ++cycle)
            {
                sendSome(50); // before InitAudioEngine: queued, then dropped by it
                if (lib.InitAudioEngine() != 1)
                {
                    std::fprintf(stderr, "cycle %d: InitAudioEngine: %s\n", cycle, lib.lastError().c_str());
                    return 2;
                }
                if (lib.StartAudio() != 1)
                    return 3;
                if (!synth.empty() && cycle % 4 == 0)
                    lib.LoadVST3(1, synth.c_str(), 3);
                lib.PlayTestTone(440.0f, 0.1f);
                for (int i = 0; i < 10; ++i)
                {
                    sendSome(20);
                    lib.ScheduleMidiNoteSamples(2, 0, 60, 0.8f, lib.GetTimelinePositionSamples(), 256);
                    sleepSeconds(0.002);
                }
                if (cycle % 8 == 0 && !waitFor([&] { return currentPeaks(lib).left > 0.0; }, 30.0))
                {
                    std::fprintf(stderr, "cycle %d: no audio: %s\n", cycle, lib.GetMixerMetersJson());
                    return 4;
                }
                if (cycle % 3 == 0)
                    lib.InitAudioEngine(); // again, on a running engine
                lib.ShutdownAudioEngine();
                sendSome(20); // after shutdown: queued until the next init
                if (cycle == 4)
                    rssWarm = residentKilobytes();
                rssLast = residentKilobytes();
            }
            std::fprintf(out, "%d %ld %ld %ld %ld", cycles, notes, refused, rssWarm, rssLast);
            return 0;
        },
        figures);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "see the child's messages above";
    int done = 0;
    long notes = 0, refused = 0, first = 0, last = 0;
    ASSERT_EQ(std::sscanf(figures.c_str(), "%d %ld %ld %ld %ld", &done, &notes, &refused, &first, &last), 5);
    std::printf(
        "[restart] %d InitAudioEngine/ShutdownAudioEngine cycles, %ld note pairs sent (%ld refused by a "
        "full queue), resident %ld kB after 5 cycles, %ld kB after the last\n",
        done, notes, refused, first, last);
#ifndef ORVANEL_SANITIZED
    if (done > 10)
    {
        EXPECT_LT(last - first, 8 * 1024 + 64L * (done - 5)) << "resident size grows with every cycle";
    }
#endif
}
