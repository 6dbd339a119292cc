// The streaming WAV writer: headers and sample coding of each depth, the
// triangular dither's statistics, and the temporary file's life.

#include "engine/WavFileWriter.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Hidden names are included, so a leftover temporary file shows up. The order is whatever readdir
// gives, so whole lists are compared only where one name is expected. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> namesIn(const std::string& path)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(path.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                found.emplace_back(entry->d_name);
        closedir(dir);
    }
    return found;
}

// Stream buffer iterators take the bytes as they are, whitespace included. A file that cannot be
// opened gives an empty vector.
std::vector<uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads count bytes, lowest first: 44 AC 00 00 gives 0x0000AC44 = 44100. The count may be at most
// 4, and at + count must lie within the vector, as nothing is checked here.
uint32_t le(const std::vector<uint8_t>& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<uint32_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
    return value;
}

// Takes a writer through its whole life and reads the target only after commit, when it is in
// place. The frame count comes from left alone, so right must be at least as long. The checks are
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> writeFile(const std::string& path, int bits, const std::vector<float>& left,
                               const std::vector<float>& right)
{
    WavFileWriter writer;
    std::string error;
    EXPECT_TRUE(writer.open(path, bits, 44100, error)) << error;
    EXPECT_TRUE(writer.write(left.data(), right.data(), static_cast<int>(left.size()), error)) << error;
    EXPECT_TRUE(writer.commit(error)) << error;
    return readAll(path);
}
} // namespace

TEST(WavFileWriter, HeadersOfEveryDepth)
{
    fixtures::TempDir folder;
    const std::vector<float> left = {0.0f, 0.5f, -0.5f}, right = {0.25f, -1.0f, 1.0f};
    // Where the samples start follows from the chunks before them. PCM: 12 bytes of RIFF header, 8
    // + 16 of fmt and 8 of data header make 44. Float, format 3: 12, 8 + 18, a fact chunk of 12
    // and 8 make 58.
    struct Row
    {
        int bits;
        uint32_t format, fmtSize, dataAt;
    } rows[] = {{16, 1, 16, 44}, {24, 1, 16, 44}, {32, 3, 18, 58}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.bits);
        const std::vector<uint8_t> file = writeFile(folder.path() + "/h.wav", row.bits, left, right);
        const uint32_t frameBytes = 2 * static_cast<uint32_t>(row.bits / 8);
        // Three frames: 44 + 12 = 56 bytes at 16 bits, 58 + 24 = 82 at 32. Asserted because the
        // reads below index into the vector.
        ASSERT_EQ(file.size(), row.dataAt + 3 * frameBytes);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        // The RIFF size leaves out its own eight bytes of identifier and length, so a 56-byte file
        // states 48.
        EXPECT_EQ(le(file, 4, 4), file.size() - 8);
        EXPECT_EQ(le(file, 16, 4), row.fmtSize);
        EXPECT_EQ(le(file, 20, 2), row.format);
        EXPECT_EQ(le(file, 22, 2), 2u);
        EXPECT_EQ(le(file, 24, 4), 44100u);
        EXPECT_EQ(le(file, 28, 4), 44100u * frameBytes);
        EXPECT_EQ(le(file, 32, 2), frameBytes);
        EXPECT_EQ(le(file, 34, 2), static_cast<uint32_t>(row.bits));
        if (row.bits == 32)
        {
            // The fact chunk follows fmt directly, at 12 + 26 = 38. Its length stands at 42 and
            // the frame count at 46.
            EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 42), "fact");
            EXPECT_EQ(le(file, 46, 4), 3u); // frames
        }
        EXPECT_EQ(std::string(file.begin() + row.dataAt - 8, file.begin() + row.dataAt - 4), "data");
        EXPECT_EQ(le(file, row.dataAt - 4, 4), 3 * frameBytes);
    }
}

TEST(WavFileWriter, PcmIsRoundedAndClippedFloatIsExact)
{
    fixtures::TempDir folder;
    const float nan = std::nanf("");
    const std::vector<float> left = {0.5f, -1.0f, 2.0f, -3.0f, nan, 1.0f / 8388608.0f};
    const std::vector<float> right = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<uint8_t> pcm = writeFile(folder.path() + "/24.wav", 24, left, right);
    // Full scale is 8388608 steps: 0.5 gives 4194304, and one step gives 1. 2.0 and -3.0 are
    // clipped to the ends of the range, which reaches one step further down than up, and NaN
    // becomes 0.
    const int32_t expected[] = {4194304, -8388608, 8388607, -8388608, 0, 1};
    // Frames are 6 bytes, left first. Shifting the 24-bit value up by 8 puts its sign into bit 31,
    // and shifting back as a signed number spreads it: 0x800000 becomes -8388608.
    for (size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(static_cast<int32_t>(le(pcm, 44 + i * 6, 3) << 8) >> 8, expected[i]) << i;

    const std::vector<uint8_t> fl = writeFile(folder.path() + "/32.wav", 32, left, right);
    // Here frames are 8 bytes and start at 58. The float is rebuilt from its bits, and 2.0 and
    // -3.0 must come back unclipped. NaN needs its own test since it never equals itself.
    for (size_t i = 0; i < left.size(); ++i)
    {
        float value = 0.0f;
        const uint32_t bits = le(fl, 58 + i * 8, 4);
        std::memcpy(&value, &bits, 4);
        if (std::isnan(left[i]))
            EXPECT_TRUE(std::isnan(value));
        else
            EXPECT_EQ(value, left[i]) << i;
    }
}

// Triangular dither of one step: the error of each sample stays within one
// step, averages to zero, has the variance of the sum of two uniform values
// (1/6 step squared) plus rounding; digital silence stays silent.
TEST(WavFileWriter, SixteenBitsAreDitheredTriangularly)
{
    fixtures::TempDir folder;
    const size_t count = 200000;
    // 0.3 / 32768 * 1000 is 300 / 32768, so the left channel sits 300 steps above zero.
    std::vector<float> left(count, 0.3f / 32768.0f * 1000.0f), right(count, 0.0f);
    const std::vector<uint8_t> file = writeFile(folder.path() + "/16.wav", 16, left, right);
    double sum = 0.0, squares = 0.0;
    // From a whole step, a triangular dither value passes half a step with probability 1/8 on each
    // side. The result is then 299 or 301 instead of 300, which gives a mean square error of 2/8 =
    // 0.25.
    const double exact = 300.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double value = static_cast<int16_t>(le(file, 44 + i * 4, 2));
        const double error = value - exact;
        // One step of dither plus half a step of rounding.
        ASSERT_LE(std::fabs(error), 1.5) << i;
        sum += error;
        squares += error * error;
        ASSERT_EQ(le(file, 46 + i * 4, 2), 0u) << "silence is not dithered";
    }
    // With a mean square of 0.25 the average of 200000 independent errors strays by about 0.5 /
    // 447 = 0.0011, so a bound of 0.01 is not reached by chance.
    EXPECT_NEAR(sum / count, 0.0, 0.01);
    // E[(round(x + d) - x)^2] for x 0.3 above an integer and d triangular on (-1, 1).
    EXPECT_NEAR(squares / count, 0.25, 0.03);
}

TEST(WavFileWriter, TheTargetAppearsOnlyAtCommitAndAbandonLeavesNothing)
{
    fixtures::TempDir folder;
    const std::string target = folder.path() + "/out.wav";
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // a writer opens the same path.
    std::ofstream(target) << "old";
    const std::vector<float> samples(512, 0.25f);
    std::string error;
    {
        WavFileWriter writer;
        ASSERT_TRUE(writer.open(target, 24, 48000, error)) << error;
        ASSERT_TRUE(writer.write(samples.data(), samples.data(), 512, error));
        EXPECT_EQ(namesIn(folder.path()).size(), 2u); // the target and the hidden temporary file
        EXPECT_EQ(readAll(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
        writer.abandon();
    }
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(readAll(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    {
        // The destructor alone has to remove the temporary file and leave the target as it was.
        WavFileWriter writer; // destroyed without commit
        ASSERT_TRUE(writer.open(target, 16, 48000, error));
    }
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"out.wav"});

    // A commit replaces the existing target as a whole: 44 + 2048 bytes, with nothing else left in
    // the folder.
    const std::vector<uint8_t> file = writeFile(target, 16, samples, samples);
    EXPECT_EQ(file.size(), 44u + 512u * 4u);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"out.wav"});

    WavFileWriter writer;
    // A missing folder is reported by open already, with the system's own message.
    EXPECT_FALSE(writer.open(folder.path() + "/none/out.wav", 16, 48000, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Beyond what a plain header can describe the file is RF64: from the start
// when the length is known, rewritten at commit when an open length outgrew
// it. libsndfile reads every sample back; below the limit the file stays
// plain. (The limit is lowered here so the files stay small.)
TEST(WavFileWriter, AudioBeyondThePlainLimitIsWrittenAsRf64)
{
    fixtures::TempDir folder;
    std::vector<float> left(3000), right(3000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.5);
        right[i] = static_cast<float>(std::cos(0.02 * static_cast<double>(i)) * 0.25);
    }
    // An expectedFrames of 0 stands for an open length. 3000 frames take 12000, 18000 or 24000
    // bytes, all over the limit of 8000. 1000 frames take 6000 at 24 bits and exactly 8000 at 32
    // bits, and reaching the limit still gives a plain file.
    struct Row
    {
        int bits;
        uint64_t expectedFrames;
        int frames;
        bool rf64;
    } rows[] = {{16, 3000, 3000, true}, {24, 3000, 3000, true}, {32, 3000, 3000, true},
                {16, 0, 3000, true},    {24, 0, 3000, true},    {32, 0, 3000, true},
                {24, 0, 1000, false},   {32, 1000, 1000, false}};
    const uint64_t limit = 1000 * 2 * 4; // 1000 frames of 32-bit stereo
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.bits) + " bits, expected " + std::to_string(row.expectedFrames) +
                     ", " + std::to_string(row.frames) + " frames");
        const std::string path = folder.path() + "/long.wav";
        WavFileWriter writer(limit);
        std::string error;
        ASSERT_TRUE(writer.open(path, row.bits, 48000, error, row.expectedFrames)) << error;
        // Written in pieces, so an open length passes the limit in the middle of the writing. The
        // frame counts have to be multiples of 500, or the last piece would read past the vectors.
        for (int at = 0; at < row.frames; at += 500)
            ASSERT_TRUE(writer.write(left.data() + at, right.data() + at, 500, error)) << error;
        ASSERT_TRUE(writer.commit(error)) << error;
        // Asked after commit, because a file of open length may turn into RF64 only there.
        EXPECT_EQ(writer.isRf64(), row.rf64);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"long.wav"});

        const std::vector<uint8_t> bytes = readAll(path);
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), row.rf64 ? "RF64" : "RIFF");
        // libsndfile wants the format field zero when it opens a file for reading.
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, row.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
        EXPECT_EQ(info.frames, row.frames);
        EXPECT_EQ(info.channels, 2);
        std::vector<float> frames(static_cast<size_t>(row.frames) * 2);
        EXPECT_EQ(sf_readf_float(file, frames.data(), row.frames), row.frames);
        sf_close(file);
        // 32-bit float must come back exactly. 24 bits get two steps, and 16 bits 2.5 steps, which
        // covers the 1.5 that dither and rounding can add.
        const double step = row.bits == 32 ? 0.0 : (row.bits == 24 ? 2.0 / 8388608.0 : 2.5 / 32768.0);
        for (int i = 0; i < row.frames; i += 97)
        {
            EXPECT_NEAR(frames[static_cast<size_t>(i) * 2], left[static_cast<size_t>(i)], step) << i;
            EXPECT_NEAR(frames[static_cast<size_t>(i) * 2 + 1], right[static_cast<size_t>(i)], step) << i;
        }
    }
}

// Symbolic links are followed to the file they name; anything that is not a
// regular file is refused before a temporary file is made.
TEST(WavFileWriter, TargetsAreResolvedThroughLinksToRegularFiles)
{
    fixtures::TempDir folder;
    const std::string real = folder.path() + "/real.wav";
    const std::string link = folder.path() + "/link.wav";
    // The link's text is relative and counts from the link's own folder. real.wav is never created
    // here, so a link to a file that does not exist yet must resolve too.
    ASSERT_EQ(symlink("real.wav", link.c_str()), 0);
    std::string resolved, error;
    ASSERT_TRUE(WavFileWriter::resolveTarget(link, resolved, error)) << error;
    EXPECT_EQ(resolved, folder.path() + "/real.wav");
    const std::string loop = folder.path() + "/loop.wav";
    // A link to itself, which can never be resolved.
    ASSERT_EQ(symlink("loop.wav", loop.c_str()), 0);
    EXPECT_FALSE(WavFileWriter::resolveTarget(loop, resolved, error));
    EXPECT_NE(error.find("Too many levels of symbolic links"), std::string::npos) << error;
    WavFileWriter writer;
    EXPECT_FALSE(writer.open(folder.path(), 24, 48000, error));
    EXPECT_EQ(error, "Cannot render to " + folder.path() + ": it is a folder, not a WAV file.");
    // Only the two links are there: the refused open left no temporary file.
    EXPECT_EQ(namesIn(folder.path()).size(), 2u);
}
