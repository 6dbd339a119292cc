// Plug-in scans and loads given hostile texts, or run out of file
// descriptors, through the C interface only: nothing of a hostile URI or
// path reaches this process's standard error, the last error and its detail
// stay short, and a process without a descriptor left is told so rather
// than that the plug-in is missing.

#include "EngineLibrary.h"

#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// Built while the program's globals are constructed, before any test runs, so the child forked
// below inherits a finished copy.
const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
// The three UTF-8 bytes of U+2026. A text cut to 200 bytes is therefore shown as 203.
const std::string ellipsis = "\xe2\x80\xa6";

// The bytes the calls wrote to standard error (descriptor 2 goes to a file
// meanwhile).
size_t standardErrorBytesOf(const std::function<void()>& calls)
{
    std::fflush(stderr);
    const int saved = dup(2);
    char name[] = "/tmp/orvanel-stderr-XXXXXX";
    const int capture = mkstemp(name);
    if (saved < 0 || capture < 0)
        return SIZE_MAX;
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp once
    // it is closed.
    unlink(name);
    dup2(capture, 2);
    calls();
    // Has to come before descriptor 2 is restored, or text still buffered would go to the real
    // standard error and not be counted.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    struct stat st = {};
    fstat(capture, &st);
    close(capture);
    return static_cast<size_t>(st.st_size);
}

bool endsWith(const std::string& text, const std::string& end)
{
    // The size check comes first because the unsigned subtraction would wrap for a text shorter
    // than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
} // namespace

// Forks before anything here starts the engine, so the child's engine is
// the only one: its open-file limit is lowered and every descriptor taken.
TEST(OutOfDescriptors, ScansAndLoadsSayTheSystemsReasonNotThatNothingIsThere)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        fixtures::TempDir cache;
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        EngineLibrary engine;
        int failures = 0;
        // From here the child collects its failures as bits of its exit status, since its gtest
        // results would not reach the parent.
        failures += engine.SetDriverType("Virtual") == 1 && engine.InitAudioEngine() == 1 ? 0 : 1;
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // A low soft limit keeps the loop below short; it may not exceed the hard limit, hence the
        // minimum.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 512);
        setrlimit(RLIMIT_NOFILE, &limit);
        // Runs only after the engine is up, so that its start isn't what lacks descriptors. The
        // opened ones are kept on purpose: closing one would let a later call succeed.
        while (open("/dev/null", O_RDONLY) >= 0)
        {
        }
        const std::string tooMany = ": Too many open files";
        std::string report;
        if (engine.ScanLV2Plugins("/usr/lib/lv2") != 0 ||
            engine.lastError() != "The requested LV2 folders could not be read." ||
            engine.lastErrorDetail() != "/usr/lib/lv2" + tooMany)
        {
            failures += 2;
            report += "LV2 scan: " + engine.lastError() + " / " + engine.lastErrorDetail() + "\n";
        }
        // A bundle named at the top is not walked: its probe is what cannot start.
        if (engine.ScanVST3Path(synth.c_str()) != 0 || engine.lastError().find("No VST3") == 0 ||
            engine.lastErrorDetail().find("Too many open files") == std::string::npos)
        {
            failures += 4;
            report += "VST3 scan: " + engine.lastError() + " / " + engine.lastErrorDetail() + "\n";
        }
        // Only the end of the detail is compared: what precedes the system's reason is left open
        // here.
        if (engine.LoadVST3(1, synth.c_str(), 1) != 0 ||
            engine.lastError() != "The VST3 plug-in's module could not be opened." ||
            !endsWith(engine.lastErrorDetail(), tooMany))
        {
            failures += 8;
            report += "VST3 load: " + engine.lastError() + " / " + engine.lastErrorDetail() + "\n";
        }
        // Works with no descriptor left, because standard error was open before the limit was
        // reached.
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
        // Ends the child without returning into gtest, which would go on to run the remaining
        // tests a second time. A status of 10 means that the LV2 scan (2) and the VST3 load (8)
        // both failed.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this is checked before the bits
    // are.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: init, 2: the LV2 scan, 4: the VST3 scan, 8: the VST3 load";
}

TEST(HostileText, AMegabyteUriIsRefusedBeforeLv2SeesItAndEchoedShort)
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    std::string notAUri;
    // Adds 10 bytes a round and stops at 1048580, the first multiple of 10 that reaches 1 MiB.
    while (notAUri.size() < (1u << 20))
        notAUri += "not a uri ";
    const std::string tooLong = "http://example.org/" + std::string(1u << 20, 'a');
    // The prefix has 19 bytes, so the whole is 19 + 4078 = 4097, one byte over 4096.
    const std::string justTooLong = "http://example.org/" + std::string(4096 - 18, 'a');
    const struct
    {
        // Refers to the strings above, which outlive the loop, so the megabyte texts aren't
        // copied.
        const std::string& uri;
        std::string shown; // what the message names
    } cases[] = {{notAUri, notAUri.substr(0, 200) + ellipsis},
                 {tooLong, tooLong.substr(0, 200) + ellipsis},
                 {justTooLong, justTooLong.substr(0, 200) + ellipsis}};
    for (const auto& c : cases)
    {
        const size_t written = standardErrorBytesOf(
            [&]
            {
                EXPECT_EQ(lib().LoadLV2(1, c.uri.c_str(), 1), 0);
                EXPECT_EQ(lib().lastError(),
                          "No LV2 plugin with the URI " + c.shown + " is known (scan its folder first).");
                // On failure only the first 300 bytes are printed, so an overlong detail doesn't
                // flood the test's own output.
                EXPECT_LE(lib().lastErrorDetail().size(), 512u) << lib().lastErrorDetail().substr(0, 300);
                EXPECT_EQ(lib().LoadLV2Effect(2, c.uri.c_str(), 1, 0), 0);
                EXPECT_LE(lib().lastError().size(), 512u);
                EXPECT_LE(lib().lastErrorDetail().size(), 512u);
            });
        // Compared after descriptor 2 is back in place.
        EXPECT_EQ(written, 0u) << c.uri.substr(0, 40);
    }
    lib().ShutdownAudioEngine();
}

TEST(HostileText, AMegabytePathIsScannedAndLoadedWithAShortDetail)
{
    fixtures::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    std::string deep;
    // Each round adds 205 bytes: 5115 rounds give 1048575, one short of 1 MiB, so a last one
    // brings it to 1048780. Each 200-byte name is ordinary by itself; only the whole path is too
    // long.
    while (deep.size() < (1u << 20))
        deep += "/tmp/" + std::string(200, 'a');
    // One overlong name, a path of many levels, and, since LV2 folder lists are separated by
    // colons, a list of 1048576 empty entries before "x".
    const std::string paths[] = {std::string(1u << 20, 'x'), deep, std::string(1u << 20, ':') + "x"};
    for (const std::string& path : paths)
    {
        const size_t written = standardErrorBytesOf(
            [&]
            {
                EXPECT_EQ(lib().ScanLV2Plugins(path.c_str()), 0);
                EXPECT_EQ(lib().lastError(), "No LV2 bundles were found in the requested folders.");
                EXPECT_LE(lib().lastErrorDetail().size(), 512u) << lib().lastErrorDetail().substr(0, 300);
                // The VST3 scan's message is not pinned down, only its result and the length of
                // its detail.
                EXPECT_EQ(lib().ScanVST3Path(path.c_str()), 0);
                EXPECT_LE(lib().lastErrorDetail().size(), 512u) << lib().lastErrorDetail().substr(0, 300);
                EXPECT_EQ(lib().LoadVST3(1, path.c_str(), 1), 0);
                EXPECT_EQ(lib().lastError(),
                          "No VST3 plugin description was found for the requested file or package.");
                EXPECT_LE(lib().lastErrorDetail().size(), 512u) << lib().lastErrorDetail().substr(0, 300);
            });
        EXPECT_EQ(written, 0u) << path.substr(0, 40);
    }
    lib().ShutdownAudioEngine();
}
