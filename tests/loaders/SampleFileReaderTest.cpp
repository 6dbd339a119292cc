// Instrument samples: WAV (8-bit too) with its "smpl" chunk, FLAC, Ogg
// Vorbis and AIFF through libsndfile (files written by libsndfile here), the
// SFZ generators, and whole WAV instruments.
#include "loaders/SampleFileReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"
#include "loaders/WavInstrumentReader.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace fixtures;

namespace
{
// Lays out a RIFF "smpl" payload: nine 32-bit words, then at most one loop record. The loop list
// holds type, start and end in that order, with the end naming the last frame played. An empty
// list writes a loop count of 0 and stops after 36 bytes; a list of three brings the payload to
// 60.
Bytes smplChunk(uint32_t unity, uint32_t fraction, std::initializer_list<uint32_t> loop)
{
    Bytes smpl;
    for (uint32_t v : {0u, 0u, 22675u, unity, fraction, 0u, 0u})
        put32(smpl, v);
    put32(smpl, loop.size() ? 1 : 0);
    put32(smpl, 0);
    if (loop.size())
    {
        // The loop record opens with its identifier and closes with a fraction and a play count,
        // all zero here, so the caller's three values must land between them.
        put32(smpl, 0);
        for (uint32_t v : loop)
            put32(smpl, v);
        put32(smpl, 0);
        put32(smpl, 0);
    }
    return chunk("smpl", smpl);
}

// Places extra between the format and the data, so a loop stands in the file ahead of the frames
// that limit it. The empty default adds no bytes.
Bytes wav(const Bytes& fmt, const Bytes& data, const Bytes& extra = {})
{
    return riff("WAVE", concat({chunk("fmt ", fmt), extra, chunk("data", data)}));
}

// A file written by libsndfile: frames of two sines, in format.
bool writeWithSndfile(const std::string& path, int format, int channels, int frames)
{
    SF_INFO info{};
    info.samplerate = 32000;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    // Channel c holds 0.5 * sin(i * 0.05 + c), and the second is also negated. Swapped or mixed
    // channels therefore cannot pass for the right ones when the samples are compared later.
    std::vector<float> data(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(i * channels + c)] =
                static_cast<float>(0.5 * std::sin(i * 0.05 + c)) * (c == 0 ? 1.0f : -1.0f);
    const sf_count_t written = sf_writef_float(f, data.data(), frames);
    // Closing completes the file on disk, so it has to happen before a reader opens the path. The
    // count compared afterwards is in frames, not single values, because sf_writef_float counts
    // that way.
    sf_close(f);
    return written == frames;
}
} // namespace

// Runs each case through both entries, the one taking bytes and the one taking a path, and holds
// both results to the same expectations.
TEST(SampleFile, ReadsTheSmplChunksRootAndLoop)
{
    const Bytes data = samples16({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Bytes fmt = fmtData(1, 1, 44100, 16);
    struct Case
    {
        const char* name;
        Bytes smpl;
        // The value -1 means the file names no usable root, as with no chunk or a note of 200. Key
        // 0 is a real root and must stay distinct from it.
        int root;
        // The chunk's fraction counts in 2^32nds of a semitone, so 0x80000000 is half a semitone,
        // or 50 cents.
        double tune;
        bool loop;
        // The end here is one past the last frame played, while the chunk's own end is inclusive:
        // a chunk loop of 2 to 7 is expected as 2 to 8.
        double start, end;
        // Chunk types 0, 1 and 2 map to forward, alternating and backward. Cases without a loop
        // never have this field compared.
        SampleLoopKind kind;
    };
    using K = SampleLoopKind;
    // With ten frames, an end of 1000 is cut to 10, but a start of 10 is already outside and drops
    // the whole loop while the root survives. The end 0xFFFFFFFF guards the inclusive-to-exclusive
    // step: adding one in 32 bits would wrap to 0 and make the loop look reversed, instead of
    // ending at 10.
    const Case cases[] = {
        {"no smpl", {}, -1, 0, false, 0, 0, K::forward},
        {"root only", smplChunk(64, 0, {}), 64, 0, false, 0, 0, K::forward},
        {"root past 127", smplChunk(200, 0, {}), -1, 0, false, 0, 0, K::forward},
        {"half a semitone up", smplChunk(60, 0x80000000u, {}), 60, 50, false, 0, 0, K::forward},
        {"forward loop", smplChunk(60, 0, {0, 2, 7}), 60, 0, true, 2, 8, K::forward},
        {"alternating loop", smplChunk(60, 0, {1, 0, 9}), 60, 0, true, 0, 10, K::alternating},
        {"backward loop", smplChunk(60, 0, {2, 3, 4}), 60, 0, true, 3, 5, K::backward},
        {"end past the frames clamped", smplChunk(60, 0, {0, 4, 1000}), 60, 0, true, 4, 10, K::forward},
        {"start past the frames dropped", smplChunk(60, 0, {0, 10, 20}), 60, 0, false, 0, 0, K::forward},
        {"end before start dropped", smplChunk(60, 0, {0, 6, 2}), 60, 0, false, 0, 0, K::forward},
        {"end at 2^32-1 clamped", smplChunk(60, 0, {0, 1, 0xFFFFFFFFu}), 60, 0, true, 1, 10, K::forward},
        {"chunk cut before its loop", chunk("smpl", Bytes(40, 0)), 0, 0, false, 0, 0, K::forward},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        const Bytes file = wav(fmt, data, c.smpl);
        SampleFile fromBytes, fromFile;
        std::string error;
        ASSERT_TRUE(readWavSampleBytes(ByteView(file), fromBytes, error)) << c.name << ": " << error;
        const std::string path = dir.write("s.wav", file);
        ASSERT_TRUE(readSampleFile(path, fromFile, error)) << c.name << ": " << error;
        for (const SampleFile* s : {&fromBytes, &fromFile})
        {
            ASSERT_NE(s->sample, nullptr);
            EXPECT_EQ(s->sample->frameCount(), 10) << c.name;
            EXPECT_FALSE(s->sample->isStereo()) << c.name;
            EXPECT_EQ(s->sample->fileRootKey, c.root) << c.name;
            EXPECT_DOUBLE_EQ(s->sample->fileTuneCents, c.tune) << c.name;
            EXPECT_EQ(s->sample->fileHasLoop, c.loop) << c.name;
            if (c.loop)
            {
                EXPECT_DOUBLE_EQ(s->sample->fileLoopStart, c.start) << c.name;
                EXPECT_DOUBLE_EQ(s->sample->fileLoopEnd, c.end) << c.name;
                EXPECT_EQ(s->loopKind, c.kind) << c.name;
            }
            // Frame 3 was written as the integer 3, and 3/32768 is exact in a float, so plain
            // equality holds.
            EXPECT_EQ(leftOf(*s->sample)[3], 3.0f / 32768.0f) << c.name;
        }
    }
}

// Eight-bit WAV is unsigned with its zero at 128, so a byte b becomes (b - 128) / 128. The same
// frames go through a plain and an extensible format chunk and must decode alike.
TEST(SampleFile, DecodesEightBitWav)
{
    Bytes ext = extensibleFmtData(1, 2, 8000, 8);
    // Interleaved left and right: 0x00, 0x80, 0x7F on the left give -1, 0 and -1/128; 0xFF, 0x81,
    // 0x40 on the right give 127/128, 1/128 and -0.5.
    const Bytes frames = {0x00, 0xFF, 0x80, 0x81, 0x7F, 0x40};
    TempDir dir;
    for (const Bytes& fmt : {fmtData(1, 2, 8000, 8), ext})
    {
        const Bytes file = wav(fmt, frames);
        SampleFile s;
        std::string error;
        ASSERT_TRUE(readSampleFile(dir.write("e.wav", file), s, error)) << error;
        ASSERT_TRUE(s.sample->isStereo());
        EXPECT_EQ(leftOf(*s.sample), (std::vector<float>{-1.0f, 0.0f, -1.0f / 128}));
        EXPECT_EQ(rightOf(*s.sample), (std::vector<float>{127.0f / 128, 1.0f / 128, -0.5f}));
        EXPECT_EQ(s.sample->data->format, SampleFormat::Int16) << "8-bit points kept as 16-bit ones";
        EXPECT_EQ(s.sample->sampleRate, 8000.0);
    }
    // The single-sample path still refuses 8-bit files.
    OrvanelSampleBuffer buffer;
    std::string error;
    EXPECT_FALSE(readWavBytes(buffer, ByteView(wav(fmtData(1, 1, 8000, 8), frames)), error));
}

// Writes each file with libsndfile, reads it back through readSampleFile, and compares the result
// with the formula that produced it rather than with a second decode.
TEST(SampleFile, ReadsFlacOggAndAiffThroughLibsndfile)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        int format;
        int channels;
        // Largest error allowed: one step of the stored depth for integer formats, a loose 0.05
        // for lossy Vorbis. Float AIFF gets 0, which works because the writer and the check round
        // the same double expression to float.
        float tolerance;
        SampleFormat kept; // the file's own precision
    };
    const Case cases[] = {
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 1.0f / 32768, SampleFormat::Int16},
        {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 1.0f / 8388608, SampleFormat::Int24},
        {"c.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0.05f, SampleFormat::Float32},
        {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1.0f / 32768, SampleFormat::Int16},
        {"e.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2, 0.0f, SampleFormat::Float32},
        {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 1, 1.0f / 128, SampleFormat::Int16},
    };
    constexpr int frames = 5000;
    for (const Case& c : cases)
    {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(writeWithSndfile(path, c.format, c.channels, frames)) << c.name;
        SampleFile s;
        std::string error;
        ASSERT_TRUE(readSampleFile(path, s, error)) << c.name << ": " << error;
        EXPECT_EQ(s.sample->frameCount(), frames) << c.name;
        EXPECT_EQ(s.sample->isStereo(), c.channels == 2) << c.name;
        EXPECT_EQ(s.sample->data->format, c.kept) << c.name;
        EXPECT_EQ(s.sample->data->channels, c.channels) << c.name;
        EXPECT_EQ(s.sample->sampleRate, 32000.0) << c.name;
        EXPECT_EQ(s.sample->fileRootKey, -1) << c.name;
        float worst = 0.0f;
        const std::vector<float> left = leftOf(*s.sample), right = rightOf(*s.sample);
        // The first and last 100 frames are left out of the comparison, so 4800 of the 5000 count
        // towards the worst error.
        for (int i = 100; i < frames - 100; ++i)
        {
            const float expected = static_cast<float>(0.5 * std::sin(i * 0.05));
            worst = std::max(worst, std::abs(left[static_cast<size_t>(i)] - expected));
            // The right channel was written negated, so a correct sample plus the positive sine
            // cancels to zero; the sum itself is the error.
            if (c.channels == 2)
                worst = std::max(worst, std::abs(right[static_cast<size_t>(i)] +
                                                 static_cast<float>(0.5 * std::sin(i * 0.05 + 1))));
        }
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

TEST(SampleFile, ClampsFloatLevelsFromLibsndfile)
{
    TempDir dir;
    const std::string path = dir.file("levels.aiff");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    // A float encoding is needed here, since an integer one could not carry NaN, infinities or
    // levels such as 2.0 into the file.
    info.format = SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const float values[] = {std::nanf(""), 2.0f, -INFINITY, 0.5f, INFINITY, -1.5f};
    ASSERT_EQ(sf_writef_float(f, values, 6), 6);
    sf_close(f);
    SampleFile s;
    std::string error;
    ASSERT_TRUE(readSampleFile(path, s, error)) << error;
    // Exact comparison also catches a NaN that slips through, because NaN equals nothing, itself
    // included.
    EXPECT_EQ(leftOf(*s.sample), (std::vector<float>{0.0f, 1.0f, -1.0f, 0.5f, 1.0f, -1.0f}));
}

// Pins the exact message for each kind of failure and checks that the sample pointer stays null,
// so a caller never finds a half-built sample after a false return.
TEST(SampleFile, RefusesWhatItCannotRead)
{
    TempDir dir;
    dir.makeDir("folder");
    struct Case
    {
        std::string path;
        const char* message;
    };
    // The rates 0x98440900 and 0x80000000 both exceed the largest signed 32-bit value, 2147483647,
    // and would turn negative if narrowed to one. The last case has a single byte for two 8-bit
    // channels, which is half a frame and so counts as none. An empty file reports missing frames,
    // not an unsupported format.
    const Case cases[] = {
        {dir.file("missing.wav"), "Sample file could not be opened."},
        {dir.file("folder"), "Sample file could not be opened."},
        {dir.write("empty.flac", Bytes()), "Sample file has no sample frames."},
        {dir.write("text.ogg", std::string("OggS but not really")), "Sample file format is not supported."},
        {dir.write("short.wav", riff("WAVE", Bytes(4))), "File is not a valid RIFF/WAVE file."},
        {dir.write("eight0.wav", wav(fmtData(1, 1, 0, 8), Bytes{1, 2})), "Unsupported WAV sample rate."},
        {dir.write("eightHuge.wav", wav(fmtData(1, 1, 0x98440900u, 8), Bytes{1, 2})),
         "Unsupported WAV sample rate."},
        {dir.write("rate2pow31.wav", wav(fmtData(1, 1, 0x80000000u, 16), Bytes{1, 2})),
         "Unsupported WAV sample rate."},
        {dir.write("eightNone.wav", wav(fmtData(1, 2, 8000, 8), Bytes{1})), "WAV file has no sample frames."},
    };
    for (const Case& c : cases)
    {
        SampleFile s;
        std::string error;
        EXPECT_FALSE(readSampleFile(c.path, s, error)) << c.path;
        EXPECT_EQ(error, c.message) << c.path;
        EXPECT_EQ(s.sample, nullptr) << c.path;
    }
}

// Names with a leading star are generated, not opened as files, and their case does not matter:
// "*SINE" works like "*sine". Noise is checked apart from the others because it is 48000 frames
// long instead of a single cycle of 1000.
TEST(SampleFile, GeneratesTheSfzWaveforms)
{
    constexpr double pi = 3.14159265358979323846;
    for (const char* name : {"*sine", "*saw", "*square", "*triangle", "*silence", "*SINE"})
    {
        SampleFile s;
        std::string error;
        ASSERT_TRUE(readSampleFile(name, s, error)) << name;
        EXPECT_TRUE(s.generated);
        // The fixed length of 1000 frames per cycle is what ties the sample rate to the pitch:
        // about 261625.57 frames a second makes 261.6255653 cycles.
        ASSERT_EQ(s.sample->frameCount(), 1000) << name;
        // One cycle sounds middle C at its own rate.
        EXPECT_NEAR(s.sample->sampleRate / 1000.0, 261.6255653, 1e-6) << name;
        EXPECT_EQ(s.sample->fileRootKey, 60);
        EXPECT_TRUE(s.sample->fileHasLoop);
        EXPECT_EQ(s.sample->fileLoopStart, 0.0);
        EXPECT_EQ(s.sample->fileLoopEnd, 1000.0);
    }
    SampleFile sine, square, silence, noise;
    std::string error;
    ASSERT_TRUE(readSampleFile("*sine", sine, error));
    // Frame 250 is a quarter of the cycle, where the sine peaks; frame 100 is a tenth of it.
    EXPECT_NEAR(leftOf(*sine.sample)[250], 1.0f, 1e-6);
    EXPECT_NEAR(leftOf(*sine.sample)[100], std::sin(2 * pi * 0.1), 1e-6);
    ASSERT_TRUE(readSampleFile("*square", square, error));
    // The square flips exactly at half the cycle: frame 499 is the last high one and frame 500 the
    // first low one.
    EXPECT_EQ(leftOf(*square.sample)[499], 1.0f);
    EXPECT_EQ(leftOf(*square.sample)[500], -1.0f);
    ASSERT_TRUE(readSampleFile("*silence", silence, error));
    for (float v : leftOf(*silence.sample))
        EXPECT_EQ(v, 0.0f);
    ASSERT_TRUE(readSampleFile("*noise", noise, error));
    EXPECT_EQ(noise.sample->frameCount(), 48000);
    // The mean of v * v over a uniform spread in -1..1 is 1/3, so the average checks the noise's
    // level and spread without depending on particular values.
    double energy = 0.0;
    for (float v : leftOf(*noise.sample))
        energy += v * v;
    EXPECT_NEAR(energy / 48000.0, 1.0 / 3.0, 0.02); // uniform in -1..1
    // The whole name has to match, star included; a longer word or a bare one is not a generator.
    EXPECT_FALSE(isSampleGenerator("*sines"));
    EXPECT_FALSE(isSampleGenerator("sine"));
}

// A WAV becomes an instrument with one region over all keys and velocities. Without a root in the
// file the region falls back to key 60, where the sample itself would report -1.
TEST(WavInstrument, OneRegionRootedAndLoopedByTheSmplChunk)
{
    TempDir dir;
    const Bytes data = samples16({0, 1, 2, 3, 4, 5, 6, 7});
    const Bytes fmt = fmtData(1, 1, 44100, 16);
    struct Case
    {
        const char* name;
        Bytes smpl;
        int root;
        InstrumentLoopMode mode;
        // The correction has the opposite sign to the file's tuning: a fraction of 0x40000000 is a
        // quarter semitone, 25 cents up, so the region is corrected by -25. The loop end is
        // exclusive again, so 2 to 5 becomes 2 to 6.
        double start, end, correction;
    };
    const Case cases[] = {
        {"Plain.wav", {}, 60, InstrumentLoopMode::NoLoop, 0, 0, 0},
        {"Rooted.WAV", smplChunk(48, 0x40000000u, {}), 48, InstrumentLoopMode::NoLoop, 0, 0, -25},
        {"Looped.wav", smplChunk(72, 0, {0, 2, 5}), 72, InstrumentLoopMode::Continuous, 2, 6, 0},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.write(c.name, wav(fmt, data, c.smpl));
        InstrumentDescription d;
        std::string error;
        ASSERT_TRUE(readWavInstrument(path.c_str(), d, error)) << c.name << ": " << error;
        // The instrument is named after the file without its directory or its four-character
        // extension, whatever the case of that extension: "Rooted.WAV" gives "Rooted".
        EXPECT_EQ(d.name, std::string(c.name).substr(0, std::string(c.name).size() - 4));
        ASSERT_EQ(d.regions.size(), 1u);
        const InstrumentRegion& r = d.regions[0];
        EXPECT_EQ(r.loKey, 0);
        EXPECT_EQ(r.hiKey, 127);
        EXPECT_EQ(r.loVelocity, 0);
        EXPECT_EQ(r.hiVelocity, 127);
        EXPECT_EQ(r.rootKey, c.root) << c.name;
        EXPECT_EQ(r.loopMode, c.mode) << c.name;
        EXPECT_DOUBLE_EQ(r.pitchCorrectionCents, c.correction) << c.name;
        if (c.mode == InstrumentLoopMode::Continuous)
        {
            EXPECT_DOUBLE_EQ(r.loopStart, c.start);
            EXPECT_DOUBLE_EQ(r.loopEnd, c.end);
        }
        EXPECT_EQ(r.volumeEnvelope.timing, EnvelopeTiming::StageLength);
        EXPECT_GT(r.volumeEnvelope.release, 0.0);
        ASSERT_NE(r.sample, nullptr);
        EXPECT_EQ(r.sample->frameCount(), 8);
    }
    InstrumentDescription d;
    // A marker set before the failing reads; finding it unchanged at the end shows that a failure
    // leaves the caller's description name alone.
    d.name = "untouched";
    std::string error;
    // The contents decide, not the extension: a FLAC marker under a .wav name is refused. Errors
    // start with the bare file name, so the temporary directory must not show up in them.
    EXPECT_FALSE(readWavInstrument(dir.write("flac.wav", std::string("fLaC....")).c_str(), d, error));
    EXPECT_EQ(error, "flac.wav: File is not a valid RIFF/WAVE file.");
    EXPECT_FALSE(readWavInstrument(dir.file("none.wav").c_str(), d, error));
    EXPECT_EQ(error, "none.wav: Sample file could not be opened.");
    EXPECT_EQ(d.name, "untouched");
}
