// Scanning out of process and LV2 hosting through the C interface only: test
// plug-ins that crash or hang in their factory or their instance creation
// are reported with their reason while the good ones are listed and this
// process lives; the cache; bundles beyond the path limit and with names that
// are not UTF-8; real LV2 plug-ins from Debian's packages on the Virtual
// device.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const std::string pluginDir = std::string(ORVANEL_BINARY_DIR) + "/test-plugins";
const std::string synth = pluginDir + "/VST3/OrvanelTestSynth.vst3";
const char* const avlDrums = "http://gareus.org/oss/lv2/avldrums#BlackPearl";

// A path as the JSON texts spell it (Windows paths have backslashes).
std::string jsonText(const std::string& path)
{
    std::string text;
    for (const char c : path)
        text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text;
}

// Every scan of this program caches in a folder of its own.
class ScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(cache.path().empty());
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
#if defined(_WIN32)
        setenv("LOCALAPPDATA", cache.path().c_str(), 1);
#endif
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        // Long enough for a good probe under a sanitizer, short enough for
        // the hanging ones.
        ASSERT_EQ(lib().SetPluginScanTimeoutMs(4000), 1);
    }
    void TearDown() override
    {
        lib().SetPluginScanTimeoutMs(10000);
        lib().StopAudio();
        lib().ShutdownAudioEngine();
    }

    // The failure entry of a path, or "" when it has none.
    static std::string failureOf(const std::string& path)
    {
        const std::string failures = lib().GetPluginScanFailuresJson();
        const size_t at = failures.find("{\"path\":\"" + jsonText(path) + "\"");
        if (at == std::string::npos)
            return "";
        return failures.substr(at, failures.find('}', at) - at + 1);
    }

    fixtures::TempDir cache;
};

void copyTree(const fs::path& from, const fs::path& to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Puts a bundle into folder as a link (on Windows as a copy: links need a
// privilege there); the path the scan reports for it.
std::string placeBundle(const std::string& bundle, const std::string& folder)
{
    const std::string placed = folder + "/" + fs::path(bundle).filename().string();
#if defined(_WIN32)
    copyTree(bundle, placed);
    return fs::canonical(placed).u8string();
#else
    fs::create_directory_symlink(bundle, placed);
    return fs::canonical(bundle).string();
#endif
}

#if !defined(_WIN32)
size_t linesIn(const std::string& file)
{
    std::ifstream in(file);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}
#endif
} // namespace

TEST_F(ScanTest, BadVst3ModulesAreReportedWithTheirReasonAndGoodOnesListed)
{
    fixtures::TempDir folder;
    const std::string goodPlaced = placeBundle(synth, folder.path());
    const struct
    {
        const char* name;
        const char* reason;
    } bad[] = {{"BadFactoryCrash", "crashed"},
               {"BadFactoryHang", "timeout"},
               {"BadInstanceCrash", "crashed"},
               {"BadInstanceHang", "timeout"}};
    std::vector<std::string> badPlaced;
    for (const auto& b : bad)
        badPlaced.push_back(placeBundle(pluginDir + "/BadVST3/" + b.name + ".vst3", folder.path()));

    ASSERT_EQ(lib().ScanVST3Path(folder.path().c_str()), 1) << lib().lastError();
    const std::string catalogue = lib().GetVST3PluginsJson();
    EXPECT_NE(catalogue.find("\"name\":\"OrvanelTestSynth\""), std::string::npos) << catalogue;
    EXPECT_EQ(catalogue.find("Bad Module"), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("\"filesScanned\":5"), std::string::npos) << catalogue;
    for (size_t i = 0; i < badPlaced.size(); ++i)
    {
        const auto& b = bad[i];
        const std::string entry = failureOf(badPlaced[i]);
        EXPECT_NE(entry.find(std::string("\"reason\":\"") + b.reason + "\""), std::string::npos)
            << b.name << ": " << lib().GetPluginScanFailuresJson();
        EXPECT_NE(entry.find("\"detail\":\""), std::string::npos) << entry;
    }
    EXPECT_EQ(failureOf(goodPlaced), "");

    // The good plug-in still loads and plays here.
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 1), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.5; }, 5.0)) << lib().GetMixerMetersJson();
}

#if !defined(_WIN32) // the LV2 test plug-ins are not cross-built
TEST_F(ScanTest, BadLv2PluginsAreReportedWithTheirReasonAndTheGainListed)
{
    ASSERT_EQ(lib().ScanLV2Plugins((pluginDir + "/LV2").c_str()), 1) << lib().lastError();
    const std::string catalogue = lib().GetLV2PluginsJson();
    EXPECT_NE(catalogue.find("\"uri\":\"urn:orvanel:test:gain\""), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("\"format\":\"LV2\""), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("\"filesScanned\":5"), std::string::npos) << catalogue;
    const struct
    {
        const char* name;
        const char* reason;
    } bad[] = {{"BadDescriptorCrash", "crashed"},
               {"BadDescriptorHang", "timeout"},
               {"BadInstantiateCrash", "crashed"},
               {"BadInstantiateHang", "timeout"}};
    for (const auto& b : bad)
    {
        const std::string entry = failureOf(fs::canonical(pluginDir + "/LV2/" + b.name + ".lv2").string());
        EXPECT_NE(entry.find(std::string("\"reason\":\"") + b.reason + "\""), std::string::npos)
            << b.name << ": " << lib().GetPluginScanFailuresJson();
        EXPECT_EQ(catalogue.substr(0, catalogue.find("],\"filesScanned\"")).find(b.name), std::string::npos)
            << catalogue;
    }

    // The good one loads as an effect; a URI nobody declared does not.
    EXPECT_EQ(lib().LoadLV2Effect(2, "urn:orvanel:test:gain", 1, 0), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().LoadLV2(3, "urn:orvanel:test:nobody", 1), 0);
    EXPECT_NE(lib().lastError().find("urn:orvanel:test:nobody"), std::string::npos);
    EXPECT_EQ(lib().LoadLV2(3, nullptr, 1), 0);
    EXPECT_EQ(lib().lastError(), "LV2 plugin URI is empty.");
    EXPECT_EQ(lib().UnloadVST3ForTrack(1), 1);
}
#endif

#if !defined(_WIN32) // LV2 test plug-ins
TEST_F(ScanTest, AnUnchangedBundleComesFromTheCacheAndATouchedOneIsProbedAgain)
{
    fixtures::TempDir folder;
    const std::string bundle = folder.path() + "/OrvanelGain.lv2";
    copyTree(pluginDir + "/LV2/OrvanelGain.lv2", bundle);
    const std::string log = folder.path() + "/instantiations.log";
    setenv("ORVANEL_TEST_PROBE_LOG", log.c_str(), 1);

    ASSERT_EQ(lib().ScanLV2Plugins(folder.path().c_str()), 1) << lib().lastError();
    const std::string first = lib().GetLV2PluginsJson();
    EXPECT_EQ(linesIn(log), 1u) << "the probe creates the plug-in once";
    ASSERT_EQ(lib().ScanLV2Plugins(folder.path().c_str()), 1) << lib().lastError();
    EXPECT_EQ(linesIn(log), 1u) << "an unchanged bundle is not probed again";
    EXPECT_EQ(lib().GetLV2PluginsJson(), first);
    EXPECT_TRUE(fs::exists(cache.path() + "/OrvanelAudioEngine/plugin-scan-cache"));

    // A new modification time on the bundle's data.
    const auto manifest = fs::path(bundle) / "manifest.ttl";
    fs::last_write_time(manifest, fs::last_write_time(manifest) + std::chrono::seconds(5));
    ASSERT_EQ(lib().ScanLV2Plugins(folder.path().c_str()), 1) << lib().lastError();
    EXPECT_EQ(linesIn(log), 2u) << "a touched bundle is probed again";
    unsetenv("ORVANEL_TEST_PROBE_LOG");

    // Failures come from the cache too, with their reasons.
    const std::string crash = fs::canonical(pluginDir + "/LV2/BadInstantiateCrash.lv2").string();
    ASSERT_EQ(lib().ScanLV2Plugins(crash.c_str()), 1) << lib().lastError();
    const std::string failure = failureOf(crash);
    EXPECT_NE(failure.find("\"reason\":\"crashed\""), std::string::npos) << lib().GetPluginScanFailuresJson();
    ASSERT_EQ(lib().ScanLV2Plugins(crash.c_str()), 1) << lib().lastError();
    EXPECT_EQ(failureOf(crash), failure);
}
#endif

#if !defined(_WIN32) // LV2 test plug-ins and POSIX paths
TEST_F(ScanTest, AProbeProgramThatCannotStartFailsTheScanOfEachBundleAndIsNotCached)
{
    const std::string gain = fs::canonical(pluginDir + "/LV2/OrvanelGain.lv2").string();
    setenv("ORVANEL_PLUGIN_PROBE", "/nonexistent/orvanel-plugin-probe", 1);
    EXPECT_EQ(lib().ScanLV2Plugins(gain.c_str()), 0);
    EXPECT_EQ(lib().lastError(), "The plug-in probe orvanel-plugin-probe could not be started (looked for: "
                                 "/nonexistent/orvanel-plugin-probe).");
    EXPECT_EQ(lib().lastErrorDetail(), "/nonexistent/orvanel-plugin-probe: No such file or directory");
    unsetenv("ORVANEL_PLUGIN_PROBE");
    EXPECT_NE(failureOf(gain).find("\"reason\":\"failed\",\"detail\":\"Could not start the probe program"),
              std::string::npos)
        << lib().GetPluginScanFailuresJson();
    EXPECT_EQ(std::string(lib().GetLV2PluginsJson()).find("urn:orvanel:test:gain"), std::string::npos);

    // With the probe found again, the bundle is probed, not taken from a cache.
    ASSERT_EQ(lib().ScanLV2Plugins(gain.c_str()), 1) << lib().lastError();
    EXPECT_EQ(failureOf(gain), "");
    EXPECT_NE(std::string(lib().GetLV2PluginsJson()).find("urn:orvanel:test:gain"), std::string::npos);
}
#endif

TEST_F(ScanTest, TheTimeLimitTakesPositiveMilliseconds)
{
    EXPECT_EQ(lib().SetPluginScanTimeoutMs(0), 0);
    EXPECT_FALSE(lib().lastError().empty());
    EXPECT_EQ(lib().SetPluginScanTimeoutMs(-5), 0);
    EXPECT_EQ(lib().SetPluginScanTimeoutMs(250), 1);
    EXPECT_EQ(lib().lastError(), "");

    // A hang is cut at the limit set.
    const std::string hang = fs::canonical(pluginDir + "/BadVST3/BadFactoryHang.vst3").string();
    ASSERT_EQ(lib().ScanVST3Path(hang.c_str()), 1) << lib().lastError();
    EXPECT_NE(failureOf(hang).find("within 250 ms"), std::string::npos) << lib().GetPluginScanFailuresJson();
}

#if !defined(_WIN32) // descriptor-relative folders and /proc
TEST_F(ScanTest, ABundleBeyondThePathLimitIsAFailureAndKernelFoldersAreSkipped)
{
    fixtures::TempDir folder;
    // Nested through descriptors: the whole path is never spelled.
    int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int depth = PATH_MAX / 2 + 10;
    for (int i = 0; i < depth && fd >= 0; ++i)
    {
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(mkdirat(fd, "Deep.vst3", 0755), 0);
    close(fd);

    ASSERT_EQ(lib().ScanVST3Path(folder.path().c_str()), 1) << lib().lastError();
    const std::string failures = lib().GetPluginScanFailuresJson();
    EXPECT_NE(
        failures.find("/d/d/Deep.vst3\",\"reason\":\"failed\",\"detail\":\"The bundle's path is longer"),
        std::string::npos)
        << failures.substr(failures.size() > 300 ? failures.size() - 300 : 0);

    EXPECT_EQ(lib().ScanVST3Path("/proc"), 0);
    EXPECT_EQ(lib().ScanLV2Plugins("/sys:/dev"), 0);

    // TempDir's removal cannot spell the deepest paths: each level goes
    // from its parent's descriptor.
    std::vector<int> fds{open(folder.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < depth; ++i)
        fds.push_back(openat(fds.back(), "d", O_RDONLY | O_DIRECTORY));
    unlinkat(fds.back(), "Deep.vst3", AT_REMOVEDIR);
    for (size_t i = fds.size(); i-- > 1;)
    {
        close(fds[i]);
        unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
    }
    close(fds[0]);
}
#endif

#if !defined(_WIN32) // Windows names are UTF-16: no name is invalid UTF-8
TEST_F(ScanTest, ABundleWhoseNameIsNotUtf8IsScannedAndLoaded)
{
    fixtures::TempDir folder;
    const std::string name = "Synth\xe9\xff";
    const std::string bundle = folder.path() + "/" + name + ".vst3";
    copyTree(synth, bundle);
    const fs::path modules = fs::path(bundle) / "Contents" / "x86_64-linux";
    fs::rename(modules / "OrvanelTestSynth.so", modules / (name + ".so"));

    ASSERT_EQ(lib().ScanVST3Path(folder.path().c_str()), 1) << lib().lastError();
    const std::string catalogue = lib().GetVST3PluginsJson();
    EXPECT_NE(catalogue.find("\"name\":\"OrvanelTestSynth\""), std::string::npos) << catalogue;
    // The texts are UTF-8: the bytes that are not show as U+FFFD.
    EXPECT_NE(catalogue.find("\"path\":\"" + folder.path() + "/Synth\xef\xbf\xbd\xef\xbf\xbd.vst3\""),
              std::string::npos)
        << catalogue;
    EXPECT_EQ(failureOf(bundle), "") << lib().GetPluginScanFailuresJson();

    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(1, bundle.c_str(), 1), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.5; }, 5.0)) << lib().GetMixerMetersJson();
}
#endif

#if !defined(_WIN32) // LV2 and UTF-16 names
TEST_F(ScanTest, AnLv2BundleWhoseNameIsNotUtf8IsScannedAndLoaded)
{
    fixtures::TempDir folder;
    const std::string bundle = folder.path() + "/Gain\xe9\xff.lv2";
    copyTree(pluginDir + "/LV2/OrvanelGain.lv2", bundle);
    ASSERT_EQ(lib().ScanLV2Plugins(folder.path().c_str()), 1) << lib().lastError();
    const std::string catalogue = lib().GetLV2PluginsJson();
    EXPECT_NE(catalogue.find("/Gain\xef\xbf\xbd\xef\xbf\xbd.lv2\",\"uri\":\"urn:orvanel:test:gain\""),
              std::string::npos)
        << catalogue;
    EXPECT_EQ(failureOf(bundle), "") << lib().GetPluginScanFailuresJson();
    EXPECT_EQ(lib().LoadLV2Effect(1, "urn:orvanel:test:gain", 2, 0), 1) << lib().lastError();
    EXPECT_EQ(lib().UnloadVST3ForTrack(2), 1);
}
#endif

// A host that shipped the library without the probe: the scan fails and
// says which probe it looked for where. The copy runs in a child of its own.
#if !defined(_WIN32) // fork
TEST(ScanWithoutTheProbe, FailsNamingTheProbeAndWhereItWasLookedFor)
{
    fixtures::TempDir folder;
    const fs::path copy = fs::path(folder.path()) / "lib" / "libOrvanelAudioEngine.so";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::canonical(ORVANEL_LIBRARY_PATH), copy);
    const std::string gain = fs::canonical(pluginDir + "/LV2/OrvanelGain.lv2").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        unsetenv("ORVANEL_PLUGIN_PROBE");
        setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
        EngineLibrary shipped(copy.c_str());
        const std::string lib = copy.parent_path().string();
        const std::string expected =
            "The plug-in probe orvanel-plugin-probe could not be started (looked for: " + lib +
            "/orvanel-plugin-probe, " + lib + "/orvanel-audio-engine/orvanel-plugin-probe, " + folder.path() +
            "/orvanel-plugin-probe).";
        int failures = 0;
        failures += shipped.ScanLV2Plugins(gain.c_str()) == 0 ? 0 : 1;
        failures += shipped.lastError() == expected ? 0 : 2;
        failures +=
            shipped.lastErrorDetail().find(lib + "/orvanel-plugin-probe: No such file or directory") == 0 ? 0
                                                                                                          : 4;
        failures += shipped.ScanVST3Path(synth.c_str()) == 0 && shipped.lastError() == expected ? 0 : 8;
        if (failures != 0)
            std::fprintf(stderr, "error: %s\ndetail: %s\n", shipped.lastError().c_str(),
                         shipped.lastErrorDetail().c_str());
        std::fflush(stderr);
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the scan succeeded, 2: its message, 4: its detail, 8: the VST3 scan";
}
#endif

// The catalogue entry of an LV2 URI, or "" when it has none.
std::string lv2EntryOf(const std::string& catalogue, const std::string& uri)
{
    const size_t at = catalogue.find("\"uri\":\"" + uri + "\"");
    if (at == std::string::npos)
        return "";
    const size_t start = catalogue.rfind('{', at);
    return catalogue.substr(start, catalogue.find('}', at) - start + 1);
}

// LV2's class hierarchy as Debian's lv2-dev gives it (lv2core.lv2), cut to
// the classes the plug-ins below declare and their parents.
void writeClassHierarchyBundle(const std::string& folder)
{
    fs::create_directories(folder + "/core.lv2");
    std::ofstream manifest(folder + "/core.lv2/manifest.ttl");
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    const char* const classes[][3] = {{"GeneratorPlugin", "Plugin", "Generator Plugin"},
                                      {"InstrumentPlugin", "GeneratorPlugin", "Instrument Plugin"},
                                      {"DelayPlugin", "Plugin", "Delay Plugin"},
                                      {"SimulatorPlugin", "Plugin", "Simulator Plugin"},
                                      {"ReverbPlugin", "DelayPlugin", "Reverb Plugin"},
                                      {"FilterPlugin", "Plugin", "Filter Plugin"},
                                      {"EQPlugin", "FilterPlugin", "EQ Plugin"},
                                      {"ParaEQPlugin", "EQPlugin", "Parametric EQ Plugin"}};
    for (const auto& c : classes)
        manifest << "lv2:" << c[0] << " a rdfs:Class ; rdfs:subClassOf lv2:" << c[1] << " ; rdfs:label \""
                 << c[2] << "\" .\n";
}

// An instrument and effects are told apart from the classes they declare,
// whether or not the machine has LV2's class hierarchy (which JUCE's LV2
// host reads the classes through, from ~/.lv2 and the system's folders).
#if !defined(_WIN32) // Debian LV2 plug-ins are Linux modules
TEST_F(ScanTest, AThirdPartyLv2PluginIsClassifiedFromItsOwnClassesWithAndWithoutLv2Dev)
{
    for (const char* bundle : {"avldrums.lv2", "ZamDelay.lv2", "ZamVerb.lv2", "fil4.lv2"})
        if (!fs::exists(std::string("/usr/lib/lv2/") + bundle))
            GTEST_SKIP() << bundle << " is not installed";
    const struct
    {
        const char* uri;
        const char* category;
        bool isInstrument;
    } expected[] = {{avlDrums, "Instrument", true},
                    {"urn:zamaudio:ZamDelay", "Delay", false},
                    {"urn:zamaudio:ZamVerb", "Reverb", false},
                    {"http://gareus.org/oss/lv2/fil4#mono", "Parametric EQ", false}};
    const char* const previousHome = std::getenv("HOME");
    const std::string restore = previousHome != nullptr ? previousHome : "";
    for (const bool withHierarchy : {false, true})
    {
        // A cache of each pass's own: the second pass probes again.
        fixtures::TempDir folders;
        setenv("XDG_CACHE_HOME", folders.path().c_str(), 1);
        if (withHierarchy)
            writeClassHierarchyBundle(folders.file(".lv2"));
        setenv("HOME", folders.path().c_str(), 1);
        const std::string paths =
            "/usr/lib/lv2/avldrums.lv2:/usr/lib/lv2/ZamDelay.lv2:/usr/lib/lv2/ZamVerb.lv2:"
            "/usr/lib/lv2/fil4.lv2";
        ASSERT_EQ(lib().ScanLV2Plugins(paths.c_str()), 1) << lib().lastError();
        const std::string catalogue = lib().GetLV2PluginsJson();
        for (const auto& e : expected)
        {
            const std::string entry = lv2EntryOf(catalogue, e.uri);
            EXPECT_NE(entry.find(std::string("\"category\":\"") + e.category + "\""), std::string::npos)
                << (withHierarchy ? "with" : "without") << " the hierarchy: " << entry;
            EXPECT_NE(entry.find(std::string("\"isInstrument\":") + (e.isInstrument ? "true" : "false")),
                      std::string::npos)
                << (withHierarchy ? "with" : "without") << " the hierarchy: " << entry;
        }
    }
    if (previousHome != nullptr)
        setenv("HOME", restore.c_str(), 1);
    else
        unsetenv("HOME");
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
}
#endif

// "AThirdParty": left out of the sanitizer runs with the other tests that
// host Debian's plug-ins (tools/run-sanitizers.sh).
#if !defined(_WIN32) // Debian LV2 plug-ins are Linux modules
TEST_F(ScanTest, AThirdPartyLv2InstrumentFromDebianSoundsThroughTheEngine)
{
    if (!fs::exists("/usr/lib/lv2/avldrums.lv2"))
        GTEST_SKIP() << "avldrums.lv2 is not installed";
    ASSERT_EQ(lib().ScanLV2Plugins("/usr/lib/lv2"), 1) << lib().lastError();
    const std::string catalogue = lib().GetLV2PluginsJson();
    EXPECT_NE(catalogue.find(std::string("\"uri\":\"") + avlDrums + "\""), std::string::npos);
    EXPECT_NE(catalogue.find("\"name\":\"Black Pearl Drumkit\""), std::string::npos);

    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadLV2(1, avlDrums, 4), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left < 1e-6; }, 5.0)) << lib().GetMixerMetersJson();
    // A kick on the General MIDI drum channel, again until the kit, which
    // the plug-in loads on a worker thread of its own, answers.
    EXPECT_TRUE(waitFor(
        []
        {
            lib().SendMidiNoteOn(4, 9, 36, 1.0f);
            sleepSeconds(0.2);
            return currentPeaks(lib()).left > 0.01;
        },
        15.0))
        << lib().GetMixerMetersJson();
    EXPECT_EQ(lib().UnloadVST3ForTrack(4), 1);
}
#endif
