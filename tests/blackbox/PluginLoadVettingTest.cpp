// Loading plug-ins into the host process through the C interface only: a
// bundle its scan found to crash, hang or fail is refused with a message that
// names the finding; a bundle never scanned is probed out of process first
// (and probed again once it changed on disk); a creation that hangs in this
// process is given up at its limit while other threads' exports go on. The
// test process lives through all of it.

#include "EngineLibrary.h"
#include "PluginScanFixture.h"

#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace
{
using scanfixture::lib;
using scanfixture::pluginDir;
using scanfixture::synth;

std::string badVst3(const char* name)
{
    return fs::canonical(pluginDir + "/BadVST3/" + name + ".vst3").string();
}

// The LV2 test bundles sit in ~/.lv2 of a home of this program's own, where
// the LV2 host finds them without any scan; set before the library reads it.
struct Lv2Home : ::testing::Environment
{
    void SetUp() override
    {
        fs::create_directory(home.path() + "/.lv2");
        for (const char* name :
             {"OrvanelGain", "BadDescriptorCrash", "BadInstantiateCrash", "BadInstantiateHang"})
            fs::create_directory_symlink(pluginDir + "/LV2/" + name + ".lv2",
                                         home.path() + "/.lv2/" + name + ".lv2");
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("LV2_PATH");
    }
    fixtures::TempDir home;
};
const auto* const lv2Home = ::testing::AddGlobalTestEnvironment(new Lv2Home);

class LoadVettingTest : public PluginScanFixture
{
protected:
    LoadVettingTest() : PluginScanFixture(3000) {}

    // A load refused for its finding: the message, and the bundle with the
    // scan's reason in the detail.
    static void expectRefused(const char* what, const std::string& message, const std::string& bundle,
                              const std::string& reason)
    {
        EXPECT_EQ(lib().lastError(), message) << what;
        const std::string detail = lib().lastErrorDetail();
        EXPECT_EQ(detail.rfind(bundle + ": " + reason, 0), 0u) << what << ": " << detail;
    }
};

const std::string crashedMessage =
    "The plug-in crashed when it was scanned; it is not loaded into this process.";
const std::string hungMessage =
    "The plug-in did not answer when it was scanned; it is not loaded into this process.";

// The ways a VST3 bundle enters the host process.
const struct
{
    const char* name;
    OrvanelBool (*load)(const std::string& bundle);
} vst3Loads[] = {
    {"LoadVST3", [](const std::string& b) { return lib().LoadVST3(11, b.c_str(), 1); }},
    {"LoadVST3Effect", [](const std::string& b) { return lib().LoadVST3Effect(12, b.c_str(), 1, 0); }},
    {"LoadMasterVST3Effect",
     [](const std::string& b) { return lib().LoadMasterVST3Effect(13, b.c_str(), 0); }},
};
} // namespace

TEST_F(LoadVettingTest, BundlesTheScanFoundBadAreNotLoadedIntoTheProcess)
{
    fixtures::TempDir folder;
    const struct
    {
        const char* name;
        const char* reason;
        const std::string& message;
    } bad[] = {{"BadFactoryCrash", "crashed", crashedMessage},
               {"BadFactoryHang", "timeout", hungMessage},
               {"BadInstanceCrash", "crashed", crashedMessage},
               {"BadInstanceHang", "timeout", hungMessage}};
    for (const auto& b : bad)
        fs::create_directory_symlink(badVst3(b.name), folder.path() + "/" + b.name + ".vst3");
    fs::create_directory_symlink(synth, folder.path() + "/OrvanelTestSynth.vst3");
    ASSERT_EQ(lib().ScanVST3Path(folder.path().c_str()), 1) << lib().lastError();

    for (const auto& b : bad)
        for (const auto& load : vst3Loads)
        {
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(load.load(badVst3(b.name)), 0) << b.name << " " << load.name;
            expectRefused(load.name, b.message, badVst3(b.name), b.reason);
            // The scan's verdict stands: no probe runs for it again.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << b.name;
        }
    // The good bundle of the same scan loads.
    EXPECT_EQ(lib().LoadVST3(1, synth.c_str(), 1), 1) << lib().lastError();
}

TEST_F(LoadVettingTest, BundlesNeverScannedAreProbedBeforeTheyLoad)
{
    // Copies at paths of their own: no scan of this process has seen them.
    fixtures::TempDir folder;
    auto copy = [&](const std::string& from, const char* name)
    {
        const std::string to = folder.path() + "/" + name + ".vst3";
        fs::copy(from, to, fs::copy_options::recursive);
        return fs::canonical(to).string();
    };
    const std::string instanceCrash = copy(badVst3("BadInstanceCrash"), "BadInstanceCrash");
    const std::string factoryHang = copy(badVst3("BadFactoryHang"), "BadFactoryHang");
    const std::string good = copy(synth, "OrvanelTestSynth");
    for (const auto& load : vst3Loads)
    {
        EXPECT_EQ(load.load(instanceCrash), 0) << load.name;
        expectRefused(load.name, crashedMessage, instanceCrash, "crashed");
    }
    ASSERT_EQ(lib().SetPluginScanTimeoutMs(1000), 1);
    EXPECT_EQ(lib().LoadVST3(2, factoryHang.c_str(), 1), 0);
    expectRefused("factory hang", hungMessage, factoryHang, "timeout");
    ASSERT_EQ(lib().SetPluginScanTimeoutMs(3000), 1);
    EXPECT_EQ(lib().LoadVST3(1, good.c_str(), 1), 1) << lib().lastError();
}

TEST_F(LoadVettingTest, ABundleThatChangedSinceItsScanIsProbedAgain)
{
    fixtures::TempDir folder;
    const std::string bundle = folder.path() + "/Changing.vst3";
    fs::copy(synth, bundle, fs::copy_options::recursive);
    const fs::path module = fs::path(bundle) / "Contents/x86_64-linux/Changing.so";
    fs::rename(fs::path(bundle) / "Contents/x86_64-linux/OrvanelTestSynth.so", module);
    ASSERT_EQ(lib().ScanVST3Path(bundle.c_str()), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(1, bundle.c_str(), 1), 1) << lib().lastError();
    ASSERT_EQ(lib().UnloadVST3Slot(1), 1);

    // Another module in its place: the scan's verdict no longer holds. (The
    // old module stays loaded under its own file, which is replaced, not
    // rewritten.)
    const fs::path crashing =
        fs::path(badVst3("BadFactoryCrash")) / "Contents/x86_64-linux/BadFactoryCrash.so";
    fs::remove(module);
    fs::copy_file(crashing, module);
    const std::string canonical = fs::canonical(bundle).string();
    EXPECT_EQ(lib().LoadVST3(2, bundle.c_str(), 2), 0);
    expectRefused("changed", crashedMessage, canonical, "crashed");
}

TEST_F(LoadVettingTest, Lv2BundlesFoundBadAreNotLoadedIntoTheProcess)
{
    ASSERT_EQ(lib().SetPluginScanTimeoutMs(1500), 1);
    const std::string home = std::getenv("HOME");
    const struct
    {
        const char* uri;
        const char* bundle;
        const char* reason;
        const std::string& message;
    } bad[] = {
        {"urn:orvanel:test:descriptor-crash", "BadDescriptorCrash", "crashed", crashedMessage},
        {"urn:orvanel:test:instantiate-crash", "BadInstantiateCrash", "crashed", crashedMessage},
        {"urn:orvanel:test:instantiate-hang", "BadInstantiateHang", "timeout", hungMessage},
    };
    for (const auto& b : bad)
    {
        const std::string bundle = home + "/.lv2/" + b.bundle + ".lv2";
        EXPECT_EQ(lib().LoadLV2(4, b.uri, 1), 0) << b.uri;
        expectRefused(b.uri, b.message, bundle, b.reason);
        EXPECT_EQ(lib().LoadLV2Effect(5, b.uri, 1, 0), 0) << b.uri;
        expectRefused(b.uri, b.message, bundle, b.reason);
    }
    // A good bundle of the same folder, never scanned either, loads.
    EXPECT_EQ(lib().LoadLV2Effect(6, "urn:orvanel:test:gain", 1, 0), 1) << lib().lastError();
}

TEST_F(LoadVettingTest, AHangingCreationIsGivenUpWhileOtherThreadsGoOn)
{
    fixtures::TempDir folder;
    const std::string hold = folder.path() + "/hold";
    setenv("ORVANEL_BAD_HOLD_FILE", hold.c_str(), 1);
    const std::string bundle = badVst3("BadInstanceHold");
    // Probed while nothing holds it: it passes.
    ASSERT_EQ(lib().ScanVST3Path(bundle.c_str()), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    std::ofstream(hold).put('x');
    ASSERT_EQ(lib().SetPluginScanTimeoutMs(1000), 1);

    std::atomic<bool> loading{true};
    std::atomic<long long> slowestMs{0};
    std::atomic<int> calls{0};
    auto note = [&](std::chrono::steady_clock::time_point started)
    {
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        long long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms))
        {
        }
        ++calls;
    };
    std::thread status(
        [&]
        {
            while (loading)
            {
                const auto started = std::chrono::steady_clock::now();
                const std::string text = lib().GetEngineStatusJson();
                note(started);
                EXPECT_EQ(text.rfind("{\"playing\":", 0), 0u) << text;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    std::thread notes(
        [&]
        {
            while (loading)
            {
                const auto started = std::chrono::steady_clock::now();
                lib().SendMidiNoteOn(2, 0, 60, 0.5f);
                note(started);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

    const auto started = std::chrono::steady_clock::now();
    const OrvanelBool loaded = lib().LoadVST3(3, bundle.c_str(), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string message = lib().lastError();
    const std::string detail = lib().lastErrorDetail();
    loading = false;
    status.join();
    notes.join();

    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(message, "The plug-in did not answer within 1000 ms.");
    EXPECT_EQ(detail.rfind(bundle + ": ", 0), 0u) << detail;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_GT(calls.load(), 20);
    EXPECT_LT(slowestMs.load(), 100) << "an export waited behind the hanging creation";

    // Nothing is created beside the creation still running...
    EXPECT_EQ(lib().LoadVST3(1, synth.c_str(), 1), 0);
    EXPECT_EQ(lib().lastError(),
              "A plug-in's creation that was given up earlier has not returned; no plug-in "
              "is created beside it.");
    // ...which returns once let go; then the host goes on.
    std::remove(hold.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(lib().SetPluginScanTimeoutMs(3000), 1);
    EXPECT_EQ(lib().LoadVST3(1, synth.c_str(), 1), 1) << lib().lastError();
    unsetenv("ORVANEL_BAD_HOLD_FILE");
}
