// What a host's user interface needs of plug-in parameters, through the C
// interface only: the flags and texts of GetVST3ParametersJson, and setting
// a parameter from the text a user types (SetVST3ParameterText), on the
// project's test plug-ins and on real VST3 and LV2 plug-ins (zam-plugins,
// x42-plugins) where they are installed.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// The bundle paths below are built from this string when the program starts. Objects in one source
// file are initialised in the order they are written, so it has to stay above them.
const std::string pluginDir = std::string(ORVANEL_BINARY_DIR) + "/test-plugins";
const std::string synth = pluginDir + "/VST3/OrvanelTestSynth.vst3";
const std::string gain = pluginDir + "/VST3/OrvanelTestGain.vst3";
const char* const zamCompVst3 = "/usr/lib/vst3/ZamComp.vst3";
const char* const zamCompLv2 = "/usr/lib/lv2/ZamComp.lv2";
const char* const x42Limiter = "/usr/lib/lv2/dpl.lv2";
// Compared with lastError() as a whole string, so a change of wording in the engine breaks the
// refusal checks. A null and an empty text are expected to give this same message.
const char* const textRefused = "VST3 parameter text is not understood by the plug-in.";

// stat succeeds for directories as well as plain files, so a plug-in bundle that is a folder
// counts as present.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The entry of the parameter with this name in a parameters text ("" when
// there is none). Entries hold no braces.
std::string entryNamed(const std::string& json, const std::string& name)
{
    // The name goes into the pattern as it stands, so it must hold no characters special to a
    // regular expression. The match needs index, id and name next to each other in this order,
    // then runs to the first closing brace.
    const std::regex pattern("\\{\"index\":[0-9]+,\"id\":\"[^\"]*\",\"name\":\"" + name + "\"[^}]*\\}");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? match.str() : std::string();
}

int indexOf(const std::string& entry)
{
    const std::string index = jsonField(entry, "index");
    // A missing index becomes -1 rather than atoi's 0, which would pass for the first parameter.
    // Callers check for at least 0 before they use the result.
    return index.empty() ? -1 : std::atoi(index.c_str());
}

// An empty field reads as 0.0, the same as a parameter at its minimum, so a value of 0 alone
// doesn't prove that the entry was found.
double valueOf(const std::string& entry)
{
    return std::strtod(jsonField(entry, "value").c_str(), nullptr);
}

// Starts the engine on the "Virtual" driver before every test and shuts it down after. A failed
// ASSERT in SetUp skips the test body, but TearDown still runs.
class ParameterTexts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(exists(gain)) << "the test effect is built with the vst3 tests: " << gain;
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    }
    void TearDown() override
    {
        // Covers slot 1 only; the tests that load the synth into slot 2 unload it themselves at
        // their end.
        lib().UnloadVST3ForTrack(1);
        lib().ShutdownAudioEngine();
    }
    // The named parameter's entry on the slot, after the parameter text was
    // set (or refused).
    std::string entry(int slot, const std::string& name)
    {
        // Fetches the parameters text anew on every call, so an entry read after a set shows the
        // state at that moment, not a stored copy.
        return entryNamed(lib().GetVST3ParametersJson(slot), name);
    }
};
} // namespace

TEST_F(ParameterTexts, EveryEntryEndsWithItsProgramChangeAndBypassFlags)
{
    ASSERT_EQ(lib().LoadVST3Effect(1, gain.c_str(), 1, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(2, synth.c_str(), 2), 1) << lib().lastError();
    const struct
    {
        int slot;
        const char* name;
        const char* tail; // from "text" to the end of the entry
    } rows[] = {
        {1, "Gain",
         "\"text\":\"0.0 dB\",\"label\":\"dB\",\"steps\":0,\"automatable\":true,\"isProgramChange\":false,"
         "\"isBypass\":false}"},
        {1, "Bypass",
         "\"text\":\"Off\",\"label\":\"\",\"steps\":1,\"automatable\":true,\"isProgramChange\":false,"
         "\"isBypass\":true}"},
        // Three editor sizes: a stepped parameter.
        {2, "Editor",
         "\"text\":\"300 x 200\",\"label\":\"\",\"steps\":2,\"automatable\":true,\"isProgramChange\":false,"
         "\"isBypass\":false}"},
    };
    for (const auto& row : rows)
    {
        const std::string found = entry(row.slot, row.name);
        ASSERT_FALSE(found.empty()) << row.name << ": " << lib().GetVST3ParametersJson(row.slot);
        const std::string tail = row.tail;
        // The subtraction below is unsigned: an entry shorter than the tail would wrap to a huge
        // offset and make substr throw.
        ASSERT_GE(found.size(), tail.size()) << found;
        EXPECT_EQ(found.substr(found.size() - tail.size()), tail) << row.name;
    }
    // The value is a position in the range, not decibels: with Gain running from -24 to +24 dB, 0
    // dB lies at (0 + 24) / 48 = 0.5.
    EXPECT_NE(entry(1, "Gain").find(",\"value\":0.5,\"default\":0.5,"), std::string::npos)
        << entry(1, "Gain");
    lib().UnloadVST3ForTrack(2);
}

// The rows run in order on the same loaded plug-ins, so a refused row expects what the row before
// it left: "loud" must keep the 0.0 set by "-24 dB". Moving a row can change the expected values
// of those after it.
TEST_F(ParameterTexts, ATextThePluginReadsSetsTheParameterAndOtherTextsAreRefused)
{
    ASSERT_EQ(lib().LoadVST3Effect(1, gain.c_str(), 1, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(2, synth.c_str(), 2), 1) << lib().lastError();
    const struct
    {
        int slot;
        const char* name;
        const char* text;
        bool accepted;
        // Normalised to 0..1. For Gain, -12 dB gives (-12 + 24) / 48 = 0.25 and 6 dB gives 0.625,
        // while +48 dB is held at the top, 1.0. The three Editor choices lie at 0, 0.5 and 1.
        double value; // after the call
        const char* shown;
    } rows[] = {
        {1, "Gain", "-12 dB", true, 0.25, "-12.0 dB"},
        {1, "Gain", "6", true, 0.625, "6.0 dB"},
        // The plug-in reads a text it does not understand as 0 dB: "0" is
        // that value by right, "loud" and "" are not.
        {1, "Gain", "0", true, 0.5, "0.0 dB"},
        {1, "Gain", "-24 dB", true, 0.0, "-24.0 dB"},
        {1, "Gain", "loud", false, 0.0, "-24.0 dB"},
        {1, "Gain", "   ", false, 0.0, "-24.0 dB"},
        {1, "Gain", "+48 dB", true, 1.0, "24.0 dB"},
        {1, "Bypass", "On", true, 1.0, "On"},
        {1, "Bypass", "off", true, 0.0, "Off"},
        {2, "Editor", "800 x 600", true, 0.5, "800 x 600"},
        {2, "Editor", "None", true, 1.0, "None"},
        {2, "Editor", "300 x 200", true, 0.0, "300 x 200"},
        {2, "Editor", "huge", false, 0.0, "300 x 200"},
    };
    for (const auto& row : rows)
    {
        const int index = indexOf(entry(row.slot, row.name));
        ASSERT_GE(index, 0) << row.name;
        EXPECT_EQ(lib().SetVST3ParameterText(row.slot, index, row.text), row.accepted ? 1 : 0)
            << row.name << " \"" << row.text << "\"";
        // Accepted rows expect an empty error, so the row after a refusal also checks that success
        // clears the old message.
        EXPECT_EQ(lib().lastError(), row.accepted ? "" : textRefused) << row.text;
        const std::string after = entry(row.slot, row.name);
        EXPECT_NEAR(valueOf(after), row.value, 1e-6) << row.text << ": " << after;
        // Both quotes are part of the search, so "6.0 dB" can't be found inside "-6.0 dB".
        EXPECT_NE(after.find(std::string("\"text\":\"") + row.shown + "\""), std::string::npos)
            << row.text << ": " << after;
    }
    lib().UnloadVST3ForTrack(2);
}

TEST_F(ParameterTexts, ABadSlotIndexOrTextFailsWithItsReason)
{
    ASSERT_EQ(lib().LoadVST3Effect(1, gain.c_str(), 1, 0), 1) << lib().lastError();
    const struct
    {
        int slot;
        int index;
        const char* text;
        const char* error;
    } rows[] = {
        {9, 0, "0 dB", "VST3 plugin is not loaded."},
        {1, -1, "0 dB", "VST3 parameter index is out of range."},
        {1, 1000, "0 dB", "VST3 parameter index is out of range."},
        {1, 0, nullptr, textRefused},
        {1, 0, "", textRefused},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(lib().SetVST3ParameterText(row.slot, row.index, row.text), 0)
            << row.slot << "/" << row.index;
        EXPECT_EQ(lib().lastError(), row.error) << row.slot << "/" << row.index;
        // Neighbouring rows expect the same message, so an error left over from one could let the
        // next pass. This good call empties it first, and also shows that slot 1, index 0 is
        // valid, which leaves the text as the only reason for the last two refusals.
        ASSERT_EQ(lib().SetVST3ParameterText(1, 0, "-3 dB"), 1) << "success clears the error";
        EXPECT_EQ(lib().lastError(), "");
    }
}

#if !defined(_WIN32) // Debian's plug-ins are Linux modules
TEST_F(ParameterTexts, AThirdPartyVst3OrLv2PluginReadsItsOwnTexts)
{
    struct Plugin
    {
        const char* what;
        const char* installed;
        const char* uri; // nullptr: a VST3 bundle
    };
    const Plugin plugins[] = {{"ZamComp VST3", zamCompVst3, nullptr},
                              {"ZamComp LV2", zamCompLv2, "urn:zamaudio:ZamComp"}};
    // Comes before the checks for installed plug-ins, so the scan has to succeed even where none
    // of them is present. The LV2 plug-ins are then loaded by URI, not by path.
    ASSERT_EQ(lib().ScanLV2Plugins("/usr/lib/lv2"), 1) << lib().lastError();
    int slot = 1;
    for (const Plugin& plugin : plugins)
    {
        if (!exists(plugin.installed))
        {
            std::printf("%s is not installed (zam-plugins)\n", plugin.installed);
            continue;
        }
        // Advances only for an installed plug-in: the first one found gets slot 2, the next slot
        // 3.
        ++slot;
        ASSERT_EQ(plugin.uri ? lib().LoadLV2Effect(slot, plugin.uri, 1, 0)
                             : lib().LoadVST3Effect(slot, plugin.installed, 1, 0),
                  1)
            << plugin.what << ": " << lib().lastError();
        const int attack = indexOf(entry(slot, "Attack"));
        ASSERT_GE(attack, 0) << plugin.what << lib().GetVST3ParametersJson(slot);
        // Attack runs from 0.1 to 100 ms.
        EXPECT_EQ(lib().SetVST3ParameterText(slot, attack, "25"), 1) << plugin.what << lib().lastError();
        // The field keeps its JSON quotes, so substr(1) drops the opening one. strtod then stops
        // at the first character that isn't part of the number, be it a unit or the closing quote.
        EXPECT_NEAR(std::strtod(jsonField(entry(slot, "Attack"), "text").substr(1).c_str(), nullptr), 25.0,
                    1e-3)
            << plugin.what << ": " << entry(slot, "Attack");
        // Taken after the accepted "25", as the reference for the refused text that follows.
        const double set = valueOf(entry(slot, "Attack"));
        EXPECT_EQ(lib().SetVST3ParameterText(slot, attack, "slow"), 0) << plugin.what;
        EXPECT_EQ(lib().lastError(), textRefused);
        EXPECT_NEAR(valueOf(entry(slot, "Attack")), set, 1e-6)
            << plugin.what << ": a refused text changes nothing";
    }
    // Leaves the test here and reports it as skipped, though the checks in the loop have already
    // run; a failure among them still makes the test fail.
    if (!exists(x42Limiter))
        GTEST_SKIP() << x42Limiter << " is not installed (x42-plugins)";
    ASSERT_EQ(lib().LoadLV2Effect(9, "http://gareus.org/oss/lv2/dpl#stereo", 1, 0), 1) << lib().lastError();
    const std::string enable = entry(9, "Bypass");
    EXPECT_NE(enable.find("\"steps\":1,\"automatable\":true,\"isProgramChange\":false,\"isBypass\":true}"),
              std::string::npos)
        << "the x42 limiter's enable port is its bypass switch: " << lib().GetVST3ParametersJson(9);
    const int threshold = indexOf(entry(9, "Threshold"));
    ASSERT_GE(threshold, 0);
    EXPECT_EQ(lib().SetVST3ParameterText(9, threshold, "-6"), 1) << lib().lastError();
    EXPECT_EQ(jsonField(entry(9, "Threshold"), "text"), "\"-6\"") << entry(9, "Threshold");
}
#endif
