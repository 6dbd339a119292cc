// The loaders stream samples longer than the preload: only the preload is
// read at load, and the frames the reader brings in are the ones the whole
// read gives (preload 0). Fixtures are written here; the SoundFonts are
// Debian's.

#include "SampleBuffers.h"
#include "SndfileFiles.h"
#include "SoundFontFixture.h"
#include "TempDir.h"
#include "WavFiles.h"
#include "loaders/InstrumentFileCache.h"
#include "loaders/SampleStreamer.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <set>

using namespace fixtures;

namespace
{
// Gives interleaved samples that peak below 0.7, clear of clipping. The i % 7 term makes
// neighbouring values jump, so frames shifted or swapped in streaming would show in the
// comparison.
std::vector<float> tone(size_t frames, int channels)
{
    std::vector<float> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.7f * std::sin(0.001f * static_cast<float>(i) + 0.3f * static_cast<float>(i % 7));
    return out;
}

using fixtures::writeSndfile;

// Every distinct sample buffer of a whole instrument.
std::vector<SampleBufferPtr> samplesOf(const char* path, int bank, int program)
{
    InstrumentDescriptionPtr description;
    std::string error;
    // Expected, not asserted, because an ASSERT cannot leave a function that returns a value.
    // After a failed load the list may come back empty.
    EXPECT_TRUE(loadInstrumentPreset(path, bank, program, description, error)) << path << ": " << error;
    std::vector<SampleBufferPtr> out;
    // Regions can share a buffer. Keeping the first sight of each in region order lets two loads
    // of one preset be compared index by index.
    std::set<const OrvanelSampleBuffer*> seen;
    if (description)
        for (const InstrumentRegion& region : description->regions)
            if (seen.insert(region.sample->data.get()).second)
                out.push_back(region.sample->data);
    return out;
}

// Sets the global preload length for one block and puts the old one back, also when an ASSERT
// leaves the function early.
struct PreloadScope
{
    // Initialised before the constructor's body runs, so it takes the value from before the
    // change.
    int64_t saved = samplePreloadFrames();
    explicit PreloadScope(int64_t frames) { setSamplePreloadFrames(frames); }
    ~PreloadScope() { setSamplePreloadFrames(saved); }
};

// Loads with streaming off and on: the same buffers, frame for frame; the
// streamed ones hold a stream exactly when longer than the preload.
void expectStreamedAsWhole(const std::function<std::vector<SampleBufferPtr>()>& load, const std::string& name,
                           size_t minStreamed)
{
    std::vector<SampleBufferPtr> whole, streamed;
    {
        // A preload of 0 turns streaming off; the block ends before the second load sets its own
        // length.
        PreloadScope off(0);
        whole = load();
    }
    {
        PreloadScope on(4096);
        streamed = load();
    }
    ASSERT_EQ(whole.size(), streamed.size()) << name;
    size_t streams = 0;
    for (size_t i = 0; i < whole.size(); ++i)
    {
        ASSERT_TRUE(whole[i] && streamed[i]) << name;
        EXPECT_EQ(whole[i]->stream, nullptr) << name;
        // A sample of exactly 4096 frames fits in the preload and gets no stream.
        EXPECT_EQ(streamed[i]->stream != nullptr, streamed[i]->frames > 4096) << name << " sample " << i;
        streams += streamed[i]->stream != nullptr ? 1 : 0;
        EXPECT_EQ(streamed[i]->format, whole[i]->format) << name;
        EXPECT_EQ(streamed[i]->channels, whole[i]->channels) << name;
        EXPECT_EQ(streamed[i]->frames, whole[i]->frames) << name;
        EXPECT_EQ(streamed[i]->sampleRate, whole[i]->sampleRate) << name;
        // Has to come before the comparison, since a streamed buffer holds no more than its
        // preload until the rest is read.
        readStreamToEnd(*streamed[i]);
        ASSERT_EQ(std::memcmp(streamed[i]->frameData(), whole[i]->frameData(),
                              static_cast<size_t>(whole[i]->frames) * whole[i]->bytesPerFrame()),
                  0)
            << name << " sample " << i;
    }
    // Guards against passing with nothing streamed at all.
    EXPECT_GE(streams, minStreamed) << name;
}
} // namespace

TEST(StreamedLoad, EveryFormatStreamsTheFramesTheWholeReadGives)
{
    TempDir dir;
    ASSERT_TRUE(writeSndfile(dir.file("a16.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, tone(90000, 2)));
    ASSERT_TRUE(writeSndfile(dir.file("b24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, tone(70000, 1)));
    ASSERT_TRUE(writeSndfile(dir.file("c32.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, tone(50000, 1)));
    ASSERT_TRUE(writeSndfile(dir.file("d.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, tone(80000, 2)));
    ASSERT_TRUE(writeSndfile(dir.file("e.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, tone(60000, 1)));
    // 3000 frames are fewer than the preload of 4096, so this is the one file of six that must not
    // stream.
    ASSERT_TRUE(writeSndfile(dir.file("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, tone(3000, 1)));
    const std::string sfz = dir.write("all.sfz", std::string("<region> sample=a16.wav key=40\n"
                                                             "<region> sample=b24.wav key=41\n"
                                                             "<region> sample=c32.wav key=42\n"
                                                             "<region> sample=d.flac key=43\n"
                                                             "<region> sample=e.ogg key=44\n"
                                                             "<region> sample=short.wav key=45\n"));
    expectStreamedAsWhole([&] { return samplesOf(sfz.c_str(), 0, 0); }, "sfz", 5);

    // A plain WAV instrument, sample and clip go through readWavFile.
    const std::string wav = dir.file("a16.wav");
    expectStreamedAsWhole(
        [&]
        {
            // A new buffer in each call, and the options are asked for inside the lambda, while
            // the PreloadScope of that load is in force.
            auto buffer = std::make_shared<OrvanelSampleBuffer>();
            std::string error;
            EXPECT_TRUE(readWavFile(*buffer, wav.c_str(), error, streamingWavReadOptions())) << error;
            return std::vector<SampleBufferPtr>{buffer};
        },
        "wav", 1);
}

TEST(StreamedLoad, SoundFontSamplesStreamAsTheyDecodeWhole)
{
    TempDir dir;
    using F = SoundFontFixture;
    F bank;
    for (int s = 0; s < 3; ++s)
    {
        F::Sample sample;
        sample.name = "s" + std::to_string(s);
        // Lengths of 20000, 50000 and 80000 points, all beyond the preload, hence the three
        // streams expected below.
        for (int i = 0; i < 20000 + 30000 * s; ++i)
        {
            // The step of 7, 8 or 9 makes the samples differ, and the mask keeps each point within
            // 16 bits: for the first sample, i = 5000 gives 35000 and wraps to 2232.
            sample.points.push_back(static_cast<int16_t>((i * (7 + s)) & 0x7FFF));
            sample.low.push_back(static_cast<uint8_t>(i * 3));
        }
        bank.samples.push_back(sample);
        // Each instrument plays its own sample on a single key: 40, 41 or 42.
        bank.instruments.push_back({sample.name, {{F::range(43, 40 + s, 40 + s), F::gen(53, s)}}});
    }
    F::Preset preset;
    preset.name = "three";
    // One zone per instrument, so loading this one preset brings in all three samples.
    preset.zones = {{F::gen(41, 0)}, {F::gen(41, 1)}, {F::gen(41, 2)}};
    bank.presets.push_back(preset);
    const std::string path = dir.write("three.sf2", bank.build());
    expectStreamedAsWhole([&] { return samplesOf(path.c_str(), 0, 0); }, "sf2 with sm24", 3);

    expectStreamedAsWhole([] { return samplesOf("/usr/share/sounds/sf2/TimGM6mb.sf2", 0, 0); }, "TimGM6mb",
                          1);
    // Here the samples are stored compressed, so the stream has to decode to the same frames as
    // the whole read.
    expectStreamedAsWhole([] { return samplesOf("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3", 0, 0); },
                          "MuseScore sf3", 1);
}
