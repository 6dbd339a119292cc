// One fixed timeline bounced to WAV files: a sampled instrument played at
// several pitches and velocities, panned and mixed, an audio clip with fades,
// the master gain, at three sample sizes in turn. With ORVANEL_RENDER_REFERENCE
// naming the bounces of another build (the Linux one, for the Windows build
// under Wine) the bytes equal those.
// ORVANEL_RENDER_SAVE names where this build's bounces are kept for that.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

std::vector<uint8_t> fileBytes(const std::string& path)
{
    // Binary mode keeps line-ending translation on Windows from altering the bytes. A file that
    // cannot be opened gives an empty vector, which the reference check below relies on.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A decaying sine with a second partial: every interpolated sample differs.
std::vector<uint8_t> toneWav(uint32_t rate, int frames, double frequency)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // The two partials sum to at most 0.8 in magnitude and the decay never exceeds 1, so the
        // largest sample is about 26214 and the cast to 16 bits cannot overflow.
        const double value = std::exp(-2.0 * t) * (0.6 * std::sin(2.0 * M_PI * frequency * t) +
                                                   0.2 * std::sin(2.0 * M_PI * 3.0 * frequency * t));
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(value * 32767.0));
    }
    return fixtures::wav16(samples, 1, rate);
}

bool renderEnds()
{
    // True means only that the state has left "rendering", so a failed render ends the wait too
    // and the caller must still check for "done". The field keeps its JSON quotes, hence the
    // escaped ones.
    return waitFor([] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; },
                   60.0);
}
} // namespace

TEST(RenderIdentity, TheSameTimelineGivesTheSameBytesInEveryBuild)
{
    fixtures::TempDir folder;
    const std::string tone = folder.file("tone.wav");
    fixtures::writeFileBytes(tone, toneWav(44100, 44100, 440.0));
    const std::string clip = folder.file("clip.wav");
    fixtures::writeFileBytes(clip, toneWav(48000, 24000, 220.0));

    // No InitAudioEngine follows, so the loading, scheduling and rendering below all happen after
    // this shutdown.
    lib().ShutdownAudioEngine();
    ASSERT_EQ(lib().LoadSampleToInstrument(1, tone.c_str(), 69), 1) << lib().lastError();
    // The same 440 Hz file as on track 1, where 69 is its true MIDI note, but given here as 57, an
    // octave lower.
    ASSERT_EQ(lib().LoadSampleToInstrument(2, tone.c_str(), 57), 1) << lib().lastError();
    lib().SetTrackPan(1, -0.4f);
    lib().SetTrackVolume(2, 0.7f);
    lib().SetTrackPan(2, 0.3f);
    lib().SetMasterGain(0.9f);
    ASSERT_EQ(lib().AddAudioClip(1, 3, clip.c_str(), 11025, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetAudioClipFades(1, 2000, 4000), 1) << lib().lastError();
    const struct
    {
        int track, note;
        float velocity;
        int64_t start, length;
    } notes[] = {{1, 69, 1.0f, 0, 20000},     {1, 76, 0.8f, 5000, 15000}, {2, 60, 0.6f, 9000, 30000},
                 {2, 53, 0.9f, 20011, 17000}, {1, 81, 0.5f, 30000, 8000}, {2, 64, 0.7f, 41000, 12000}};
    // Scheduled once for all three bounces. The last note ends at 41000 + 12000 = 53000, inside
    // the 66150 frames rendered.
    for (const auto& n : notes)
        lib().ScheduleMidiNoteSamples(n.track, 0, n.note, n.velocity, n.start, n.length);

    for (const int bits : {16, 24, 32})
    {
        SCOPED_TRACE(bits);
        const std::string path = folder.file("bounce" + std::to_string(bits) + ".wav");
        ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 66150, 44100.0, bits), 1) << lib().lastError();
        // The render runs in the background, so the file is read only after it has ended.
        ASSERT_TRUE(renderEnds());
        ASSERT_EQ(jsonField(lib().GetOfflineRenderStatusJson(), "state"), "\"done\"")
            << lib().GetOfflineRenderStatusJson();
        const std::vector<uint8_t> bytes = fileBytes(path);
        // Two channels of samples alone take 264600 bytes at 16 bits, and the WAV header must come
        // on top.
        ASSERT_GT(bytes.size(), 66150u * 2 * (bits / 8));

        const std::string name = "render-identity-" + std::to_string(bits) + ".wav";
        // Saving comes before the comparison, so a bounce that differs is still kept. An empty
        // variable counts as unset.
        if (const char* save = std::getenv("ORVANEL_RENDER_SAVE"); save != nullptr && *save != '\0')
            fixtures::writeFileBytes(std::string(save) + "/" + name, bytes);
        if (const char* reference = std::getenv("ORVANEL_RENDER_REFERENCE");
            reference != nullptr && *reference)
        {
            const std::vector<uint8_t> expected = fileBytes(std::string(reference) + "/" + name);
            ASSERT_FALSE(expected.empty()) << "no reference bounce " << reference << "/" << name;
            EXPECT_EQ(expected.size(), bytes.size());
            size_t first = 0;
            // Stops at the first difference, or at the shorter length when one file is a prefix of
            // the other.
            while (first < expected.size() && first < bytes.size() && expected[first] == bytes[first])
                ++first;
            EXPECT_TRUE(expected == bytes) << "the bytes differ from the reference from byte " << first;
        }
    }
    lib().RemoveAudioClip(1);
}
