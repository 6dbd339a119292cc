/*
 * Builds small SoundFont banks byte by byte and checks what the SF2 reader makes of them: which
 * sample header it picks, the points, rate, root key and pitch correction it returns, and the
 * exact message when it refuses. Most tests feed loadSf2Bytes from memory; one goes through real
 * files, and one also calls the chunk walk directly. The sample data is mostly a ramp whose value
 * equals its index, so the first and last loaded points show which stretch of the bank was taken.
 * Table tests start each case with fresh output objects, so no case depends on the one before.
 */
#include "loaders/Sf2Reader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include <gtest/gtest.h>

using namespace fixtures;

namespace
{
// Differs from the original keys in the tables that use it, so a root key of 61 there can only
// have come from the caller.
constexpr int32_t callerKey = 61;

// Joins the records back to back, as they lie in a "shdr" body of 46 bytes per record. The order
// given is the order the reader meets them, which decides the choice of sample.
Bytes headers(std::initializer_list<Bytes> list)
{
    Bytes out;
    for (const Bytes& h : list)
        append(out, h);
    return out;
}

// The float expected for ramp point i, for example 10 / 32768 for point 10. Dividing by a power of
// two is exact here, so the tests can compare with EXPECT_EQ. The indices used stay far below
// 32768, where a 16-bit point would turn negative.
float point(uint32_t i)
{
    return static_cast<float>(i) / 32768.0f; // rampPoints holds i at index i
}
} // namespace

TEST(Sf2Reader, ReadsPrintableText)
{
    // Thirteen bytes: zeros at 3 to 5, a space and 'x' at 6 and 7, three unprintable bytes, then
    // two spaces. Width 8 gives "EOS x", so zeros are dropped and do not end the text. Width 100
    // is cut to the bytes there are, and the spaces at its end are trimmed, while the leading
    // space of offset 6 stays. Offsets 13 and 99, at and past the end, give an empty text.
    const Bytes field = {'E', 'O', 'S', 0, 0, 0, ' ', 'x', '\t', 0x7F, 0xC3, ' ', ' '};
    struct Case
    {
        uint64_t offset, width;
        std::string text;
    };
    const Case cases[] = {
        {0, 3, "EOS"}, {0, 7, "EOS"}, {0, 8, "EOS x"}, {0, 100, "EOS x"}, {6, 2, " x"},
        {11, 2, ""},   {13, 4, ""},   {99, 4, ""},     {0, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readPrintableText(ByteView(field), c.offset, c.width), c.text)
            << c.offset << "+" << c.width;
}

TEST(Sf2Reader, RefusesFilesWithoutAUsableSample)
{
    const Bytes points = rampPoints(200);
    const Bytes good = sampleHeader("Good", 0, 100, 44100, 60);
    Bytes wave = sf2File(points, good);
    // Byte 8 is where the form type stands, after "RIFF" and the size. The rest of the bank stays
    // loadable, so the form type alone must cause the refusal.
    std::memcpy(wave.data() + 8, "WAVE", 4);
    Bytes twelve = riff("sfbk", {});
    Bytes eleven(twelve.begin(), twelve.end() - 1);
    Bytes shdr45 = good;
    // One byte short of a 46-byte record, so the chunk is present but holds no whole header.
    shdr45.resize(45);

    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    };
    // The messages show how far the reader got: file form, then both chunks, then a usable header,
    // then the rate. An empty last smpl counts as missing although a filled one came before it.
    // The cut-off shdr declares 92 bytes but has 91: the first record is the terminal one and the
    // second is incomplete. The rate of 2^31 does not fit a positive int32_t and refuses the bank,
    // although a good header follows; a zero rate, by contrast, merely rules out its header.
    const Case cases[] = {
        {"empty", {}, "SF2 is not a RIFF sfbk SoundFont."},
        {"11 bytes", eleven, "SF2 is not a RIFF sfbk SoundFont."},
        {"RIFF WAVE", wave, "SF2 is not a RIFF sfbk SoundFont."},
        {"exactly 12 bytes", twelve, "SF2 is missing smpl or shdr data."},
        {"no smpl", riff("sfbk", list("pdta", chunk("shdr", good))), "SF2 is missing smpl or shdr data."},
        {"empty smpl", sf2File({}, good), "SF2 is missing smpl or shdr data."},
        {"last smpl empty",
         riff("sfbk", concat({chunk("smpl", points), chunk("smpl", {}), chunk("shdr", good)})),
         "SF2 is missing smpl or shdr data."},
        {"no shdr", riff("sfbk", list("sdta", chunk("smpl", points))), "SF2 is missing smpl or shdr data."},
        {"shdr of 45 bytes", sf2File(points, shdr45), "SF2 is missing smpl or shdr data."},
        {"empty bank: only the EOS record", sf2File(points, eosHeader()),
         "SF2 has no RAM sample that this prototype can render."},
        {"only unusable headers",
         sf2File(points, headers({
                             sampleHeader("Eight", 100, 108, 44100, 60),
                             sampleHeader("Backwards", 100, 50, 44100, 60),
                             sampleHeader("NoRate", 0, 100, 0, 60),
                             sampleHeader("Rom", 0, 100, 44100, 60, 0x8001),
                             sampleHeader("RomLeft", 0, 100, 44100, 60, 0x8004),
                             sampleHeader("PastSmpl", 0, 201, 44100, 60),
                             sampleHeader("StartPastFile", 1u << 30, (1u << 30) + 100, 44100, 60),
                             sampleHeader("Wrap", 0xFFFFFFF0u, 0xFFFFFFFFu, 44100, 60),
                             sampleHeader("WrapStart", 0xFFFFFFFCu, 20, 44100, 60),
                             eosHeader(),
                         })),
         "SF2 has no RAM sample that this prototype can render."},
        {"header cut off by the end of the file",
         riff("sfbk", concat({chunk("smpl", points), chunk("shdr", concat({eosHeader(), shdr45}), 92)})),
         "SF2 has no RAM sample that this prototype can render."},
        {"rate of 2^31", sf2File(points, headers({sampleHeader("Huge", 0, 100, 0x80000000u, 60), good})),
         "Instrument sample rate is invalid."},
    };
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        // A marker that is neither the header's key nor the caller's: a refused load must leave
        // the output as it was.
        loaded.rootKey = 5;
        std::string error;
        EXPECT_FALSE(loadSf2Bytes(ByteView(c.file), callerKey, loaded, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(loaded.sample, nullptr) << c.name;
        EXPECT_EQ(loaded.rootKey, 5) << c.name;
    }
}

TEST(Sf2Reader, ChoosesTheFirstPlayableHeader)
{
    const Bytes points = rampPoints(200);
    // Declares ten records but carries one; the smpl below declares 1000000 bytes but carries 400.
    // Both must be read as far as the file really goes.
    Bytes shdrBeyondFile = chunk("shdr", sampleHeader("Only", 10, 30, 8000, 70), 46 * 10);
    Bytes smplBeyondFile = chunk("smpl", points, 1000000);

    struct Case
    {
        const char* name;
        Bytes file;
        uint32_t first, count, rate;
        int32_t rootKey;
    };
    // A header's end is exclusive: 10 to 30 gives 20 points. Nine points are enough where eight
    // are not. Names are compared after unprintable bytes and spaces at the end are dropped, so
    // "EO\x01S" is the terminal record but " EOS" is a sample. In "last smpl counts" the first
    // chunk is all 0xFF bytes and would give -1/32768 instead of the ramp. With smpl cut to 200
    // points, "Out" ending at 201 is passed over for "In".
    const Case cases[] = {
        {"plain", sf2File(points, headers({sampleHeader("A", 10, 30, 22050, 69), eosHeader()})), 10, 20,
         22050, 69},
        {"nine points",
         sf2File(points, headers({sampleHeader("Eight", 100, 108, 44100, 1),
                                  sampleHeader("Nine", 100, 109, 44100, 2)})),
         100, 9, 44100, 2},
        {"EOS padded with spaces is the terminal record",
         sf2File(points,
                 headers({sampleHeader("EOS   ", 0, 50, 44100, 1), sampleHeader("B", 5, 25, 44100, 3)})),
         5, 20, 44100, 3},
        {"EOS with a control byte is the terminal record",
         sf2File(points,
                 headers({sampleHeader("EO\x01S", 0, 50, 44100, 1), sampleHeader("B", 5, 25, 44100, 3)})),
         5, 20, 44100, 3},
        {"space before EOS is a sample name",
         sf2File(points,
                 headers({sampleHeader(" EOS", 0, 50, 44100, 1), sampleHeader("B", 5, 25, 44100, 3)})),
         0, 50, 44100, 1},
        {"ROM sample skipped",
         sf2File(points, headers({sampleHeader("Rom", 0, 50, 44100, 1, 0x8001),
                                  sampleHeader("Ram", 50, 150, 32000, 4)})),
         50, 100, 32000, 4},
        {"Ogg-compressed sample of an SF3 bank skipped",
         sf2File(points, headers({sampleHeader("Ogg", 0, 50, 44100, 1, 0x0011),
                                  sampleHeader("Ram", 60, 160, 32000, 4)})),
         60, 100, 32000, 4},
        {"zero rate skipped",
         sf2File(points, headers({sampleHeader("Zero", 0, 50, 0, 1), sampleHeader("Ram", 0, 200, 32000, 4)})),
         0, 200, 32000, 4},
        {"end past smpl skipped",
         sf2File(points,
                 headers({sampleHeader("Past", 150, 201, 44100, 1), sampleHeader("Ram", 150, 200, 8000, 9)})),
         150, 50, 8000, 9},
        {"original key 0 gives the caller's key", sf2File(points, sampleHeader("K0", 0, 20, 44100, 0)), 0, 20,
         44100, callerKey},
        {"original key 255 stays", sf2File(points, sampleHeader("K255", 0, 20, 44100, 255)), 0, 20, 44100,
         255},
        {"top-level chunks",
         riff("sfbk", concat({chunk("shdr", sampleHeader("Top", 3, 13, 11025, 50)), chunk("smpl", points)})),
         3, 10, 11025, 50},
        {"list shorter than its type is skipped",
         riff("sfbk", concat({chunk("smpl", points), chunk("LIST", {'p', 'd'}),
                              chunk("shdr", sampleHeader("After", 2, 12, 9000, 8))})),
         2, 10, 9000, 8},
        {"nested lists and odd chunks",
         riff("sfbk", concat({chunk("odd!", {1, 2, 3}),
                              list("sdta", list("deep", list("more", chunk("smpl", points)))),
                              list("pdta", concat({chunk("phdr", Bytes(38)),
                                                   chunk("shdr", sampleHeader("N", 7, 17, 1, 1))}))})),
         7, 10, 1, 1},
        {"last smpl counts",
         riff("sfbk", concat({chunk("smpl", Bytes(400, 0xFF)), chunk("smpl", points),
                              chunk("shdr", sampleHeader("L", 1, 11, 100, 7))})),
         1, 10, 100, 7},
        {"shdr declared past the end of the file",
         riff("sfbk", concat({chunk("smpl", points), shdrBeyondFile})), 10, 20, 8000, 70},
        {"smpl declared past the end of the file",
         riff("sfbk", concat({chunk("shdr", headers({sampleHeader("Out", 190, 201, 8000, 1),
                                                     sampleHeader("In", 180, 200, 8000, 2)})),
                              smplBeyondFile})),
         180, 20, 8000, 2},
    };
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        std::string error;
        ASSERT_TRUE(loadSf2Bytes(ByteView(c.file), callerKey, loaded, error)) << c.name << ": " << error;
        ASSERT_NE(loaded.sample, nullptr);
        const OrvanelSampleBuffer& b = *loaded.sample;
        EXPECT_EQ(b.getNumFrames(), static_cast<int>(c.count)) << c.name;
        EXPECT_EQ(b.sampleRate, static_cast<int32_t>(c.rate)) << c.name;
        EXPECT_EQ(loaded.rootKey, c.rootKey) << c.name;
        // The two ends pin the window: for "plain" the first point must be ramp point 10 and the
        // last 10 + 20 - 1 = 29. A start or length wrong by one shows up here.
        EXPECT_EQ(leftOf(b).front(), point(c.first)) << c.name;
        EXPECT_EQ(leftOf(b).back(), point(c.first + c.count - 1)) << c.name;
        EXPECT_EQ(rightOf(b), leftOf(b)) << c.name;
    }
}

TEST(Sf2Reader, ConvertsSamplePoints)
{
    // Bit patterns of signed 16-bit points: 0x8000 is -32768 and becomes -1.0, 0xC000 is -16384
    // and becomes -0.5. The largest, 0x7FFF, stays just below 1.0. The final 1, 2, 3 also bring
    // the sample up to the nine points a header needs.
    const Bytes points = samples16({0x8000, 0x7FFF, 0x0000, 0xFFFF, 0x4000, 0xC000, 1, 2, 3});
    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(
        loadSf2Bytes(ByteView(sf2File(points, sampleHeader("P", 0, 9, 44100, 60))), 60, loaded, error));
    EXPECT_EQ(leftOf(*loaded.sample),
              (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, -1.0f / 32768.0f, 0.5f, -0.5f,
                                  1.0f / 32768.0f, 2.0f / 32768.0f, 3.0f / 32768.0f}));
}

TEST(Sf2Reader, ReachesChunksInDeeplyNestedLists)
{
    // Each list wraps the next one; the walk must neither overflow the call
    // stack nor give up before the innermost chunk.
    Bytes inner =
        concat({chunk("smpl", rampPoints(40)), chunk("shdr", sampleHeader("Deep", 0, 40, 8000, 1))});
    const int depth = 100000;
    // Built from the outside in: list headers first, then the content, then
    // every list's size is set to run to the end of the file.
    Bytes file;
    // Where each list's size field stands. The sizes are known only once the content is in place,
    // and filling them in afterwards avoids copying the whole content again for each of the 100000
    // levels.
    std::vector<size_t> sizeAt;
    putText(file, "RIFF");
    // Stays 0: the load below must succeed on the real length of the file, without relying on this
    // field.
    put32(file, 0);
    putText(file, "sfbk");
    for (int i = 0; i < depth; ++i)
    {
        putText(file, "LIST");
        sizeAt.push_back(file.size());
        put32(file, 0);
        putText(file, "nest");
    }
    append(file, inner);
    for (size_t at : sizeAt)
    {
        // Counts what follows the size field. The innermost list holds its type (4), smpl (8 + 80)
        // and shdr (8 + 46), so 146; each list further out is 12 larger.
        const uint32_t size = static_cast<uint32_t>(file.size() - at - 4);
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    Sf2ChunkRef smpl, shdr;
    // Starts at 12, past "RIFF", the size and "sfbk", where the first chunk header stands.
    findSf2Chunks(ByteView(file), 12, file.size(), smpl, shdr);
    EXPECT_TRUE(smpl.found);
    EXPECT_EQ(smpl.size, 80u);
    EXPECT_TRUE(shdr.found);
    EXPECT_EQ(shdr.size, 46u);

    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(loadSf2Bytes(ByteView(file), 60, loaded, error)) << error;
    EXPECT_EQ(loaded.sample->getNumFrames(), 40);
}

TEST(Sf2Reader, FileEntryPoint)
{
    TempDir dir;
    const std::string good =
        dir.write("bank.sf2", sf2File(rampPoints(30), sampleHeader("A", 0, 30, 44100, 72)));
    const std::string zero = dir.write("zero.sf2", Bytes{});

    LoadedInstrument loaded;
    // A successful load must clear a message left by an earlier one.
    std::string error = "stale";
    ASSERT_TRUE(loadSf2Instrument(good.c_str(), 60, loaded, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(loaded.sample->getNumFrames(), 30);
    EXPECT_EQ(loaded.rootKey, 72);

    const std::pair<std::string, std::string> failures[] = {
        {zero, ""},
        {dir.file("missing.sf2"), "Instrument file could not be opened."},
        {"", "Instrument path is empty."},
    };
    for (const auto& c : failures)
    {
        LoadedInstrument untouched;
        std::string message;
        EXPECT_FALSE(loadSf2Instrument(c.first.c_str(), 60, untouched, message)) << c.first;
        EXPECT_EQ(message, c.second) << c.first;
        EXPECT_EQ(untouched.sample, nullptr);
    }
}

TEST(Sf2Reader, ReportsTheSamplesPitchCorrection)
{
    const Bytes points = rampPoints(100);
    // The correction is a signed byte, tested at both limits. Read as unsigned, -43 would come
    // back as 213.
    for (int cents : {-43, 0, 12, -128, 127})
    {
        LoadedInstrument loaded;
        std::string error;
        const Bytes file =
            sf2File(points, sampleHeader("C", 0, 50, 44100, 67, 1, static_cast<int8_t>(cents)));
        ASSERT_TRUE(loadSf2Bytes(ByteView(file), 60, loaded, error)) << error;
        EXPECT_EQ(loaded.rootKey, 67);
        EXPECT_EQ(loaded.pitchCorrectionCents, cents);
    }
}

TEST(Sf2Reader, WalksOnWhenAWriterLeftOutAPadByte)
{
    // An odd-sized "sdta" list followed at once, unpadded, by "pdta".
    Bytes sdta = list("sdta", chunk("smpl", rampPoints(100)));
    // The list now declares 4 + 8 + 200 + 1 = 213 bytes and "pdta" begins at an odd offset. A walk
    // that skipped a pad byte after every odd size would land on the "I" of "LIST" and lose the
    // shdr chunk.
    put8(sdta, 0x55); // one byte of sample data more than the list declares...
    const uint32_t oddSize = static_cast<uint32_t>(sdta.size() - 8);
    for (int i = 0; i < 4; ++i)
        sdta[4 + i] = static_cast<uint8_t>(oddSize >> (8 * i)); // ...so the size is odd and no pad follows
    const Bytes file =
        riff("sfbk", concat({sdta, list("pdta", chunk("shdr", sampleHeader("S", 10, 40, 8000, 61)))}));
    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(loadSf2Bytes(ByteView(file), 60, loaded, error)) << error;
    EXPECT_EQ(loaded.rootKey, 61);
    EXPECT_EQ(loaded.sample->getNumFrames(), 30);
}
