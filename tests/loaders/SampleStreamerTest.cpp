// The background reader of streamed samples, driven as voices drive it:
// through a stream's own start/reach/stop calls, on real files written here
// (WAV by the fixture writer, FLAC and Ogg Vorbis by libsndfile).

#include "loaders/SampleStreamer.h"
#include "SndfileFiles.h"
#include "loaders/PcmStreamSource.h"
#include "loaders/SndfileStreamSource.h"
#include "loaders/VorbisRangeStreamSource.h"

#include "TempDir.h"
#include "WavFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace fixtures;

namespace
{
// Fast timings, so a test sees fill, eviction and refill within moments.
SampleStreamer::Timing quickTiming()
{
    SampleStreamer::Timing t;
    t.readAheadFrames = 65536;
    t.chunkFrames = 8192;
    t.pollMillis = 1;
    t.idlePollMillis = 2;
    t.evictAfterMillis = 100;
    return t;
}

bool waitFor(const std::function<bool()>& condition, int millis = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A mono 16-bit ramp that never repeats within 65536 frames, so a frame read
// from the wrong place shows.
int16_t rampAt(int64_t i)
{
    return static_cast<int16_t>((i * 7919) & 0xFFFF);
}

Bytes rampWav(int64_t frames)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
        samples[static_cast<size_t>(i)] = rampAt(i);
    return wav16(samples, 1, 48000);
}

constexpr uint64_t wavDataOffset = 44;

std::shared_ptr<FileSampleStream> openRampStream(SampleStreamer& streamer, const std::string& path,
                                                 int64_t frames, int64_t preload)
{
    PcmLayout layout;
    layout.dataOffset = wavDataOffset;
    layout.frameCount = static_cast<uint64_t>(frames);
    auto source =
        std::make_unique<PcmStreamSource>(StreamFile::open(path.c_str()), layout, SampleFormat::Int16);
    std::string error;
    auto stream = streamer.open(frames, preload, 2, std::move(source), error);
    EXPECT_TRUE(stream) << error;
    return stream;
}

// Frames [from, to) of the region against the ramp.
bool rampMatches(const FileSampleStream& stream, int64_t from, int64_t to)
{
    const auto* values = reinterpret_cast<const int16_t*>(stream.region());
    for (int64_t i = from; i < to; ++i)
        if (values[i] != rampAt(i))
            return false;
    return true;
}

// Pages of [begin, begin + bytes) that hold memory now.
size_t residentPages(const uint8_t* begin, size_t bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(begin) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(begin) + bytes - start;
    std::vector<unsigned char> flags((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(start), length, flags.data()) != 0)
        return 0;
    size_t count = 0;
    for (unsigned char f : flags)
        count += f & 1;
    return count;
}
} // namespace

TEST(SampleStreamer, FillsAheadOfItsVoicesEvictsWhenUnplayedAndRefillsForANewVoice)
{
    TempDir dir;
    constexpr int64_t frames = 600000, preload = 16384;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer streamer(quickTiming());
    const uint64_t underrunsBefore = streamer.underrunCount(); // streams gone count for the process
    auto stream = openRampStream(streamer, path, frames, preload);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->readableFrames(), preload);
    EXPECT_TRUE(rampMatches(*stream, 0, preload));

    // Unplayed, the reader leaves it at its preload.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(stream->readableFrames(), preload);

    stream->voiceStarted(0);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() >= 65536; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_LE(stream->readableFrames(), 65536 + 8192) << "fills a window ahead, not the whole sample";

    stream->voiceReached(400000);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() >= 400000 + 65536; }));
    EXPECT_TRUE(rampMatches(*stream, 0, stream->readableFrames()));
    const size_t regionBytes = static_cast<size_t>(frames) * 2;
    EXPECT_GT(residentPages(stream->region(), regionBytes) * 4096, size_t{400000 * 2});

    // Nobody plays it: back to the preload, the pages beyond it dropped.
    stream->voiceStopped();
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == preload; }));
    EXPECT_TRUE(
        waitFor([&] { return residentPages(stream->region(), regionBytes) <= preload * 2 / 4096 + 1; }));
    EXPECT_TRUE(rampMatches(*stream, 0, preload));

    // A new voice from the start: filled again, the same frames.
    stream->voiceStarted(0);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() >= 65536; }));
    stream->voiceReached(frames);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == frames; }));
    EXPECT_TRUE(rampMatches(*stream, 0, frames));
    stream->voiceStopped();
    EXPECT_EQ(streamer.underrunCount(), underrunsBefore);
}

// A zone that starts far into the sample: its start and a preload's worth
// after it stay in memory for good, also while the reader fills and evicts
// for other voices; a zone played backwards keeps everything before its end.
TEST(SampleStreamer, ZoneStartsStayInMemoryThroughFillsAndEvictions)
{
    TempDir dir;
    constexpr int64_t frames = 600000, preload = 4096;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer streamer(quickTiming());
    auto stream = openRampStream(streamer, path, frames, preload);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->preloadWindow(), preload);

    // While a voice makes the reader fill, a second zone starts further in.
    stream->voiceStarted(0);
    EXPECT_TRUE(stream->keepStartResident(35000, false));
    EXPECT_GE(stream->readableFrames(), 35000 + preload);
    EXPECT_EQ(stream->preloadFrames(), 35000 + preload);
    EXPECT_TRUE(stream->keepStartResident(1000, false)); // nearer: nothing changes
    EXPECT_EQ(stream->preloadFrames(), 35000 + preload);
    stream->voiceReached(300000);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() >= 300000; }));
    stream->voiceStopped();
    // Evicted down to the zones' starts, not to the first preload.
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == 35000 + preload; }));
    EXPECT_TRUE(rampMatches(*stream, 0, 35000 + preload));

    // Backwards from frame 500000: every frame before it; past the end: all.
    EXPECT_TRUE(stream->keepStartResident(500000, true));
    EXPECT_GE(stream->readableFrames(), 500000);
    EXPECT_TRUE(stream->keepStartResident(frames + 10, false));
    EXPECT_EQ(stream->readableFrames(), frames);
    EXPECT_TRUE(rampMatches(*stream, 0, frames));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stream->readableFrames(), frames);
}

TEST(SampleStreamer, AVoiceStartingDuringEvictionKeepsItsFrames)
{
    TempDir dir;
    constexpr int64_t frames = 200000, preload = 8192;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer::Timing timing = quickTiming();
    timing.evictAfterMillis = 0;
    SampleStreamer streamer(timing);
    auto stream = openRampStream(streamer, path, frames, preload);
    ASSERT_TRUE(stream);
    // Voices come and go all the time while the reader evicts whenever none
    // plays: whatever a voice saw readable must hold the file's frames.
    for (int round = 0; round < 300; ++round)
    {
        stream->voiceStarted(frames);
        const int64_t readable = stream->readableFrames();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(rampMatches(*stream, 0, readable)) << "round " << round;
        stream->voiceStopped();
    }
}

TEST(SampleStreamer, AFileTruncatedWhileItPlaysGivesSilenceBeyondAndACountedError)
{
    TempDir dir;
    constexpr int64_t frames = 400000, preload = 8192;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer streamer(quickTiming());
    const uint64_t underrunsBefore = streamer.underrunCount();
    auto stream = openRampStream(streamer, path, frames, preload);
    ASSERT_TRUE(stream);
    stream->voiceStarted(0);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() >= 65536; }));
    constexpr int64_t kept = 100000;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(wavDataOffset + kept * 2)), 0);
    stream->voiceReached(frames);
    ASSERT_TRUE(waitFor([&] { return stream->hasFailed(); }));
    EXPECT_EQ(stream->readableLimit(), kept);
    EXPECT_EQ(stream->readableFrames(), kept);
    EXPECT_TRUE(rampMatches(*stream, 0, kept));
    // Beyond it the region stays zero: silence for any kernel that looked.
    const auto* values = reinterpret_cast<const int16_t*>(stream->region());
    EXPECT_EQ(values[kept], 0);
    EXPECT_EQ(stream->readFailures(), 1u);
    EXPECT_EQ(streamer.underrunCount(), underrunsBefore + 1);
    // A waiting renderer is not held up by the failed stream.
    EXPECT_TRUE(streamer.waitForVoices(65536, 1000));
    stream->voiceStopped();
}

TEST(SampleStreamer, AFileDeletedWhileItPlaysStillPlaysFromItsOpenDescriptor)
{
    TempDir dir;
    constexpr int64_t frames = 300000, preload = 8192;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer streamer(quickTiming());
    auto stream = openRampStream(streamer, path, frames, preload);
    ASSERT_TRUE(stream);
    ASSERT_EQ(unlink(path.c_str()), 0);
    stream->voiceStarted(0);
    stream->voiceReached(frames);
    ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == frames; }));
    EXPECT_TRUE(rampMatches(*stream, 0, frames));
    EXPECT_FALSE(stream->hasFailed());
    stream->voiceStopped();
}

TEST(SampleStreamer, TheUnderrunsOfAStreamOutliveIt)
{
    TempDir dir;
    const std::string path = dir.write("ramp.wav", rampWav(50000));
    SampleStreamer streamer(quickTiming());
    const uint64_t before = streamer.underrunCount();
    auto stream = openRampStream(streamer, path, 50000, 8192);
    ASSERT_TRUE(stream);
    stream->countUnderrun();
    stream->countUnderrun();
    EXPECT_EQ(streamer.underrunCount(), before + 2);
    stream.reset();
    EXPECT_EQ(streamer.underrunCount(), before + 2);
}

TEST(SampleStreamer, AnOfflineRendererWaitsUntilEveryPlayedStreamIsAheadOfItsVoices)
{
    TempDir dir;
    constexpr int64_t frames = 500000;
    const std::string path = dir.write("ramp.wav", rampWav(frames));
    SampleStreamer::Timing timing = quickTiming();
    timing.pollMillis = timing.idlePollMillis = 200; // only a waiter makes it look sooner
    SampleStreamer streamer(timing);
    auto stream = openRampStream(streamer, path, frames, 8192);
    ASSERT_TRUE(stream);
    stream->voiceStarted(300000);
    EXPECT_TRUE(streamer.waitForVoices(32768, 5000));
    EXPECT_GE(stream->readableFrames(), 300000 + 32768);
    EXPECT_TRUE(rampMatches(*stream, 0, stream->readableFrames()));
    stream->voiceStopped();
}

TEST(SamplePreloadSetting, ZeroTurnsStreamingOffSmallValuesRiseToTheMinimumNegativeIsRefused)
{
    const int64_t saved = samplePreloadFrames();
    EXPECT_EQ(defaultSamplePreloadFrames, 65536);
    struct Row
    {
        int64_t asked;
        int64_t kept;
    } rows[] = {{100000, 100000},
                {-1, 100000},
                {0, 0},
                {1, minSamplePreloadFrames},
                {minSamplePreloadFrames, minSamplePreloadFrames},
                {65536, 65536}};
    for (const Row& row : rows)
    {
        setSamplePreloadFrames(row.asked);
        EXPECT_EQ(samplePreloadFrames(), row.kept) << row.asked;
    }
    setSamplePreloadFrames(saved);
}

// ---------------------------------------------------------------------------
// Sources: streamed frames equal to the decode of the whole file.

namespace
{
// Writes interleaved float frames with libsndfile in the given format.
using fixtures::writeSndfile;

std::vector<float> testTone(size_t frames, int channels)
{
    std::vector<float> values(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            values[i * channels + c] = 0.6f * std::sin(0.01f * i * (c + 1)) + 0.3f * std::sin(0.37f * i);
    return values;
}

// Everything libsndfile decodes from path at once, packed as the source packs.
std::vector<uint8_t> wholeSndfile(const std::string& path, SampleFormat format, int outChannels)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<uint8_t> out;
    if (file == nullptr)
        return out;
    std::vector<uint8_t> scratch(static_cast<size_t>(info.frames) * info.channels * 4);
    sf_count_t got = 0;
    if (format == SampleFormat::Int16)
        got = sf_readf_short(file, reinterpret_cast<short*>(scratch.data()), info.frames);
    else if (format == SampleFormat::Int24)
        got = sf_readf_int(file, reinterpret_cast<int*>(scratch.data()), info.frames);
    else
        got = sf_readf_float(file, reinterpret_cast<float*>(scratch.data()), info.frames);
    sf_close(file);
    out.resize(static_cast<size_t>(got) * bytesPerSample(format) * outChannels);
    SndfileStreamSource::pack(scratch.data(), static_cast<size_t>(got), info.channels, outChannels, format,
                              out.data());
    return out;
}

// Streams the whole sample (played to its end) and returns its frame bytes.
std::vector<uint8_t> streamWhole(SampleStreamer& streamer, int64_t frames, size_t frameBytes,
                                 std::unique_ptr<SampleStreamSource> source)
{
    std::string error;
    auto stream = streamer.open(frames, 4096, frameBytes, std::move(source), error);
    if (!stream)
        return {};
    stream->voiceStarted(0);
    for (int64_t at = 0; at < frames && !stream->hasFailed(); at = stream->readableFrames())
    {
        stream->voiceReached(at);
        waitFor([&] { return stream->readableFrames() > at || stream->hasFailed(); });
    }
    stream->voiceStopped();
    return std::vector<uint8_t>(
        stream->region(), stream->region() + static_cast<size_t>(stream->readableFrames()) * frameBytes);
}
} // namespace

TEST(StreamSources, LibsndfileFilesStreamAsTheyDecodeWhole)
{
    TempDir dir;
    struct Row
    {
        const char* name;
        int format;
        int channels;
        SampleFormat target;
    } rows[] = {
        {"mono16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, SampleFormat::Int16},
        {"stereo24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, SampleFormat::Int24},
        {"stereo.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, SampleFormat::Float32},
        {"three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, SampleFormat::Float32}, // first two channels
    };
    SampleStreamer streamer(quickTiming());
    for (const Row& row : rows)
    {
        const std::string path = dir.file(row.name);
        ASSERT_TRUE(writeSndfile(path, row.format, row.channels, testTone(150000, row.channels))) << row.name;
        const int out = std::min(row.channels, 2);
        SndfileStreamSource::Info info;
        auto source = SndfileStreamSource::open(StreamFile::open(path.c_str()), row.target, out, info);
        ASSERT_TRUE(source) << row.name;
        EXPECT_EQ(info.channels, row.channels);
        const std::vector<uint8_t> whole = wholeSndfile(path, row.target, out);
        const std::vector<uint8_t> streamed =
            streamWhole(streamer, info.frames, bytesPerSample(row.target) * out, std::move(source));
        EXPECT_EQ(streamed.size(), whole.size()) << row.name;
        EXPECT_TRUE(streamed == whole) << row.name;
    }
}

TEST(StreamSources, PcmFramesConvertAsTheWavReaderConvertsThem)
{
    // One sample of each source encoding, and the bytes each target holds.
    struct Row
    {
        uint16_t bits;
        bool isFloat;
        Bytes raw;
        SampleFormat target;
        Bytes expected;
    } rows[] = {
        {8, false, {0x00}, SampleFormat::Int16, {0x00, 0x80}},        // -128 -> -32768
        {8, false, {0xFF}, SampleFormat::Int16, {0x00, 0x7F}},        // 127 -> 32512
        {16, false, {0x34, 0x92}, SampleFormat::Int16, {0x34, 0x92}}, // as it is
        {24, false, {0x01, 0x02, 0x83}, SampleFormat::Int24, {0x01, 0x02, 0x83}},
        {16, false, {0x00, 0x40}, SampleFormat::Float32, {0, 0, 0, 0x3F}}, // 0.5
    };
    for (const Row& row : rows)
    {
        PcmLayout layout;
        layout.bits = row.bits;
        layout.isFloat = row.isFloat;
        Bytes out(row.expected.size());
        PcmStreamSource::convert(row.raw.data(), nullptr, 1, layout, row.target, out.data());
        EXPECT_EQ(out, row.expected) << row.bits << " bits";
    }
    // A SoundFont point with its sm24 byte: the 16-bit high part above it.
    PcmLayout sf24;
    const uint8_t high[] = {0x34, 0x92};
    const uint8_t low[] = {0x56};
    uint8_t out[3];
    PcmStreamSource::convert(high, low, 1, sf24, SampleFormat::Int24, out);
    EXPECT_EQ(out[0], 0x56);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x92);
}

namespace
{
struct MemoryOgg
{
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

bool readBytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    uint8_t piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
        bytes.insert(bytes.end(), piece, piece + n);
    std::fclose(f);
    return !bytes.empty();
}
} // namespace

TEST(StreamSources, AnOggRangeInsideALargerFileStreamsAsItsWholeDecode)
{
    TempDir dir;
    const std::string ogg = dir.file("mono.ogg");
    ASSERT_TRUE(writeSndfile(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, testTone(120000, 1)));
    std::vector<uint8_t> oggBytes;
    ASSERT_TRUE(readBytes(ogg, oggBytes));
    // The stream sits between other bytes, as a sample in an SF3 smpl chunk.
    Bytes bank(777, 0xAB);
    append(bank, oggBytes);
    append(bank, Bytes(333, 0xCD));
    const std::string path = dir.write("bank.sf3", bank);

    // The whole decode, from memory.
    std::vector<uint8_t> whole;
    {
        MemoryOgg memory{&oggBytes};
        ov_callbacks callbacks{[](void* out, size_t size, size_t count, void* data) -> size_t
                               {
                                   auto& m = *static_cast<MemoryOgg*>(data);
                                   const size_t n = std::min(size * count, m.bytes->size() - m.at);
                                   std::memcpy(out, m.bytes->data() + m.at, n);
                                   m.at += n;
                                   return n / size;
                               },
                               nullptr, nullptr, nullptr};
        OggVorbis_File file;
        ASSERT_EQ(ov_open_callbacks(&memory, &file, nullptr, 0, callbacks), 0);
        int section = 0;
        float** pcm = nullptr;
        long got;
        while ((got = ov_read_float(&file, &pcm, 4096, &section)) > 0)
            for (long i = 0; i < got; ++i)
            {
                const float v = std::max(-1.0f, std::min(1.0f, pcm[0][i]));
                const auto* p = reinterpret_cast<const uint8_t*>(&v);
                whole.insert(whole.end(), p, p + 4);
            }
        ov_clear(&file);
    }

    int64_t frames = 0;
    int rate = 0;
    auto source =
        VorbisRangeStreamSource::open(StreamFile::open(path.c_str()), 777, oggBytes.size(), frames, rate);
    ASSERT_TRUE(source);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(static_cast<size_t>(frames) * 4, whole.size());
    SampleStreamer streamer(quickTiming());
    std::string error;
    auto stream = streamer.open(frames, 4096, 4, std::move(source), error);
    ASSERT_TRUE(stream);
    // Played to the end, dropped, played again: the seek back to the preload
    // decodes the same frames.
    for (int pass = 0; pass < 2; ++pass)
    {
        stream->voiceStarted(0);
        stream->voiceReached(frames);
        ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == frames; })) << pass;
        EXPECT_EQ(std::memcmp(stream->region(), whole.data(), whole.size()), 0) << pass;
        stream->voiceStopped();
        ASSERT_TRUE(waitFor([&] { return stream->readableFrames() == 4096; })) << pass;
    }
}
