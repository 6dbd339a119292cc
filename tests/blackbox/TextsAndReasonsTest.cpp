// Through the C interface: every returned text is valid UTF-8 and every JSON
// text valid JSON, whatever bytes the names in it hold; failed loads keep
// their messages and name the path and the reason in the detail; files that
// are not regular files (FIFOs with and without a writer, a plug-in module
// that is a FIFO) are refused at once, and WAV files of sample rates that
// cannot play are refused.

#include "EngineProbe.h"
#include "JsonCheck.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// A WAV of a few frames with any header rate.
std::vector<uint8_t> wavOfRate(uint32_t rate)
{
    // 64 mono frames of 16 bits, 128 data bytes, sound in everything but perhaps the rate, so a
    // refusal of the file as written can be put down to the rate.
    return fixtures::wav16(std::vector<int16_t>(64, 1000), 1, rate);
}

class TextsAndReasons : public testing::Test
{
protected:
    // Runs once, before the suite's first test, so the environment is in place before these tests
    // call the engine.
    static void SetUpTestSuite()
    {
        unsetenv("DISPLAY");
        // The process ID makes a server name that no running JACK server should have, and the next
        // variable keeps libjack from starting one, so results do not depend on the machine's
        // audio setup.
        setenv("JACK_DEFAULT_SERVER", ("orvanel-absent-" + std::to_string(getpid())).c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    // GoogleTest builds a new fixture object for each test, so each has its own folder object.
    fixtures::TempDir folder;
};
} // namespace

// Sends each name in as an output device and as a driver type, then compares the plain getters and
// the status JSON. The plain text keeps control characters and repairs only broken UTF-8; the JSON
// text escapes the controls as well.
TEST_F(TextsAndReasons, NamesWithControlsAndBrokenUtf8ComeOutEscapedAndValid)
{
    // U+FFFD, the replacement character, as UTF-8. One stands for each broken piece: the three
    // bytes of an encoded surrogate give three, because 0xA0 may not follow 0xED, while the cut
    // sequence 0xE2 0x99 is a proper beginning and gives one.
    const std::string fffd = "\xef\xbf\xbd";
    const struct
    {
        std::string name;
        std::string plain; // as GetCurrentOutputDeviceName gives it
        std::string json;  // inside the status text's quotes
    } rows[] = {
        {"plain", "plain", "plain"},
        {"quote\" back\\", "quote\" back\\", "quote\\\" back\\\\"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r", "tab\\tlf\\ncr\\r"},
        {"\x01\x1f\x7f", "\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
        {"c1 \xc2\x85", "c1 \xc2\x85", "c1 \\u0085"},
        {"latin-1 caf\xe9", "latin-1 caf" + fffd, "latin-1 caf" + fffd},
        {"\xff\xfe", fffd + fffd, fffd + fffd},
        {"overlong \xc0\xaf", "overlong " + fffd + fffd, "overlong " + fffd + fffd},
        {"surrogate \xed\xa0\x80", "surrogate " + fffd + fffd + fffd, "surrogate " + fffd + fffd + fffd},
        {"cut \xe2\x99", "cut " + fffd, "cut " + fffd},
        {"ok \xe2\x99\xab", "ok \xe2\x99\xab", "ok \xe2\x99\xab"},
    };
    // Before InitAudioEngine the requested names are what the engine reports.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Any name is accepted at this stage, even one that no device or driver has.
        ASSERT_EQ(lib().SetOutputDevice(row.name.c_str()), 1);
        EXPECT_EQ(std::string(lib().GetCurrentOutputDeviceName()), row.plain);
        ASSERT_EQ(lib().SetDriverType(row.name.c_str()), 1);
        EXPECT_EQ(std::string(lib().GetCurrentDriverType()), row.plain);
        const std::string status = lib().GetEngineStatusJson();
        EXPECT_TRUE(jsoncheck::isValidJson(status)) << status;
        // The quotes and the key are part of the search, so the whole value has to match and not
        // just a piece of it.
        EXPECT_NE(status.find("\"outputDevice\":\"" + row.json + "\""), std::string::npos) << status;
        EXPECT_NE(status.find("\"driver\":\"" + row.json + "\""), std::string::npos) << status;
    }
    // The last row's names would otherwise stay requested while the lists below are asked for.
    lib().SetOutputDevice(nullptr);
    lib().SetDriverType("Virtual");
    // All four pointers are fetched before the first is checked, so each text must outlive the
    // calls that follow it.
    for (const char* json : {lib().GetAvailableDriverTypesJson(), lib().GetAvailableDevicesJson(),
                             lib().GetMixerMetersJson(), lib().GetVST3PluginsJson()})
        EXPECT_TRUE(jsoncheck::isValidJson(json)) << json;
}

#if !defined(_WIN32) // Windows file names take neither controls nor invalid UTF-8
// The awkward bytes come from real folder names on disk here, not from arguments, and must pass
// through the same repair and escaping on their way into the catalogue.
TEST_F(TextsAndReasons, TheCatalogueNamesBundlesWithControlsAndBrokenUtf8Validly)
{
    // Bundles without a module: each is listed among the scan's errors.
    for (const std::string name : {"ctl\x01\x1b.vst3", "latin\xe9.vst3", "quote\".vst3"})
        ASSERT_EQ(mkdir(folder.file(name).c_str(), 0700), 0);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    // The scan itself succeeds although no bundle holds a module; the bundles' failures are told
    // in the catalogue.
    ASSERT_EQ(lib().ScanVST3Path(folder.path().c_str()), 1) << lib().lastError();
    const std::string catalogue = lib().GetVST3PluginsJson();
    EXPECT_TRUE(jsoncheck::isValidJson(catalogue)) << catalogue;
    EXPECT_NE(catalogue.find("ctl\\u0001\\u001b.vst3"), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("latin\xef\xbf\xbd.vst3"), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("quote\\\".vst3"), std::string::npos) << catalogue;
    // Leaves the engine uninitialized again, which the tests that expect that state need when they
    // run in the same process.
    lib().ShutdownAudioEngine();
}
#endif

#if !defined(_WIN32) // FIFOs and POSIX permissions
// Prepares one file for each way a load can fail, then runs the table through three load calls,
// comparing the short message and the detail separately. The message stays general, while the
// detail names the file that was at fault, which may be one an SFZ refers to.
TEST_F(TextsAndReasons, FailedLoadsKeepTheirMessagesAndNameThePathAndTheReason)
{
    const std::string missing = folder.file("missing.wav");
    const std::string locked = folder.file("locked.wav");
    fixtures::writeFileBytes(locked, wavOfRate(44100));
    chmod(locked.c_str(), 0);
    const std::string unfed = folder.file("unfed.wav");
    // Nothing ever writes to this one, so a plain blocking open for reading would hang the test
    // instead of failing it.
    mkfifo(unfed.c_str(), 0600);
    const std::string fed = folder.file("fed.wav");
    mkfifo(fed.c_str(), 0600);
    // Opening for both reading and writing does not wait for a peer on Linux. The descriptor stays
    // open to the end of the test, since the pipe's bytes are lost once nobody holds it.
    const int writer = open(fed.c_str(), O_RDWR | O_NONBLOCK);
    const std::vector<uint8_t> fedBytes = wavOfRate(44100);
    // The 172 bytes fit in the pipe without a reader. They form a good WAV, so a refusal must come
    // from the kind of file and not from its content.
    ASSERT_EQ(write(writer, fedBytes.data(), fedBytes.size()), static_cast<ssize_t>(fedBytes.size()));
    // Left empty, so the sample that piano.sfz names is looked for in this folder and not found.
    mkdir(folder.file("samples").c_str(), 0700);
    const std::string piano = folder.file("piano.sfz");
    fixtures::writeFileBytes(piano, {'d', 'e', 'f', 'a', 'u', 'l', 't', '_', 'p', 'a', 't', 'h',
                                     '=', 's', 'a', 'm', 'p', 'l', 'e', 's', ' ', 's', 'a', 'm',
                                     'p', 'l', 'e', '=', 'A', '0', '.', 'w', 'a', 'v', '\n'});
    const std::string pipeSfz = folder.file("pipe.sfz");
    const std::string pipeText = "sample=unfed.wav\n";
    fixtures::writeFileBytes(pipeSfz, std::vector<uint8_t>(pipeText.begin(), pipeText.end()));
    const std::string good = folder.file("good.wav");
    fixtures::writeFileBytes(good, wavOfRate(44100));
    const std::string cut = folder.file("cut.wav");
    std::vector<uint8_t> cutBytes = wavOfRate(44100);
    // The header takes 44 bytes, leaving 128 of data. Cutting 10 off the end leaves the declared
    // 128 in place with 118 following, the two numbers expected in the detail.
    const uint64_t dataBytes = cutBytes.size() - 44;
    cutBytes.resize(cutBytes.size() - 10);
    fixtures::writeFileBytes(cut, cutBytes);
    const std::string cutShort = cut + ": the file is cut short: its \"data\" chunk declares " +
                                 std::to_string(dataBytes) + " bytes and " + std::to_string(dataBytes - 10) +
                                 " follow";

    const std::string fifo = ": is a FIFO, not a regular file";
    const std::string wavOpen = "WAV file could not be opened.";
    // call picks the load function in the loop below. The empty path at the end has an empty
    // detail, there being no path to name.
    const struct
    {
        const char* call;
        std::string path;
        std::string message;
        std::string detail;
    } rows[] = {
        {"sample", missing, wavOpen, missing + ": No such file or directory"},
        {"sample", unfed, wavOpen, unfed + fifo},
        {"sample", fed, wavOpen, fed + fifo},
        {"instrument", unfed, wavOpen, unfed + fifo},
        {"instrument", fed, wavOpen, fed + fifo},
        {"instrument", piano, wavOpen, piano + ": sample 'A0.wav' not found in " + folder.file("samples")},
        {"instrument", pipeSfz, wavOpen, unfed + fifo},
        {"instrument", folder.file("unknown.xyz"), "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.",
         folder.file("unknown.xyz") + ": Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {"sample", cut, "WAV file is missing fmt or data chunks.", cutShort},
        {"clip", cut, "WAV file is missing fmt or data chunks.", cutShort},
        {"clip", missing, wavOpen, missing + ": No such file or directory"},
        {"clip", fed, wavOpen, fed + fifo},
        {"instrument", "", "Instrument path is empty.", ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.call) + " " + row.path);
        OrvanelBool result = 1;
        if (std::string(row.call) == "sample")
            result = lib().LoadSampleToInstrument(1, row.path.c_str(), 60);
        else if (std::string(row.call) == "instrument")
            result = lib().LoadInstrumentToTrack(1, row.path.c_str(), 60);
        else
            result = lib().AddAudioClip(1, 1, row.path.c_str(), 0, 0, 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(lib().lastError(), row.message);
        EXPECT_EQ(lib().lastErrorDetail(), row.detail);
        // A success clears both.
        ASSERT_EQ(lib().LoadSampleToInstrument(2, good.c_str(), 60), 1) << lib().lastError();
        // Starting each following row from empty texts means that a message left over from the row
        // before cannot pass for a new one.
        EXPECT_EQ(lib().lastError(), "");
        EXPECT_EQ(lib().lastErrorDetail(), "");
    }
    // Kept out of the table because permission bits do not stop root, for whom this load would
    // succeed.
    if (geteuid() != 0) // root reads every file
    {
        EXPECT_EQ(lib().LoadSampleToInstrument(1, locked.c_str(), 60), 0);
        EXPECT_EQ(lib().lastError(), wavOpen);
        EXPECT_EQ(lib().lastErrorDetail(), locked + ": Permission denied");
    }
    // Failures without a path have no detail.
    EXPECT_EQ(lib().StartAudio(), 0);
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");
    EXPECT_EQ(lib().lastErrorDetail(), "");
    close(writer);
}
#endif

TEST_F(TextsAndReasons, WavFilesOfRatesThatCannotPlayAreRefusedByEveryLoad)
{
    // Zero, the first rate above the limit, and two with the top bit set, which would turn
    // negative in a signed 32-bit integer.
    for (const uint32_t rate : {0u, 0x80000000u, 0xFFFFFFFFu, 10000001u})
    {
        const std::string path = folder.file("rate" + std::to_string(rate) + ".wav");
        fixtures::writeFileBytes(path, wavOfRate(rate));
        SCOPED_TRACE(path);
        // The rate is printed unsigned: 0xFFFFFFFF must appear as 4294967295, not as -1.
        const std::string detail =
            path + ": sample rate " + std::to_string(rate) + " Hz is outside 1 to 10000000 Hz";
        EXPECT_EQ(lib().LoadSampleToInstrument(1, path.c_str(), 60), 0);
        EXPECT_EQ(lib().lastError(), "Unsupported WAV sample rate.");
        EXPECT_EQ(lib().lastErrorDetail(), detail);
        EXPECT_EQ(lib().LoadInstrumentToTrack(1, path.c_str(), 60), 0);
        EXPECT_EQ(lib().lastError(), "Unsupported WAV sample rate.");
        EXPECT_EQ(lib().AddAudioClip(3, 1, path.c_str(), 0, 0, 0), 0);
        EXPECT_EQ(lib().lastError(), "Unsupported WAV sample rate.");
        // Removing clip 3 has to fail, which shows that the refused call left no clip behind under
        // that ID.
        EXPECT_EQ(lib().RemoveAudioClip(3), 0) << "nothing was placed";
    }
    // From the lowest rate allowed up to an unusually high one. Clip 3 is added on each pass
    // without being removed, so adding under an ID already in use has to succeed too.
    for (const uint32_t rate : {1u, 8000u, 192000u, 2400000u})
    {
        const std::string path = folder.file("rate" + std::to_string(rate) + ".wav");
        fixtures::writeFileBytes(path, wavOfRate(rate));
        EXPECT_EQ(lib().LoadSampleToInstrument(1, path.c_str(), 60), 1) << rate << " " << lib().lastError();
        EXPECT_EQ(lib().AddAudioClip(3, 1, path.c_str(), 0, 0, 0), 1) << rate << " " << lib().lastError();
    }
}

#if !defined(_WIN32) // FIFOs
// Builds the folder layout of a Linux VST3 bundle with a FIFO where the shared library belongs. It
// has no writer, so a blocking open for reading would hang here.
TEST_F(TextsAndReasons, APlugInWhoseModuleIsAFifoIsRefusedBeforeAnythingOpensIt)
{
    struct utsname machine = {};
    ASSERT_EQ(uname(&machine), 0);
    const std::string bundle = folder.file("Piped.vst3");
    const std::string contents = bundle + "/Contents";
    // The module folder is named after the machine, for example x86_64-linux, so it is taken from
    // uname to suit the system running the test.
    const std::string arch = contents + "/" + machine.machine + "-linux";
    for (const std::string& dir : {bundle, contents, arch})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string module = arch + "/Piped.so";
    ASSERT_EQ(mkfifo(module.c_str(), 0600), 0);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().LoadVST3(1, bundle.c_str(), 4), 0);
    // The message speaks of the requested bundle in general; the detail names the module inside
    // it.
    EXPECT_EQ(lib().lastError(), "No VST3 plugin description was found for the requested file or package.");
    EXPECT_EQ(lib().lastErrorDetail(), module + ": is a FIFO, not a regular file");
    // A module that is a folder is refused the same way.
    const std::string folderBundle = folder.file("Folder.vst3");
    // Parents come before children, as mkdir makes one level at a time; the last entry is the
    // module's own path, made as a folder.
    for (const std::string& dir :
         {folderBundle, folderBundle + "/Contents", folderBundle + "/Contents/" + machine.machine + "-linux",
          folderBundle + "/Contents/" + machine.machine + "-linux/Folder.so"})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(lib().LoadVST3(1, folderBundle.c_str(), 4), 0);
    EXPECT_EQ(lib().lastErrorDetail(), folderBundle + "/Contents/" + machine.machine +
                                           "-linux/Folder.so: is a folder, not a regular file");
    lib().ShutdownAudioEngine();
}
#endif
