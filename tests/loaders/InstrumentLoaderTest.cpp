/*
 * Covers the step that turns an instrument path into a sample and a root key. The lowercased
 * extension alone selects the WAV, SF2, SFZ or PAT reader, and the tests tell which one ran by its
 * frame count or its message. Small files written to a temporary folder stand for each format.
 */
#include "loaders/InstrumentLoader.h"
#include "LoaderFixtures.h"

#include <gtest/gtest.h>

using namespace fixtures;

// The extension is everything from the last dot on, with no regard to path separators. A dot in a
// folder name therefore counts: "/home/me/my.kit/piano" gives ".kit/piano". Null and dotless paths
// give an empty string.
TEST(InstrumentLoader, LowercasesTheLastExtension)
{
    const std::pair<const char*, std::string> cases[] = {
        {"C:\\Samples\\Piano.WAV", ".wav"},
        {"C:\\my.kit\\piano", ".kit\\piano"},
        {"/home/me/my.kit/piano", ".kit/piano"},
        {"piano", ""},
        {"piano.wave", ".wave"},
        {"bank.tar.SF2", ".sf2"},
        {"trailing.", "."},
        {".SFZ", ".sfz"},
        {"\xC3\x84.PAT", ".pat"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowercaseExtension(c.first), c.second) << (c.first ? c.first : "(null)");
}

TEST(InstrumentLoader, RefusesEmptyPathsAndUnknownExtensions)
{
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "Instrument path is empty."},
        {"", "Instrument path is empty."},
        {"C:\\my.kit\\piano", "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {"piano", "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {"piano.wave", "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {"song.mp3", "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
    };
    for (const auto& c : cases)
    {
        LoadedInstrument loaded;
        // Filled beforehand so that the reset can be seen. After a refusal the root key is 60,
        // neither the 3 set here nor the 64 passed in.
        loaded.sample = std::make_shared<OrvanelSampleBuffer>();
        loaded.rootKey = 3;
        std::string error;
        EXPECT_FALSE(loadInstrumentFile(c.first, 64, loaded, error));
        EXPECT_EQ(error, c.second);
        EXPECT_EQ(loaded.sample, nullptr); // reset before anything else
        EXPECT_EQ(loaded.rootKey, 60);
    }
}

TEST(InstrumentLoader, DispatchesByExtensionAndLimitsTheRootKey)
{
    TempDir dir;
    const Bytes wav = wavFile(1, 1, 44100, 16, samples16({0x4000, 0x2000}));
    const std::string upper = dir.write("Piano.WAV", wav);
    dir.write("p.wav", wav);
    // The sample is named without a folder and must be found beside the SFZ file, not in the
    // working directory.
    const std::string sfz = dir.write("kit.SFZ", std::string("sample=p.wav\n"));
    const std::string sfzKey = dir.write("keyed.sfz", std::string("sample=p.wav key=300\n"));
    const std::string sf2 = dir.write("bank.sf2", sf2File(rampPoints(20), sampleHeader("A", 0, 20, 8000, 0)));
    const std::string pat = dir.write("tone.Pat", patFile({0x40}, 0, 0, 0));
    // A WAV file under a patch name goes to the patch reader: content is not examined.
    const std::string wavAsPat = dir.write("wave.pat", wav);

    struct Case
    {
        std::string path;
        int32_t rootKey, expectedKey, frames;
    };
    // The requested key is limited to 0 to 127: -5 becomes 0 and 200 becomes 127. A key given in
    // the SFZ text takes its place and is kept as written, so key=300 gives 300 although 20 was
    // requested.
    const Case cases[] = {
        {upper, 64, 64, 2},  {upper, -5, 0, 2},    {upper, 200, 127, 2},
        {sfz, 200, 127, 2},  {sfzKey, 20, 300, 2}, {sf2, -1, 0, 20},
        {sf2, 999, 127, 20}, {pat, 77, 77, 1},     {pat, 128, 127, 1},
    };
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        std::string error;
        ASSERT_TRUE(loadInstrumentFile(c.path.c_str(), c.rootKey, loaded, error)) << c.path << ": " << error;
        ASSERT_NE(loaded.sample, nullptr);
        EXPECT_TRUE(loaded.sample->isValid());
        EXPECT_EQ(loaded.sample->getNumFrames(), c.frames) << c.path;
        EXPECT_EQ(loaded.rootKey, c.expectedKey) << c.path << " with " << c.rootKey;
    }

    LoadedInstrument loaded;
    std::string error;
    // The message is the patch reader's own, which shows that the extension decided.
    EXPECT_FALSE(loadInstrumentFile(wavAsPat.c_str(), 60, loaded, error));
    EXPECT_EQ(error, "PAT is not a Gravis UltraSound GF1 patch.");
}

// The files exist and can be opened, so each refusal comes from the reader finding no content.
TEST(InstrumentLoader, ZeroByteFilesPerFormat)
{
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"zero.wav", "File is not a valid RIFF/WAVE file."},
        {"zero.sfz", "SFZ file is empty."},
        {"zero.sf2", ""}, // the readers leave no message; the export adds its own
        {"zero.pat", ""},
    };
    for (const auto& c : cases)
    {
        LoadedInstrument loaded;
        // Starts empty in each round, so an expected empty message means that the reader added
        // none.
        std::string error;
        EXPECT_FALSE(loadInstrumentFile(dir.write(c.first, Bytes{}).c_str(), 60, loaded, error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
        EXPECT_EQ(loaded.sample, nullptr);
    }
}
