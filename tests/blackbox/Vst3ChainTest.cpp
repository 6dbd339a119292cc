// Plug-ins in real sessions, through the C interface only, on the engine's
// "Virtual" device: insert effects on tracks and on the master bus, the
// track strip after plug-ins, per-track meters, delay compensation,
// parameters, state, scheduled parameter changes and hostile input.
//
// The test instrument holds its left output at the note-on velocity (as the
// 7-bit MIDI value) times its Level parameter (index 0) while a note is
// held, and its right output at that times (MIDI channel / 16): notes here
// go on channel 15, so both sides carry the same level. The test effect
// multiplies by its Gain parameter (index 0: -24..+24 dB, normalised
// linearly, 0 dB at 0.5), limits to -1..+1, and records what it saw into
// the file named by ORVANEL_TEST_GAIN_RECORD when it is destroyed.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
const std::string gain = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestGain.vst3";
const char* const zamComp = "/usr/lib/vst3/ZamComp.vst3";
// Tests compare whole error strings with this text, so a change of wording in the engine makes
// them fail.
const char* const notLoaded = "VST3 plugin is not loaded.";

// True for directories as well as plain files, since stat() accepts both. A VST3 plug-in may be a
// bundle directory, so a check for regular files would not do.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The normalised Gain value for a level in dB.
float gainFor(double decibels)
{
    // The range -24..+24 dB is 48 dB wide: -6 dB gives 18 / 48 = 0.375, and +12 dB gives 36 / 48 =
    // 0.75. Nothing is clamped here, so a level outside the range gives a value outside 0..1.
    return static_cast<float>((decibels + 24.0) / 48.0);
}

// Amplitude factor for a level in dB: 0 dB is 1, -6 dB about 0.501, -12 dB about 0.251 and +12 dB
// about 3.98. Adding decibels multiplies the factors, which the tests with several effects rely
// on.
double linear(double decibels)
{
    return std::pow(10.0, decibels / 20.0);
}

// Both sides must be strictly within the tolerance in the same reading of the master meters.
bool peaksNear(double left, double right, double tolerance = 1e-4)
{
    const MasterPeaks p = currentPeaks(lib());
    return std::fabs(p.left - left) < tolerance && std::fabs(p.right - right) < tolerance;
}

::testing::AssertionResult heard(double left, double right, double tolerance = 1e-4)
{
    // A change reaches the meters only once audio has been rendered with it, so the level is
    // polled for up to 30 seconds. This works because noteOn leaves its note held, and the level
    // stays put until something changes it.
    if (waitFor([&] { return peaksNear(left, right, tolerance); }, 30.0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "meters " << lib().GetMixerMetersJson() << ", expected left " << left << " right " << right;
}

// The defaults are negative, which no expected level is, so a peak that was never filled in cannot
// pass for silence.
struct TrackPeak
{
    bool found = false;
    double left = -1.0;
    double right = -1.0;
};

// Picks one track's entry out of the meters text. An absent track, or a text without a tracks
// list, gives found == false.
TrackPeak trackPeak(const std::string& meters, int trackId)
{
    // The comma straight after the id ends the number, so a search for track 4 does not match the
    // entry of track 42.
    const std::regex pattern("\\{\"id\":" + std::to_string(trackId) +
                             ",\"left\":([^,]+),\"right\":([^}]+)\\}");
    // The text lists channels before tracks. Searching from the tracks list onwards keeps an entry
    // with the same id in the earlier part from being taken for the track.
    const size_t tracks = meters.find("\"tracks\":[");
    TrackPeak peak;
    std::smatch match;
    // The match results point into the searched string, so the cut-out part needs a name and must
    // live until both numbers are read.
    const std::string part = tracks == std::string::npos ? std::string() : meters.substr(tracks);
    if (std::regex_search(part, match, pattern))
    {
        peak.found = true;
        peak.left = std::strtod(match[1].str().c_str(), nullptr);
        peak.right = std::strtod(match[2].str().c_str(), nullptr);
    }
    return peak;
}

::testing::AssertionResult trackHeard(int trackId, double left, double right)
{
    // Kept outside the lambda so that a failure prints the very text that was last compared, not a
    // newer reading.
    std::string meters;
    if (waitFor(
            [&]
            {
                meters = lib().GetMixerMetersJson();
                const TrackPeak p = trackPeak(meters, trackId);
                return p.found && std::fabs(p.left - left) < 1e-4 && std::fabs(p.right - right) < 1e-4;
            },
            5.0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "meters " << meters << ", expected track " << trackId << " left " << left << " right " << right;
}

// The value of parameter `index` in a parameters text.
double parameterValue(const std::string& json, int index)
{
    // Relies on the field order index, id, name, value. The result is -1 when there is no such
    // entry, which lies outside the normalised range 0..1.
    const std::regex pattern("\\{\"index\":" + std::to_string(index) +
                             ",\"id\":\"[^\"]*\",\"name\":\"[^\"]*\",\"value\":([^,]+),");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? std::strtod(match[1].str().c_str(), nullptr) : -1.0;
}

// Names come back in the order of the text. The ZamComp state test uses a name's place in this
// list as its parameter index, so that holds only while entries are listed by index without gaps.
std::vector<std::string> parameterNames(const std::string& json)
{
    std::vector<std::string> names;
    const std::regex pattern("\"name\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern); it != std::sregex_iterator();
         ++it)
        names.push_back((*it)[1].str());
    return names;
}

// Encodes with padding, three bytes to four characters. "ABCD" becomes "QUJD" for the first three
// bytes and "RA==" for the one left over.
std::string base64(const std::string& bytes)
{
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3)
    {
        // The casts matter for bytes above 127: where char is signed they would be negative and
        // spill ones into the upper bits of the group.
        const unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int k = 3; k >= 0; --k)
            out += alphabet[(v >> (6 * k)) & 63];
    }
    // One or two bytes remain. Two bytes give three characters and one '='; one byte gives two
    // characters and "==".
    if (i < bytes.size())
    {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// What a test effect recorded: the timeline samples of its Gain changes and
// of the first sound on each side.
struct Record
{
    // In the order in which they were recorded, so a comparison with the scheduled times checks
    // the order as well.
    std::vector<long long> changes;
    // Stays at -2 when the line has nothing after the word "onsets".
    long long onsetLeft = -2;
    long long onsetRight = -2;
};

// Reads one record from each line, in the form "changes <numbers> onsets <left> <right>". A file
// that cannot be opened gives an empty list, so callers check the number of records before they
// use the first. A word among the changes that is not a number makes stoll throw.
std::vector<Record> readRecords(const std::string& path)
{
    std::vector<Record> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::string word;
        Record record;
        words >> word; // "changes"
        while (words >> word && word != "onsets")
            record.changes.push_back(std::stoll(word));
        words >> record.onsetLeft >> record.onsetRight;
        records.push_back(record);
    }
    return records;
}

// The process id keeps test programs running at the same time from sharing a file, and the name
// keeps the tests of one program apart.
std::string recordPath(const char* name)
{
    return "/tmp/orvanel-chain-" + std::to_string(getpid()) + "-" + name + ".txt";
}

// A running engine on the virtual device, as a host application has it.
class Vst3Chains : public ::testing::Test
{
protected:
    // The driver type is chosen before the engine is initialised, and audio starts last. A failed
    // assertion here skips the test body, but GoogleTest still calls TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(exists(synth)) << "the test instrument is built with the vst3 tests: " << synth;
        ASSERT_TRUE(exists(gain)) << "the test effect is built with the vst3 tests: " << gain;
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    }
    void TearDown() override
    {
        lib().StopTransport();
        lib().StopAudio();
        lib().ShutdownAudioEngine();
        // Tests clear these themselves, but a failed assertion between setting and clearing leaves
        // the test early. A variable left behind would then change the effects loaded by later
        // tests.
        unsetenv("ORVANEL_TEST_GAIN_RECORD");
        unsetenv("ORVANEL_TEST_GAIN_LATENCY");
        // The engine outlives its sessions, and so do track settings.
        for (int track : {3, 4, 5, 7, 42})
        {
            // Volume 1, pan 0, no mute and no solo are the values the tests assume at their start.
            // The list holds the tracks used in this suite, and a test that uses another one must
            // add it here.
            lib().ClearTrackInstrument(track);
            lib().SetTrackVolume(track, 1.0f);
            lib().SetTrackPan(track, 0.0f);
            lib().SetTrackMute(track, 0);
            lib().SetTrackSolo(track, 0);
        }
    }
    // A failed ASSERT in this and the next helpers returns from the helper only; the calling test
    // is marked as failed but runs on.
    void instrument(int slot, int track)
    {
        ASSERT_EQ(lib().LoadVST3(slot, synth.c_str(), track), 1) << lib().lastError();
    }
    void effect(int slot, int track, int position, const std::string& path = gain)
    {
        // The slot names the plug-in in later calls, while the position is its place in the
        // track's chain. The two are independent: slot 4 can come before slot 2.
        ASSERT_EQ(lib().LoadVST3Effect(slot, path.c_str(), track, position), 1) << lib().lastError();
        EXPECT_EQ(lib().lastError(), "");
    }
    void setGain(int slot, double decibels)
    {
        ASSERT_EQ(lib().SetVST3Parameter(slot, 0, gainFor(decibels)), 1) << lib().lastError();
    }
    // No matching note-off is sent, so the instrument holds a steady level for the meters to show.
    void noteOn(int track) { ASSERT_EQ(lib().SendMidiNoteOn(track, 15, 60, 1.0f), 1); }
};
} // namespace

TEST_F(Vst3Chains, AnEffectChangesTheTracksAudioByWhatItsParameterSays)
{
    instrument(1, 3);
    effect(2, 3, 0);
    noteOn(3);
    EXPECT_TRUE(heard(1.0, 1.0)) << "0 dB by default";
    const struct
    {
        double decibels;
        const char* text;
    } rows[] = {{-6.0, "-6.0 dB"}, {-12.0, "-12.0 dB"}, {-24.0, "-24.0 dB"}, {-3.0, "-3.0 dB"}};
    for (const auto& row : rows)
    {
        // The note sounds through all rows, so each new gain has to act on audio that is already
        // running. At -24 dB the normalised value is 0, the lower end of the range.
        setGain(2, row.decibels);
        EXPECT_TRUE(heard(linear(row.decibels), linear(row.decibels))) << row.decibels;
        const std::string parameters = lib().GetVST3ParametersJson(2);
        EXPECT_NE(parameters.find(std::string("\"text\":\"") + row.text + "\",\"label\":\"dB\""),
                  std::string::npos)
            << parameters;
    }
    setGain(2, -6.0);
    // Written as a number, 10^(-6/20), so this check does not depend on linear().
    EXPECT_TRUE(heard(0.501187, 0.501187)) << "-6 dB halves the level";
}

TEST_F(Vst3Chains, EachEffectIsFedTheOneBeforeSoTheOrderIsAudible)
{
    instrument(1, 3);
    effect(2, 3, 0);
    // Slot 3 ends up second in the chain, directly after slot 2.
    effect(3, 3, 5); // past the end: appended
    setGain(2, 12.0);
    setGain(3, -12.0);
    noteOn(3);
    // +12 dB reaches the ceiling at 1, then -12 dB: a quarter.
    EXPECT_TRUE(heard(linear(-12.0), linear(-12.0)));
    // The same two in the other order: -12 dB, then +12 dB back to 1.
    effect(4, 3, 0);
    // The new effect pushes the others back, so the chain is now slots 4, 2, 3 with -12, +12 and
    // -12 dB. It would still give a quarter; slot 3 has to go before the level can return to 1.
    setGain(4, -12.0);
    ASSERT_EQ(lib().UnloadVST3Slot(3), 1) << lib().lastError();
    EXPECT_TRUE(heard(1.0, 1.0, 1e-3));
    // Loading into a used slot replaces its plug-in, at the new place.
    effect(2, 3, 0);
    // The replacement starts at 0 dB and the chain is slots 2, 4: -6 and -12 dB make -18 dB, about
    // 0.126. Had the old +12 dB setting survived, the result would be far louder.
    setGain(2, -6.0);
    EXPECT_TRUE(heard(linear(-18.0), linear(-18.0)));
}

TEST_F(Vst3Chains, MasterInsertsApplyToEveryTrack)
{
    instrument(1, 3);
    instrument(2, 4);
    // Index 0 of the instrument is its Level. Different levels tell the two tracks apart on the
    // meters, and their sum of 0.75 stays below the effect's ceiling of 1, so limiting does not
    // blur the result.
    ASSERT_EQ(lib().SetVST3Parameter(1, 0, 0.25f), 1);
    ASSERT_EQ(lib().SetVST3Parameter(2, 0, 0.5f), 1);
    ASSERT_EQ(lib().LoadMasterVST3Effect(9, gain.c_str(), 0), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    setGain(9, -6.0);
    noteOn(3);
    EXPECT_TRUE(heard(0.25 * linear(-6.0), 0.25 * linear(-6.0)));
    noteOn(4);
    EXPECT_TRUE(heard(0.75 * linear(-6.0), 0.75 * linear(-6.0)));
    EXPECT_TRUE(trackHeard(3, 0.25, 0.25)) << "track meters come before the master bus";
    EXPECT_TRUE(trackHeard(4, 0.5, 0.5));
    // A second master insert, after the first.
    ASSERT_EQ(lib().LoadMasterVST3Effect(10, gain.c_str(), 1), 1) << lib().lastError();
    // Two inserts of -6 dB in a row make -12 dB, so the master reads 0.75 * 0.251, about 0.188.
    setGain(10, -6.0);
    EXPECT_TRUE(heard(0.75 * linear(-12.0), 0.75 * linear(-12.0)));
    ASSERT_EQ(lib().UnloadVST3Slot(9), 1);
    ASSERT_EQ(lib().UnloadVST3Slot(10), 1);
    EXPECT_TRUE(heard(0.75, 0.75));
}

TEST_F(Vst3Chains, AnInstrumentPluginGoesThroughItsTracksStrip)
{
    instrument(1, 3);
    noteOn(3);
    EXPECT_TRUE(heard(1.0, 1.0)) << "the default strip changes nothing";
    lib().SetTrackVolume(3, 0.5f);
    EXPECT_TRUE(heard(0.5, 0.5));
    // Pan turns down the side it moves away from and leaves the other alone: full right gives 0
    // and 0.5, and half left keeps 0.5 on the left and halves the right to 0.25.
    lib().SetTrackPan(3, 1.0f);
    EXPECT_TRUE(heard(0.0, 0.5));
    lib().SetTrackPan(3, -0.5f);
    EXPECT_TRUE(heard(0.5, 0.25));
    lib().SetTrackMute(3, 1);
    EXPECT_TRUE(heard(0.0, 0.0));
    // The note is still held under the mute, so the earlier levels come back without a new note.
    lib().SetTrackMute(3, 0);
    EXPECT_TRUE(heard(0.5, 0.25));
    // Solo on another track silences this one, and the solo track sounds.
    instrument(2, 4);
    lib().SetTrackSolo(4, 1);
    noteOn(4);
    EXPECT_TRUE(heard(1.0, 1.0));
    // Without the solo both tracks add up: 0.5 + 1 on the left and 0.25 + 1 on the right. The
    // master meter shows sums above 1 as they are.
    lib().SetTrackSolo(4, 0);
    EXPECT_TRUE(heard(1.5, 1.25));
    // The strip comes after the effects.
    effect(5, 3, 0);
    // The effect turns 1 into 3.98 and limits it back to 1, and the strip then makes 0.5 and 0.25
    // of it as before. With the strip first, the effect would raise track 3 to 1 and 0.995, and
    // the master to 2 and 1.995.
    setGain(5, 12.0);
    EXPECT_TRUE(heard(1.5, 1.25)) << "the effect's ceiling is before the fader";
}

TEST_F(Vst3Chains, EveryTrackThatRendersHasAMeterAfterItsFader)
{
    instrument(1, 3);
    instrument(2, 7);
    lib().SetTrackVolume(7, 0.25f);
    lib().SetTrackPan(7, 1.0f);
    noteOn(3);
    noteOn(7);
    EXPECT_TRUE(trackHeard(3, 1.0, 1.0));
    EXPECT_TRUE(trackHeard(7, 0.0, 0.25));
    const std::string meters = lib().GetMixerMetersJson();
    // Position 0 means the text starts with the master entry. The checks that follow fix the order
    // master, channels, tracks, and the closing brackets.
    EXPECT_EQ(meters.find("{\"master\":{\"left\":"), 0u) << meters;
    const size_t channels = meters.find("},\"channels\":[");
    const size_t tracks = meters.find("],\"tracks\":[{\"id\":3,");
    // Needed before the comparison of positions: npos is the largest size_t, so a missing tracks
    // list would otherwise pass as "after the channels".
    EXPECT_NE(channels, std::string::npos) << meters;
    EXPECT_NE(tracks, std::string::npos) << meters;
    EXPECT_LT(channels, tracks);
    EXPECT_LT(meters.find("{\"id\":3,"), meters.find("{\"id\":7,")) << "in track order";
    EXPECT_EQ(meters.substr(meters.size() - 2), "]}");
    // A sampler track is metered too (silent until a note plays).
    const std::string wav = "/usr/share/sounds/alsa/Front_Center.wav";
    if (exists(wav))
    {
        ASSERT_EQ(lib().LoadInstrumentToTrack(5, wav.c_str(), 60), 1) << lib().lastError();
        EXPECT_TRUE(trackHeard(5, 0.0, 0.0));
        ASSERT_EQ(lib().SendMidiNoteOn(5, 0, 60, 1.0f), 1);
        // A recorded sound has no constant peak, so it is enough that the meter rises clearly
        // above silence at some point.
        EXPECT_TRUE(waitFor([] { return trackPeak(lib().GetMixerMetersJson(), 5).left > 0.01; }))
            << lib().GetMixerMetersJson();
    }
    // A track without anything has no meter.
    EXPECT_FALSE(trackPeak(lib().GetMixerMetersJson(), 11).found);
}

TEST_F(Vst3Chains, ZamCompStateRoundTripsThroughUnloadAndReload)
{
    if (!exists(zamComp))
        GTEST_SKIP() << zamComp << " is not installed (zam-plugins)";
    instrument(1, 3);
    effect(5, 3, 0, zamComp);
    const std::string defaults = lib().GetVST3ParametersJson(5);
    const std::vector<std::string> names = parameterNames(defaults);
    // Distinct values on the compressor's own controls.
    const std::vector<std::string> controls = {"Attack", "Release", "Knee", "Ratio", "Threshold", "Makeup"};
    const float values[] = {0.3f, 0.7f, 0.2f, 0.6f, 0.45f, 0.15f};
    std::vector<int> indices;
    for (const std::string& control : controls)
    {
        // The controls are looked up by name, because their indices depend on how many parameters
        // the plug-in lists before them.
        const auto found = std::find(names.begin(), names.end(), control);
        ASSERT_NE(found, names.end()) << control << " in " << defaults;
        indices.push_back(static_cast<int>(found - names.begin()));
    }
    for (size_t i = 0; i < indices.size(); ++i)
        ASSERT_EQ(lib().SetVST3Parameter(5, indices[i], values[i]), 1) << lib().lastError();
    const std::string changed = lib().GetVST3ParametersJson(5);
    // What the plug-in reports after the changes, rather than the values sent to it, is what the
    // restored state has to match.
    std::vector<double> saved;
    for (int index : indices)
        saved.push_back(parameterValue(changed, index));
    // Each control must have left its default. Otherwise a restore that did nothing would go
    // unnoticed later.
    for (size_t i = 0; i < indices.size(); ++i)
        EXPECT_NE(parameterValue(changed, indices[i]), parameterValue(defaults, indices[i])) << controls[i];
    const std::string state = lib().GetVST3StateBase64(5);
    EXPECT_EQ(lib().lastError(), "");
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(std::regex_match(state, std::regex("[A-Za-z0-9+/]+=*"))) << "standard base64";

    ASSERT_EQ(lib().UnloadVST3Slot(5), 1) << lib().lastError();
    EXPECT_EQ(lib().GetVST3StateBase64(5), std::string());
    EXPECT_EQ(lib().lastError(), notLoaded);
    effect(5, 3, 0, zamComp);
    // The new instance must show the default again. If the old value were still there, the later
    // comparison would prove nothing about the state text.
    const std::string reloaded = lib().GetVST3ParametersJson(5);
    EXPECT_NEAR(parameterValue(reloaded, indices[0]), parameterValue(defaults, indices[0]), 1e-6)
        << "a fresh instance";
    ASSERT_EQ(lib().SetVST3StateBase64(5, state.c_str()), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    const std::string restored = lib().GetVST3ParametersJson(5);
    for (size_t i = 0; i < indices.size(); ++i)
        EXPECT_NEAR(parameterValue(restored, indices[i]), saved[i], 1e-4) << controls[i] << restored;
    EXPECT_EQ(lib().GetVST3StateBase64(5), state) << "the restored state reads back the same";
}

TEST_F(Vst3Chains, ZamCompParametersJsonNamesItsParameters)
{
    if (!exists(zamComp))
        GTEST_SKIP() << zamComp << " is not installed (zam-plugins)";
    effect(5, 3, 0, zamComp);
    const std::string json = lib().GetVST3ParametersJson(5);
    EXPECT_EQ(lib().lastError(), "");
    const std::regex entry("\\{\"index\":[0-9]+,\"id\":\"[^\"]+\",\"name\":\"[^\"]+\",\"value\":[-0-9.e+]+,"
                           "\"default\":[-0-9.e+]+,\"text\":\"[^\"]*\",\"label\":\"[^\"]*\",\"steps\":[0-9]+,"
                           "\"automatable\":(true|false),\"isProgramChange\":(true|false),"
                           "\"isBypass\":(true|false)\\}");
    // Checks the frame around the entries, while the other pattern checks the fields of each
    // entry. Both take the first closing brace as the end of an entry, so they assume that names
    // and texts contain none.
    const std::regex whole("\\{\"parameters\":\\[(\\{[^}]*\\},?)+\\],\"latencySamples\":[0-9]+\\}");
    EXPECT_TRUE(std::regex_match(json, whole)) << json;
    const std::regex entries("\\{\"index\"[^}]*\\}");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entries); it != std::sregex_iterator();
         ++it)
        EXPECT_TRUE(std::regex_match(it->str(), entry)) << it->str();
    const std::vector<std::string> names = parameterNames(json);
    // ZamComp's controls and meters, in its order, after the parameters
    // its framework adds in front.
    const std::vector<std::string> known = {"Attack",         "Release",     "Knee", "Ratio",
                                            "Threshold",      "Makeup",      "Slew", "Sidechain",
                                            "Gain Reduction", "Output Level"};
    const auto first = std::find(names.begin(), names.end(), known.front());
    ASSERT_NE(first, names.end()) << json;
    // Makes sure that enough names follow "Attack"; without it, the range copied in the next check
    // could run past the end of the list.
    ASSERT_GE(static_cast<size_t>(names.end() - first), known.size()) << json;
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(known.size())), known)
        << json;
    EXPECT_NE(json.find("\"name\":\"Threshold\",\"value\":"), std::string::npos);
    EXPECT_NE(json.find("\"text\":\"10.000000\",\"label\":\"ms\""), std::string::npos) << "Attack: 10 ms";
    EXPECT_NE(
        json.find(
            "\"name\":\"Gain Reduction\",\"value\":0,\"default\":0,\"text\":\"0.000000\",\"label\":\"dB\","
            "\"steps\":0,\"automatable\":false,\"isProgramChange\":false,\"isBypass\":false}"),
        std::string::npos)
        << "an output meter is not automatable";
}

TEST_F(Vst3Chains, AScheduledParameterChangeActsAtItsExactSample)
{
    const std::string path = recordPath("schedule");
    // A file left from an earlier run could otherwise be read as this run's record.
    std::remove(path.c_str());
    // The variable is set just around this one load, so effects loaded later do not see it.
    setenv("ORVANEL_TEST_GAIN_RECORD", path.c_str(), 1);
    effect(2, 3, 0);
    unsetenv("ORVANEL_TEST_GAIN_RECORD");
    lib().SetTimelinePositionSamples(0);
    // Inside blocks, at a block's first sample, and two in one block.
    const long long times[] = {1000, 5003, 8192, 20000, 20001, 47999};
    for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i)
        ASSERT_EQ(lib().ScheduleVST3ParameterSamples(2, 0, 0.1f + 0.1f * static_cast<float>(i), times[i]), 1)
            << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    lib().PlayTransport();
    // Playing past 60000 leaves the last change, at 47999, well behind before the transport stops.
    ASSERT_TRUE(waitFor([] { return lib().GetTimelinePositionSamples() > 60000; }, 10.0));
    lib().StopTransport();
    EXPECT_NEAR(parameterValue(lib().GetVST3ParametersJson(2), 0), 0.6, 1e-5);
    // The effect writes its record when it is destroyed, so it must be unloaded before the file is
    // read.
    ASSERT_EQ(lib().UnloadVST3Slot(2), 1);
    const std::vector<Record> records = readRecords(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].changes, std::vector<long long>(std::begin(times), std::end(times)));
    std::remove(path.c_str());
}

TEST_F(Vst3Chains, ChainsWithLatencyAreAlignedAtTheMasterBus)
{
    const std::string path = recordPath("latency");
    std::remove(path.c_str());
    instrument(1, 3);
    instrument(2, 4);
    // Only the effect in slot 5 is loaded with this variable set, so the 1000 samples in the
    // engine status come from it alone.
    setenv("ORVANEL_TEST_GAIN_LATENCY", "1000", 1);
    effect(5, 3, 0);
    unsetenv("ORVANEL_TEST_GAIN_LATENCY");
    EXPECT_NE(std::string(lib().GetVST3ParametersJson(5)).find("],\"latencySamples\":1000}"),
              std::string::npos);
    // Set after slot 5 was loaded, so only the master insert writes a record. It sits where the
    // tracks have already been mixed and sees them as the master bus gets them.
    setenv("ORVANEL_TEST_GAIN_RECORD", path.c_str(), 1);
    ASSERT_EQ(lib().LoadMasterVST3Effect(9, gain.c_str(), 0), 1) << lib().lastError();
    unsetenv("ORVANEL_TEST_GAIN_RECORD");
    EXPECT_EQ(jsonField(lib().GetEngineStatusJson(), "pluginLatencySamples"), "1000");
    // Track 3 (through the latent effect) on the left, track 4 on the right.
    lib().SetTrackPan(3, -1.0f);
    // With the tracks panned hard apart, each side of the master carries one track, and the two
    // onsets in the record can be told apart.
    lib().SetTrackPan(4, 1.0f);
    lib().SetTimelinePositionSamples(0);
    lib().ScheduleMidiNoteSamples(3, 15, 60, 1.0f, 20000, 48000);
    lib().ScheduleMidiNoteSamples(4, 15, 60, 1.0f, 20000, 48000);
    lib().PlayTransport();
    // The notes start at 20000 and should be heard at 21000, so both onsets have passed by sample
    // 30000.
    ASSERT_TRUE(waitFor([] { return lib().GetTimelinePositionSamples() > 30000; }, 10.0));
    lib().StopTransport();
    ASSERT_EQ(lib().UnloadVST3Slot(9), 1);
    const std::vector<Record> records = readRecords(path);
    ASSERT_EQ(records.size(), 1u);
    // 20000 from the schedule plus 1000 of latency. Without compensation the right side would
    // start at 20000.
    EXPECT_EQ(records[0].onsetLeft, 21000);
    EXPECT_EQ(records[0].onsetRight, 21000) << "the track without latency waits for the other";
    ASSERT_EQ(lib().UnloadVST3Slot(5), 1);
    // The reported latency must follow the loaded plug-ins down as well as up.
    EXPECT_EQ(jsonField(lib().GetEngineStatusJson(), "pluginLatencySamples"), "0");
    std::remove(path.c_str());
}

TEST_F(Vst3Chains, UnloadingAndClearingTheTrackRemoveItsEffectsButANewInstrumentKeepsThem)
{
    instrument(1, 3);
    effect(2, 3, 0);
    setGain(2, -6.0);
    noteOn(3);
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));
    instrument(4, 3); // replaces the instrument; the effect stays
    // Slot 1 is empty now although it was never unloaded by number: loading another instrument
    // into its track freed it.
    EXPECT_EQ(lib().GetVST3StateBase64(1), std::string());
    // An empty slot would return exactly this text, so a different one shows that the effect is
    // still loaded.
    EXPECT_NE(std::string(lib().GetVST3ParametersJson(2)), "{\"parameters\":[],\"latencySamples\":0}");
    // The first note went to the instrument that was replaced, so the new one needs a note of its
    // own.
    noteOn(3);
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));
    ASSERT_EQ(lib().UnloadVST3ForTrack(3), 1);
    EXPECT_EQ(lib().SetVST3Parameter(2, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), notLoaded);
    EXPECT_TRUE(heard(0.0, 0.0));

    instrument(1, 3);
    effect(2, 3, 0);
    ASSERT_EQ(lib().ClearTrackInstrument(3), 1);
    // Clearing the track has already freed both slots, so unloading either of them by number is
    // refused.
    EXPECT_EQ(lib().UnloadVST3Slot(1), 0);
    EXPECT_EQ(lib().UnloadVST3Slot(2), 0);
    EXPECT_EQ(lib().lastError(), notLoaded);
}

TEST_F(Vst3Chains, HostileInputIsRefusedAndChangesNothing)
{
    instrument(1, 3);
    effect(2, 3, 0);
    setGain(2, -6.0);
    noteOn(3);
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));
    // Parameters and state are taken while everything is in order; the checks after the refused
    // calls compare against them.
    const std::string before = lib().GetVST3ParametersJson(2);
    const std::string good = lib().GetVST3StateBase64(2);
    ASSERT_FALSE(good.empty());

    const struct
    {
        // The rows fail at different stages: no text at all, characters outside the alphabet, a
        // length that is not a multiple of four, a space inside the text, and last a valid
        // encoding of "ABCD", which is no plug-in state.
        const char* text;
        const char* error;
    } states[] = {
        {nullptr, "VST3 state is empty."},
        {"", "VST3 state is empty."},
        {"@@@@", "VST3 state is not valid base64 text."},
        {"abc", "VST3 state is not valid base64 text."},
        {"QUJD RA==", "VST3 state is not valid base64 text."},
        {"QUJDRA==", "VST3 state is not a saved VST3 plug-in state."},
    };
    for (const auto& row : states)
    {
        EXPECT_EQ(lib().SetVST3StateBase64(2, row.text), 0) << (row.text ? row.text : "NULL");
        EXPECT_EQ(lib().lastError(), row.error);
    }
    std::string noise;
    // A fixed sequence of byte values from 0 to 250, the same in every run. Encoded properly, it
    // passes the base64 check and must be refused for its content.
    for (int i = 0; i < 4000; ++i)
        noise += static_cast<char>((i * 7919) % 251);
    EXPECT_EQ(lib().SetVST3StateBase64(2, base64(noise).c_str()), 0);
    EXPECT_EQ(lib().lastError(), "VST3 state is not a saved VST3 plug-in state.");
    // A state text truncated in the middle.
    EXPECT_EQ(lib().SetVST3StateBase64(2, good.substr(0, good.size() / 2 / 4 * 4).c_str()), 0);
    // The cut text above was rounded down to whole groups of four characters, for example 1004 / 2
    // = 502 to 500, so its length alone does not give it away.
    EXPECT_EQ(lib().GetVST3ParametersJson(2), before) << "refused states change nothing";
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));

    // Another plug-in's state.
    if (exists(zamComp))
    {
        effect(6, 3, 1, zamComp);
        const std::string zamState = lib().GetVST3StateBase64(6);
        EXPECT_EQ(lib().SetVST3StateBase64(2, zamState.c_str()), 0);
        EXPECT_EQ(lib().lastError(), "VST3 state belongs to another plug-in.");
        EXPECT_EQ(lib().SetVST3StateBase64(6, good.c_str()), 0);
        EXPECT_EQ(lib().lastError(), "VST3 state belongs to another plug-in.");
        // The compressor sat behind the test effect on the same track, so it must go before the
        // level is compared with -6 dB again.
        ASSERT_EQ(lib().UnloadVST3Slot(6), 1);
    }
    EXPECT_EQ(lib().SetVST3StateBase64(1, good.c_str()), 0) << "the instrument is another plug-in";

    // Unknown slots.
    EXPECT_EQ(lib().UnloadVST3Slot(77), 0);
    EXPECT_EQ(lib().lastError(), notLoaded);
    // The getters return text even for an unknown slot, never a null pointer, which EXPECT_STREQ
    // would tell apart from an empty string.
    EXPECT_STREQ(lib().GetVST3ParametersJson(77), "{\"parameters\":[],\"latencySamples\":0}");
    EXPECT_EQ(lib().lastError(), notLoaded);
    EXPECT_STREQ(lib().GetVST3StateBase64(77), "");
    EXPECT_EQ(lib().SetVST3StateBase64(77, good.c_str()), 0);
    EXPECT_EQ(lib().lastError(), notLoaded);
    EXPECT_EQ(lib().ScheduleVST3ParameterSamples(77, 0, 0.5f, 100), 0);
    EXPECT_EQ(lib().lastError(), notLoaded);
    EXPECT_EQ(lib().OpenVST3Editor(77), 0);
    EXPECT_EQ(lib().ScheduleVST3ParameterSamples(2, 100000, 0.5f, 100), 0);
    EXPECT_EQ(lib().lastError(), "VST3 parameter index is out of range.");
    EXPECT_EQ(lib().ScheduleVST3ParameterSamples(2, -1, 0.5f, 100), 0);

    // Bad paths leave the slot as it was.
    EXPECT_EQ(lib().LoadVST3Effect(2, "/no/such.vst3", 3, 0), 0);
    // Only the presence of a message is checked, as its wording is not fixed here.
    EXPECT_NE(lib().lastError(), "");
    EXPECT_EQ(lib().LoadVST3Effect(2, nullptr, 3, 0), 0);
    EXPECT_EQ(lib().lastError(), "VST3 path is empty.");
    EXPECT_EQ(lib().LoadMasterVST3Effect(9, "", 0), 0);
    EXPECT_EQ(lib().lastError(), "VST3 path is empty.");
    // A failed load into a used slot must keep the old plug-in together with its setting, not just
    // leave some plug-in there.
    EXPECT_EQ(lib().GetVST3ParametersJson(2), before);
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));
}

TEST_F(Vst3Chains, EffectsLoadIntoTracksThatDoNotExistYet)
{
    effect(2, 42, -3); // negative positions are the first place
    setGain(2, -6.0);
    EXPECT_TRUE(heard(0.0, 0.0));
    // The instrument is loaded after the effect and still feeds it: the order of loading does not
    // decide the order of the signal.
    instrument(1, 42);
    noteOn(42);
    EXPECT_TRUE(heard(linear(-6.0), linear(-6.0)));
    EXPECT_TRUE(trackHeard(42, linear(-6.0), linear(-6.0)));
    // Scheduling on a track's effect works before anything plays there.
    EXPECT_EQ(lib().ScheduleVST3ParameterSamples(2, 0, 0.5f, 0), 1) << lib().lastError();
    // The change scheduled at sample 0 sets the gain to 0.5, which is 0 dB. The held note
    // therefore rises from 0.501 to 1 once the transport runs.
    lib().PlayTransport();
    EXPECT_TRUE(heard(1.0, 1.0));
}

TEST_F(Vst3Chains, AWholeInstrumentPlaysThroughItsTracksEffects)
{
    const char* const soundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!exists(soundFont))
        GTEST_SKIP() << soundFont << " is not installed";
    // The same piano on two tracks, one through the test effect at -6 dB:
    // in every block the second meter reads half the first.
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(5, soundFont, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(7, soundFont, 0, 0), 1) << lib().lastError();
    effect(2, 7, 0);
    setGain(2, -6.0);
    ASSERT_EQ(lib().SendMidiNoteOn(5, 0, 60, 1.0f), 1);
    ASSERT_EQ(lib().SendMidiNoteOn(7, 0, 60, 1.0f), 1);
    std::string meters;
    int loud = 0;
    // Up to 200 readings about 10 ms apart, ending early after five with enough signal.
    for (int i = 0; i < 200 && loud < 5; ++i)
    {
        meters = lib().GetMixerMetersJson();
        // Both peaks come from the same meters text. The piano's level changes all the time, so
        // peaks from two separate readings could not be compared.
        const TrackPeak dry = trackPeak(meters, 5);
        const TrackPeak wet = trackPeak(meters, 7);
        ASSERT_TRUE(dry.found && wet.found) << meters;
        // Skips readings close to silence, where the ratio would mean little or divide by zero.
        if (dry.left > 0.01)
        {
            EXPECT_NEAR(wet.left / dry.left, linear(-6.0), 1e-3) << meters;
            EXPECT_NEAR(wet.right / dry.right, linear(-6.0), 1e-3) << meters;
            ++loud;
        }
        sleepSeconds(0.01);
    }
    // Without this check the test would pass if the piano never sounded and no ratio was compared.
    EXPECT_EQ(loud, 5) << meters;
    // A whole instrument's track strip applies before the master bus.
    lib().SetTrackMute(5, 1);
    EXPECT_TRUE(waitFor([] { return trackPeak(lib().GetMixerMetersJson(), 5).left == 0.0; })) << meters;
}
