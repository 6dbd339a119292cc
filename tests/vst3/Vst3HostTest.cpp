// The plug-in host driven directly: scanning into the catalogue, loading,
// MIDI delivery and rendering as the audio callback does it, parameters,
// unloading and shutdown. Uses the test instrument and Debian's zam-plugins.

#include "render/RenderCommandQueue.h"
#include "support/Vst3TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using namespace vst3test;

namespace
{
// Gives each test a host and a temporary folder of its own, with helpers to load the test
// instrument, render a block and read a parameter.
class Vst3Host : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Nothing here opens a window; keep JUCE away from any desktop.
        unsetenv("DISPLAY");
        // mkdtemp replaces the X characters in place and creates the folder, so it needs a
        // writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "orvanel-vst3-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Links in the temporary path are resolved, because the tests compare it with the resolved
        // paths in the catalogue.
        temp = fs::canonical(pattern);
    }
    void TearDown() override
    {
        // The host goes first, so plug-ins loaded from the temporary folder are released before
        // their files are deleted.
        host.reset();
        // With an error code remove_all does not throw, so a failed clean-up cannot disturb the
        // test result.
        std::error_code ec;
        fs::remove_all(temp, ec);
    }

    // Places a link to an installed bundle under the temporary folder, making the parent folders
    // as needed. The link is a directory link because a bundle is a folder.
    fs::path link(const fs::path& target, const std::string& relative)
    {
        fs::create_directories((temp / relative).parent_path());
        fs::create_directory_symlink(target, temp / relative);
        return temp / relative;
    }
    void load(int32_t slot, int32_t track, const char* path = synthPath())
    {
        ASSERT_TRUE(host->loadPlugin(slot, path, track, 48000.0, 512)) << host->getLastError();
        // A successful load must also clear the message of an earlier failure.
        EXPECT_EQ(host->getLastError(), "");
    }
    std::string catalogue() { return host->getCatalogueJson(); }
    juce::AudioProcessorParameter* parameter(int32_t slot, int index)
    {
        auto* instance = host->getPluginInstance(slot);
        // Null for an empty slot. JUCE's array also returns null for an index out of range.
        return instance != nullptr ? instance->getParameters()[index] : nullptr;
    }
    // Renders one block of 64 samples into a fresh stereo output.
    Output block(int channels = 2, int samples = 64)
    {
        // The buffer starts at zero, so what a test reads is exactly what the plug-ins added.
        Output out(channels, samples);
        render(*host, out);
        return out;
    }

    // Created with the fixture object, so it is there before SetUp and is new for each test.
    std::unique_ptr<OrvanelVST3Host> host = std::make_unique<OrvanelVST3Host>();
    fs::path temp;
};

// Each search starts one character after the last match, so overlapping matches count too: ",,,"
// holds ",," twice.
size_t countOf(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}
} // namespace

// ---------------------------------------------------------------------------
// Scanning

TEST_F(Vst3Host, CatalogueStartsEmptyAndScanRefusesEmptyAndFruitlessPaths)
{
    // Before the first scan the catalogue has only the plugins key; filesScanned and errors come
    // with a scan.
    EXPECT_EQ(catalogue(), "{\"plugins\":[]}");
    EXPECT_FALSE(host->scanPath(nullptr));
    EXPECT_EQ(host->getLastError(), "VST3 scan path is empty.");
    EXPECT_FALSE(host->scanPath(""));
    EXPECT_EQ(host->getLastError(), "VST3 scan path is empty.");

    std::ofstream(temp / "notes.txt") << "x";
    fs::create_directories(temp / "tree/without/plugins");
    // A missing path, a file of another kind and a folder without bundles are all refused with one
    // message, and the catalogue keeps its first form.
    for (const fs::path& p : {temp / "missing", temp / "notes.txt", temp / "tree"})
    {
        EXPECT_FALSE(host->scanPath(p.c_str())) << p;
        EXPECT_EQ(host->getLastError(), "No VST3 files or packages were found at the requested path.");
    }
    EXPECT_EQ(catalogue(), "{\"plugins\":[]}");
}

TEST_F(Vst3Host, ASingleBundleGivesOneDescriptionObject)
{
    ASSERT_TRUE(host->scanPath(synthPath())) << host->getLastError();
    EXPECT_EQ(host->getLastError(), "");
    const std::string json = catalogue();
    // The catalogue gives the path with its links resolved, so the expected text is resolved in
    // the same way.
    const std::string path = fs::canonical(synthPath()).string();

    // Every key in its place; the values the framework reads are checked
    // where the test plug-in fixes them.
    const std::string keysInOrder[] = {
        "{\"plugins\":[{\"name\":\"OrvanelTestSynth\"",
        ",\"descriptiveName\":\"",
        ",\"manufacturer\":\"Orvanel Test Labs\"",
        ",\"version\":\"0.1.0\"",
        ",\"category\":\"Instrument|Synth\"",
        ",\"format\":\"VST3\"",
        ",\"file\":\"" + path + "\"",
        ",\"path\":\"" + path + "\"",
        ",\"uniqueId\":",
        ",\"classIndex\":0",
        ",\"isInstrument\":true",
        ",\"inputChannels\":0",
        ",\"outputChannels\":2",
        ",\"hasSharedContainer\":false",
        ",\"compatibility\":\"metadata-ok\"}],\"filesScanned\":1,\"errors\":[]}",
    };
    size_t at = 0;
    // Each search starts where the last match ended, which fixes the order of the keys but lets
    // values lie between them, such as the number after uniqueId.
    for (const std::string& key : keysInOrder)
    {
        const size_t found = json.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << json;
        at = found + key.size();
    }
    // The last piece must end where the text ends, so nothing may follow it.
    EXPECT_EQ(at, json.size()) << json;
}

TEST_F(Vst3Host, AFolderTreeListsEveryFileWithErrorsAndOneCommaBetweenObjects)
{
    if (!haveZamPlugins())
        GTEST_SKIP() << "zam-plugins is not installed";
    link(synthPath(), "a/Synth.vst3");
    link(synthPath(), "a/Same Synth Again.VST3"); // a second link to one target: one candidate
    link("/usr/lib/vst3/ZamComp.vst3", "b/deep/ZamComp.vst3");
    link("/usr/lib/vst3/ZamDelay.vst3", "b/ZamDelay.vst3");
    fs::create_directories(temp / "b/Empty.vst3/Contents");

    ASSERT_TRUE(host->scanPath(temp.c_str())) << host->getLastError();
    const std::string json = catalogue();
    // Five entries were made, but the two links to the instrument count once. That leaves four
    // files scanned, three objects and one error for the empty bundle.
    EXPECT_EQ(countOf(json, "{\"name\":"), 3u) << json;
    // Three objects have two joints between them, each with a single comma.
    EXPECT_EQ(countOf(json, "\"compatibility\":\"metadata-ok\"},{\"name\":"), 2u) << json;
    EXPECT_EQ(countOf(json, ",,"), 0u);
    EXPECT_EQ(countOf(json, "[,"), 0u);
    EXPECT_EQ(countOf(json, ",]"), 0u);
    EXPECT_NE(json.find("\"name\":\"ZamComp\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"ZamDelay\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"OrvanelTestSynth\""), std::string::npos) << json;
    const std::string ending =
        "],\"filesScanned\":4,\"errors\":[\"No VST3 classes found: " + (temp / "b/Empty.vst3").string() +
        "\"]}";
    // Checked first, because the unsigned subtraction below would wrap if the text were shorter
    // than its expected ending.
    ASSERT_GE(json.size(), ending.size());
    EXPECT_EQ(json.substr(json.size() - ending.size()), ending) << json;
}

TEST_F(Vst3Host, PathsAreWrittenEscapedAndAFailedScanKeepsTheCatalogue)
{
    // A real copy of the bundle in a folder whose name needs escaping.
    const fs::path folder = temp / "we\"ird\\dir";
    fs::create_directories(folder);
    fs::copy(synthPath(), folder / "OrvanelTestSynth.vst3", fs::copy_options::recursive);
    ASSERT_TRUE(host->scanPath(folder.c_str())) << host->getLastError();
    // A quote and a backslash each get a backslash in front: the folder we"ird\dir is written as
    // we\"ird\\dir.
    const std::string escaped = (temp / "we\\\"ird\\\\dir" / "OrvanelTestSynth.vst3").string();
    EXPECT_NE(catalogue().find(",\"file\":\"" + escaped + "\",\"path\":\"" + escaped + "\","),
              std::string::npos)
        << catalogue();

    fs::create_directories(temp / "quoted\"only\\Empty.vst3");
    // A bundle without classes is still a file that was found, so the scan succeeds, replaces the
    // catalogue and lists the bundle under errors.
    ASSERT_TRUE(host->scanPath((temp / "quoted\"only\\Empty.vst3").c_str()));
    EXPECT_EQ(catalogue(), "{\"plugins\":[],\"filesScanned\":1,\"errors\":[\"No VST3 classes found: " +
                               (temp / "quoted\\\"only\\\\Empty.vst3").string() + "\"]}");

    const std::string kept = catalogue();
    // A scan that finds no files at all returns false and leaves the earlier catalogue as it was.
    EXPECT_FALSE(host->scanPath((temp / "missing").c_str()));
    EXPECT_EQ(host->getLastError(), "No VST3 files or packages were found at the requested path.");
    EXPECT_EQ(catalogue(), kept);
    EXPECT_FALSE(host->scanPath(""));
    EXPECT_EQ(catalogue(), kept);
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(Vst3Host, LoadFailuresAndTheirMessages)
{
    EXPECT_FALSE(host->loadPlugin(1, nullptr, 1, 48000.0, 512));
    EXPECT_EQ(host->getLastError(), "VST3 path is empty.");
    EXPECT_FALSE(host->loadPlugin(1, "", 1, 48000.0, 512));
    EXPECT_EQ(host->getLastError(), "VST3 path is empty.");

    fs::create_directories(temp / "Empty.vst3/Contents/x86_64-linux");
    // The bundle has the right layout but its module is plain text, so it cannot be loaded as a
    // library.
    std::ofstream(temp / "Empty.vst3/Contents/x86_64-linux/Empty.so") << "not a shared object";
    std::ofstream(temp / "plain.txt") << "x";
    // A broken module, a missing path, another kind of file and a folder without a usable plug-in
    // all give the same message.
    for (const fs::path& p : {temp / "Empty.vst3", temp / "missing.vst3", temp / "plain.txt", temp})
    {
        EXPECT_FALSE(host->loadPlugin(1, p.c_str(), 1, 48000.0, 512)) << p;
        EXPECT_EQ(host->getLastError(),
                  "No VST3 plugin description was found for the requested file or package.")
            << p;
    }
    OrvanelVST3Host::SlotInfo info;
    // The slot is not created by a failed load, so there is nothing to ask about.
    EXPECT_FALSE(host->getSlotInfo(1, info));
}

TEST_F(Vst3Host, TheInstrumentIsHostedWithNoInputsAndTwoOutputs)
{
    // Slot and track have different numbers here, so a mix-up of the two would show in trackId.
    load(4, 9);
    OrvanelVST3Host::SlotInfo info;
    ASSERT_TRUE(host->getSlotInfo(4, info));
    EXPECT_EQ(info.trackId, 9);
    EXPECT_EQ(info.inputChannels, 0);
    EXPECT_EQ(info.outputChannels, 2);
    EXPECT_FALSE(info.hasEditorWindow);
    auto* instance = host->getPluginInstance(4);
    ASSERT_NE(instance, nullptr);
    // Asks the plug-in instance itself as well, to see that the host's record agrees with the
    // layout, rate and size the plug-in was given.
    EXPECT_EQ(instance->getTotalNumInputChannels(), 0);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 2);
    EXPECT_DOUBLE_EQ(instance->getSampleRate(), 48000.0);
    EXPECT_EQ(instance->getBlockSize(), 512);
}

TEST_F(Vst3Host, AFolderLoadsTheFirstCandidateOfItsWalk)
{
    link(synthPath(), "only/Synth.vst3");
    // A folder is accepted in place of a bundle; the plug-in is then found through the link inside
    // it.
    load(1, 1, (temp / "only").c_str());
    EXPECT_NE(host->getPluginInstance(1), nullptr);
}

TEST_F(Vst3Host, AMonoEffectSettlesOnOneInOneOutAndSeesSilence)
{
    if (!haveZamPlugins())
        GTEST_SKIP() << "zam-plugins is not installed";
    load(2, 5, zamCompPath());
    OrvanelVST3Host::SlotInfo info;
    ASSERT_TRUE(host->getSlotInfo(2, info));
    EXPECT_EQ(info.inputChannels, 1);
    EXPECT_EQ(info.outputChannels, 1);
    EXPECT_GE(host->getPluginInstance(2)->getParameters().size(), 12);

    // The outputs start at 0.125. The effect gets silence and adds nothing to them, so any input
    // passed on by mistake would change the value.
    Output out(2, 256, 0.125f);
    host->renderer().sendMidiEvent(noteOn(5, 0, 60, 1.0f), 0);
    render(*host, out);
    EXPECT_TRUE(out.constant(0, 0.125f));
    EXPECT_TRUE(out.constant(1, 0.125f));
}

TEST_F(Vst3Host, ReplacingASlotReleasesThePreviousPlugin)
{
    load(1, 3);
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 1.0f));

    // Loads into the slot in use with another track number, which replaces the plug-in and its
    // track together.
    load(1, 4);
    OrvanelVST3Host::SlotInfo info;
    ASSERT_TRUE(host->getSlotInfo(1, info));
    EXPECT_EQ(info.trackId, 4);
    // The new instance holds no note, and notes of track 3 reach nothing.
    EXPECT_TRUE(block().constant(0, 0.0f));
    host->renderer().sendMidiEvent(noteOn(3, 0, 61, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 0.0f));
    host->renderer().sendMidiEvent(noteOn(4, 0, 61, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 1.0f));
}

namespace
{
// The test modules lie in a folder whose path is compiled in, each bundle named after its module.
std::string twoClassModule(const std::string& name)
{
    return std::string(ORVANEL_TEST_PLUGIN_DIR) + "/" + name + ".vst3";
}

// The class the module created last, read from the loaded module itself.
std::string lastCreatedClass(const std::string& name)
{
    const std::string so = twoClassModule(name) + "/Contents/x86_64-linux/" + name + ".so";
    // RTLD_NOLOAD gives a handle only if the module is already in the process. Loading it anew
    // would give a module that has created no class yet.
    void* handle = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return "(module not loaded)";
    using Query = const char* (*)();
    auto query = reinterpret_cast<Query>(dlsym(handle, "orvanelLastCreatedClass"));
    // Copied into a string before dlclose, because the returned text may belong to the module.
    const std::string result = query != nullptr ? query() : "(no query)";
    // A successful dlopen adds a reference even with RTLD_NOLOAD, and this gives it back.
    dlclose(handle);
    return result;
}
} // namespace

TEST_F(Vst3Host, AFileWithTwoClassesGivesTwoObjects)
{
    ASSERT_TRUE(host->scanPath(twoClassModule("TwoClassEffectFirst").c_str())) << host->getLastError();
    const std::string json = catalogue();
    const size_t effect = json.find("{\"name\":\"Two Class Effect\"");
    // The search text includes the end of the object before it, so it also proves that the two
    // objects are joined by one comma.
    const size_t synth = json.find("},{\"name\":\"Two Class Synth\"");
    ASSERT_NE(effect, std::string::npos) << json;
    ASSERT_NE(synth, std::string::npos) << json;
    EXPECT_LT(effect, synth);
    EXPECT_EQ(countOf(json, "{\"name\":"), 2u);
    EXPECT_NE(json.find("\"category\":\"Fx\""), std::string::npos) << json;
    // classIndex is the position of the class in the module: the effect is 0 and the instrument 1,
    // each with its own channel counts.
    EXPECT_NE(json.find("\"classIndex\":0,\"isInstrument\":false,\"inputChannels\":2,\"outputChannels\":2"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"classIndex\":1,\"isInstrument\":true,\"inputChannels\":0,\"outputChannels\":2"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"manufacturer\":\"Orvanel Test Labs\""), std::string::npos);
    EXPECT_NE(json.find("],\"filesScanned\":1,\"errors\":[]}"), std::string::npos);
}

TEST_F(Vst3Host, TheInstrumentClassIsChosenWhateverItsPlaceAndEqualScoresTakeTheFirst)
{
    // The modules' classes refuse to run, so the load ends with JUCE's own
    // creation error, after the chosen class was created.
    const struct
    {
        // In the first two modules the instrument wins from either place. The third has two
        // effects of equal score, so the first one is taken.
        const char* module;
        const char* chosen;
    } cases[] = {{"TwoClassEffectFirst", "Two Class Synth"},
                 {"TwoClassSynthFirst", "Two Class Synth"},
                 {"TwoClassEffects", "Two Class Effect A"}};
    for (const auto& c : cases)
    {
        EXPECT_FALSE(host->loadPlugin(1, twoClassModule(c.module).c_str(), 3, 48000.0, 512)) << c.module;
        EXPECT_EQ(host->getLastError(), "Unable to load VST-3 plug-in file") << c.module;
        // Asks the module itself, since the failed load leaves no slot to look at. If the module
        // had left the process, the text "(module not loaded)" would fail the comparison.
        EXPECT_EQ(lastCreatedClass(c.module), c.chosen) << c.module;
    }
    OrvanelVST3Host::SlotInfo info;
    EXPECT_FALSE(host->getSlotInfo(1, info));

    // A failed load leaves a loaded slot as it was.
    load(1, 3);
    // Asks for track 4, so the track number below shows that the failed load changed neither the
    // plug-in nor its track.
    EXPECT_FALSE(host->loadPlugin(1, twoClassModule("TwoClassEffects").c_str(), 4, 48000.0, 512));
    ASSERT_TRUE(host->getSlotInfo(1, info));
    EXPECT_EQ(info.trackId, 3);
}

// ---------------------------------------------------------------------------
// MIDI and rendering

TEST_F(Vst3Host, ALiveNoteSoundsAtItsVelocityUntilItsNoteOff)
{
    load(1, 3);
    Output silent(2, 64, 0.25f);
    render(*host, silent);
    EXPECT_TRUE(silent.constant(0, 0.25f)) << "the host adds into the outputs";

    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 0.5f), 0);
    Output on(2, 64, 0.25f);
    render(*host, on);
    // Output 0 carries the note's level, on top of the 0.25 already there. The expected value goes
    // through levelFor because the velocity is sent as a 7-bit number.
    EXPECT_TRUE(on.constant(0, 0.25f + levelFor(0.5f))) << on.first(0);
    // Output 1 carries the level times the MIDI channel over 16; channel 0 of the host is MIDI
    // channel 1, hence a sixteenth.
    EXPECT_TRUE(on.constant(1, 0.25f + levelFor(0.5f) / 16.0f)) << on.first(1);
    // The note holds over later blocks without new events.
    EXPECT_TRUE(block().constant(0, levelFor(0.5f)));

    host->renderer().sendMidiEvent(noteOff(3, 0, 60), 0);
    EXPECT_TRUE(block().constant(0, 0.0f));
}

TEST_F(Vst3Host, VelocityZeroIsANoteOffAndVelocitiesAreSevenBit)
{
    load(1, 3);
    const float velocities[] = {1.0f, 0.75f, 0.1f, 0.004f, 2.0f};
    for (float velocity : velocities)
    {
        host->renderer().sendMidiEvent(noteOn(3, 0, 60, velocity), 0);
        // A velocity above 1 is limited, so 2.0 must sound like 1.0.
        const float expected = levelFor(std::min(velocity, 1.0f));
        EXPECT_TRUE(block().constant(0, expected)) << velocity;
        // The note is ended by a second note-on with velocity 0, so each turn of the loop starts
        // from silence.
        host->renderer().sendMidiEvent(noteOn(3, 0, 60, 0.0f), 0);
        EXPECT_TRUE(block().constant(0, 0.0f)) << "velocity 0 after " << velocity;
    }
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, -1.0f), 0);
    EXPECT_TRUE(block().constant(0, 0.0f));
    // Not-a-number as velocity must start no sound, the same as a negative one.
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_TRUE(block().constant(0, 0.0f));
}

TEST_F(Vst3Host, NotesReachThePluginOnChannelsOneToSixteenAndOthersNever)
{
    load(1, 3);
    const struct
    {
        int32_t channel;
        int32_t note;
        // The host's channels count from 0 and MIDI's from 1, so channel 4 is heard as 5 / 16 =
        // 0.3125 on output 1.
        int midiChannel; // 0: the note has no MIDI message and is not sent
    } cases[] = {{0, 64, 1},
                 {4, 64, 5},
                 {15, 64, 16},
                 {0, 127, 1},
                 {20, 64, 0},
                 {-3, 64, 0},
                 {std::numeric_limits<int32_t>::max(), 64, 0},
                 {std::numeric_limits<int32_t>::min(), 64, 0},
                 // The framework would send note 300 as note 44.
                 {0, 300, 0},
                 {0, 128, 0},
                 {0, -1, 0}};
    for (const auto& c : cases)
    {
        host->renderer().sendMidiEvent(noteOn(3, c.channel, c.note, 1.0f), 0);
        Output out = block();
        // At full velocity output 1 gives the channel alone. An expected 0 means that the event
        // never reached the plug-in.
        EXPECT_TRUE(out.constant(1, static_cast<float>(c.midiChannel) / 16.0f))
            << c.channel << " " << c.note << " " << out.first(1);
        // Also sent for the numbers that were refused, which must leave the silence as it is.
        host->renderer().sendMidiEvent(noteOff(3, c.channel, c.note), 0);
        EXPECT_TRUE(block().constant(0, 0.0f)) << "note-off " << c.channel << " " << c.note;
    }
}

TEST_F(Vst3Host, NotesReachEveryPluginOfTheirTrackAndNoOther)
{
    load(1, 3);
    load(2, 3);
    load(5, 4);
    // Tell the plug-ins apart by their level.
    ASSERT_TRUE(host->setParameter(2, 0, 0.5f));
    ASSERT_TRUE(host->setParameter(5, 0, 0.25f));
    block();

    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 1.5f));
    host->renderer().sendMidiEvent(noteOn(4, 0, 60, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 1.75f));
    host->renderer().sendMidiEvent(noteOff(3, 0, 60), 0);
    // The note-off on track 3 ends the note in both its plug-ins and leaves the one on track 4
    // sounding.
    EXPECT_TRUE(block().constant(0, 0.25f));
    host->renderer().sendMidiEvent(noteOn(7, 0, 60, 1.0f), 0); // a track without plug-ins
    EXPECT_TRUE(block().constant(0, 0.25f));
}

TEST_F(Vst3Host, OutputsGoToTheSameDeviceChannelsOnly)
{
    load(1, 3);
    // Channel 15 is MIDI channel 16, so output 1 carries the full level and both outputs can be
    // expected at 0.5 + 1.0.
    host->renderer().sendMidiEvent(noteOn(3, 15, 60, 1.0f), 0);

    Output eight(8, 64, 0.5f);
    render(*host, eight);
    EXPECT_TRUE(eight.constant(0, 1.5f));
    EXPECT_TRUE(eight.constant(1, 1.5f));
    for (int c = 2; c < 8; ++c)
        EXPECT_TRUE(eight.constant(c, 0.5f)) << c;

    Output mono(1, 64);
    render(*host, mono);
    // With one output channel the plug-in's second output is dropped. Mixing it in would give 2.0.
    EXPECT_TRUE(mono.constant(0, 1.0f));

    Output withNull(2, 64);
    // A null channel pointer is skipped, while the channel beside it still gets its sound.
    float* pointers[2] = {nullptr, withNull.data[1].data()};
    renderPlugins(host->renderer(), pointers, 2, 64, 48000.0);
    EXPECT_TRUE(withNull.constant(1, 1.0f));

    // Nothing to do: no outputs, no channels, no samples.
    renderPlugins(host->renderer(), nullptr, 2, 64, 48000.0);
    renderPlugins(host->renderer(), pointers, 0, 64, 48000.0);
    renderPlugins(host->renderer(), pointers, 2, 0, 48000.0);
    // A negative length is treated like zero; neither it nor the calls above may change the
    // prepared size.
    renderPlugins(host->renderer(), pointers, 2, -5, 48000.0);
    EXPECT_EQ(host->getPreparedBlockSize(), 512);
}

TEST_F(Vst3Host, ALongerSpanIsProcessedInPreparedPiecesAndNothingIsPreparedOnTheAudioThread)
{
    load(1, 3);
    load(2, 8);
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);

    // 1300 samples at a prepared size of 512 are processed as 512, 512 and 276.
    Output longSpan(2, 1300, 0.5f);
    render(*host, longSpan);
    EXPECT_TRUE(longSpan.constant(0, 1.5f)) << "the note sounds over the whole span";
    EXPECT_TRUE(longSpan.constant(1, 0.5f + 1.0f / 16.0f));
    // The longer span must not lead to a larger prepared size, because preparing a plug-in belongs
    // to the host's thread and not to rendering.
    EXPECT_EQ(host->getPreparedBlockSize(), 512);
    EXPECT_EQ(host->getPluginInstance(1)->getBlockSize(), 512);
    EXPECT_EQ(host->getPluginInstance(2)->getBlockSize(), 512);

    // Events of a long span reach the plug-in with its first piece.
    host->renderer().sendMidiEvent(noteOff(3, 0, 60), 0);
    Output off(2, 700);
    render(*host, off);
    // 700 samples take two pieces, and silence from the first sample shows that the note-off came
    // with the first of them.
    EXPECT_TRUE(off.constant(0, 0.0f));

    // A device rate that moved ahead of setAudioSettings plays at the
    // prepared rate; setAudioSettings then prepares the new one.
    host->renderer().sendMidiEvent(noteOn(3, 0, 62, 0.5f), 0);
    Output atNewRate(2, 64);
    render(*host, atNewRate, 96000.0);
    EXPECT_TRUE(atNewRate.constant(0, levelFor(0.5f)));
    // Rendering at 96000 leaves the plug-in prepared at 48000; only setAudioSettings below changes
    // that.
    EXPECT_DOUBLE_EQ(host->getPluginInstance(1)->getSampleRate(), 48000.0);
    host->setAudioSettings(96000.0, 1024);
    EXPECT_DOUBLE_EQ(host->getPluginInstance(1)->getSampleRate(), 96000.0);
    EXPECT_EQ(host->getPluginInstance(1)->getBlockSize(), 1024);
    host->renderer().sendMidiEvent(noteOn(3, 0, 64, 1.0f), 0);
    Output after(2, 1024);
    render(*host, after, 96000.0);
    EXPECT_TRUE(after.constant(0, 1.0f));
}

TEST_F(Vst3Host, AudioSettingsHaveFloorsAndPrepareEveryPlugin)
{
    load(1, 3);
    const struct
    {
        double rate;
        int size;
        // The floors are 8000 Hz and 16 samples, so 4000 Hz with 8 samples becomes 8000 and 16.
        // Not-a-number and a negative size go to the floors too.
        double preparedRate;
        int preparedSize;
    } cases[] = {{44100.0, 256, 44100.0, 256},
                 {4000.0, 8, 8000.0, 16},
                 {std::numeric_limits<double>::quiet_NaN(), -1, 8000.0, 16},
                 {96000.0, 2048, 96000.0, 2048}};
    for (const auto& c : cases)
    {
        host->setAudioSettings(c.rate, c.size);
        EXPECT_DOUBLE_EQ(host->getPreparedSampleRate(), c.preparedRate);
        EXPECT_EQ(host->getPreparedBlockSize(), c.preparedSize);
        // The plug-in was loaded before the loop, so this shows that each change prepares what is
        // already loaded.
        EXPECT_DOUBLE_EQ(host->getPluginInstance(1)->getSampleRate(), c.preparedRate);
        EXPECT_EQ(host->getPluginInstance(1)->getBlockSize(), c.preparedSize);
    }
    // A load prepares at the rate and size it is given, with the same floors.
    ASSERT_TRUE(host->loadPlugin(2, synthPath(), 3, 1000.0, 4));
    EXPECT_DOUBLE_EQ(host->getPluginInstance(2)->getSampleRate(), 8000.0);
    EXPECT_EQ(host->getPluginInstance(2)->getBlockSize(), 16);
}

TEST_F(Vst3Host, RenderingRunsAlongsideHostThreadChanges)
{
    // A local queue that the host only points to, which is why the host is told to let go of it
    // before the test ends.
    RenderCommandQueue commands;
    host->setCommandQueue(&commands);
    commands.setRendererActive(true);
    load(1, 3);
    std::atomic<bool> stop{false};
    std::thread audio(
        [&]
        {
            Output out(2, 128);
            while (!stop)
            {
                // When no block may begin, the loop goes round and looks at stop again, so the
                // thread can still finish.
                if (!commands.beginBlock())
                    continue;
                // Changes sent by the host thread are applied here, between beginBlock and the
                // first render, so none lands in the middle of rendering.
                commands.applyPending();
                host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
                render(*host, out);
                host->renderer().sendMidiEvent(noteOff(3, 0, 60), 0);
                render(*host, out);
                // Closes the block opened by beginBlock; the two renders above form one block to
                // the queue.
                commands.endBlock();
            }
        });
    for (int i = 0; i < 10; ++i)
    {
        // Slots 2 and 3 take turns on track 4, so plug-ins come and go while slot 1 on track 3
        // keeps playing.
        ASSERT_TRUE(host->loadPlugin(2 + i % 2, synthPath(), 4, 48000.0, 256));
        host->setParameter(1, 0, 0.1f * static_cast<float>(i));
        // Rate and size differ in each round, so no call finds its settings already in place.
        host->setAudioSettings(44100.0 + i, 128 + i);
        host->unloadTrack(4);
    }
    stop = true;
    // The audio thread has to be finished before the renderer is declared inactive and the host
    // shut down, since it uses both the queue and the host.
    audio.join();
    commands.setRendererActive(false);
    host->shutdown();
    host->setCommandQueue(nullptr);
}

// ---------------------------------------------------------------------------
// Parameters, unloading, shutdown

TEST_F(Vst3Host, ParameterValuesAreLimitedToZeroToOne)
{
    load(1, 3);
    const struct
    {
        float value;
        // Infinities go to the nearer end of the range, and not-a-number is stored as 1.
        float stored;
    } cases[] = {{1.5f, 1.0f},
                 {-0.2f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                 {0.3f, 0.3f},
                 {std::numeric_limits<float>::infinity(), 1.0f},
                 {-std::numeric_limits<float>::infinity(), 0.0f},
                 {1.0f, 1.0f},
                 {0.0f, 0.0f}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(host->setParameter(1, 0, c.value)) << host->getLastError();
        EXPECT_EQ(host->getLastError(), "");
        // Read back from the plug-in's own parameter, with a small tolerance for values such as
        // 0.3 that a float cannot hold exactly.
        EXPECT_NEAR(parameter(1, 0)->getValue(), c.stored, 1e-6f) << c.value;
    }
}

TEST_F(Vst3Host, AParameterChangeReachesTheSound)
{
    load(1, 3);
    ASSERT_TRUE(host->setParameter(1, 0, 0.5f));
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
    // A full-velocity note gives 1.0, so the 0.5 heard is the parameter's doing.
    EXPECT_TRUE(block().constant(0, 0.5f)) << block().first(0);
}

TEST_F(Vst3Host, BadSlotsAndPositionsAreRefused)
{
    EXPECT_FALSE(host->setParameter(1, 0, 0.5f));
    EXPECT_EQ(host->getLastError(), "VST3 plugin is not loaded.");
    load(1, 3);
    const int count = host->getPluginInstance(1)->getParameters().size();
    ASSERT_GE(count, 3);
    // The parameter count itself is the first index out of range; count - 1 is accepted below.
    for (int index : {count, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()})
    {
        EXPECT_FALSE(host->setParameter(1, index, 0.5f)) << index;
        EXPECT_EQ(host->getLastError(), "VST3 parameter index is out of range.");
    }
    EXPECT_TRUE(host->setParameter(1, count - 1, 0.5f));
    EXPECT_FALSE(host->setParameter(2, 0, 0.5f));
    EXPECT_EQ(host->getLastError(), "VST3 plugin is not loaded.");
}

TEST_F(Vst3Host, UnloadingATrackLeavesTheOtherTracksPlugins)
{
    load(1, 3);
    load(4, 3);
    load(7, 4);
    // Slots 1 and 4 both belong to track 3 and go with one call, while slot 7 on track 4 stays.
    host->unloadTrack(3);
    OrvanelVST3Host::SlotInfo info;
    EXPECT_FALSE(host->getSlotInfo(1, info));
    EXPECT_FALSE(host->getSlotInfo(4, info));
    ASSERT_TRUE(host->getSlotInfo(7, info));
    EXPECT_FALSE(host->setParameter(1, 0, 0.5f));
    EXPECT_EQ(host->getLastError(), "VST3 plugin is not loaded.");
    EXPECT_TRUE(host->setParameter(7, 0, 0.5f));

    // A track without plug-ins is left alone, and so is the last error.
    EXPECT_FALSE(host->setParameter(1, 0, 0.5f));
    host->unloadTrack(99);
    // The message comes from the refused setParameter call above. Unloading an empty track neither
    // clears nor replaces it.
    EXPECT_EQ(host->getLastError(), "VST3 plugin is not loaded.");
    EXPECT_TRUE(host->getSlotInfo(7, info));
}

TEST_F(Vst3Host, AfterShutdownTheCatalogueStaysAndLoadingWorksAgain)
{
    ASSERT_TRUE(host->scanPath(synthPath()));
    const std::string scanned = catalogue();
    load(1, 3);
    host->setAudioSettings(44100.0, 256);
    host->shutdown();
    OrvanelVST3Host::SlotInfo info;
    EXPECT_FALSE(host->getSlotInfo(1, info));
    // Shutdown drops the plug-ins and the GUI layer but keeps the last scan and the audio
    // settings.
    EXPECT_EQ(catalogue(), scanned);
    EXPECT_FALSE(host->dispatchEditorMessages(0)) << "no GUI layer after shutdown";
    EXPECT_DOUBLE_EQ(host->getPreparedSampleRate(), 44100.0);
    // Shutting down twice in a row is allowed, the second time with nothing left to release.
    host->shutdown();

    ASSERT_TRUE(host->loadPlugin(2, synthPath(), 3, 48000.0, 512)) << host->getLastError();
    host->renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
    EXPECT_TRUE(block().constant(0, 1.0f));
    ASSERT_TRUE(host->scanPath(synthPath()));
    // A new scan after shutdown must give the same text as the one before it.
    EXPECT_EQ(catalogue(), scanned);
}

TEST_F(Vst3Host, EditorCallsOutsideTheMessageThreadOrWithoutAPlugin)
{
    EXPECT_FALSE(host->dispatchEditorMessages(0)) << "before the GUI layer exists";
    // The call is refused for want of a plug-in but still brings up the GUI layer, so dispatching
    // succeeds in the lines that follow.
    EXPECT_FALSE(host->openEditor(1));
    EXPECT_EQ(host->getLastError(), "VST3 plugin is not loaded.");
    EXPECT_TRUE(host->dispatchEditorMessages(0));
    EXPECT_TRUE(host->dispatchEditorMessages(20));

    load(1, 3);
    // Both start as true, so the checks below also fail if the thread never stored its results.
    bool dispatched = true;
    bool opened = true;
    std::string error;
    std::thread other(
        [&]
        {
            dispatched = host->dispatchEditorMessages(10);
            opened = host->openEditor(1);
            // The message is read on the thread that made the failed call.
            error = host->getLastError();
        });
    // After the join the thread's writes can be read here without a lock.
    other.join();
    EXPECT_FALSE(dispatched);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "Could not acquire JUCE message manager lock for the VST3 GUI.");
}

TEST_F(Vst3Host, DispatchingReturnsWithinItsBudget)
{
    // Brings up the GUI layer first, as dispatching returns false without it.
    host->ensureInitialised();
    for (int budget : {0, 5, 40})
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(host->dispatchEditorMessages(budget));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // A positive budget is used up even with nothing to do, less 1 ms because the measured
        // time is cut to whole milliseconds. A budget of 0 has no lower bound.
        EXPECT_GE(took, budget > 0 ? budget - 1 : 0);
        // The 500 ms on top allow for a slow machine while still catching a call that does not
        // return by itself.
        EXPECT_LT(took, budget + 500);
    }
}
