// Tracks rendered on several threads: the output must not depend on how many
// render them, the count can change while audio runs, and the status reports
// the count in use. Real instruments (FluidR3_GM), real effects (zam-plugins'
// VST3s) and single-sample tracks, driven through the C interface alone.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const char* const fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
const char* const zamComp = "/usr/lib/vst3/ZamComp.vst3";
const char* const zamEq = "/usr/lib/vst3/ZamEQ2.vst3";
constexpr double rate = 48000.0;
constexpr int64_t renderLength = 48000 * 2;

bool installed(const char* path)
{
    return access(path, R_OK) == 0;
}

std::vector<char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int renderThreadsInStatus()
{
    const std::string value = jsonField(lib().GetEngineStatusJson(), "renderThreads");
    return value.empty() ? -1 : std::atoi(value.c_str());
}

// What 0 chooses: the cores less one, at most 16.
int defaultCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(std::max(static_cast<int>(cores) - 1, 1), 16);
}

// A sine of its own pitch for each single-sample track, one second long.
std::vector<uint8_t> sineWav(double hz, int channels)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < 48000; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(
                static_cast<int16_t>(12000.0 * std::sin(i * hz * (c + 1) * 6.283185307 / 48000.0)));
    return fixtures::wav16(samples, channels, 48000);
}

class RenderThreads : public ::testing::Test
{
protected:
    // One session for each render, on tracks of its own (first + 0..23), so
    // that no state of an earlier render (channel controllers, plug-in
    // envelopes) reaches it; the earlier tracks are emptied first.
    void buildSession(int first)
    {
        for (int track : usedTracks)
        {
            lib().UnloadVST3ForTrack(track);
            lib().ClearTrackInstrument(track);
        }
        usedTracks.clear();
        // Whole instruments: sixteen presets of the General MIDI bank, the
        // drum kit among them.
        const int programs[] = {0, 4, 19, 24, 32, 40, 48, 52, 56, 61, 65, 71, 73, 80, 88, 0};
        for (int i = 0; i < 16; ++i)
        {
            const int track = first + i;
            const int bank = i == 15 ? 128 : 0;
            ASSERT_EQ(lib().LoadInstrumentPresetToTrack(track, fluidR3, bank, programs[i]), 1)
                << lib().lastError();
            usedTracks.push_back(track);
        }
        // Single-sample tracks, mono and stereo.
        for (int i = 0; i < 6; ++i)
        {
            const int track = first + 16 + i;
            const std::string path = folder.file("sine" + std::to_string(i) + ".wav");
            fixtures::writeFileBytes(path, sineWav(220.0 + 55.0 * i, 1 + i % 2));
            ASSERT_EQ(lib().LoadInstrumentToTrack(track, path.c_str(), 60), 1) << lib().lastError();
            usedTracks.push_back(track);
        }
        // Effects on instrument tracks, a sample track and a track of its own
        // that only holds an effect.
        const int slotBase = first * 10;
        const std::pair<int, const char*> effects[] = {{first + 0, zamComp}, {first + 3, zamEq},
                                                       {first + 3, zamComp}, {first + 9, zamComp},
                                                       {first + 17, zamEq},  {first + 23, zamComp}};
        int slot = slotBase;
        for (const auto& [track, path] : effects)
        {
            ASSERT_EQ(lib().LoadVST3Effect(slot++, path, track, 0), 1) << lib().lastError();
            if (std::find(usedTracks.begin(), usedTracks.end(), track) == usedTracks.end())
                usedTracks.push_back(track);
        }
        lib().SetTrackVolume(first + 2, 0.6f);
        lib().SetTrackPan(first + 5, -0.7f);
        lib().SetTrackPan(first + 17, 0.4f);
        lib().SetTrackMute(first + 7, 1);

        // Notes and channel messages at uneven offsets, many in one block.
        uint32_t seed = 7;
        auto next = [&seed](uint32_t range)
        {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>((seed >> 8) % range);
        };
        for (int n = 0; n < 900; ++n)
        {
            const int track = first + next(23);
            const int channel = track == first + 15 ? 9 : next(3);
            const int64_t at = next(static_cast<uint32_t>(renderLength - 24000));
            lib().ScheduleMidiNoteSamples(track, channel, 36 + next(60), 0.3f + 0.01f * next(70), at,
                                          1 + next(20000));
            if (n % 6 == 0)
            {
                static const int controllers[] = {7, 10, 11, 64, 1};
                lib().ScheduleMidiMessageSamples(track, 0xB0 | channel, controllers[next(5)], next(128),
                                                 at + next(300));
            }
            if (n % 9 == 0)
                lib().ScheduleMidiMessageSamples(track, 0xE0 | channel, next(128), next(128), at + next(500));
        }
    }

    std::vector<char> renderWith(int threads, const std::string& name)
    {
        lib().SetRenderThreads(threads);
        EXPECT_EQ(lib().lastError(), "");
        const std::string path = folder.file(name);
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, renderLength, rate, 32), 1) << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 120.0));
        EXPECT_EQ(jsonField(lib().GetOfflineRenderStatusJson(), "state"), "\"done\"")
            << lib().GetOfflineRenderStatusJson();
        return fileBytes(path);
    }

    fixtures::TempDir folder;
    std::vector<int> usedTracks;
};
} // namespace

TEST_F(RenderThreads, AnOfflineRenderIsTheSameFileForEveryThreadCount)
{
    if (!installed(fluidR3) || !installed(zamComp) || !installed(zamEq))
        GTEST_SKIP() << "needs fluid-soundfont-gm and zam-plugins";
    // Plug-ins load once the engine is initialised (no audio runs here).
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1) << lib().lastError();
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    // Each count renders the same session, built afresh on tracks of its own.
    const int counts[] = {1, 2, 8};
    std::vector<std::vector<char>> files;
    for (size_t i = 0; i < std::size(counts); ++i)
    {
        buildSession(100 * static_cast<int>(i + 1));
        files.push_back(renderWith(counts[i], "threads" + std::to_string(i) + ".wav"));
        EXPECT_EQ(renderThreadsInStatus(), counts[i]);
    }
    ASSERT_GT(files[0].size(), static_cast<size_t>(renderLength * 8));
    // Something sounds (the session is not silent by accident).
    const WavContents wav = readWavFile(folder.file("threads0.wav"));
    float peak = 0.0f;
    for (float value : wav.samples[0])
        peak = std::max(peak, std::fabs(value));
    EXPECT_GT(peak, 0.05f);
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_TRUE(files[i] == files[0]) << counts[i] << " threads against 1";
}

TEST_F(RenderThreads, OneHeavyWholeInstrumentIsTheSameFileForEveryThreadCount)
{
    if (!installed(fluidR3))
        GTEST_SKIP() << "needs fluid-soundfont-gm";
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1) << lib().lastError();
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    // One track of strings (stereo layers) holding about 400 voices, split
    // over the threads in parts of its voices, and a light track beside it;
    // notes start and end all through the render, so the parts change.
    const int counts[] = {1, 2, 4, 8};
    std::vector<std::vector<char>> files;
    for (size_t i = 0; i < std::size(counts); ++i)
    {
        const int heavy = 600 + 10 * static_cast<int>(i), light = heavy + 1;
        ASSERT_EQ(lib().LoadInstrumentPresetToTrack(heavy, fluidR3, 0, 48), 1) << lib().lastError();
        ASSERT_EQ(lib().LoadInstrumentPresetToTrack(light, fluidR3, 0, 0), 1) << lib().lastError();
        uint32_t seed = 11;
        auto next = [&seed](uint32_t range)
        {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>((seed >> 8) % range);
        };
        for (int n = 0; n < 400; ++n)
            lib().ScheduleMidiNoteSamples(heavy, n % 16 == 9 ? 0 : n % 16, 30 + next(70),
                                          0.4f + 0.01f * next(60), next(24000), 24000 + next(48000));
        for (int n = 0; n < 20; ++n)
            lib().ScheduleMidiNoteSamples(light, 0, 48 + next(24), 0.7f, next(80000), 4000);
        files.push_back(renderWith(counts[i], "heavy" + std::to_string(i) + ".wav"));
        lib().ClearScheduledEvents(heavy);
        lib().ClearScheduledEvents(light);
        lib().ClearTrackInstrument(heavy);
        lib().ClearTrackInstrument(light);
    }
    ASSERT_GT(files[0].size(), static_cast<size_t>(renderLength * 8));
    const WavContents wav = readWavFile(folder.file("heavy0.wav"));
    float peak = 0.0f;
    for (float value : wav.samples[0])
        peak = std::max(peak, std::fabs(value));
    EXPECT_GT(peak, 0.05f);
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_TRUE(files[i] == files[0]) << counts[i] << " threads against 1";
}

TEST_F(RenderThreads, TheCountChangesWhileAudioRuns)
{
    if (!installed(fluidR3) || !installed(zamComp) || !installed(zamEq))
        GTEST_SKIP() << "needs fluid-soundfont-gm and zam-plugins";
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1) << lib().lastError();
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    buildSession(1000);
    lib().SetTimelinePositionSamples(0);
    lib().PlayTransport();
    const int counts[] = {8, 1, 3, 0, 16, 2, 1, 5, 0};
    for (int round = 0; round < 3; ++round)
        for (int count : counts)
        {
            for (int track = 1000; track < 1016; ++track)
                lib().SendMidiNoteOn(track, 0, 48 + (track + count) % 24, 0.8f);
            lib().SetRenderThreads(count);
            EXPECT_EQ(lib().lastError(), "");
            const int expected = count == 0 ? defaultCount() : count;
            EXPECT_EQ(renderThreadsInStatus(), expected);
            // Blocks go on rendering, with sound, on the new pool.
            const int64_t before = lib().GetTimelinePositionSamples();
            EXPECT_TRUE(
                waitFor([before] { return lib().GetTimelinePositionSamples() > before + 2048; }, 10.0));
            EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.0; }, 10.0))
                << lib().GetMixerMetersJson();
        }
    lib().StopTransport();
    lib().StopAudio();
    lib().ShutdownAudioEngine();
}

// ThreadSanitizer refuses threads started in a child of a threaded process.
#if defined(__SANITIZE_THREAD__)
constexpr bool childMayStartThreads = false;
#else
constexpr bool childMayStartThreads = true;
#endif

// A child forked from a host whose tracks render on 8 threads has none of
// them: its render runs every track on its own render thread and gives the
// parent's file, byte for byte.
TEST_F(RenderThreads, AForkedChildRendersWithoutTheParentsWorkers)
{
    if (!installed(fluidR3))
        GTEST_SKIP() << "needs fluid-soundfont-gm";
    if (!childMayStartThreads)
        GTEST_SKIP() << "a child may not start threads under ThreadSanitizer";
    // Instruments and samples only: a forked child leaves the parent's
    // plug-ins alone.
    const int programs[] = {0, 19, 48, 52, 61, 71, 88, 90};
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(lib().LoadInstrumentPresetToTrack(10 + i, fluidR3, 0, programs[i]), 1) << lib().lastError();
    // Enough notes at once for the blocks to go to the workers.
    for (int i = 0; i < 400; ++i)
        lib().ScheduleMidiNoteSamples(10 + i % 8, i % 3, 40 + (i * 7) % 40, 0.7f, (i * 331) % 40000,
                                      6000 + i * 13);
    // Forked before either renders, so both start from the same state.
    lib().SetRenderThreads(8);
    const std::string childPath = folder.file("child.wav");
    const pid_t pid = fork();
    if (pid == 0)
    {
        int failures = 0;
        failures += lib().StartOfflineRender(childPath.c_str(), 0, renderLength, rate, 32) == 1 ? 0 : 1;
        failures +=
            waitFor([] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; },
                    60.0)
                ? 0
                : 2;
        failures += jsonField(lib().GetOfflineRenderStatusJson(), "state") == "\"done\"" ? 0 : 4;
        std::fflush(stdout);
        _exit(failures);
    }
    ASSERT_GT(pid, 0);
    const std::vector<char> parent = renderWith(8, "parent.wav");
    int childStatus = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &childStatus, WNOHANG) == pid; }, 90.0));
    EXPECT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "failure bits of the child";
    ASSERT_GT(parent.size(), static_cast<size_t>(renderLength * 8));
    EXPECT_TRUE(fileBytes(childPath) == parent);
}

TEST(RenderThreadCount, StatusReportsTheCountInUse)
{
    const int chosen = defaultCount();
    // The default, before any call.
    EXPECT_EQ(renderThreadsInStatus(), chosen);
    struct Row
    {
        int requested;
        int inUse;
        const char* error;
    } rows[] = {
        {1, 1, ""},
        {4, 4, ""},
        {0, chosen, ""},
        {64, 64, ""},
        {65, 64, ""},
        {1000000, 64, ""},
        {2, 2, ""},
        // Negative counts change nothing.
        {-1, 2, "The render thread count must be 0 or more."},
        {-2147483647 - 1, 2, "The render thread count must be 0 or more."},
        {0, chosen, ""},
    };
    for (const Row& row : rows)
    {
        lib().SetRenderThreads(row.requested);
        EXPECT_EQ(renderThreadsInStatus(), row.inUse) << row.requested;
        EXPECT_EQ(lib().lastError(), row.error) << row.requested;
    }
}
