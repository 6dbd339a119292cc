// The extensible WAV format (tag 0xFFFE): read as the PCM or float file its
// subformat names, in memory and from a file; anything else is refused.
#include "LoaderFixtures.h"
#include "SampleBuffers.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>

using namespace fixtures;

namespace
{
// The fmt bytes go in exactly as given, with no check here, so a test can hand over a chunk that
// is too short or contradicts itself.
Bytes extensibleWav(const Bytes& fmt, const Bytes& frames)
{
    return riff("WAVE", concat({chunk("fmt ", fmt), chunk("data", frames)}));
}
} // namespace

TEST(WavExtensible, ReadsAsThePlainFormatOfItsSubformat)
{
    Bytes floats;
    // The innermost call runs first, giving 0.5, -0.25, 1.0, 0.125. As stereo that is two frames:
    // left 0.5 and 1.0, right -0.25 and 0.125.
    putFloat(putFloat(putFloat(putFloat(floats, 0.5f), -0.25f), 1.0f), 0.125f);
    struct Case
    {
        const char* name;
        uint16_t subformat, channels, bits;
        Bytes frames;
    };
    const Case cases[] = {
        {"16-bit PCM mono", 1, 1, 16, samples16({0x8000, 0x7FFF, 1, 0xFFFF})},
        {"24-bit PCM stereo", 1, 2, 24, noiseBytes(6 * 5, 7)},
        {"32-bit PCM mono", 1, 1, 32, noiseBytes(4 * 6, 9)},
        {"32-bit float stereo", 3, 2, 32, floats},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        // Both files carry the same frames and differ only in the fmt chunk, so the plain one
        // serves as the reference and random noise can be used as sample data.
        const Bytes plainFile = wavFile(c.subformat, c.channels, 48000, c.bits, c.frames);
        const Bytes extFile =
            extensibleWav(extensibleFmtData(c.subformat, c.channels, 48000, c.bits), c.frames);
        OrvanelSampleBuffer plain, ext, fromFile;
        std::string error;
        // ASSERT, since two reads that both failed could leave empty channels, which would compare
        // as equal.
        ASSERT_TRUE(readWavBytes(plain, ByteView(plainFile), error)) << c.name << ": " << error;
        ASSERT_TRUE(readWavBytes(ext, ByteView(extFile), error)) << c.name << ": " << error;
        EXPECT_EQ(leftOf(ext), leftOf(plain)) << c.name;
        EXPECT_EQ(rightOf(ext), rightOf(plain)) << c.name;
        EXPECT_EQ(ext.sampleRate, 48000) << c.name;
        const std::string path = dir.write("ext.wav", extFile);
        ASSERT_TRUE(readWavFile(fromFile, path.c_str(), error)) << c.name << ": " << error;
        EXPECT_EQ(leftOf(fromFile), leftOf(plain)) << c.name;
        EXPECT_EQ(rightOf(fromFile), rightOf(plain)) << c.name;
    }
}

TEST(WavExtensible, RefusesAMissingOrForeignSubformat)
{
    const Bytes frames = samples16({1, 2, 3, 4});
    Bytes noExtension = fmtData(0xFFFE, 1, 44100, 16); // 16 bytes, no subformat at all
    Bytes emptyExtension = fmtData(0xFFFE, 1, 44100, 16);
    put16(emptyExtension, 0);
    Bytes shortExtension = extensibleFmtData(1, 1, 44100, 16);
    shortExtension[16] = 21; // extension size too small to hold the GUID
    Bytes cutGuid = extensibleFmtData(1, 1, 44100, 16);
    // A full extensible fmt chunk has 40 bytes. Dropping the last one cuts the GUID while the
    // extension size field stays as it was.
    cutGuid.resize(39);
    struct Case
    {
        const char* name;
        Bytes fmt;
    };
    // The first four cases are wrong in length or declared size. The others are complete but name
    // something other than PCM or float: the foreign GUID starts with tag 1, so a reader that
    // looked at the tag alone would accept it.
    const Case cases[] = {
        {"no extension", noExtension},
        {"extension size 0", emptyExtension},
        {"extension size 21", shortExtension},
        {"GUID cut short", cutGuid},
        {"ADPCM subformat", extensibleFmtData(2, 1, 44100, 16)},
        {"A-law subformat", extensibleFmtData(6, 1, 44100, 16)},
        {"PCM tag in a foreign GUID", extensibleFmtData(1, 1, 44100, 16, Bytes(14, 0x11))},
        {"extensible inside the subformat", extensibleFmtData(0xFFFE, 1, 44100, 16)},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        const Bytes file = extensibleWav(c.fmt, frames);
        OrvanelSampleBuffer buffer;
        std::string error;
        EXPECT_FALSE(readWavBytes(buffer, ByteView(file), error)) << c.name;
        EXPECT_EQ(error, "Only PCM and 32-bit float WAV files are supported.") << c.name;
        const std::string path = dir.write("bad.wav", file);
        EXPECT_FALSE(readWavFile(buffer, path.c_str(), error)) << c.name;
        EXPECT_EQ(error, "Only PCM and 32-bit float WAV files are supported.") << c.name;
        // Checked after both reads, so neither failure may leave frames behind in the shared
        // buffer.
        EXPECT_TRUE(leftOf(buffer).empty()) << c.name;
    }
}
