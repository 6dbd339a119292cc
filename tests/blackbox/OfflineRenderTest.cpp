// Offline renders without any audio device: this program never calls
// InitAudioEngine. The files are read back and checked sample by sample.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// Without a device the timeline counts samples at 44.1 kHz; renders at that
// rate place every position at its own sample.
constexpr double rate = 44100.0;
constexpr uint32_t fileRate = 44100;

std::string status()
{
    return lib().GetOfflineRenderStatusJson();
}

std::string state()
{
    return jsonField(status(), "state");
}

// Waits until no render runs; true when it ended within the time.
bool renderEnds(double timeoutSeconds = 30.0)
{
    return waitFor([] { return state() != "\"rendering\""; }, timeoutSeconds);
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Samples where the channel becomes non-zero after at least minGap zeros.
std::vector<size_t> onsets(const std::vector<float>& channel, size_t minGap = 64)
{
    std::vector<size_t> found;
    size_t zeros = minGap;
    for (size_t i = 0; i < channel.size(); ++i)
    {
        if (channel[i] != 0.0f && zeros >= minGap)
            found.push_back(i);
        zeros = channel[i] == 0.0f ? zeros + 1 : 0;
    }
    return found;
}

class OfflineRender : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(renderEnds());
        lib().ShutdownAudioEngine(); // an empty timeline: renders keep their notes

        fixtures::writeFileBytes(level, makeConstantWav(16384, 96000, fileRate)); // 0.5 for two seconds
        ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1) << lib().lastError();
        lib().SetMasterGain(1.0f);
        lib().StopTransport();
        lib().SetTimelinePositionSamples(0);
    }

    void TearDown() override
    {
        lib().CancelOfflineRender();
        lib().RemoveAudioClip(1);
    }

    // Renders and waits for the end; the file's contents.
    WavContents render(const std::string& path, int64_t start, int64_t length, int bits)
    {
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), start, length, rate, bits), 1) << lib().lastError();
        EXPECT_EQ(lib().lastError(), "");
        EXPECT_TRUE(renderEnds()) << status();
        EXPECT_EQ(state(), "\"done\"") << status();
        return readWavFile(path);
    }

    fixtures::TempDir folder;
    const std::string level = folder.file("level.wav");
};
} // namespace

TEST(OfflineRenderFirst, StatusIsIdleBeforeAnyRender)
{
    EXPECT_STREQ(lib().GetOfflineRenderStatusJson(),
                 "{\"state\":\"idle\",\"renderedSamples\":0,\"totalSamples\":0,\"path\":\"\",\"error\":\"\","
                 "\"streamErrors\":0,\"streamErrorPath\":\"\"}");
    lib().CancelOfflineRender(); // nothing runs: nothing happens
    EXPECT_EQ(jsonField(status(), "state"), "\"idle\"");
}

// Without any device, every plug-in call that fails says why; the first of
// them starts the plug-in host on this thread.
TEST(PluginCallsWithoutADevice, EveryFailureSaysWhy)
{
    const std::string gain = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestGain.vst3";
    const struct
    {
        const char* call;
        std::function<bool()> fails;
    } calls[] = {
        {"LoadVST3Effect", [] { return lib().LoadVST3Effect(40, "/nonexistent/No.vst3", 9, 0) == 0; }},
        {"LoadVST3", [] { return lib().LoadVST3(41, "/nonexistent/No.vst3", 9) == 0; }},
        {"LoadMasterVST3Effect",
         [] { return lib().LoadMasterVST3Effect(42, "/nonexistent/No.vst3", 0) == 0; }},
        {"LoadLV2", [] { return lib().LoadLV2(43, "urn:orvanel:no-such-plugin", 9) == 0; }},
        {"LoadLV2Effect", [] { return lib().LoadLV2Effect(44, "urn:orvanel:no-such-plugin", 9, 0) == 0; }},
        {"LoadVST3Effect NULL", [] { return lib().LoadVST3Effect(45, nullptr, 9, 0) == 0; }},
        {"LoadMasterVST3Effect NULL", [] { return lib().LoadMasterVST3Effect(46, nullptr, 0) == 0; }},
        {"LoadLV2Effect NULL", [] { return lib().LoadLV2Effect(47, nullptr, 9, 0) == 0; }},
        {"UnloadVST3Slot", [] { return lib().UnloadVST3Slot(48) == 0; }},
        {"SetVST3Parameter", [] { return lib().SetVST3Parameter(48, 0, 0.5f) == 0; }},
        {"GetVST3ParametersJson", [] { return (void)lib().GetVST3ParametersJson(48), true; }},
        {"GetVST3StateBase64", [] { return std::string(lib().GetVST3StateBase64(48)).empty(); }},
        {"SetVST3StateBase64", [] { return lib().SetVST3StateBase64(48, "AAAA") == 0; }},
        {"ScheduleVST3ParameterSamples",
         [] { return lib().ScheduleVST3ParameterSamples(48, 0, 0.5f, 0) == 0; }},
        {"OpenVST3Editor", [] { return lib().OpenVST3Editor(48) == 0; }},
        {"ScanVST3Path", [] { return lib().ScanVST3Path("/nonexistent/plug-ins") == 0; }},
        {"ScanLV2Plugins", [] { return lib().ScanLV2Plugins("/nonexistent/lv2") == 0; }},
        {"SetPluginSandbox", [] { return lib().SetPluginSandbox(7) == 0; }},
        {"SetPluginScanTimeoutMs", [] { return lib().SetPluginScanTimeoutMs(0) == 0; }},
        {"SetVST3StateBase64 on a loaded slot",
         [&] {
             return lib().LoadVST3Effect(49, gain.c_str(), 9, 0) == 1 &&
                    lib().SetVST3StateBase64(49, "AAAA") == 0;
         }},
    };
    for (const auto& c : calls)
    {
        lib().SetBpm(120.0); // leaves the last error as it was: an old one would not be cleared
        ASSERT_EQ(lib().ClearTrackInstrument(1), 1); // clears it
        ASSERT_EQ(lib().lastError(), "");
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_NE(lib().lastError(), "") << c.call << " failed with an empty last error";
    }
    EXPECT_EQ(lib().UnloadVST3Slot(49), 1) << lib().lastError();
}

// A server that only bounces: plug-ins loaded without any device render.
TEST(PluginsWithoutADevice, RenderThroughTheirChains)
{
    const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
    const std::string gain = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestGain.vst3";
    lib().ShutdownAudioEngine(); // the plug-in host starts again with the first load
    lib().SetMasterGain(1.0f);
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3Effect(2, gain.c_str(), 3, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadMasterVST3Effect(3, gain.c_str(), 0), 1) << lib().lastError();
    // -12 dB on the track, +6 dB on the master.
    ASSERT_EQ(lib().SetVST3Parameter(2, 0, 12.0f / 48.0f), 1) << lib().lastError();
    ASSERT_EQ(lib().SetVST3Parameter(3, 0, 30.0f / 48.0f), 1) << lib().lastError();
    // Timeline samples at 44.1 kHz (no device): the note from 4800 to 14400
    // and 19200 frames of the 96 kHz render.
    lib().ScheduleMidiNoteSamples(3, 15, 69, 1.0f, 2205, 4410);
    fixtures::TempDir folder;
    auto renderHeld = [&](const std::string& file)
    {
        EXPECT_EQ(lib().StartOfflineRender(file.c_str(), 0, 8820, 96000.0, 32), 1) << lib().lastError();
        EXPECT_TRUE(renderEnds());
        EXPECT_EQ(state(), "\"done\"") << status();
        const WavContents wav = readWavFile(file);
        EXPECT_EQ(wav.frames(), 19200u);
        EXPECT_EQ(wav.sampleRate, 96000);
        if (wav.frames() != 19200u)
            return 0.0f;
        const std::vector<size_t> starts = onsets(wav.samples[0]);
        EXPECT_FALSE(starts.empty());
        if (!starts.empty())
        {
            EXPECT_EQ(starts.front() / 512, 4800u / 512) << starts.front();
        }
        EXPECT_NEAR(wav.samples[0][8000], wav.samples[1][8000], 1e-6f); // channel 16: both sides alike
        EXPECT_EQ(wav.samples[0][18000], 0.0f);
        return wav.samples[0][8000];
    };
    const float throughChains = renderHeld(folder.file("chains.wav"));
    ASSERT_EQ(lib().UnloadVST3Slot(2), 1) << lib().lastError();
    ASSERT_EQ(lib().UnloadVST3Slot(3), 1) << lib().lastError();
    const float alone = renderHeld(folder.file("alone.wav"));
    EXPECT_GT(alone, 0.1f);
    EXPECT_NEAR(throughChains / alone, std::pow(10.0, -6.0 / 20.0), 1e-4);
    lib().ShutdownAudioEngine();
}

// No InitAudioEngine in this program: a live note queued before the render
// sounds at its first sample, a scheduled note and a clip at their own.
TEST_F(OfflineRender, RendersWithoutAnyDevice)
{
    const std::string clip = folder.file("clip.wav");
    fixtures::writeFileBytes(clip, makeConstantWav(8192, 4800, fileRate)); // 0.25 for 0.1 s
    ASSERT_EQ(lib().AddAudioClip(1, 2, clip.c_str(), 24000, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    ASSERT_EQ(lib().SendMidiNoteOff(1, 0, 60), 1);
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 12345, 100);

    const std::string path = folder.file("no-device.wav");
    const WavContents wav = render(path, 0, 48000, 32);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.format, 3);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 44100);
    EXPECT_EQ(wav.bitsPerSample, 32);
    ASSERT_EQ(wav.frames(), 48000u);
    EXPECT_EQ(jsonField(status(), "renderedSamples"), "48000");
    EXPECT_EQ(jsonField(status(), "totalSamples"), "48000");
    EXPECT_EQ(jsonField(status(), "path"), "\"" + path + "\"");
    // The live note starts its release at once: the first sample is the
    // full level, the release falls from there.
    EXPECT_GT(wav.samples[0][0], 0.0f);
    EXPECT_EQ(onsets(wav.samples[0]), (std::vector<size_t>{0, 12345, 24000}));
    EXPECT_GT(wav.samples[0][24000], 0.1f);
    for (size_t i = 24000; i < 24000 + 4800; ++i)
        ASSERT_EQ(wav.samples[0][i], wav.samples[0][24000]) << i;
    EXPECT_EQ(wav.samples[0][24000 + 4800], 0.0f);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);
    EXPECT_EQ(lib().IsTransportPlaying(), 0);
}

// Every bit depth puts every scheduled note at its exact sample, from a
// start position other than 0; each render plays the same timeline again.
TEST_F(OfflineRender, ScheduledNotesStartAtTheirExactSamplesInEveryRender)
{
    const int64_t start = 1000;
    const std::vector<int64_t> noteStarts = {1000, 1511, 30001, 77777};
    for (const int64_t at : noteStarts)
        lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, at, 200);
    std::vector<float> first;
    std::vector<float> firstDithered;
    for (const int bits : {32, 16, 24, 32, 16})
    {
        SCOPED_TRACE(bits);
        const std::string path = folder.file("notes" + std::to_string(bits) + ".wav");
        const WavContents wav = render(path, start, 100000, bits);
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.format, bits == 32 ? 3 : 1);
        EXPECT_EQ(wav.bitsPerSample, bits);
        ASSERT_EQ(wav.frames(), 100000u);
        std::vector<size_t> expected;
        for (const int64_t at : noteStarts)
            expected.push_back(static_cast<size_t>(at - start));
        expected.erase(expected.begin() + 1); // 1511 falls inside the first note's release
        EXPECT_EQ(onsets(wav.samples[0]), expected);
        EXPECT_EQ(onsets(wav.samples[1]), expected);
        EXPECT_NEAR(wav.samples[0][0], wav.samples[0][29001], 1.0 / 16384);
        EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);
        if (bits == 32)
        {
            if (first.empty())
                first = wav.samples[0];
            else
                EXPECT_EQ(wav.samples[0], first);
        }
        // The dither starts from its seed in every file: a second 16-bit
        // bounce of the same timeline holds the same samples.
        if (bits == 16)
        {
            if (firstDithered.empty())
                firstDithered = wav.samples[0];
            else
                EXPECT_EQ(wav.samples[0], firstDithered) << "the dither carried over from the last render";
        }
    }
}

// An open length ends 0.1 s after the last note has faded below -120 dBFS.
TEST_F(OfflineRender, AnOpenLengthEndsOnSilenceAfterTheLastNote)
{
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 2000, 4800);
    const std::string path = folder.file("open.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 0, rate, 24), 1) << lib().lastError();
    ASSERT_TRUE(renderEnds()) << status();
    ASSERT_EQ(state(), "\"done\"") << status();
    const WavContents wav = readWavFile(path);
    ASSERT_TRUE(wav.valid);
    const std::vector<float>& left = wav.samples[0];
    size_t lastSound = 0;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::fabs(left[i]) >= 1e-6f)
            lastSound = i;
    EXPECT_GT(lastSound, 6800u);                   // the release follows the note-off
    EXPECT_LT(lastSound, 6800u + 1323u);           // within the 30 ms release
    EXPECT_EQ(left.size(), lastSound + 1 + 4410u); // then exactly 0.1 s below -120 dBFS
    EXPECT_EQ(jsonField(status(), "totalSamples"), std::to_string(left.size()));
    EXPECT_EQ(jsonField(status(), "renderedSamples"), std::to_string(left.size()));

    // The note stays on the timeline: the same again.
    EXPECT_EQ(render(folder.file("again.wav"), 0, 0, 24).samples, wav.samples);

    // Nothing on the timeline: 0.1 s of silence.
    lib().ShutdownAudioEngine();
    const WavContents empty = render(folder.file("empty.wav"), 0, -5, 16);
    ASSERT_TRUE(empty.valid);
    EXPECT_EQ(empty.frames(), 4410u);
}

// Sound that goes on (here held live notes on a 12 s sample, with nothing on
// the timeline) is cut 10 s after the timeline's end.
TEST_F(OfflineRender, TheTailIsAtMostTenSeconds)
{
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1); // held: the two-second sample plays out
    fixtures::writeFileBytes(level, makeConstantWav(16384, 48000 * 12, fileRate));
    ASSERT_EQ(lib().LoadSampleToInstrument(2, level.c_str(), 60), 1);
    ASSERT_EQ(lib().SendMidiNoteOn(2, 0, 60, 1.0f), 1); // 12 s of sound
    const WavContents wav = render(folder.file("tail.wav"), 0, 0, 16);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.frames(), 441000u);
    lib().SendMidiNoteOff(1, 0, 60);
    lib().SendMidiNoteOff(2, 0, 60);
    lib().ClearTrackInstrument(2);
}

TEST_F(OfflineRender, RefusalsSayWhy)
{
    const std::string path = folder.file("refused.wav");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* path;
        double sampleRate;
        int bits;
        const char* error;
    } cases[] = {
        {"", rate, 24, "WAV path is empty."},
        {nullptr, rate, 24, "WAV path is empty."},
        {path.c_str(), 7999.0, 24, "Sample rate must be between 8000 and 384000 Hz."},
        {path.c_str(), 384001.0, 24, "Sample rate must be between 8000 and 384000 Hz."},
        {path.c_str(), nan, 24, "Sample rate must be between 8000 and 384000 Hz."},
        {path.c_str(), -48000.0, 24, "Sample rate must be between 8000 and 384000 Hz."},
        {path.c_str(), rate, 8, "Bits per sample must be 16, 24 or 32."},
        {path.c_str(), rate, 0, "Bits per sample must be 16, 24 or 32."},
        {path.c_str(), rate, 20, "Bits per sample must be 16, 24 or 32."},
        {path.c_str(), rate, 64, "Bits per sample must be 16, 24 or 32."},
    };
    const std::string before = status();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.error) + " " + std::to_string(c.sampleRate) + " " +
                     std::to_string(c.bits));
        EXPECT_EQ(lib().StartOfflineRender(c.path, 0, 1000, c.sampleRate, c.bits), 0);
        EXPECT_EQ(lib().lastError(), c.error);
        EXPECT_EQ(status(), before);
    }
    EXPECT_FALSE(exists(path));

    // The edges are accepted.
    for (const double edge : {8000.0, 384000.0})
    {
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, 1000, edge, 16), 1) << lib().lastError();
        ASSERT_TRUE(renderEnds());
        EXPECT_EQ(readWavFile(path).sampleRate, static_cast<int>(edge));
    }

    // A second render while one runs.
    const std::string longPath = folder.file("long.wav");
    ASSERT_EQ(lib().StartOfflineRender(longPath.c_str(), 0, 48000LL * 3600, rate, 16), 1);
    EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, 1000, rate, 16), 0);
    EXPECT_EQ(lib().lastError(), "An offline render is already running.");
    EXPECT_EQ(jsonField(status(), "path"), "\"" + longPath + "\"");
    lib().CancelOfflineRender();
    EXPECT_EQ(state(), "\"cancelled\"");
}

// Cancelling leaves no file: neither the target, nor a temporary one, and a
// file already there keeps its bytes.
TEST_F(OfflineRender, CancelLeavesNoFileAndKeepsAnExistingOne)
{
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 48000LL * 3600);
    const std::string path = folder.file("kept.wav");
    fixtures::writeFileBytes(path, {'k', 'e', 'e', 'p'});
    const std::vector<std::string> before = filesIn(folder.path());
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 48000LL * 3600, rate, 32), 1);
    EXPECT_EQ(state(), "\"rendering\"");
    EXPECT_EQ(jsonField(status(), "totalSamples"), std::to_string(48000LL * 3600));
    ASSERT_TRUE(waitFor([] { return std::stoll(jsonField(status(), "renderedSamples")) > 0; }));
    EXPECT_EQ(filesIn(folder.path()).size(), before.size() + 1); // the temporary file
    lib().CancelOfflineRender();
    EXPECT_EQ(state(), "\"cancelled\"") << status();
    EXPECT_EQ(jsonField(status(), "error"), "\"\"");
    EXPECT_EQ(filesIn(folder.path()), before);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);

    // An open length is cancelled alike and reports no total.
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 0, rate, 32), 1);
    EXPECT_EQ(jsonField(status(), "totalSamples"), "null");
    lib().CancelOfflineRender();
    EXPECT_EQ(state(), "\"cancelled\"");
    EXPECT_EQ(jsonField(status(), "totalSamples"), "null");
    EXPECT_EQ(filesIn(folder.path()), before);
}

#if !defined(_WIN32) // POSIX error texts and permissions
TEST_F(OfflineRender, AFolderThatCannotBeWrittenFailsWithTheSystemsReason)
{
    const std::string notAFolder = folder.file("plain");
    fixtures::writeFileBytes(notAFolder, {'x'});
    struct Case
    {
        std::string path;
        const char* reason;
    } cases[] = {
        {folder.file("missing/out.wav"), "No such file or directory"},
        {notAFolder + "/out.wav", "Not a directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lib().StartOfflineRender(c.path.c_str(), 0, 1000, rate, 24), 1) << lib().lastError();
        ASSERT_TRUE(renderEnds());
        const std::string text = status();
        EXPECT_EQ(jsonField(text, "state"), "\"failed\"") << text;
        EXPECT_NE(jsonField(text, "error").find(c.reason), std::string::npos) << text;
        EXPECT_EQ(jsonField(text, "path"), "\"" + c.path + "\"");
        EXPECT_FALSE(exists(c.path));
    }
    if (geteuid() != 0) // root writes into read-only folders
    {
        const std::string locked = folder.file("locked");
        ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
        const std::string path = locked + "/out.wav";
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, 1000, rate, 24), 1);
        ASSERT_TRUE(renderEnds());
        EXPECT_EQ(state(), "\"failed\"");
        EXPECT_NE(jsonField(status(), "error").find("Permission denied"), std::string::npos) << status();
    }
    // The next render works.
    EXPECT_TRUE(render(folder.file("after.wav"), 0, 1000, 24).valid);
}
#endif

#if !defined(_WIN32) // FIFOs and symbolic links
// A render writes a regular file: a FIFO, a device or a folder under the
// target's name is refused and left as it was; through a symbolic link the
// file it points to is written and the link stays a link.
TEST_F(OfflineRender, TheTargetIsAlwaysARegularFileNeverTheLinkOrAFifo)
{
    const std::string fifo = folder.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string subfolder = folder.file("sub.wav");
    ASSERT_EQ(mkdir(subfolder.c_str(), 0700), 0);
    struct Case
    {
        std::string path;
        std::string error;
    } refused[] = {
        {fifo, "Cannot render to " + fifo + ": it is a FIFO, not a WAV file."},
        {"/dev/null", "Cannot render to /dev/null: it is a device, not a WAV file."},
        {subfolder, "Cannot render to " + subfolder + ": it is a folder, not a WAV file."},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lib().StartOfflineRender(c.path.c_str(), 0, 1000, rate, 24), 0);
        EXPECT_EQ(lib().lastError(), c.error);
    }
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(lstat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    // A link to a FIFO is refused for what it points to.
    const std::string toFifo = folder.file("to-pipe.wav");
    ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
    EXPECT_EQ(lib().StartOfflineRender(toFifo.c_str(), 0, 1000, rate, 24), 0);
    EXPECT_EQ(lib().lastError(), "Cannot render to " + fifo + ": it is a FIFO, not a WAV file.");

    // Links, relative and absolute, to an existing file and to one not made
    // yet, through a chain of two.
    const std::string existing = subfolder + "/existing.wav";
    fixtures::writeFileBytes(existing, {'o', 'l', 'd'});
    const std::string relative = folder.file("relative.wav");
    ASSERT_EQ(symlink("sub.wav/existing.wav", relative.c_str()), 0);
    const std::string chained = folder.file("chained.wav");
    ASSERT_EQ(symlink(relative.c_str(), chained.c_str()), 0);
    const std::string fresh = subfolder + "/fresh.wav";
    const std::string dangling = folder.file("dangling.wav");
    ASSERT_EQ(symlink(fresh.c_str(), dangling.c_str()), 0);
    struct Link
    {
        std::string link, file;
    } links[] = {{relative, existing}, {chained, existing}, {dangling, fresh}};
    for (const Link& l : links)
    {
        SCOPED_TRACE(l.link);
        const WavContents written = render(l.link, 0, 1000, 24);
        EXPECT_TRUE(written.valid);
        EXPECT_EQ(written.frames(), 1000u);
        ASSERT_EQ(lstat(l.link.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        ASSERT_EQ(lstat(l.file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(readWavFile(l.file).frames(), 1000u);
    }
    // No temporary file is left beside the link or the file.
    EXPECT_EQ(filesIn(subfolder).size(), 2u);
}
#endif

// Host calls during a render take effect at its next block: a master gain
// change shows in the file from one block boundary on.
TEST_F(OfflineRender, AGainChangeDuringTheRenderTakesEffectAtABlockBoundary)
{
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 48000LL * 3600);
    fixtures::writeFileBytes(level, makeConstantWav(16384, 48000 * 120, fileRate));
    ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1);
    const std::string path = folder.file("gain.wav");
    const int64_t length = 48000LL * 110;
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, rate, 32), 1);
    ASSERT_TRUE(waitFor([] { return std::stoll(jsonField(status(), "renderedSamples")) > 0; }));
    lib().SetMasterGain(0.5f);
    (void)lib().GetMixerMetersJson(); // meters are safe to read meanwhile
    ASSERT_TRUE(renderEnds(60.0));
    ASSERT_EQ(state(), "\"done\"");
    const WavContents wav = readWavFile(path);
    ASSERT_EQ(wav.frames(), static_cast<size_t>(length));
    const float full = wav.samples[0][0];
    size_t change = 0;
    while (change < wav.frames() && wav.samples[0][change] == full)
        ++change;
    ASSERT_LT(change, wav.frames()) << "the render ended before the gain changed";
    EXPECT_EQ(change % static_cast<size_t>(lib().GetCurrentBufferSize()), 0u) << change;
    for (size_t i = change; i < wav.frames(); i += 997)
        ASSERT_EQ(wav.samples[0][i], full * 0.5f) << i;
}

// A note scheduled while the render runs lands at its exact sample.
TEST_F(OfflineRender, ANoteScheduledDuringTheRenderSoundsAtItsSample)
{
    const std::string path = folder.file("later.wav");
    const int64_t length = 48000LL * 120;
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, rate, 16), 1);
    int64_t rendered = 0;
    ASSERT_TRUE(waitFor(
        [&]
        {
            rendered = std::stoll(jsonField(status(), "renderedSamples"));
            return rendered > 0;
        }));
    const int64_t at = rendered + 48000LL * 20 + 17;
    ASSERT_LT(at, length - 48000);
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, at, 4800);
    ASSERT_TRUE(renderEnds(60.0));
    ASSERT_EQ(state(), "\"done\"") << status();
    const WavContents wav = readWavFile(path);
    ASSERT_EQ(wav.frames(), static_cast<size_t>(length));
    EXPECT_EQ(onsets(wav.samples[0]), std::vector<size_t>{static_cast<size_t>(at)});
}

// ThreadSanitizer refuses threads started in a child of a threaded process.
#if defined(__SANITIZE_THREAD__)
constexpr bool childMayStartThreads = false;
#else
constexpr bool childMayStartThreads = true;
#endif

#if !defined(_WIN32) // fork
// A child forked while a render runs has none of the parent's threads: the
// render is not its own (its status says "cancelled" at once, without
// waiting for a thread that is not there), it renders a file of its own,
// and the parent's render and temporary file are left alone by it.
TEST_F(OfflineRender, AChildForkedDuringARenderStartsClean)
{
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 48000);
    const std::string parentPath = folder.file("parent.wav");
    const std::string childPath = folder.file("child.wav");
    ASSERT_EQ(lib().StartOfflineRender(parentPath.c_str(), 0, 48000LL * 3600, rate, 16), 1);
    ASSERT_TRUE(waitFor([] { return std::stoll(jsonField(status(), "renderedSamples")) > 0; }));
    const pid_t pid = fork();
    if (pid == 0)
    {
        int failures = 0;
        failures += state() == "\"cancelled\"" ? 0 : 1;
        if (childMayStartThreads)
        {
            failures += lib().StartOfflineRender(childPath.c_str(), 0, 4800, rate, 16) == 1 ? 0 : 2;
            failures += waitFor([] { return state() != "\"rendering\""; }, 10.0) ? 0 : 4;
            failures += state() == "\"done\"" ? 0 : 8;
            failures += readWavFile(childPath).frames() == 4800 ? 0 : 16;
        }
        else
        {
            fixtures::writeFileBytes(childPath, {'c'});
        }
        std::fflush(stdout);
        _exit(failures);
    }
    ASSERT_GT(pid, 0);
    int childStatus = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &childStatus, WNOHANG) == pid; }, 30.0));
    EXPECT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "failure bits of the child";
    EXPECT_EQ(state(), "\"rendering\"") << status();
    EXPECT_EQ(filesIn(folder.path()).size(), 3u); // level.wav, child.wav, the parent's temporary file
    lib().CancelOfflineRender();
    EXPECT_EQ(state(), "\"cancelled\"");
    EXPECT_FALSE(exists(parentPath));
}
#endif
