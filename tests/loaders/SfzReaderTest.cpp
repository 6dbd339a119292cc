/*
 * Pins down how SFZ text becomes a sample path, a root key and finally loaded audio. The early
 * tests run tables of input and expected output through the text helpers for comments, opcodes,
 * integers and paths. resolveSfzSample is then checked on strings alone, where those rules
 * combine. The last two tests write SFZ and WAV files to a temporary folder and run
 * loadSfzInstrument on them, with #include and #define among the inputs. Error texts are compared
 * word for word, so rewording a message breaks these tests.
 */
#include "loaders/SfzReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include <gtest/gtest.h>

using namespace fixtures;

TEST(SfzReader, StripsLineComments)
{
    // A non-empty result ends in a newline even if the input did not, while empty text stays
    // empty. A comment takes the carriage return before the newline with it, so "x=1 // one //
    // two\r\n" becomes "x=1 \n", but a line without a comment keeps its \r. Slashes must be
    // adjacent: one ending a line and one opening the next do not start a comment.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "a\n"},
        {"a\n", "a\n"},
        {"a\n\nb", "a\n\nb\n"},
        {"sample=a.wav // the piano\nkey=60", "sample=a.wav \nkey=60\n"},
        {"// sample=a.wav\n", "\n"},
        {"x=1 // one // two\r\ny=2", "x=1 \ny=2\n"},
        {"a=b\r\n", "a=b\r\n"},
        {"/ /\n/", "/ /\n/\n"},
        {"//", "\n"},
        {"a/\n/b", "a/\n/b\n"},
        {"a/b/c//d\n", "a/b/c\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripLineComments(c.first), c.second) << c.first;
}

// Files of many short lines read in time proportional to their size: 4 MiB
// of lines took over a minute while each line's comment search ran to the
// end of the text. Linear, this test takes milliseconds; quadratic again, it
// would run into its time limit.
TEST(SfzReader, ManyShortLinesReadInLinearTime)
{
    const size_t bytes = size_t{4} << 20;
    // None of the repeated lines holds a comment, so a search that does not stop at the newline
    // would run on to the one in lastLine.
    for (const std::string line : {"/a\n", "x\n", "<region>\n", "/\n"})
    {
        std::string text;
        // The spare 64 bytes cover the overshoot of the loop, at most 8 bytes for the 9-byte
        // "<region>\n", plus the 35 bytes of lastLine.
        text.reserve(bytes + 64);
        while (text.size() < bytes)
            text += line;
        const std::string lastLine = "sample=last.wav // at the very end\n";
        text += lastLine;
        SfzSampleChoice choice;
        std::string error;
        ASSERT_TRUE(resolveSfzSample(text, "/music/long.sfz", 60, choice, error)) << error;
        EXPECT_EQ(choice.samplePath, "/music/last.wav");
        // Just the 18 characters of the comment go. The space before it and the newline after it
        // stay, and no newline is added because the text already ends in one.
        EXPECT_EQ(stripLineComments(text).size(), text.size() - std::string("// at the very end").size());
    }
}

TEST(SfzReader, FindsOpcodeValues)
{
    struct Case
    {
        std::string text, name, value;
    };
    // Names match in any letter case and must be whole, so "key" is not found inside "lokey" or
    // "root_key", and "=" must follow the name directly. The first match in the text wins. A bare
    // value ends at white space; a quoted one may hold spaces and newlines, but without a closing
    // quote the quote is an ordinary character, giving "\"My". An empty result can mean either an
    // absent opcode or an empty value.
    const Case cases[] = {
        {"<region> SAMPLE=Piano.WAV\n", "sample", "Piano.WAV"},
        {"sample=Piano.WAV", "SAMPLE", "Piano.WAV"},
        {"sample =piano.wav\n", "sample", ""},
        {"sample=   \t piano.wav\n", "sample", "piano.wav"},
        {"sample=My Piano.wav\n", "sample", "My"},
        {"sample=\"My Piano.wav\" key=3\n", "sample", "My Piano.wav"},
        {"sample=\"My Piano.wav\n", "sample", "\"My"},
        {"sample=\"", "sample", "\""},
        {"sample=\"\"", "sample", ""},
        {"sample=\"a\nb\"", "sample", "a\nb"},
        {"sample=a.wav\r\n", "sample", "a.wav"},
        {"sample=", "sample", ""},
        {"<region> sample=first.wav <region> sample=second.wav", "sample", "first.wav"},
        {"<control> default_path=lib/ <region> sample=a.wav", "default_path", "lib/"},
        {"lokey=10 hikey=20 key=30", "key", "30"},
        {"lokey=10 hikey=20", "key", ""},
        {"pitch_keycenter=61 root_key=50", "key", ""},
        {"pitch_keycenter=61", "pitch_keycenter", "61"},
        {"samples=x sample=y", "sample", "y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findOpcodeValue(c.text, c.name), c.value) << c.text;
}

TEST(SfzReader, ReadsIntegerOpcodesLikeStrtol)
{
    // The -1 passed below is the fallback for an absent opcode or a value without leading digits.
    // Trailing text is ignored, so "12abc" gives 12. Unlike strtol, which clamps, a number outside
    // int32_t also gives the fallback: 2147483647 is read, 2147483648 is not. The minimum is
    // written as a subtraction because 2147483648 does not fit an int before the minus is applied.
    const std::pair<std::string, int32_t> cases[] = {
        {"key=62", 62},
        {"key=200", 200},
        {"key=-5", -5},
        {"key=+7", 7},
        {"key=12abc", 12},
        {"key=\" 42\"", 42},
        {"key=c4", -1},
        {"key=", -1},
        {"key=-", -1},
        {"key=\"\"", -1},
        {"key=2147483647", 2147483647},
        {"key=-2147483648", -2147483647 - 1},
        {"key=2147483648", -1},
        {"key=-2147483649", -1},
        {"key=99999999999999999999999", -1},
        {"nothing here", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findIntOpcode(c.first, "key", -1), c.second) << c.first;
}

TEST(SfzReader, FoldersAndJoins)
{
    // Both kinds of slash separate folders. The root keeps its slash, since an empty result stands
    // for a path without a folder.
    const std::pair<std::string, std::string> parents[] = {
        {"/inst/a.sfz", "/inst"},
        {"inst/sub/a.sfz", "inst/sub"},
        {"C:\\inst\\a.sfz", "C:\\inst"},
        {"a.sfz", ""},
        {"/a.sfz", "/"},
        {"", ""},
    };
    for (const auto& c : parents)
        EXPECT_EQ(parentDirectory(c.first), c.second) << c.first;

    struct Join
    {
        std::string base, path, joined;
    };
    // An empty path gives an empty result rather than the base folder, and an absolute path
    // replaces the base. A separator is added only if the base does not already end in one, of
    // either kind. Nothing is normalised, so ".." and "//" survive.
    const Join joins[] = {
        {"/inst", "", ""},
        {"/inst", "D:/x.wav", "D:/x.wav"},
        {"/inst", "D:", "/inst/D:"}, // too short for a drive path
        {"/inst", "/abs/x.wav", "/abs/x.wav"},
        {"", "piano.wav", "piano.wav"},
        {"/inst/", "piano.wav", "/inst/piano.wav"},
        {"C:\\inst\\", "piano.wav", "C:\\inst\\piano.wav"},
        {"/inst", "piano.wav", "/inst/piano.wav"},
        {"/inst", "../up//x.wav", "/inst/../up//x.wav"},
        {"/", "piano.wav", "/piano.wav"},
    };
    for (const Join& c : joins)
        EXPECT_EQ(joinPath(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

TEST(SfzReader, ResolvesSamplePathAndRootKey)
{
    struct Case
    {
        std::string sfzPath, text, samplePath;
        int32_t rootKey;
    };
    // Backslashes come out as forward slashes, and a relative default_path is placed between the
    // SFZ folder and the sample name. For the root key, key beats root_key, which beats
    // pitch_keycenter, whatever their order in the text: 40, 50 and 62 together give 40. An
    // unreadable value such as c4 leaves the default 64, while 200 is passed on without a range
    // check.
    const Case cases[] = {
        {"/inst/a.sfz", "sample=piano.wav", "/inst/piano.wav", 64},
        {"/inst/a.sfz", "default_path=samples/ sample=piano.wav", "/inst/samples/piano.wav", 64},
        {"/inst/a.sfz", "default_path=samples sample=piano.wav", "/inst/samples/piano.wav", 64},
        {"/inst/a.sfz", "default_path=/lib sample=piano.wav", "/lib/piano.wav", 64},
        {"/inst/a.sfz", "default_path=D:\\lib sample=piano.wav", "D:/lib/piano.wav", 64},
        {"/inst/a.sfz", "default_path=lib sample=D:\\x.wav", "D:/x.wav", 64},
        {"/inst/a.sfz", "default_path=lib sample=/abs/x.wav", "/abs/x.wav", 64},
        {"/inst/a.sfz", "sample=..\\Samples\\Soft Piano.wav", "/inst/../Samples/Soft", 64},
        {"/inst/a.sfz", "sample=\"..\\Samples\\Soft Piano.wav\"", "/inst/../Samples/Soft Piano.wav", 64},
        {"/inst/a.sfz", "sample=\\x.wav", "/x.wav", 64},
        {"/inst/a.sfz", "default_path=\\\\server\\share\\ sample=x.wav", "//server/share/x.wav", 64},
        {"a.sfz", "sample=piano.wav", "piano.wav", 64},
        {"/a.sfz", "sample=piano.wav", "/piano.wav", 64},
        {"/inst/a.sfz", "SAMPLE=Piano.WAV", "/inst/Piano.WAV", 64},
        {"/inst/a.sfz", "sample=a.wav // first\n", "/inst/a.wav", 64},
        {"/inst/a.sfz", "<group> key=1\n<region> sample=r1.wav\n<region> sample=r2.wav", "/inst/r1.wav", 1},
        {"/inst/a.sfz", "sample=a.wav pitch_keycenter=62", "/inst/a.wav", 62},
        {"/inst/a.sfz", "sample=a.wav pitch_keycenter=62 root_key=50", "/inst/a.wav", 50},
        {"/inst/a.sfz", "key=40 sample=a.wav pitch_keycenter=62 root_key=50", "/inst/a.wav", 40},
        {"/inst/a.sfz", "sample=a.wav pitch_keycenter=c4", "/inst/a.wav", 64},
        {"/inst/a.sfz", "sample=a.wav pitch_keycenter=200", "/inst/a.wav", 200},
        {"/inst/a.sfz", "sample=a.wav lokey=10 hikey=90", "/inst/a.wav", 64},
        {"/inst/a.sfz", "sample=a.wav // key=20\n", "/inst/a.wav", 64},
    };
    for (const Case& c : cases)
    {
        SfzSampleChoice choice;
        std::string error;
        ASSERT_TRUE(resolveSfzSample(c.text, c.sfzPath, 64, choice, error)) << c.text << ": " << error;
        EXPECT_EQ(choice.samplePath, c.samplePath) << c.text;
        EXPECT_EQ(choice.rootKey, c.rootKey) << c.text;
    }

    // Only zero-length text counts as empty; a lone newline or comment is reported as a missing
    // opcode, and so is a sample with an empty quoted value.
    const std::pair<std::string, std::string> refusals[] = {
        {"", "SFZ file is empty."},
        {"\n", "SFZ has no sample= opcode."},
        {"// only a comment", "SFZ has no sample= opcode."},
        {"<region> // sample=a.wav\n", "SFZ has no sample= opcode."},
        {"sample =a.wav", "SFZ has no sample= opcode."},
        {"sample=\"\"", "SFZ has no sample= opcode."},
    };
    for (const auto& c : refusals)
    {
        SfzSampleChoice choice;
        std::string error;
        EXPECT_FALSE(resolveSfzSample(c.first, "/inst/a.sfz", 64, choice, error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }
}

TEST(SfzReader, LoadsTheNamedWavFile)
{
    TempDir dir;
    dir.makeDir("samples");
    // As signed 16-bit values, 0x4000 is 16384 and 0xC000 is -16384; divided by 32768 they give
    // the 0.5 and -0.5 expected below.
    dir.write("samples/Soft Piano.wav", wavFile(1, 1, 22050, 16, samples16({0x4000, 0xC000, 0})));
    dir.write("not-a-wave.wav", std::string("plain text, long enough to pass any size check at all"));
    const std::string sfz =
        dir.write("piano.sfz", std::string("<control>\r\ndefault_path=samples\\\r\n<region> "
                                           "sample=\"Soft Piano.wav\" pitch_keycenter=48 // middle\r\n"));
    LoadedInstrument loaded;
    // Starts non-empty to show that a successful load clears the message.
    std::string error = "stale";
    ASSERT_TRUE(loadSfzInstrument(sfz.c_str(), 60, loaded, error)) << error;
    EXPECT_EQ(error, "");
    ASSERT_NE(loaded.sample, nullptr);
    EXPECT_EQ(leftOf(*loaded.sample), (std::vector<float>{0.5f, -0.5f, 0.0f}));
    EXPECT_EQ(loaded.sample->sampleRate, 22050);
    EXPECT_EQ(loaded.rootKey, 48);

    struct Case
    {
        std::string path;
        const char* message;
    };
    // The files are written while this table is built, so they exist before the loop starts. The
    // last two rows show that errors from reading the WAV reach the caller unchanged.
    const Case failures[] = {
        {dir.file("missing.sfz"), "SFZ file could not be opened."},
        {dir.write("zero.sfz", Bytes{}), "SFZ file is empty."},
        {dir.write("comments.sfz", std::string("// nothing\n")), "SFZ has no sample= opcode."},
        {dir.write("missing-sample.sfz", std::string("sample=nowhere.wav")), "WAV file could not be opened."},
        {dir.write("text-sample.sfz", std::string("sample=not-a-wave.wav")),
         "File is not a valid RIFF/WAVE file."},
    };
    for (const Case& c : failures)
    {
        LoadedInstrument untouched;
        // A marker value that is neither the default 60 nor a key from any of the files, to show
        // that a failed load leaves the caller's instrument as it was.
        untouched.rootKey = 12;
        std::string message;
        EXPECT_FALSE(loadSfzInstrument(c.path.c_str(), 60, untouched, message)) << c.path;
        EXPECT_EQ(message, c.message) << c.path;
        EXPECT_EQ(untouched.sample, nullptr);
        EXPECT_EQ(untouched.rootKey, 12);
    }

    // A message left by an earlier call does not hide why this one failed.
    std::string stale = "Earlier failure.";
    EXPECT_FALSE(loadSfzInstrument(dir.file("zero.sfz").c_str(), 60, loaded, stale));
    EXPECT_EQ(stale, "SFZ file is empty.");
}

TEST(SfzReader, FileWhoseSamplesAreIncludedLoadsTheFirstRegionsSample)
{
    // Multi-sample instruments name their samples in included files, or
    // through variables: the first region's sample, with its key.
    TempDir dir;
    dir.makeDir("Data");
    dir.write("tone 21.wav", wavFile(1, 1, 22050, 16, samples16({0x4000, 0})));
    // Both include paths start from the folder of the top-level SFZ file, not from Data, where
    // region.txt itself lies. $KEY is 21 at the first include, so sample.txt yields "tone 21.wav"
    // with key 21. The second region would name "tone 24.wav", which does not exist, so choosing
    // it would fail the load.
    dir.write("Data/region.txt", "<region> #define $KEY 21 lokey=21 #include \"Data/sample.txt\"\n"
                                 "<region> #define $KEY 24 lokey=23 #include \"Data/sample.txt\"\n");
    dir.write("Data/sample.txt", "sample=tone $KEY.wav pitch_keycenter=$KEY\n");
    struct Case
    {
        const char* text;
        int rootKey;
    };
    // Here an unquoted sample name keeps its space, while resolveSfzSample above cuts "Soft
    // Piano.wav" at "Soft". A variable's value may hold a space too: $N.wav becomes "tone 21.wav".
    // That row gives no key, so the default 60 remains.
    const Case cases[] = {
        {"<control> label_cc7=Volume\n#include \"Data/region.txt\"\n", 21},
        {"#define $N tone 21\n<region> sample=$N.wav\n", 60},
    };
    for (const Case& c : cases)
    {
        const std::string sfz = dir.write("piano.sfz", std::string(c.text));
        LoadedInstrument loaded;
        std::string error;
        ASSERT_TRUE(loadSfzInstrument(sfz.c_str(), 60, loaded, error)) << c.text << error;
        ASSERT_NE(loaded.sample, nullptr);
        EXPECT_EQ(leftOf(*loaded.sample), (std::vector<float>{0.5f, 0.0f})) << c.text;
        EXPECT_EQ(loaded.rootKey, c.rootKey) << c.text;
    }
    // The message names the SFZ file without its folder and quotes the include path as written.
    const std::string broken = dir.write("broken.sfz", std::string("#include \"Data/none.txt\"\n"));
    LoadedInstrument loaded;
    std::string error;
    EXPECT_FALSE(loadSfzInstrument(broken.c_str(), 60, loaded, error));
    EXPECT_EQ(error, "broken.sfz: #include 'Data/none.txt' could not be opened.");
    const std::string empty = dir.write("empty.sfz", std::string("#include \"Data/region.txt\" // no\n"));
    // Replaces the region file used by the cases above, so this must come after their loop. The
    // include now succeeds but brings in no sample, which gives the same message as a plain file
    // without one.
    dir.write("Data/region.txt", "<region> lokey=1\n");
    EXPECT_FALSE(loadSfzInstrument(empty.c_str(), 60, loaded, error));
    EXPECT_EQ(error, "SFZ has no sample= opcode.");
}
