// SoundFont 3 banks read only what they must: a preset list reads no sample
// data, a preset only its own samples' bytes, and an Ogg Vorbis sample that
// is cut short or damaged loads as far as it decodes or is refused with the
// preset's reason, streamed or whole.

#include "SoundFontFixture.h"
#include "TempDir.h"

#include "SndfileFiles.h"
#include "loaders/InstrumentFileCache.h"
#include "loaders/SampleStreamer.h"
#include "loaders/SoundFontBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const char* const museScoreLite = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";

bool exists(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

std::vector<uint8_t> readAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb"))
    {
        uint8_t piece[65536];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
            bytes.insert(bytes.end(), piece, piece + n);
        std::fclose(f);
    }
    return bytes;
}

// A one-preset SF3 bank whose one sample is the Ogg Vorbis stream ogg (its
// header's end at endByte, the loop over the first half).
std::vector<uint8_t> sf3Bank(const std::vector<uint8_t>& ogg, uint32_t endByte)
{
    using F = SoundFontFixture;
    F bank;
    F::Sample sample;
    sample.name = "ogg";
    // The fixture stores 16-bit points: the stream's bytes in pairs.
    std::vector<uint8_t> padded = ogg;
    if (padded.size() & 1)
        padded.push_back(0);
    sample.points.resize(padded.size() / 2);
    std::memcpy(sample.points.data(), padded.data(), padded.size());
    sample.rate = 44100;
    sample.type = 0x11; // mono, Ogg Vorbis
    bank.samples = {sample};
    bank.instruments = {{"inst", {{F::range(43, 0, 127), F::gen(53, 0)}}}};
    bank.presets = {{"Ogg", 0, 0, {{F::gen(41, 0)}}}};
    std::vector<uint8_t> bytes = bank.build();
    // Sample headers of SF3 count bytes: the header's end is a byte offset.
    for (size_t at = 0; at + 4 <= bytes.size(); ++at)
        if (std::memcmp(&bytes[at], "shdr", 4) == 0)
        {
            const size_t end = at + 8 + 24;
            for (int i = 0; i < 4; ++i)
                bytes[end + i] = static_cast<uint8_t>(endByte >> (8 * i));
            break;
        }
    return bytes;
}

struct PreloadScope
{
    int64_t saved = samplePreloadFrames();
    explicit PreloadScope(int64_t frames) { setSamplePreloadFrames(frames); }
    ~PreloadScope() { setSamplePreloadFrames(saved); }
};
} // namespace

TEST(Sf3Load, APresetListReadsNoSampleDataAndAPresetOnlyItsOwn)
{
    if (!exists(museScoreLite))
        GTEST_SKIP() << museScoreLite << " is not installed";
    const uint64_t before = soundFontSampleBytesRequested();
    std::vector<InstrumentPresetInfo> presets;
    std::string error;
    ASSERT_TRUE(listInstrumentPresets(museScoreLite, presets, error)) << error;
    EXPECT_GT(presets.size(), 100u);
    EXPECT_EQ(soundFontSampleBytesRequested(), before);

    InstrumentDescriptionPtr piano;
    ASSERT_TRUE(loadInstrumentPreset(museScoreLite, 0, 0, piano, error)) << error;
    const uint64_t pianoBytes = soundFontSampleBytesRequested() - before;
    EXPECT_GT(pianoBytes, 0u);
    // The bank holds about 40 MB of sample data, the piano 15 MB of it.
    EXPECT_LT(pianoBytes, 40000000u / 2);
    // Loaded again while held: shared, nothing read.
    InstrumentDescriptionPtr again;
    ASSERT_TRUE(loadInstrumentPreset(museScoreLite, 0, 0, again, error)) << error;
    EXPECT_EQ(again, piano);
    EXPECT_EQ(soundFontSampleBytesRequested() - before, pianoBytes);
}

TEST(Sf3Load, CutShortOrDamagedOggLoadsAsFarAsItDecodesOrIsRefused)
{
    fixtures::TempDir dir;
    const std::string oggPath = dir.file("tone.ogg");
    std::vector<float> tone(150000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            0.6f * std::sin(0.01f * static_cast<float>(i)) + 0.3f * std::sin(0.37f * static_cast<float>(i));
    ASSERT_TRUE(fixtures::writeSndfile(oggPath, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, tone));
    const std::vector<uint8_t> ogg = readAll(oggPath);
    ASSERT_GT(ogg.size(), 8192u);

    auto damaged = [&](size_t from, size_t to, uint8_t value)
    {
        std::vector<uint8_t> bytes = ogg;
        for (size_t i = from; i < to && i < bytes.size(); ++i)
            bytes[i] = value;
        return bytes;
    };
    const uint32_t whole = static_cast<uint32_t>(ogg.size());
    const struct
    {
        const char* name;
        std::vector<uint8_t> ogg;
        uint32_t endByte;
        bool loads;
    } cases[] = {
        {"intact", ogg, whole, true},
        {"cut to half", ogg, whole / 2, false}, // vorbisfile finds no last page
        {"cut inside the headers", ogg, 60, false},
        {"no capture pattern", damaged(0, 4, 'X'), whole, false},
        {"setup header overwritten", damaged(100, 3000, 0x55), whole, false},
        {"audio pages overwritten", damaged(whole / 3, whole / 2, 0xAA), whole, true},
        {"end past the chunk", ogg, whole * 4, true},
        {"all zero", damaged(0, whole, 0), whole, false},
    };
    for (const int64_t preload : {int64_t{0}, defaultSamplePreloadFrames})
    {
        const PreloadScope scope(preload);
        for (const auto& c : cases)
        {
            const std::string where = std::string(c.name) + (preload == 0 ? ", whole" : ", streamed");
            const std::string path = dir.file(std::string("bank-") + std::to_string(&c - cases) + "-" +
                                              std::to_string(preload) + ".sf3");
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            const std::vector<uint8_t> bank = sf3Bank(c.ogg, c.endByte);
            std::fwrite(bank.data(), 1, bank.size(), f);
            std::fclose(f);
            InstrumentDescriptionPtr description;
            std::string error;
            const bool loaded = loadInstrumentPreset(path.c_str(), 0, 0, description, error);
            EXPECT_EQ(loaded, c.loads) << where << ": " << error;
            if (!loaded)
            {
                EXPECT_EQ(error, "SF2 preset 0:0 has no zone with a playable sample.") << where;
                continue;
            }
            ASSERT_EQ(description->regions.size(), 1u) << where;
            const int64_t frames = description->regions[0].sample->frameCount();
            EXPECT_GT(frames, 0) << where;
            EXPECT_LE(frames, static_cast<int64_t>(tone.size())) << where;
            if (c.endByte >= whole && c.ogg == ogg)
            {
                EXPECT_EQ(frames, static_cast<int64_t>(tone.size())) << where;
            }
        }
    }
}
