// The whole-instrument SFZ reader: the text layer on strings (headers,
// inheritance, #define, #include, values, unsupported opcodes, linear time),
// then whole files with real samples in a temporary folder.
#include "loaders/SfzInstrumentReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"
#include "loaders/LoadDetail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

using namespace fixtures;

namespace
{
// Parses text as "/inst/piano.sfz", includes served from files.
SfzText parse(const std::string& text, const std::map<std::string, std::string>& files = {})
{
    // The path is fixed and nothing is read from disk, so the tests can compare full sample paths
    // such as "/inst/a.wav".
    SfzText out;
    std::string error;
    // The map is looked up by the exact path the parser built, so a test finds its include only if
    // the path was joined and its slashes were turned as expected. Returning false stands for a
    // file that cannot be opened.
    auto reader = [&files](const std::string& path, std::string& content)
    {
        const auto found = files.find(path);
        if (found == files.end())
            return false;
        content = found->second;
        return true;
    };
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the test goes on with whatever out holds.
    EXPECT_TRUE(parseSfzText("/inst/piano.sfz", text, reader, out, error)) << error;
    return out;
}

// The counterpart of parse for texts that must be refused. It returns the message and also checks
// that no regions are handed out, even when some were read before the error, as in the region
// limit test.
std::string parseError(const std::string& text, const std::map<std::string, std::string>& files = {})
{
    SfzText out;
    std::string error;
    auto reader = [&files](const std::string& path, std::string& content)
    {
        const auto found = files.find(path);
        if (found == files.end())
            return false;
        content = found->second;
        return true;
    };
    EXPECT_FALSE(parseSfzText("/inst/piano.sfz", text, reader, out, error));
    EXPECT_TRUE(out.regions.empty());
    return error;
}

// Follows a region's index into the shared path list. A missing region or a negative index gives
// "(none)", so a wrong result fails the comparison instead of reading out of bounds. The fallback
// is static because a reference to it is returned.
const std::string& samplePath(const SfzText& t, size_t region)
{
    static const std::string none = "(none)";
    if (region >= t.regions.size() || t.regions[region].sample < 0)
        return none;
    return t.samplePaths[static_cast<size_t>(t.regions[region].sample)];
}

// A mono 16-bit WAV of frames points; a "smpl" chunk when unity >= 0, with
// one loop when loopEnd >= 0 (inclusive, as the chunk stores it).
Bytes wavWithSmpl(uint32_t frames, int32_t unity, int64_t loopStart = -1, int64_t loopEnd = -1,
                  uint32_t loopType = 0, uint32_t pitchFraction = 0, uint16_t bits = 16)
{
    Bytes data;
    for (uint32_t i = 0; i < frames; ++i)
    {
        // The 8-bit points are unsigned around 128, so point 1 is 129 and should load as 1/128.
        // The 16-bit points rise by 16 per frame.
        if (bits == 8)
            put8(data, static_cast<uint8_t>(128 + (i % 64)));
        else
            put16(data, static_cast<uint16_t>(i * 16));
    }
    Bytes chunks = chunk("fmt ", fmtData(1, 1, 22050, bits));
    if (unity >= 0)
    {
        Bytes smpl;
        for (uint32_t v : {0u, 0u, 45351u, static_cast<uint32_t>(unity), pitchFraction, 0u, 0u})
            put32(smpl, v);
        // The loop count must agree with the loop record that is, or is not, written after the
        // next word.
        put32(smpl, loopEnd >= 0 ? 1 : 0);
        put32(smpl, 0);
        if (loopEnd >= 0)
            for (uint32_t v :
                 {0u, loopType, static_cast<uint32_t>(loopStart), static_cast<uint32_t>(loopEnd), 0u, 0u})
                put32(smpl, v);
        append(chunks, chunk("smpl", smpl));
    }
    append(chunks, chunk("data", data));
    return riff("WAVE", chunks);
}

// Reads the SFZ file name in dir, expecting success.
InstrumentDescription readOk(const TempDir& dir, const std::string& name, const std::string& text)
{
    // The text is written to a real file because the reader takes a path and finds samples from
    // that file's folder. The samples must therefore be in dir before this is called.
    const std::string path = dir.write(name, text);
    InstrumentDescription d;
    std::string error;
    EXPECT_TRUE(readSfzInstrument(path.c_str(), d, error)) << error;
    return d;
}
} // namespace

TEST(SfzInstrument, ReadsNoteNamesAndNumbers)
{
    // Middle C is c4 = 60, so a name means 12 * (octave + 1) plus its step: g9 is 120 + 7 = 127
    // and c-1 is 0. Sharps and flats simply add or take one, so e#4 is 65 and cb4 is 59. The
    // number -1 is accepted as it stands.
    const std::pair<const char*, int> good[] = {
        {"60", 60}, {"c4", 60},  {"C4", 60}, {"c#4", 61}, {"db4", 61}, {"DB4", 61}, {"b3", 59}, {"bb3", 58},
        {"c-1", 0}, {"g9", 127}, {"a4", 69}, {"e#4", 65}, {"cb4", 59}, {"-1", -1},  {"0", 0},   {"127", 127},
    };
    for (const auto& c : good)
    {
        // A value no good entry expects, so a note that was never written would be noticed.
        int note = -99;
        EXPECT_TRUE(parseSfzNote(c.first, note)) << c.first;
        EXPECT_EQ(note, c.second) << c.first;
    }
    // Names outside 0 to 127 are refused: g#9 would be 128, c10 would be 132 and cb-1 would be -1,
    // although the plain number -1 is allowed. Anything left over after the octave, as in "c4x",
    // is refused too.
    for (const char* bad : {"", "h4", "c", "c#", "c10", "g#9", "128", "-2", "c4x", "#4", "cb-1"})
    {
        int note = -99;
        EXPECT_FALSE(parseSfzNote(bad, note)) << bad;
    }
}

TEST(SfzInstrument, InheritsFromGlobalMasterAndGroup)
{
    // The nearest header wins: b.wav takes its own volume 2 and tune -3 over the -6 and 5 it
    // inherits. Each new header also drops what the same level and those below it held. The second
    // <group> loses tune=5, the second <master> loses pan and key, and the second <global> loses
    // everything, so volume is back at 0 and lovel at 1.
    const SfzText t = parse("<control> default_path=samples\\\n"
                            "<global> volume=-6 lovel=10\n"
                            "<master> pan=20\n"
                            "<group> lokey=c4 hikey=e4 tune=5\n"
                            "<region> sample=a.wav\n"
                            "<region> sample=b.wav tune=-3 volume=2\n"
                            "<group> key=d#5\n"
                            "<region> sample=a.wav\n"
                            "<master>\n"
                            "<region> sample=c.wav\n"
                            "<global>\n"
                            "<region> sample=d.wav\n");
    ASSERT_EQ(t.regions.size(), 5u);
    struct Expected
    {
        const char* path;
        double gainDb, pan, tune;
        int loKey, hiKey, rootKey, loVelocity;
    };
    // Pan 20 is stored as 0.2. The opcode key sets three fields at once: d#5 = 12 * 6 + 3 = 75
    // becomes low key, high key and root. lokey and hikey leave the root at its default of 60.
    const Expected expected[] = {
        {"/inst/samples/a.wav", -6, 0.2, 5, 60, 64, 60, 10},
        {"/inst/samples/b.wav", 2, 0.2, -3, 60, 64, 60, 10},
        {"/inst/samples/a.wav", -6, 0.2, 0, 75, 75, 75, 10},
        {"/inst/samples/c.wav", -6, 0.0, 0, 0, 127, 60, 10},
        {"/inst/samples/d.wav", 0, 0.0, 0, 0, 127, 60, 1},
    };
    for (size_t i = 0; i < 5; ++i)
    {
        const InstrumentRegion& r = t.regions[i].region;
        const Expected& e = expected[i];
        EXPECT_EQ(samplePath(t, i), e.path) << i;
        EXPECT_DOUBLE_EQ(r.gainDb, e.gainDb) << i;
        EXPECT_DOUBLE_EQ(r.pan, e.pan) << i;
        EXPECT_DOUBLE_EQ(r.tuneCents, e.tune) << i;
        EXPECT_EQ(r.loKey, e.loKey) << i;
        EXPECT_EQ(r.hiKey, e.hiKey) << i;
        EXPECT_EQ(r.rootKey, e.rootKey) << i;
        EXPECT_EQ(r.loVelocity, e.loVelocity) << i;
    }
    EXPECT_EQ(t.samplePaths.size(), 4u); // a.wav once
}

TEST(SfzInstrument, ValuesRunToTheLineEndOrTheNextOpcode)
{
    // A value may hold spaces and ends before the next word that has the form of an opcode, so "A0
    // PP.wav" is kept whole and lokey still counts. An equals sign inside the value's first word,
    // as in "weird=name.wav", belongs to the value. Six lines give seven regions because a header
    // also ends a value.
    const SfzText t = parse("<region> sample=001-Acoustic Grand Piano/A0 PP.wav lokey=21 hikey=22\n"
                            "<region>sample=trailing space.wav   \t\r\n"
                            "<region>sample=a b.wav<region>sample=c.wav\n"
                            "<region> sample=..\\up\\x=y.wav\n"
                            "<region> sample=/abs/s.wav pitch_keycenter=a0\n"
                            "<region> sample=weird=name.wav\n");
    ASSERT_EQ(t.regions.size(), 7u);
    EXPECT_EQ(samplePath(t, 0), "/inst/001-Acoustic Grand Piano/A0 PP.wav");
    // The name is kept as the text has it, next to the resolved path at the same index.
    EXPECT_EQ(t.sampleNames[0], "001-Acoustic Grand Piano/A0 PP.wav");
    EXPECT_EQ(t.regions[0].region.loKey, 21);
    EXPECT_EQ(t.regions[0].region.hiKey, 22);
    EXPECT_EQ(samplePath(t, 1), "/inst/trailing space.wav");
    EXPECT_EQ(samplePath(t, 2), "/inst/a b.wav");
    EXPECT_EQ(samplePath(t, 3), "/inst/c.wav");
    // Backslashes become slashes, but ".." is left in the path and not worked out.
    EXPECT_EQ(samplePath(t, 4), "/inst/../up/x=y.wav");
    EXPECT_EQ(samplePath(t, 5), "/abs/s.wav");
    EXPECT_EQ(t.regions[5].region.rootKey, 21);
    EXPECT_EQ(samplePath(t, 6), "/inst/weird=name.wav");
}

TEST(SfzInstrument, StripsCommentsAndExpandsDefines)
{
    // A comment block may span lines, and what follows its end on the same line is still read.
    // Defined values may hold spaces. An unknown variable stays in the text as written.
    const SfzText t = parse("// <region> sample=commented.wav\n"
                            "#define $KEY 62\n"
                            "#define $NAME Grand Piano\n"
                            "/* <region> sample=block.wav\n"
                            "   still a comment */ <region> sample=$NAME.wav key=$KEY // tail\n"
                            "<region> sample=$UNKNOWN.wav lokey=$KEY hikey=70\n"
                            "#define $KEY 64\n"
                            "<region> sample=x.wav key=$KEY\n");
    ASSERT_EQ(t.regions.size(), 3u);
    EXPECT_EQ(samplePath(t, 0), "/inst/Grand Piano.wav");
    EXPECT_EQ(t.regions[0].region.loKey, 62);
    EXPECT_EQ(t.regions[0].region.rootKey, 62);
    EXPECT_EQ(samplePath(t, 1), "/inst/$UNKNOWN.wav");
    // A variable has the value that was set last before its use: 62 here, and 64 for the region
    // after the second #define.
    EXPECT_EQ(t.regions[1].region.loKey, 62);
    EXPECT_EQ(t.regions[2].region.loKey, 64);
}

TEST(SfzInstrument, IncludesFilesAndRefusesCyclesAndDepth)
{
    // The parser's state runs through an include: the group opened before it still gives lokey=10
    // to the region after it.
    const SfzText t = parse("<group> lokey=10\n#include \"parts\\a.sfz\"\n<region> sample=after.wav\n",
                            {{"/inst/parts/a.sfz", "<region> sample=inside.wav\n#include \"b.sfz\"\n"},
                             {"/inst/b.sfz", "#define $V -3\n<region> sample=b.wav volume=$V\n"}});
    ASSERT_EQ(t.regions.size(), 3u);
    EXPECT_EQ(samplePath(t, 0), "/inst/inside.wav"); // relative to the instrument's folder
    EXPECT_EQ(samplePath(t, 1), "/inst/b.wav");
    EXPECT_DOUBLE_EQ(t.regions[1].region.gainDb, -3.0);
    EXPECT_EQ(t.regions[2].region.loKey, 10);

    // A cycle is found by the files now open, including the instrument itself. In the longer case
    // b.sfz is the one that closes the circle, yet the message starts with the instrument's name
    // and then gives the include that repeats.
    EXPECT_EQ(parseError("#include \"piano.sfz\"\n"), "piano.sfz: #include 'piano.sfz' includes itself.");
    EXPECT_EQ(
        parseError("#include \"a.sfz\"\n", {{"/inst/a.sfz", "#include \"b.sfz\"\n"},
                                            {"/inst/b.sfz", "<region> sample=x.wav\n#include \"a.sfz\"\n"}}),
        "piano.sfz: #include 'a.sfz' includes itself.");
    EXPECT_EQ(parseError("#include \"missing.sfz\"\n"),
              "piano.sfz: #include 'missing.sfz' could not be opened.");

    std::string tooMany;
    // "<=" writes one region more than the limit, 524289 in all, so the limit itself is what is
    // tested.
    for (size_t i = 0; i <= sfzMaxRegions; ++i)
        tooMany += "<region>sample=a\n";
    EXPECT_EQ(parseError(tooMany), "piano.sfz: more than 524288 regions.");

    std::map<std::string, std::string> chain;
    // Twenty files, each including the next. File 20 does not exist, so the depth limit must stop
    // the parser before it gets there; otherwise the message would be about a file that could not
    // be opened.
    for (int i = 0; i < 20; ++i)
        chain["/inst/" + std::to_string(i) + ".sfz"] = "#include \"" + std::to_string(i + 1) + ".sfz\"\n";
    EXPECT_EQ(parseError("#include \"0.sfz\"\n", chain),
              "piano.sfz: #include nesting is deeper than 16 files.");

    // Each file includes the next twice: 2^14 inclusions from 14 small files.
    std::map<std::string, std::string> doubling;
    // No file includes itself and the nesting is 15 files below the instrument, within the limit
    // of 16, so neither of those checks can stop this. It takes a limit on the total number of
    // files read.
    for (int i = 0; i < 14; ++i)
    {
        const std::string next = "#include \"" + std::to_string(i + 1) + ".sfz\"\n";
        doubling["/inst/" + std::to_string(i) + ".sfz"] = next + next;
    }
    doubling["/inst/14.sfz"] = "<region> sample=x.wav\n";
    EXPECT_EQ(parseError("#include \"0.sfz\"\n", doubling), "piano.sfz: #include reads too many files.");
}

TEST(SfzInstrument, CollectsUnsupportedOpcodes)
{
    // set_ccN, amp_velcurve_N and <curve> are played; bend_step and eqN_
    // are not.
    const SfzText t = parse("<control> set_cc1=64 label_cc1=Mod key_label=x\n"
                            "<global> amp_velcurve_127=1 region_label=x eq1_gain=5\n"
                            "<curve> v000=0 v127=1\n"
                            "<group> fil_type=hpf_2p cutoff=500 loop_mode=sometimes bend_step=100\n"
                            "<region> sample=a.wav foo=1 lokey=1\n"
                            "<effect> type=fverb\n");
    // Sorted by name. An unknown header is listed with its brackets, and the opcode under it is
    // not listed separately. fil_type and loop_mode are known opcodes, but their values here are
    // not, which puts them in the list as well. The labels are left out.
    const std::vector<std::string> expected = {"<effect>", "bend_step", "eq1_gain",
                                               "fil_type", "foo",       "loop_mode"};
    EXPECT_EQ(t.unsupportedOpcodes, expected);
    ASSERT_EQ(t.regions.size(), 1u);
    EXPECT_EQ(t.regions[0].region.filterType, InstrumentFilterType::None); // not the wrong filter
    // A loop mode that was not understood counts as not given.
    EXPECT_FALSE(t.regions[0].hasLoopMode);
}

TEST(SfzInstrument, MapsEachOpcodeToTheModel)
{
    const SfzText t = parse(
        "<region> sample=a.wav lovel=20 hivel=90 lochan=2 hichan=3 pitch_keytrack=50 transpose=-2 tune=13.5 "
        "amplitude=50 pan=-100 amp_veltrack=40 ampeg_delay=0.1 ampeg_attack=0.2 ampeg_hold=0.3 "
        "ampeg_decay=0.4 "
        "ampeg_sustain=25 ampeg_release=0.5 loop_mode=loop_sustain loopstart=10 loopend=19 offset=4 end=99 "
        "trigger=release group=3 off_by=4 off_mode=normal seq_length=3 seq_position=2 lorand=0.25 hirand=0.5 "
        "sw_lokey=c1 sw_hikey=d1 sw_last=c#1 sw_default=c1 cutoff=1000 resonance=6 fil_type=lpf_1p "
        "fil_veltrack=1200\n"
        "<region> sample=a.wav cutoff=2000 trigger=first loop_mode=one_shot off_mode=fast\n"
        "<region> sample=a.wav trigger=legato loop_mode=loop_continuous loop_start=5 loop_end=6 end=0\n"
        "<region> sample=a.wav loop_mode=no_loop pitch_keycenter=sample\n");
    // Because the third is dropped, index 2 below is the fourth region of the text.
    ASSERT_EQ(t.regions.size(), 3u); // end=0 silences the third
    const InstrumentRegion& r = t.regions[0].region;
    EXPECT_EQ(r.loVelocity, 20);
    EXPECT_EQ(r.hiVelocity, 90);
    // The text counts channels from 1, the model from 0: 2 to 3 becomes 1 to 2.
    EXPECT_EQ(r.loChannel, 1);
    EXPECT_EQ(r.hiChannel, 2);
    EXPECT_DOUBLE_EQ(r.keytrackCents, 50);
    EXPECT_EQ(r.transpose, -2);
    EXPECT_DOUBLE_EQ(r.tuneCents, 13.5);
    EXPECT_DOUBLE_EQ(r.amplitude, 0.5);
    EXPECT_DOUBLE_EQ(r.pan, -1.0);
    EXPECT_DOUBLE_EQ(r.ampVelocityTrack, 0.4);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.delay, 0.1);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.attack, 0.2);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.hold, 0.3);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.decay, 0.4);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.sustain, 0.25);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.release, 0.5);
    EXPECT_EQ(r.volumeEnvelope.timing, EnvelopeTiming::StageLength);
    EXPECT_EQ(r.loopMode, InstrumentLoopMode::Sustain);
    EXPECT_DOUBLE_EQ(r.loopStart, 10);
    // The text names the last frame of the loop, the model the one after it, so 19 becomes 20. In
    // the same way end=99 becomes 100 below.
    EXPECT_DOUBLE_EQ(r.loopEnd, 20);
    EXPECT_EQ(r.offset, 4);
    EXPECT_EQ(r.end, 100);
    EXPECT_EQ(r.trigger, InstrumentTrigger::Release);
    EXPECT_EQ(r.group, 3);
    EXPECT_TRUE(r.hasOffBy);
    EXPECT_EQ(r.offBy, 4);
    EXPECT_EQ(r.offMode, InstrumentOffMode::Normal);
    EXPECT_EQ(r.seqLength, 3);
    EXPECT_EQ(r.seqPosition, 2);
    EXPECT_DOUBLE_EQ(r.loRandom, 0.25);
    EXPECT_DOUBLE_EQ(r.hiRandom, 0.5);
    // c1 is 12 * 2 = 24, so the switch range runs to d1 = 26, with c#1 = 25 as the switch to press
    // last.
    EXPECT_EQ(r.swLoKey, 24);
    EXPECT_EQ(r.swHiKey, 26);
    EXPECT_EQ(r.swLast, 25);
    EXPECT_EQ(r.swDefault, 24);
    EXPECT_EQ(r.filterType, InstrumentFilterType::LowPass1Pole);
    // The model keeps the cutoff of full velocity and lowers it for softer notes: 1000 Hz raised
    // by 1200 cents is 2000, and the track of -1200 leads back to 1000. Both values must change
    // together.
    EXPECT_DOUBLE_EQ(r.cutoffHz, 2000.0); // fil_veltrack: full velocity an octave up
    EXPECT_DOUBLE_EQ(r.velocityToCutoffCents, -1200.0);
    EXPECT_DOUBLE_EQ(r.resonanceDb, 6);

    const InstrumentRegion& second = t.regions[1].region;
    EXPECT_EQ(second.filterType, InstrumentFilterType::LowPass2Pole); // SFZ's default filter
    EXPECT_EQ(second.trigger, InstrumentTrigger::First);
    EXPECT_EQ(second.loopMode, InstrumentLoopMode::OneShot);
    EXPECT_EQ(second.offMode, InstrumentOffMode::Fast);
    // Not given in the text: the release defaults to 0.001 and the lowest velocity to 1.
    EXPECT_EQ(second.volumeEnvelope.release, 0.001);
    EXPECT_EQ(second.loVelocity, 1);
    EXPECT_EQ(t.regions[2].region.loopMode, InstrumentLoopMode::NoLoop);
    // The text layer does not open samples, so it can only note that the root must be taken from
    // the file later.
    EXPECT_TRUE(t.regions[2].rootFromSample);
    EXPECT_TRUE(t.unsupportedOpcodes.empty());
}

TEST(SfzInstrument, ParsingTimeIsLinearInTheText)
{
    // Each text is about 8 MiB and built to defeat one quadratic shortcut:
    // many regions under a group with many opcodes (inheritance by copy),
    // one endless line of words (the value scan), many defines expanded.
    std::string groupHeavy = "<group>";
    // 20000 rounds give 40000 opcodes, but they set just 128 different curve points and one key.
    // With well over 100000 regions below the group, copying the opcodes for each region would
    // take billions of steps.
    for (int i = 0; i < 20000; ++i)
        groupHeavy += " amp_velcurve_" + std::to_string(i % 128) + "=0.5 lokey=1";
    groupHeavy += "\n";
    while (groupHeavy.size() < (8u << 20))
        groupHeavy += "<region> sample=A0 PP.wav hikey=100 volume=-3\n";

    std::string longLine = "<region> sample=";
    // The sample name has no end until "key=60" at the very end, so a scan that started again at
    // each word would be quadratic.
    while (longLine.size() < (8u << 20))
        longLine += "word ";
    longLine += "key=60\n";

    std::string defines = "#define $A abcdefgh\n";
    while (defines.size() < (8u << 20))
        defines += "<region> sample=$A$A$A.wav lokey=$A\n";

    std::string noSpaces(8u << 20, 'x');
    noSpaces.insert(0, "<region> sample=");

    // Each line is 17 bytes, which makes about 493000 regions. That stays under the limit of
    // 524288, so the text must parse without an error.
    std::string manyRegions;
    manyRegions.reserve(9u << 20);
    while (manyRegions.size() < (8u << 20))
        manyRegions += "<region>sample=a\n";

    // Directives on one endless line, and a long variable name met in a
    // longer run of name characters after many "$".
    std::string inlineDirectives = "<region> sample=a.wav";
    while (inlineDirectives.size() < (8u << 20))
        inlineDirectives += " #define $K 1 lokey=$K";
    inlineDirectives += "\n";
    // The defined name is 1 MiB long and each of the four runs after "$" is 2 MiB. The name
    // matches the first half of a run, so looking for the longest defined name must not test each
    // possible length from the start.
    std::string longNames = "#define $" + std::string(1u << 20, 'a') + " x\n<region> sample=";
    for (int i = 0; i < 4; ++i)
        longNames += "$" + std::string(2u << 20, 'a');
    longNames += "\n";

    // Many lines whose header or #include path is never closed.
    std::string unclosed;
    // Neither the header nor the path is closed on its line, so searching the rest of the text for
    // the closing sign each time would be quadratic. The last line, added after the loop, provides
    // the region that the check below needs.
    while (unclosed.size() < (8u << 20))
        unclosed += "<region\n#include \"a\n";
    unclosed += "<region> sample=a.wav\n";

    // Pointers, because a list of strings would copy the texts, most of them 8 MiB or more.
    for (const std::string* text : {&groupHeavy, &longLine, &defines, &noSpaces, &manyRegions,
                                    &inlineDirectives, &longNames, &unclosed})
    {
        // The steady clock does not jump when the system time is set, so the measured time cannot
        // be wrong for that reason.
        const auto start = std::chrono::steady_clock::now();
        SfzText out;
        std::string error;
        EXPECT_TRUE(parseSfzText("/inst/big.sfz", *text, nullptr, out, error)) << error;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(out.regions.empty());
        // Linear parsing takes well under a second here; a quadratic one
        // would take hours.
        EXPECT_LT(seconds, 10.0) << text->substr(0, 30);
    }
}

TEST(SfzInstrument, ReadsSamplesWithTheirLoopsAndRoots)
{
    TempDir dir;
    dir.makeDir("s");
    // The loop end is stored inclusive, so 10 to 49 loads as 10 to 50. A unity note of -1 in the
    // next file means that it gets no "smpl" chunk at all.
    dir.write("s/looped.wav", wavWithSmpl(100, 62, 10, 49));
    dir.write("s/plain.wav", wavWithSmpl(100, -1));
    // The fraction is a share of a semitone in 2^32 steps: 0x80000000 is one half, or 50 cents.
    dir.write("s/tuned.wav", wavWithSmpl(100, 70, -1, -1, 0, 0x80000000u));
    dir.write("s/pingpong.wav", wavWithSmpl(100, 50, 0, 99, 1));
    dir.write("s/eight.wav", wavWithSmpl(64, -1, -1, -1, 0, 0, 8));
    // The loop lies wholly behind the 100 frames and must be ignored, leaving the sample without a
    // loop.
    dir.write("s/badloop.wav", wavWithSmpl(100, 60, 150, 200));
    const InstrumentDescription d = readOk(dir, "Piano.sfz",
                                           "<control> default_path=s/\n"
                                           "<region> sample=looped.wav\n"
                                           "<region> sample=looped.wav loop_mode=no_loop\n"
                                           "<region> sample=looped.wav loop_start=5 loop_end=19\n"
                                           "<region> sample=looped.wav pitch_keycenter=sample end=29\n"
                                           "<region> sample=plain.wav\n"
                                           "<region> sample=plain.wav loop_mode=loop_continuous\n"
                                           "<region> sample=tuned.wav pitch_keycenter=sample\n"
                                           "<region> sample=pingpong.wav\n"
                                           "<region> sample=eight.wav offset=10\n"
                                           "<region> sample=badloop.wav\n"
                                           "<region> sample=plain.wav offset=100\n"
                                           "<region> sample=*sine\n"
                                           "<region> sample=plain.wav loop_end=500\n");
    EXPECT_EQ(d.name, "Piano");
    ASSERT_EQ(d.regions.size(), 12u); // offset=100 is past the end
    struct Expected
    {
        InstrumentLoopMode mode;
        double loopStart, loopEnd;
        int rootKey;
        int64_t end;
    };
    using M = InstrumentLoopMode;
    // The text's loop opcodes come before the file's loop: no_loop wins, and 5 to 19 becomes 5 to
    // 20. The fourth region's end=29 also cuts the loop from 50 to 30. The file's unity note
    // counts only with pitch_keycenter=sample, so the first root is 60 and not 62. Looping without
    // loop points covers the whole sample. The last region shows that loop_end alone turns looping
    // on and that 500 is cut to the 100 frames there are.
    const Expected expected[] = {
        {M::Continuous, 10, 50, 60, 100},   {M::NoLoop, 10, 50, 60, 100},
        {M::Continuous, 5, 20, 60, 100},    {M::Continuous, 10, 30, 62, 30},
        {M::NoLoop, 0, 100, 60, 100},       {M::Continuous, 0, 100, 60, 100},
        {M::NoLoop, 0, 100, 70, 100},       {M::Continuous, 0, 100, 60, 100},
        {M::NoLoop, 0, 64, 60, 64},         {M::NoLoop, 0, 100, 60, 100},
        {M::Continuous, 0, 1000, 60, 1000}, {M::Continuous, 0, 100, 60, 100},
    };
    for (size_t i = 0; i < d.regions.size(); ++i)
    {
        const InstrumentRegion& r = d.regions[i];
        ASSERT_NE(r.sample, nullptr) << i;
        EXPECT_EQ(r.loopMode, expected[i].mode) << i;
        EXPECT_DOUBLE_EQ(r.loopStart, expected[i].loopStart) << i;
        EXPECT_DOUBLE_EQ(r.loopEnd, expected[i].loopEnd) << i;
        EXPECT_EQ(r.rootKey, expected[i].rootKey) << i;
        EXPECT_EQ(r.end, expected[i].end) << i;
    }
    EXPECT_EQ(d.regions[0].sample, d.regions[1].sample); // one file, read once
    // The file says its pitch is half a semitone above key 70, so playback has to be lowered by 50
    // cents.
    EXPECT_DOUBLE_EQ(d.regions[6].pitchCorrectionCents, -50.0);
    EXPECT_TRUE(d.regions[7].loopBidirectional);
    EXPECT_EQ(d.regions[8].offset, 10);
    // Second byte of the 8-bit file: (129 - 128) / 128. The region's offset of 10 is kept beside
    // the sample and does not shift the stored points.
    EXPECT_EQ(leftOf(*d.regions[8].sample)[1], 1.0f / 128.0f);
    EXPECT_EQ(d.regions[0].sample->sampleRate, 22050.0);
    EXPECT_FALSE(d.regions[0].sample->isStereo());
}

TEST(SfzInstrument, ErrorsNameTheFileTheSampleAndWhy)
{
    TempDir dir;
    // The RIFF/WAVE form is right, but the format chunk has just 4 bytes and there is no data
    // chunk.
    dir.write("bad.wav", riff("WAVE", chunk("fmt ", Bytes(4))));
    dir.write("text.flac", std::string("not audio at all"));
    struct Case
    {
        const char* text;
        std::string message;
    };
    // A message names the SFZ file without its folder, then the sample as the text writes it, then
    // the reason. The .flac file shows that the name's ending does not make plain text acceptable.
    const Case cases[] = {
        {"<region> sample=PP A0.flac\n", "piano.sfz: sample 'PP A0.flac': Sample file could not be opened."},
        {"<region> sample=bad.wav\n", "piano.sfz: sample 'bad.wav': File is not a valid RIFF/WAVE file."},
        {"<region> sample=text.flac\n",
         "piano.sfz: sample 'text.flac': Sample file format is not supported."},
        {"<region> lokey=1\n", "piano.sfz: no region names a sample."},
        {"", "piano.sfz: no region names a sample."},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.write("piano.sfz", std::string(c.text));
        InstrumentDescription d;
        // A marker: a refused file must leave the caller's description as it was.
        d.name = "untouched";
        std::string error;
        EXPECT_FALSE(readSfzInstrument(path.c_str(), d, error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
        EXPECT_EQ(d.name, "untouched");
    }
    InstrumentDescription d;
    std::string error;
    EXPECT_FALSE(readSfzInstrument(dir.file("none.sfz").c_str(), d, error));
    EXPECT_EQ(error, "none.sfz: SFZ file could not be opened.");
}

TEST(SfzInstrument, ReadsFilesWrittenElsewhere)
{
    // A byte order mark, quoted names, note and octave offsets, and sample
    // names whose letter case differs from the files'.
    TempDir dir;
    dir.makeDir("Samples");
    dir.makeDir("Samples/Soft");
    dir.write("Samples/Soft/Piano A0.wav", wavWithSmpl(40, -1));
    dir.write("Samples/loud.wav", wavWithSmpl(50, -1));
    // The byte order mark stands directly before #define. If it were not skipped, the directive
    // would not be at the start of the text and $K might stay unset. The quotes must go from the
    // sample value, and its folder and file name both differ in case from those on disk.
    const InstrumentDescription d = readOk(dir, "x.sfz",
                                           "\xEF\xBB\xBF#define $K 60\n"
                                           "<control> note_offset=2 octave_offset=-1\n"
                                           "<region> sample=\"samples\\SOFT\\piano a0.WAV\" key=$K\n"
                                           "<region> sample=Samples/LOUD.wav lokey=c4 hikey=62 sw_last=c2\n");
    ASSERT_EQ(d.regions.size(), 2u);
    // The two files differ in length, 40 and 50 frames, so the count tells which one was found.
    EXPECT_EQ(d.regions[0].sample->frameCount(), 40);
    EXPECT_EQ(d.regions[0].loKey, 50); // 60 + 2 - 12
    EXPECT_EQ(d.regions[0].rootKey, 50);
    EXPECT_EQ(d.regions[1].sample->frameCount(), 50);
    // The offsets of 2 - 12 = -10 apply to note names and numbers alike, and to switch keys: c4
    // gives 50, 62 gives 52, and c2 = 36 gives 26.
    EXPECT_EQ(d.regions[1].loKey, 50);
    EXPECT_EQ(d.regions[1].hiKey, 52);
    EXPECT_EQ(d.regions[1].swLast, 26);

    SampleFile s;
    std::string error;
    EXPECT_FALSE(readSampleIgnoringCase(dir.file("Samples/nothing.wav"), s, error));
    EXPECT_EQ(error, "Sample file could not be opened.");
}

TEST(SfzInstrument, LooksBesideAnIncludedFileToo)
{
    // Samples are found from the instrument's folder; one that is not there
    // is looked for beside the included file that names it.
    TempDir dir;
    dir.makeDir("parts");
    // The lengths differ, 30 and 20 frames, so each region shows which file it received.
    dir.write("root.wav", wavWithSmpl(30, -1));
    dir.write("parts/local.wav", wavWithSmpl(20, -1));
    dir.write("parts/both.sfz", "<region> sample=root.wav\n<region> sample=local.wav\n");
    const InstrumentDescription d = readOk(dir, "main.sfz", "#include \"parts/both.sfz\"\n");
    ASSERT_EQ(d.regions.size(), 2u);
    EXPECT_EQ(d.regions[0].sample->frameCount(), 30);
    EXPECT_EQ(d.regions[1].sample->frameCount(), 20);

    dir.write("parts/missing.sfz", "<region> sample=gone.wav\n");
    const std::string path = dir.write("bad.sfz", "#include \"parts/missing.sfz\"\n");
    InstrumentDescription bad;
    std::string error;
    EXPECT_FALSE(readSfzInstrument(path.c_str(), bad, error));
    // When both places fail, the message still names the instrument and the sample as written, not
    // the included file.
    EXPECT_EQ(error, "bad.sfz: sample 'gone.wav': Sample file could not be opened.");
}

TEST(SfzInstrument, DirectivesStandAnywhereOnALine)
{
    // Headroom Piano, the Discord GM bank and DrumGizmo kits write #define
    // and #include after headers and opcodes, several on one line.
    const std::map<std::string, std::string> files = {
        {"/inst/Data/sample.txt", "sample=PIANO $KEY.wav pitch_keycenter=$KEY"},
        {"/inst/a.txt", "<region> sample=a.wav"},
        {"/inst/b.txt", "<region> sample=b.wav"},
        {"/inst/parts/p.sfz", "<region> sample=p.wav lokey=1"},
    };
    struct Case
    {
        const char* text;
        std::vector<std::string> samples; // each region's, in order
        int loKey, hiKey, rootKey;        // of the first region
    };
    // In the first case one file is included twice and gives two sample names, because its
    // variables take the value of the moment, 21 and then 24. In the fifth, "$NAME_" falls back to
    // the defined $NAME, while $KEYS is chosen over $KEY, giving "_70" and not "_50S". In the
    // last, $OP must be expanded before the end of the sample value is sought; otherwise "=12"
    // would become part of the file name.
    const Case cases[] = {
        {"<region> #define $KEY 21 lokey=21 hikey=22 #include \"Data/sample.txt\"\n"
         "<region> #define $KEY 24 lokey=23 hikey=25 #include \"Data/sample.txt\"\n",
         {"/inst/PIANO 21.wav", "/inst/PIANO 24.wav"},
         21,
         22,
         21},
        {"#include \"a.txt\" #include \"b.txt\"\n", {"/inst/a.wav", "/inst/b.wav"}, 0, 127, 60},
        // An opcode value with spaces ends before the directive.
        {"<master> master_label=1:1 - Grand Piano - Salamander #include \"parts/p.sfz\"\n",
         {"/inst/p.wav"},
         1,
         127,
         60},
        // A #define applies from where it stands.
        {"#define $K 30 <region> sample=x.wav lokey=$K #define $K 40 hikey=$K\n",
         {"/inst/x.wav"},
         30,
         40,
         60},
        // A value runs to the next header; the longest defined name wins.
        {"#define $NAME Grand Piano <region> sample=$NAME.wav\n"
         "#define $KEY 50\n#define $KEYS 70\n<region> sample=$NAME_$KEYS.wav lokey=$KEY hikey=$KEYS\n",
         {"/inst/Grand Piano.wav", "/inst/Grand Piano_70.wav"},
         0,
         127,
         60},
        // Variables in #include paths and in opcode names, which also end
        // the value before them.
        {"#define $DIR parts\n#define $OP lokey\n#include \"$DIR/p.sfz\"\n<region> sample=a b.wav $OP=12\n",
         {"/inst/p.wav", "/inst/a b.wav"},
         1,
         127,
         60},
    };
    for (const Case& c : cases)
    {
        const SfzText t = parse(c.text, files);
        // ASSERT, because the lines below index into the regions and would read out of bounds if
        // there were fewer.
        ASSERT_EQ(t.regions.size(), c.samples.size()) << c.text;
        for (size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_EQ(samplePath(t, i), c.samples[i]) << c.text << " region " << i;
        EXPECT_EQ(t.regions[0].region.loKey, c.loKey) << c.text;
        EXPECT_EQ(t.regions[0].region.hiKey, c.hiKey) << c.text;
        EXPECT_EQ(t.regions[0].region.rootKey, c.rootKey) << c.text;
    }
    // The last case's second region: the opcode named through $OP.
    const SfzText t = parse(cases[5].text, files);
    ASSERT_EQ(t.regions.size(), 2u);
    EXPECT_EQ(t.regions[1].region.loKey, 12);
}

TEST(SfzInstrument, SamplesThatAreNowhereCostOnlyTheirRegions)
{
    TempDir dir;
    dir.makeDir("parts");
    dir.write("a.wav", wavWithSmpl(30, -1));
    dir.write("c.wav", wavWithSmpl(40, -1));
    dir.write("parts/gone.sfz", "<region> sample=gone2.wav key=64\n");
    // Three of the five regions name samples that do not exist; two of those share gone.wav, and
    // the third comes from an included file in another folder.
    const InstrumentDescription d = readOk(dir, "kit.sfz",
                                           "<region> sample=a.wav key=60\n"
                                           "<region> sample=gone.wav key=61\n"
                                           "<region> sample=gone.wav key=62 lovel=100\n"
                                           "<region> sample=c.wav key=63\n"
                                           "#include \"parts/gone.sfz\"\n");
    ASSERT_EQ(d.regions.size(), 2u);
    EXPECT_EQ(d.regions[0].loKey, 60);
    EXPECT_EQ(d.regions[1].loKey, 63);
    // Each missing file is listed once, in the order of the text. gone2.wav is reported at its
    // path in the instrument's folder, although it is also looked for beside the included file.
    const std::vector<std::string> missing = {dir.file("gone.wav"), dir.file("gone2.wav")};
    EXPECT_EQ(d.missingSamples, missing);

    // None left: refused with the first missing sample's message, and the
    // detail lists every one.
    const std::string path = dir.write("none.sfz", "<region> sample=gone.wav\n<region> sample=x/gone3.wav\n");
    InstrumentDescription none;
    std::string error;
    // The detail is kept outside the call's arguments, so it is cleared first to make sure that
    // the text checked below comes from this load.
    clearLoadDetail();
    EXPECT_FALSE(readSfzInstrument(path.c_str(), none, error));
    EXPECT_EQ(error, "none.sfz: sample 'gone.wav': Sample file could not be opened.");
    EXPECT_EQ(loadDetail(),
              path + ": 2 samples not found: " + dir.file("gone.wav") + ", " + dir.file("x/gone3.wav"));

    // A sample that is there but cannot be read still refuses the instrument.
    dir.write("bad.wav", std::string("not a wave"));
    // a.wav would be enough for an instrument if bad.wav were just missing. A file that exists but
    // cannot be read is treated as an error of the whole instrument.
    const std::string badPath = dir.write("bad.sfz", "<region> sample=a.wav\n<region> sample=bad.wav\n");
    EXPECT_FALSE(readSfzInstrument(badPath.c_str(), none, error));
    EXPECT_EQ(error, "bad.sfz: sample 'bad.wav': Sample file format is not supported.");
}

TEST(SfzInstrument, ReadsControllersCurvesAndCrossfades)
{
    const SfzText t =
        parse("<control> set_cc7=100 set_hdcc11=0.5 set_cc7=127 set_hdcc300=0.25\n"
              "<curve> curve_index=9 v000=0 v064=1 v127=0.5\n"
              "<global> amplitude_oncc1=80 amplitude_curvecc1=9 pan_oncc10=50 width_oncc2=-20\n"
              "<group> locc64=10 hicc64=90 note_polyphony=2 off_time=0.25 width=30 ampeg_dynamic=1\n"
              "<region> sample=a.wav amp_velcurve_31=1 amp_velcurve_31=0.8 xfin_lovel=20 "
              "xfin_hivel=40 xfout_lokey=c4 xfout_hikey=72 xf_velcurve=gain xfout_locc4=64 "
              "xfout_hicc4=96 gain_oncc7=-6\n");
    // set_cc counts to 127 and is scaled, so 127 becomes 1.0, while set_hdcc is taken as it is.
    // The second set_cc7 replaces the first instead of adding an entry. Numbers may go beyond 127,
    // as 300 does.
    const std::vector<std::pair<uint16_t, float>> controllers = {{7, 1.0f}, {11, 0.5f}, {300, 0.25f}};
    EXPECT_EQ(t.initialControllers, controllers);
    ASSERT_EQ(t.regions.size(), 1u);
    const InstrumentRegion& r = t.regions[0].region;

    using M = InstrumentControllerModulation;
    // Five opcodes give four modulations: amplitude_curvecc1 attaches curve 9 to the amplitude
    // entry of the same controller and adds none of its own. The three from <global> come before
    // the region's own.
    ASSERT_EQ(r.controllerModulations.size(), 4u);
    struct Expected
    {
        M::Target target;
        int controller;
        double depth;
    };
    const Expected modulations[] = {{M::AmplitudePercent, 1, 80},
                                    {M::PanPercent, 10, 50},
                                    {M::WidthPercent, 2, -20},
                                    {M::VolumeDb, 7, -6}};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(r.controllerModulations[i].target, modulations[i].target) << i;
        EXPECT_EQ(r.controllerModulations[i].controller, modulations[i].controller) << i;
        EXPECT_DOUBLE_EQ(r.controllerModulations[i].depth, modulations[i].depth) << i;
    }
    // The <curve> points, straight lines between them.
    ASSERT_TRUE(r.controllerModulations[0].curve);
    // Halfway between v000=0 and v064=1. At full controller value the curve ends at v127, which is
    // 0.5.
    EXPECT_FLOAT_EQ(r.controllerModulations[0].curve->points[32], 0.5f);
    EXPECT_FLOAT_EQ(r.controllerModulations[0].curve->points[64], 1.0f);
    EXPECT_FLOAT_EQ(r.controllerModulations[0].curve->at(1.0), 0.5f);
    EXPECT_FALSE(r.controllerModulations[1].curve); // linear

    // locc64 and hicc64 are two opcodes but make one range, matched by their controller number.
    ASSERT_EQ(r.controllerRanges.size(), 1u);
    EXPECT_EQ(r.controllerRanges[0].controller, 64);
    EXPECT_EQ(r.controllerRanges[0].lo, 10);
    EXPECT_EQ(r.controllerRanges[0].hi, 90);
    EXPECT_EQ(r.notePolyphony, 2);
    // The text gives no off_mode; off_time alone selects this mode.
    EXPECT_EQ(r.offMode, InstrumentOffMode::Time);
    EXPECT_DOUBLE_EQ(r.offTime, 0.25);
    EXPECT_DOUBLE_EQ(r.width, 0.3);
    EXPECT_TRUE(r.ampegDynamic);

    // amp_velcurve_N: the last value given for a velocity, lines from (0, 0)
    // and to (127, 1).
    ASSERT_TRUE(r.velocityCurve);
    EXPECT_FLOAT_EQ(r.velocityCurve->points[31], 0.8f);
    // Velocity 20 lies on the line from (0, 0) to (31, 0.8), about 0.516. Velocity 79 is 48 of the
    // 96 steps from 31 to 127, so it is halfway from 0.8 to 1, which is 0.9.
    EXPECT_NEAR(r.velocityCurve->points[20], 0.8f * 20 / 31, 1e-6);
    EXPECT_NEAR(r.velocityCurve->points[79], 0.8f + 0.2f * 48 / 96, 1e-6);

    using X = InstrumentCrossfade;
    ASSERT_EQ(r.crossfades.size(), 3u);
    struct ExpectedFade
    {
        X::Source source;
        bool fadeIn;
        bool power;
        int controller;
        double lo, hi;
    };
    // Each low and high pair becomes one fade. xf_velcurve=gain switches the velocity fade alone
    // to the gain curve; the key and controller fades keep the power curve, which is the default.
    // The key limits accept names and numbers: c4 is 60.
    const ExpectedFade fades[] = {{X::Velocity, true, false, 0, 20, 40},
                                  {X::Key, false, true, 0, 60, 72},
                                  {X::Controller, false, true, 4, 64, 96}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(r.crossfades[i].source, fades[i].source) << i;
        EXPECT_EQ(r.crossfades[i].fadeIn, fades[i].fadeIn) << i;
        EXPECT_EQ(r.crossfades[i].power, fades[i].power) << i;
        EXPECT_EQ(r.crossfades[i].controller, fades[i].controller) << i;
        EXPECT_DOUBLE_EQ(r.crossfades[i].lo, fades[i].lo) << i;
        EXPECT_DOUBLE_EQ(r.crossfades[i].hi, fades[i].hi) << i;
    }
}

TEST(SfzInstrument, ReadsTheFilterOrPitchEnvelopeIntoTheModulationEnvelope)
{
    const SfzText t = parse("<region> sample=a.wav fileg_attack=0.1 fileg_decay=0.2 fileg_sustain=50 "
                            "fileg_release=0.3 fileg_depth=1200 fileg_vel2depth=600 pitcheg_depth=100\n"
                            "<region> sample=a.wav pitcheg_hold=0.4 pitcheg_depth=-200 fileg_decay=1\n");
    ASSERT_EQ(t.regions.size(), 2u);
    const InstrumentRegion& filter = t.regions[0].region;
    EXPECT_DOUBLE_EQ(filter.modEnvelope.attack, 0.1);
    EXPECT_DOUBLE_EQ(filter.modEnvelope.decay, 0.2);
    EXPECT_DOUBLE_EQ(filter.modEnvelope.sustain, 0.5);
    EXPECT_DOUBLE_EQ(filter.modEnvelope.release, 0.3);
    EXPECT_DOUBLE_EQ(filter.modEnvelopeToCutoffCents, 1200);
    EXPECT_DOUBLE_EQ(filter.modEnvelopeToPitchCents, 100); // the same envelope, as the text says
    // fileg_vel2depth does not change the fixed depth of 1200. It becomes a modulator that adds up
    // to 600 cents.
    ASSERT_EQ(filter.modulators.size(), 1u);
    EXPECT_EQ(filter.modulators[0].target, InstrumentModulatorTarget::ModEnvelopeToCutoffCents);
    EXPECT_DOUBLE_EQ(filter.modulators[0].amount, 600);
    const InstrumentRegion& pitch = t.regions[1].region;
    EXPECT_DOUBLE_EQ(pitch.modEnvelope.hold, 0.4);
    // The model has one modulation envelope, and the stages named first claim it. pitcheg_hold
    // came first here, so fileg_decay=1 is not applied and is reported as unsupported below. In
    // the first region pitcheg_depth is just a depth, not a stage, and so can share the filter's
    // envelope.
    EXPECT_DOUBLE_EQ(pitch.modEnvelope.decay, 0.0); // the pitch envelope's stages came first
    EXPECT_DOUBLE_EQ(pitch.modEnvelope.sustain, 0.0);
    EXPECT_DOUBLE_EQ(pitch.modEnvelopeToPitchCents, -200);
    EXPECT_EQ(t.unsupportedOpcodes, std::vector<std::string>{"fileg_decay"});

    // fil_keycenter: the model tracks around key 60.
    const SfzText centred = parse("<region> sample=a.wav cutoff=1000 fil_keytrack=100 fil_keycenter=72\n");
    ASSERT_EQ(centred.regions.size(), 1u);
    // The text gives 1000 Hz at key 72. With 100 cents per key, key 60 is 12 * 100 = 1200 cents
    // lower, one octave, so the stored cutoff is 500.
    EXPECT_NEAR(centred.regions[0].region.cutoffHz, 500.0, 1e-9);
    EXPECT_TRUE(centred.unsupportedOpcodes.empty());
}
