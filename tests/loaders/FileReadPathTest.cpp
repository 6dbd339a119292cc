// The file readers take regular files piece by piece (WAV frames) or read
// only the parts they need (SF2 headers and one sample). Whatever the path,
// the result must be the one that parsing the whole file in memory gives:
// the same samples bit for bit, or the same message.

#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include "loaders/FileBytes.h"
#include "loaders/Sf2Reader.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace fixtures;

namespace
{

// Sizes are asserted before contents are compared. A failed ASSERT leaves only this helper, so the
// calling test goes on with its next check; the name tells which case it was.
void expectSameBuffers(const OrvanelSampleBuffer& got, const OrvanelSampleBuffer& want,
                       const std::string& name)
{
    ASSERT_EQ(leftOf(got).size(), leftOf(want).size()) << name;
    ASSERT_EQ(rightOf(got).size(), rightOf(want).size()) << name;
    EXPECT_EQ(got.sampleRate, want.sampleRate) << name;
    EXPECT_TRUE(leftOf(got) == leftOf(want)) << name;
    EXPECT_TRUE(rightOf(got) == rightOf(want)) << name;
}

} // namespace

// Each file is decoded from disk and from its bytes in memory, which shows where the two paths
// differ. Files that decode are also converted one sample at a time from the parsed layout, which
// shows mistakes that both paths share.
TEST(FileReadPath, WavFilesDecodeAsTheirBytesDo)
{
    TempDir dir;
    // The odd length makes the RIFF pad byte matter: the chunk after this one is found only if the
    // padding is counted.
    const Bytes unknownOdd = chunk("junk", Bytes{1, 2, 3});
    struct Case
    {
        const char* name;
        Bytes file;
    };
    // Several pieces of frames, a last piece of odd length, and layouts whose
    // chunk headers lie far apart.
    const Case cases[] = {
        {"16-bit stereo, many pieces", wavFile(1, 2, 48000, 16, noiseBytes(4 * 200003, 1))},
        {"16-bit mono", wavFile(1, 1, 44100, 16, noiseBytes(2 * 70001, 2))},
        {"24-bit stereo", wavFile(1, 2, 96000, 24, noiseBytes(6 * 90001, 3))},
        {"24-bit mono", wavFile(1, 1, 22050, 24, noiseBytes(3 * 5, 4))},
        {"32-bit integer stereo", wavFile(1, 2, 48000, 32, noiseBytes(8 * 70000, 5))},
        {"32-bit float stereo (clamped, NaN)", wavFile(3, 2, 48000, 32, noiseBytes(8 * 70000, 6))},
        {"16-bit tagged float", wavFile(3, 1, 48000, 16, noiseBytes(2 * 1000, 7))},
        {"trailing partial frame", wavFile(1, 2, 48000, 16, noiseBytes(4 * 1000 + 3, 8))},
        {"fmt after data, junk first",
         riff("WAVE",
              concat({unknownOdd, chunk("data", noiseBytes(4 * 100000, 9)),
                      chunk("LIST", noiseBytes(200000, 10)), chunk("fmt ", fmtData(1, 2, 44100, 16))}))},
        {"two data chunks, the last counts",
         riff("WAVE", concat({chunk("fmt ", fmtData(1, 1, 8000, 16)), chunk("data", noiseBytes(70000, 11)),
                              chunk("data", noiseBytes(90000, 12))}))},
        {"truncated data chunk", riff("WAVE", concat({chunk("fmt ", fmtData(1, 2, 8000, 16)),
                                                      chunk("data", noiseBytes(1000, 13), 5000)}))},
        {"small fmt",
         riff("WAVE", concat({chunk("fmt ", Bytes(14, 0)), chunk("data", noiseBytes(100, 14))}))},
        {"eight bits", wavFile(1, 1, 8000, 8, noiseBytes(100, 15))},
        {"not RIFF", noiseBytes(100, 16)},
        {"short", Bytes{'R', 'I', 'F', 'F'}},
    };
    for (const Case& c : cases)
    {
        // The case name is also the file name, so names must be unique within the table and free
        // of slashes.
        const std::string path = dir.write(std::string(c.name) + ".wav", c.file);
        OrvanelSampleBuffer fromFile, fromBytes;
        // Both messages start with the same text that no reader writes. Comparing them afterwards
        // also shows whether one path sets or clears its message where the other leaves it alone.
        std::string fileError = "stale", bytesError = "stale";
        const bool fileOk = readWavFile(fromFile, path.c_str(), fileError);
        const bool bytesOk = readWavBytes(fromBytes, ByteView(c.file), bytesError);
        EXPECT_EQ(fileOk, bytesOk) << c.name;
        EXPECT_EQ(fileError, bytesError) << c.name;
        // Also compared after a failed read, so both paths must leave the same buffer behind then.
        expectSameBuffers(fromFile, fromBytes, c.name);
        // A refused file has no usable layout to convert from.
        if (!bytesOk)
            continue;
        // Both against the plain conversion, sample by sample.
        WavLayout layout;
        std::string error;
        ASSERT_TRUE(parseWavLayout(ByteView(c.file), layout, error)) << c.name;
        std::vector<float> plainLeft, plainRight;
        // Bytes of one sample, which is also the distance from left to right within a frame: for
        // 24-bit stereo the frame is 6 bytes and the right sample starts at 3.
        const uint64_t width = layout.bitsPerSample / 8u;
        for (uint64_t i = 0; i < layout.frameCount; ++i)
        {
            const uint8_t* frame = c.file.data() + layout.dataOffset + i * layout.frameSize;
            const float first = convertWavSample(frame, layout.bitsPerSample, layout.formatTag);
            plainLeft.push_back(first);
            if (layout.channels == 2)
                plainRight.push_back(convertWavSample(frame + width, layout.bitsPerSample, layout.formatTag));
        }
        const OrvanelSampleBuffer plain =
            *makeBuffer(plainLeft, plainRight, static_cast<int32_t>(layout.sampleRate));
        expectSameBuffers(fromFile, plain, c.name);
    }
}

// Loads each bank from disk and from its bytes in memory with the same requested key, and compares
// the success, the root key and the samples.
TEST(FileReadPath, Sf2BanksLoadAsTheirBytesDo)
{
    TempDir dir;
    // A bank whose sample data spans many windows, with the chosen sample
    // far into it, behind headers that are passed over.
    const Bytes points = noiseBytes(2 * 300000, 21);
    // The first three headers each have a reason to be passed over: 0x8001 marks a ROM sample,
    // "short" spans 8 points, and "past end" stops at 300001 while the bank holds 300000 points.
    // "chosen" starts at point 150001, which is byte 300002 of the sample data.
    const Bytes headers =
        concat({sampleHeader("rom", 0, 1000, 44100, 60, 0x8001), sampleHeader("short", 10, 18, 44100, 60),
                sampleHeader("past end", 299000, 300001, 44100, 60),
                sampleHeader("chosen", 150001, 290000, 32000, 0), eosHeader()});
    struct Case
    {
        const char* name;
        Bytes file;
    };
    // The other layouts move or remove what the reader looks for: the header list after the data,
    // the sample chunk one list deeper, no header to choose, or no header chunk at all. In the
    // "past the end" case the chunk states 4600 bytes, a hundred headers of 46 bytes, but is given
    // one.
    const Case cases[] = {
        {"large bank", sf2File(points, headers)},
        {"sample header list after the data, nested lists",
         riff("sfbk", concat({list("sdta", list("deep", chunk("smpl", points))),
                              list("pdta", chunk("shdr", concat({sampleHeader("a", 5, 200000, 48000, 69),
                                                                 eosHeader()})))}))},
        {"only the terminal header", sf2File(rampPoints(100), eosHeader())},
        {"no sample headers", riff("sfbk", list("sdta", chunk("smpl", rampPoints(100))))},
        {"shdr declared past the end",
         riff("sfbk", concat({list("sdta", chunk("smpl", rampPoints(100))),
                              chunk("shdr", sampleHeader("x", 0, 50, 44100, 60), 4600)}))},
        {"not a bank", wavFile(1, 1, 8000, 16, rampPoints(10))},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.write(std::string(c.name) + ".sf2", c.file);
        LoadedInstrument fromFile, fromBytes;
        std::string fileError = "stale", bytesError = "stale";
        const bool fileOk = loadSf2Instrument(path.c_str(), 57, fromFile, fileError);
        const bool bytesOk = loadSf2Bytes(ByteView(c.file), 57, fromBytes, bytesError);
        EXPECT_EQ(fileOk, bytesOk) << c.name;
        // When the bank is refused, the messages must match and the file path must not leave a
        // sample behind.
        if (!bytesOk)
        {
            EXPECT_EQ(fileError, bytesError) << c.name;
            EXPECT_FALSE(fromFile.sample) << c.name;
            continue;
        }
        // A successful load has to clear the message, since it held "stale" before the call.
        EXPECT_EQ(fileError, "") << c.name;
        // Asserted because the sample is dereferenced below.
        ASSERT_TRUE(fromFile.sample) << c.name;
        EXPECT_EQ(fromFile.rootKey, fromBytes.rootKey) << c.name;
        expectSameBuffers(*fromFile.sample, *fromBytes.sample, c.name);
    }
}

// Paths that are not regular files keep their whole-file behaviour.
TEST(FileReadPath, NonRegularFilesKeepTheirMessages)
{
    TempDir dir;
    OrvanelSampleBuffer buffer;
    std::string error;
    EXPECT_FALSE(readWavFile(buffer, dir.path().c_str(), error));
    EXPECT_EQ(error, "WAV file could not be opened.");
    // This device yields zeros without end, so a reader that waited for the end of the file would
    // not return.
    EXPECT_FALSE(readWavFile(buffer, "/dev/zero", error));
    EXPECT_EQ(error, "WAV file could not be opened.");
    LoadedInstrument loaded;
    // Emptied so that the message below can only come from the SF2 reader and not from the WAV
    // calls above.
    error.clear();
    EXPECT_FALSE(loadSf2Instrument(dir.path().c_str(), 60, loaded, error));
    EXPECT_EQ(error, "Instrument file could not be opened.");
    // Reading this device gives no bytes. Only the refusal is checked, not the message.
    EXPECT_FALSE(loadSf2Instrument("/dev/null", 60, loaded, error));
}
