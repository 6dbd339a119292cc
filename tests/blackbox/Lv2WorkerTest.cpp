// LV2 plug-ins whose worker jobs may still be queued or running when the
// host re-prepares or removes them: avldrums.lv2 loads its drum kit in
// worker jobs from its first block on. Each case runs in a child process of
// its own, so that a crash fails the case instead of ending this program;
// the parent never loads the library.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace
{
constexpr const char* avlDrums = "http://gareus.org/oss/lv2/avldrums#BlackPearl";
constexpr int drumChannel = 9; // General MIDI percussion
constexpr int64_t renderLength = 96000;
// Kick and snare, at timeline samples (whatever the render's rate).
const std::vector<std::pair<int, int64_t>> drumHits = {{36, 24000}, {38, 48000}, {36, 72000}};

EngineLibrary& lib()
{
    return engineLibrary();
}

// The "value" of parameter index in GetVST3ParametersJson, or -1.
double parameterValue(int slot, int index)
{
    const std::string json = lib().GetVST3ParametersJson(slot);
    const std::regex entry("\\{\"index\":" + std::to_string(index) + ",[^{}]*?\"value\":([-0-9.eE+]+)");
    std::smatch match;
    return std::regex_search(json, match, entry) ? std::stod(match[1].str()) : -1.0;
}

bool haveAvlDrums()
{
    return access("/usr/lib/lv2/avldrums.lv2/avldrums.so", R_OK) == 0;
}

// The child's exit code, 128 + the signal that ended it, or -1 when it did
// not end within the time (it is killed then).
int runInChild(const std::function<int()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        int code = 100;
        try
        {
            code = body();
        }
        catch (...)
        {
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 100.0))
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string renderState()
{
    return jsonField(lib().GetOfflineRenderStatusJson(), "state");
}

float peakIn(const std::vector<float>& channel, int64_t from, int64_t to)
{
    float peak = 0.0f;
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, channel.size()); ++i)
        peak = std::max(peak, std::fabs(channel[static_cast<size_t>(i)]));
    return peak;
}

// On track 1; renders keep them, a shutdown empties the timeline.
void scheduleHits()
{
    for (const auto& [note, at] : drumHits)
        lib().ScheduleMidiNoteSamples(1, drumChannel, note, 1.0f, at, 2400);
}

// In the child: renders at the rate and checks that the file is done and has
// drum sound at each hit and none before the first. 0 when it does; else a
// reason on standard error and 1.
int renderHits(const std::string& path, double sampleRate)
{
    if (lib().StartOfflineRender(path.c_str(), 0, renderLength, sampleRate, 32) != 1)
    {
        std::fprintf(stderr, "render refused: %s\n", lib().lastError().c_str());
        return 1;
    }
    if (!waitFor([] { return renderState() != "\"rendering\""; }, 60.0) || renderState() != "\"done\"")
    {
        std::fprintf(stderr, "render at %.0f Hz: %s\n", sampleRate, lib().GetOfflineRenderStatusJson());
        return 1;
    }
    // The hits and the length are timeline samples; the file counts at its rate.
    const double timelineRate = lib().GetCurrentSampleRate();
    const auto inFile = [&](int64_t timelineSample)
    {
        return static_cast<int64_t>(
            std::llround(static_cast<double>(timelineSample) * sampleRate / timelineRate));
    };
    const WavContents wav = readWavFile(path);
    if (wav.frames() != static_cast<size_t>(inFile(renderLength)) ||
        wav.sampleRate != static_cast<int>(sampleRate))
    {
        std::fprintf(stderr, "render at %.0f Hz: %zu frames at %d Hz\n", sampleRate, wav.frames(),
                     wav.sampleRate);
        return 1;
    }
    int failures = 0;
    const float before = peakIn(wav.samples[0], 0, inFile(drumHits.front().second));
    if (before > 1e-4f)
    {
        std::fprintf(stderr, "render at %.0f Hz: sound before the first hit (peak %g)\n", sampleRate, before);
        ++failures;
    }
    for (const auto& [note, timelineAt] : drumHits)
    {
        const int64_t at = inFile(timelineAt);
        const float hit =
            std::max(peakIn(wav.samples[0], at, at + 4800), peakIn(wav.samples[1], at, at + 4800));
        if (hit < 0.01f)
        {
            std::fprintf(stderr, "render at %.0f Hz: no drum at sample %lld (peak %g)\n", sampleRate,
                         static_cast<long long>(at), hit);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
} // namespace

// Every render needs another rate than the one the plug-in was loaded or last
// rendered at, and starts right after the load, while the kit loads.
TEST(Lv2Worker, RendersAtOtherRatesRightAfterTheLoad)
{
    if (!haveAvlDrums())
        GTEST_SKIP() << "avldrums.lv2 is not installed";
    fixtures::TempDir folder;
    const int code = runInChild(
        [&]
        {
            int failures = 0;
            const double rates[] = {96000.0, 22050.0, 88200.0, 32000.0};
            scheduleHits();
            for (int round = 0; round < 4; ++round)
            {
                if (lib().LoadLV2(1, avlDrums, 1) != 1)
                {
                    std::fprintf(stderr, "load: %s\n", lib().lastError().c_str());
                    return 2;
                }
                const std::string file = folder.file("round" + std::to_string(round) + ".wav");
                failures += renderHits(file, rates[round]);
                // Again at once at another rate, the same instance.
                failures += renderHits(file, rates[(round + 1) % 4]);
                if (round % 2 == 1)
                {
                    lib().ShutdownAudioEngine();
                    scheduleHits();
                }
            }
            lib().ShutdownAudioEngine();
            return failures == 0 ? 0 : 1;
        });
    EXPECT_EQ(code, 0) << "the child's exit code (128 + signal when it crashed, -1 when it hung)";
}

// Removed right after the load, while its first jobs are queued or running;
// then loaded again and rendered, and shut down right after a load.
TEST(Lv2Worker, UnloadsAndShutsDownRightAfterTheLoad)
{
    if (!haveAvlDrums())
        GTEST_SKIP() << "avldrums.lv2 is not installed";
    fixtures::TempDir folder;
    const int code = runInChild(
        [&]
        {
            int failures = 0;
            for (int round = 0; round < 4; ++round)
            {
                if (lib().LoadLV2(1, avlDrums, 1) != 1 || lib().UnloadVST3Slot(1) != 1)
                {
                    std::fprintf(stderr, "load and unload: %s\n", lib().lastError().c_str());
                    return 2;
                }
                // Another slot, then the same one replaced by a new load.
                if (lib().LoadLV2(2, avlDrums, 1) != 1 || lib().LoadLV2(2, avlDrums, 1) != 1)
                {
                    std::fprintf(stderr, "load: %s\n", lib().lastError().c_str());
                    return 2;
                }
                scheduleHits();
                failures += renderHits(folder.file("after-unload.wav"), round % 2 == 0 ? 96000.0 : 24000.0);
                lib().UnloadVST3Slot(2);
                if (lib().LoadLV2(3, avlDrums, 1) != 1)
                    return 2;
                lib().ShutdownAudioEngine();
            }
            return failures == 0 ? 0 : 1;
        });
    EXPECT_EQ(code, 0) << "the child's exit code (128 + signal when it crashed, -1 when it hung)";
}

// A render at another rate gives LV2 plug-ins fresh instances: what the
// host set on the old one comes along, also back at the live rate.
TEST(Lv2Worker, ARenderAtAnotherRateKeepsTheParameters)
{
    if (access("/usr/lib/lv2/ZamComp.lv2/manifest.ttl", R_OK) != 0)
        GTEST_SKIP() << "zam-plugins' ZamComp LV2 is not installed";
    fixtures::TempDir folder;
    const int code = runInChild(
        [&]
        {
            if (lib().LoadLV2Effect(1, "urn:zamaudio:ZamComp", 2, 0) != 1)
                return 2;
            const double before = parameterValue(1, 1);
            const float chosen = before < 0.5 ? 0.8f : 0.2f;
            if (before < 0.0 || lib().SetVST3Parameter(1, 1, chosen) != 1)
                return 3;
            const std::string file = folder.file("zam.wav");
            if (lib().StartOfflineRender(file.c_str(), 0, 4800, 96000.0, 16) != 1 ||
                !waitFor([] { return renderState() != "\"rendering\""; }, 60.0) ||
                renderState() != "\"done\"")
                return 4;
            const double after = parameterValue(1, 1);
            if (std::fabs(after - chosen) > 1e-3)
            {
                std::fprintf(stderr, "parameter 1: %g after the render, %g set\n", after, chosen);
                return 5;
            }
            lib().ShutdownAudioEngine();
            return 0;
        });
    EXPECT_EQ(code, 0) << "the child's exit code (128 + signal when it crashed, -1 when it hung)";
}

// The live counterpart: the device changes its rate right after each load,
// while the kit loads.
TEST(Lv2Worker, TheDeviceChangesItsRateRightAfterTheLoad)
{
    if (!haveAvlDrums())
        GTEST_SKIP() << "avldrums.lv2 is not installed";
    const int code = runInChild(
        []
        {
            if (lib().SetDriverType("Virtual") != 1 || lib().InitAudioEngine() != 1)
                return 2;
            int failures = 0;
            for (const double rate : {96000.0, 44100.0, 88200.0, 48000.0})
            {
                if (lib().LoadLV2(1, avlDrums, 1) != 1)
                    return 3;
                if (lib().SetSampleRate(rate) != 1 || lib().GetCurrentSampleRate() != rate)
                {
                    std::fprintf(stderr, "rate %.0f: %s\n", rate, lib().lastError().c_str());
                    ++failures;
                }
                lib().SendMidiNoteOn(1, drumChannel, 38, 1.0f);
            }
            lib().ShutdownAudioEngine();
            return failures == 0 ? 0 : 1;
        });
    EXPECT_EQ(code, 0) << "the child's exit code (128 + signal when it crashed, -1 when it hung)";
}
