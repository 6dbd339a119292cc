// Eight host threads call every export at random, with good and hostile
// arguments, for 30 seconds (ORVANEL_CONCURRENT_SECONDS changes it; the
// ThreadSanitizer stage runs a shorter round) while the virtual device
// renders. The engine serializes the calls: no crash, no call that hangs
// (a watchdog names a call that runs longer than 20 s and ends the program),
// every boolean exactly 0 or 1, every text valid UTF-8 and every JSON text
// valid JSON, each text unchanged by other threads' calls until its own
// thread calls the same export again; afterwards the engine still plays.

#include "EngineProbe.h"
#include "HostileInputs.h"
#include "JsonCheck.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// atof gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
// falls back to 30 seconds, while "5" gives 5.
double runSeconds()
{
    const char* text = std::getenv("ORVANEL_CONCURRENT_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 30.0;
    return seconds > 0.0 ? seconds : 30.0;
}

constexpr int threadCount = 8;
// The limit covers one step of a Mixer, not one export: schedule() makes 51 engine calls under a
// single start time.
constexpr double hangSeconds = 20.0;

// What each thread is doing, for the watchdog.
struct ThreadState
{
    // Null means the thread is between steps or done, and the watchdog skips it. The names are
    // string literals from ops(), so the pointer stays valid for whichever thread reads it.
    std::atomic<const char*> call{nullptr};
    // Steady-clock ticks at the start of the step, read by the watchdog as nanoseconds. It is
    // stored before the name, so whoever sees a new name never pairs it with the previous step's
    // time.
    std::atomic<int64_t> sinceNs{0};
};

// One thread's share of the load: step() draws an operation, runs it against the shared engine and
// records what breaks the rules. Each thread has its own Mixer, so the generator, the held texts
// and the results need no lock; the main thread reads the results only after joining.
class Mixer
{
public:
    // The engine and the files are kept by reference and must outlive the Mixer. The seed differs
    // per thread, so the threads draw different sequences of calls.
    Mixer(EngineLibrary& engine, const hostile::Files& hostileFiles, const std::string& synth, uint32_t seed)
        : lib(engine), files(hostileFiles), synthPath(synth), random(seed), paths(files.paths())
    {
    }

    // One call of a random export; returns its name.
    template <class Note> void step(Note&& note)
    {
        // Every entry of ops() is equally likely, so an operation gets more weight by being listed
        // twice.
        const Op& op = ops()[pick(ops().size())];
        // The name has to be published before the call is made; otherwise a call that never
        // returns would be blamed on the step before it.
        note(op.name);
        (this->*op.run)();
        ++calls;
    }

    // Gathered here rather than reported at once; the test turns them into failures after all
    // threads have ended.
    std::vector<std::string> failures;
    // Counts steps, not engine calls: a burst of 64 notes adds one, and so does a loadPlugin()
    // that returns early.
    long calls = 0;

private:
    // Pairs the name shown by the watchdog with the member function that makes the calls.
    struct Op
    {
        const char* name;
        void (Mixer::*run)();
    };

    // Gives 0 to n - 1, both ends included. n must be at least 1, since n - 1 would wrap round for
    // 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
    // Repeating a value in the list raises its odds: {0, 0, 1, 2, 3, -1} gives 0 in two draws of
    // six. All values must share one type unless T is named by the caller.
    template <class T> T pickFrom(std::initializer_list<T> values)
    {
        return *(values.begin() + pick(values.size()));
    }
    // Only tracks 0 to 3, so eight threads keep meeting on the same ones.
    int track() { return static_cast<int>(pick(4)); }
    const char* path() { return paths[pick(paths.size())]; }

    void fail(const std::string& what)
    {
        // Keeps the first 20 messages, so a fault that repeats for the whole run does not flood
        // the report. A full list therefore means 20 or more failures.
        if (failures.size() < 20)
            failures.push_back(what);
    }
    // Checks the form of the result, not success: with other threads changing the engine between
    // two calls, either answer can be right.
    void boolean(const char* name, OrvanelBool value)
    {
        if (value != 0 && value != 1)
            fail(std::string(name) + " returned " + std::to_string(value));
    }
    // A text result: valid UTF-8 (and JSON when asked), and still the same
    // after the next few calls of this thread to other exports.
    void text(const char* name, const char* value, bool json)
    {
        // Must come first, because building a std::string from a null pointer is undefined.
        if (value == nullptr)
            return fail(std::string(name) + " returned NULL");
        // Copied before the checks, so that UTF-8 and JSON are judged on one fixed text and a
        // later change can be told from it.
        const std::string copy = value;
        if (!jsoncheck::isValidUtf8(copy))
            fail(std::string(name) + " returned text that is not UTF-8");
        if (json && !jsoncheck::isValidJson(copy))
            fail(std::string(name) + " returned text that is not JSON: " + copy.substr(0, 200));
        // This call has rewritten this export's earlier text; the texts of
        // the other exports this thread read last must be as they were.
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const Held& h) { return std::string(h.name) == name; }),
                   held.end());
        // Compares characters, not addresses: the std::string is set against whatever the engine's
        // pointer shows now. If this thread read the status and then the version, the status text
        // must still match its copy here.
        for (const Held& h : held)
            if (h.copy != h.pointer)
                fail(std::string(h.name) + "'s text changed under another call");
        // The earlier entry of the same name is gone by now, so each export is held at most once,
        // with its newest pointer.
        held.push_back({name, value, copy});
        // Six texts are watched at a time; a seventh pushes out the one read longest ago.
        if (held.size() > 6)
            held.erase(held.begin());
    }

    void initAudioEngine() { boolean("InitAudioEngine", lib.InitAudioEngine()); }
    void startAudio() { boolean("StartAudio", lib.StartAudio()); }
    void stopAudio() { lib.StopAudio(); }
    void shutdownAudioEngine()
    {
        // Rarely: the others find the engine stopped for a while.
        if (pick(4) == 0)
            lib.ShutdownAudioEngine();
    }
    void lastError() { text("GetLastAudioEngineError", lib.GetLastAudioEngineError(), false); }
    void lastErrorDetail()
    {
        text("GetLastAudioEngineErrorDetail", lib.GetLastAudioEngineErrorDetail(), false);
    }
    void status() { text("GetEngineStatusJson", lib.GetEngineStatusJson(), true); }
    void version() { text("GetEngineVersion", lib.GetEngineVersion(), false); }
    void driverTypes() { text("GetAvailableDriverTypesJson", lib.GetAvailableDriverTypesJson(), true); }
    void devices() { text("GetAvailableDevicesJson", lib.GetAvailableDevicesJson(), true); }
    void setDriverType()
    {
        // "Virtual" is listed twice so that the working driver is drawn more often. The bytes FF
        // and FE never occur in UTF-8, so an error text that repeated them unchanged would fail in
        // text().
        boolean("SetDriverType",
                lib.SetDriverType(pickFrom<const char*>(
                    {"Virtual", "Virtual", "ALSA", "JACK", "no such", "\xff\xfe", nullptr})));
    }
    void setInputDevice()
    {
        boolean("SetInputDevice", lib.SetInputDevice(pickFrom<const char*>({nullptr, "", "no such"})));
    }
    void setOutputDevice()
    {
        // The last name ends in a control character and the first byte of an unfinished two-byte
        // UTF-8 sequence, which would spoil any text or JSON that quoted it as it is.
        boolean("SetOutputDevice", lib.SetOutputDevice(pickFrom<const char*>(
                                       {nullptr, "", "Virtual Output", "no such \x01\xc3"})));
    }
    void setSampleRate()
    {
        // Two ordinary rates beside zero and 500000; a refusal is as acceptable as a success.
        boolean("SetSampleRate", lib.SetSampleRate(pickFrom({44100.0, 48000.0, 0.0, 5e5})));
    }
    void setBufferSize() { boolean("SetBufferSize", lib.SetBufferSize(pickFrom({64, 256, 512, 4097, 0}))); }
    void currentDriverType() { text("GetCurrentDriverType", lib.GetCurrentDriverType(), false); }
    void currentOutputDevice()
    {
        text("GetCurrentOutputDeviceName", lib.GetCurrentOutputDeviceName(), false);
    }
    void currentFormat()
    {
        (void)lib.GetCurrentSampleRate();
        (void)lib.GetCurrentBufferSize();
        (void)lib.GetCurrentLatencyMs();
    }
    void playTestTone() { boolean("PlayTestTone", lib.PlayTestTone(440.0f, 0.01f)); }
    void stopTestTone() { lib.StopTestTone(); }
    // Track and pitch are drawn separately, the pitch from 40 to 43, so a note-off from noteOff()
    // meets a matching note only by chance.
    void noteOn() { boolean("SendMidiNoteOn", lib.SendMidiNoteOn(track(), 0, 40 + track(), 0.5f)); }
    void noteOff() { boolean("SendMidiNoteOff", lib.SendMidiNoteOff(track(), 0, 40 + track())); }
    // Even steps start a note and odd ones send the off for the channel and pitch just used: i = 4
    // plays channel 4, pitch 34, and i = 5 releases channel 4, pitch 34. The track is drawn each
    // time, so the release may reach a different track and leave the note sounding.
    void notes()
    {
        // Bursts of live notes from several threads at once.
        for (int i = 0; i < 64; ++i)
            boolean("SendMidiNoteOn", i % 2 == 0 ? lib.SendMidiNoteOn(track(), i % 16, 30 + i, 0.4f)
                                                 : lib.SendMidiNoteOff(track(), (i - 1) % 16, 29 + i));
    }
    void sysex()
    {
        // Resets, master volume and a GS rhythm part, live and scheduled,
        // beside bad lengths and framed bytes that are refused.
        static const unsigned char messages[][9] = {{0x7E, 0x7F, 0x09, 0x01},
                                                    {0x7F, 0x7F, 0x04, 0x01, 0x00, 0x60},
                                                    {0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x01, 0x10},
                                                    {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}};
        // The true length of each message. The rows are all 9 bytes wide and filled up with zeros,
        // so sizeof would give the wrong count: the first message has 4 bytes.
        static const int lengths[] = {4, 6, 9, 6};
        const size_t which = static_cast<size_t>(pick(4));
        boolean("SendMidiSysex", lib.SendMidiSysex(track(), messages[which], lengths[which]));
        // A null pointer with a length of zero, a plausible one and a large one: none of them may
        // make the engine read through it.
        boolean("SendMidiSysex", lib.SendMidiSysex(track(), nullptr, pickFrom({0, 4, 300})));
        boolean("ScheduleMidiSysexSamples",
                lib.ScheduleMidiSysexSamples(track(), messages[which], lengths[which],
                                             static_cast<int64_t>(pick(48000))));
    }
    void transport()
    {
        if (pick(2) == 0)
            lib.PlayTransport();
        else
            lib.StopTransport();
        // The answer cannot be compared with the choice just made, since another thread may have
        // started or stopped the transport in between.
        boolean("IsTransportPlaying", lib.IsTransportPlaying());
    }
    void tempo()
    {
        // Zero and a billion beats per minute stand beside two usual tempos. The value read back
        // is ignored because another thread may have set its own.
        lib.SetBpm(pickFrom({60.0, 120.0, 0.0, 1e9}));
        (void)lib.GetBpm();
    }
    void position()
    {
        // The type is named because the list mixes int and int64_t, which cannot be deduced. The
        // last value, 2 to the power 40, does not fit in 32 bits, and -5 lies before the start.
        lib.SetTimelinePositionSamples(pickFrom<int64_t>({0, 48000, -5, int64_t(1) << 40}));
        (void)lib.GetTimelinePositionSamples();
    }
    void schedule()
    {
        // The track is drawn anew for each note, so one step spreads its 50 notes over up to four
        // tracks.
        for (int i = 0; i < 50; ++i)
            lib.ScheduleMidiNoteSamples(track(), 0, 60, 0.5f, i * 100, 1000);
        lib.ScheduleMidiNoteBeats(track(), 1, 62, 0.5f, 1.0, 0.5);
    }
    void trackSettings()
    {
        // Each call draws its own track, so one step may touch up to five times a track that
        // another thread is loading or clearing.
        boolean("CreateSamplerInstrument", lib.CreateSamplerInstrument(track()));
        lib.SetTrackVolume(track(), 0.8f);
        lib.SetTrackPan(track(), -0.3f);
        lib.SetTrackMute(track(), static_cast<OrvanelBool>(pick(2)));
        lib.SetTrackSolo(track(), 0);
    }
    void clearTrack() { boolean("ClearTrackInstrument", lib.ClearTrackInstrument(track())); }
    void loadInstrument()
    {
        boolean("LoadInstrumentToTrack", lib.LoadInstrumentToTrack(track(), path(), 60));
    }
    void loadSample() { boolean("LoadSampleToInstrument", lib.LoadSampleToInstrument(track(), path(), 60)); }
    void preload() { lib.SetSamplePreloadFrames(pickFrom({0, 4096, 65536, -1})); }
    void clips()
    {
        // Three clip numbers are shared by all threads, so the gain may be set on a clip that
        // another thread has just replaced or removed. Removal follows one time in three, which
        // leaves clips in place for the other operations.
        const int clip = static_cast<int>(pick(3));
        boolean("AddAudioClip", lib.AddAudioClip(clip, track(), path(), 0, 0, 0));
        boolean("SetAudioClipGain", lib.SetAudioClipGain(clip, 0.5f));
        if (pick(3) == 0)
            boolean("RemoveAudioClip", lib.RemoveAudioClip(clip));
    }
    void mixer()
    {
        lib.SetMasterGain(pickFrom({1.0f, 0.5f, 3.0f}));
        lib.SetMixerChannel(static_cast<int>(pick(3)), 0.7f, 0.2f, 0, 1);
        text("GetMixerMetersJson", lib.GetMixerMetersJson(), true);
    }
    void scan()
    {
        // Half the scans look at the real test synth and half at one of the hostile paths. Without
        // the synth, every scan takes a hostile path.
        boolean("ScanVST3Path",
                lib.ScanVST3Path(synthPath.empty() || pick(2) == 0 ? path() : synthPath.c_str()));
        text("GetVST3PluginsJson", lib.GetVST3PluginsJson(), true);
    }
    void loadPlugin()
    {
        if (pick(3) != 0)
            return; // plug-ins take long to create; fewer of them
        // Of the third of steps that get here, three in four use the synth, so about a quarter of
        // all LoadVST3 steps try a plug-in that can load.
        const char* plugin = synthPath.empty() || pick(4) == 0 ? path() : synthPath.c_str();
        boolean("LoadVST3", lib.LoadVST3(static_cast<int>(pick(2)), plugin, 3));
    }
    void recording()
    {
        // Takes go to a folder of their own, never over the hostile inputs.
        const std::string take = takes.file("take" + std::to_string(pick(3)) + ".wav");
        // -1 disarms and is listed twice, so that takes are also ended; 1 << 30 is a channel far
        // beyond any device's inputs.
        const int channel = pickFrom({0, 1, -1, -1, 1 << 30});
        const char* target = pickFrom<const char*>({take.c_str(), take.c_str(), "", nullptr});
        // A hostile path may replace the target only when the channel is -1. With any other
        // channel the engine could open it for writing and overwrite an input the other threads
        // read.
        if (channel == -1 && pick(2) == 0)
            target = path(); // a disarm does not look at the path
        boolean("ArmTrackRecording", lib.ArmTrackRecording(track(), channel, target));
        boolean("SetTrackInputMonitoring",
                lib.SetTrackInputMonitoring(track(), static_cast<OrvanelBool>(pick(2))));
        text("GetRecordingStatusJson", lib.GetRecordingStatusJson(), true);
    }
    void sandbox()
    {
        // Loads made meanwhile go to a sandbox now and then.
        boolean("SetPluginSandbox", lib.SetPluginSandbox(pickFrom({0, 0, 1, 2, 3, -1})));
    }
    // Uses the slots 0 and 1 and the track 3 that loadPlugin() fills, so these calls can meet a
    // loaded plug-in. The unload runs one time in four, which lets plug-ins stay a while. Off the
    // home thread the editor calls may answer 0, which boolean() accepts.
    void pluginCalls()
    {
        boolean("OpenVST3Editor", lib.OpenVST3Editor(static_cast<int>(pick(2))));
        boolean("SetVST3Parameter", lib.SetVST3Parameter(static_cast<int>(pick(2)), 0, 0.5f));
        if (pick(4) == 0)
            boolean("UnloadVST3ForTrack", lib.UnloadVST3ForTrack(3));
        boolean("DispatchEditorMessages", lib.DispatchEditorMessages(static_cast<int>(pick(3))));
    }

    static const std::vector<Op>& ops()
    {
        // Built once, on first use; the language makes the other threads wait if several arrive
        // together. After that it is only read. There are 41 entries, so ShutdownAudioEngine,
        // which also passes a one-in-four draw, is really called in about one step of 164. A new
        // export is exercised only once it has an entry here.
        static const std::vector<Op> list = {
            {"InitAudioEngine", &Mixer::initAudioEngine},
            {"StartAudio", &Mixer::startAudio},
            {"StopAudio", &Mixer::stopAudio},
            {"ShutdownAudioEngine", &Mixer::shutdownAudioEngine},
            {"GetLastAudioEngineError", &Mixer::lastError},
            {"GetLastAudioEngineErrorDetail", &Mixer::lastErrorDetail},
            {"GetEngineStatusJson", &Mixer::status},
            {"GetEngineVersion", &Mixer::version},
            {"GetAvailableDriverTypesJson", &Mixer::driverTypes},
            {"GetAvailableDevicesJson", &Mixer::devices},
            {"SetDriverType", &Mixer::setDriverType},
            {"SetInputDevice", &Mixer::setInputDevice},
            {"SetOutputDevice", &Mixer::setOutputDevice},
            {"SetSampleRate", &Mixer::setSampleRate},
            {"SetBufferSize", &Mixer::setBufferSize},
            {"GetCurrentDriverType", &Mixer::currentDriverType},
            {"GetCurrentOutputDeviceName", &Mixer::currentOutputDevice},
            {"GetCurrentSampleRate/BufferSize/LatencyMs", &Mixer::currentFormat},
            {"PlayTestTone", &Mixer::playTestTone},
            {"StopTestTone", &Mixer::stopTestTone},
            {"SendMidiNoteOn", &Mixer::noteOn},
            {"SendMidiNoteOff", &Mixer::noteOff},
            {"SendMidiNoteOn/Off burst", &Mixer::notes},
            {"SendMidiNoteOn/Off burst", &Mixer::notes},
            {"SendMidiSysex/ScheduleMidiSysexSamples", &Mixer::sysex},
            {"PlayTransport/StopTransport/IsTransportPlaying", &Mixer::transport},
            {"SetBpm/GetBpm", &Mixer::tempo},
            {"SetTimelinePositionSamples/GetTimelinePositionSamples", &Mixer::position},
            {"ScheduleMidiNoteSamples/ScheduleMidiNoteBeats", &Mixer::schedule},
            {"CreateSamplerInstrument/SetTrack*", &Mixer::trackSettings},
            {"ClearTrackInstrument", &Mixer::clearTrack},
            {"LoadInstrumentToTrack", &Mixer::loadInstrument},
            {"LoadSampleToInstrument", &Mixer::loadSample},
            {"AddAudioClip/SetAudioClipGain/RemoveAudioClip", &Mixer::clips},
            {"SetMasterGain/SetMixerChannel/GetMixerMetersJson", &Mixer::mixer},
            {"ScanVST3Path/GetVST3PluginsJson", &Mixer::scan},
            {"LoadVST3", &Mixer::loadPlugin},
            {"SetPluginSandbox", &Mixer::sandbox},
            {"SetSamplePreloadFrames", &Mixer::preload},
            {"ArmTrackRecording/SetTrackInputMonitoring/GetRecordingStatusJson", &Mixer::recording},
            {"OpenVST3Editor/SetVST3Parameter/UnloadVST3ForTrack/DispatchEditorMessages",
             &Mixer::pluginCalls},
        };
        return list;
    }

    // An earlier text result: the engine's own pointer and what it showed when it was returned.
    // text() compares the two on each later text call.
    struct Held
    {
        const char* name;
        const char* pointer;
        std::string copy;
    };

    EngineLibrary& lib;
    const hostile::Files& files;
    const std::string synthPath;
    std::mt19937 random;
    std::vector<const char*> paths;
    // Each Mixer has its own folder, so two threads never record to the same take.
    fixtures::TempDir takes;
    std::vector<Held> held;
};
} // namespace

// Runs the random load on eight threads under a watchdog, gathers what each Mixer noted, then puts
// the settings back and checks that a note still sounds.
TEST(ConcurrentCalls, EightThreadsMixingEveryExportNeitherCrashNorHang)
{
    // No JACK and no display: the calls must not depend on either, and no
    // other test program's server is disturbed.
    unsetenv("DISPLAY");
    // The process id makes the server name unique to this run.
    setenv("JACK_DEFAULT_SERVER", ("orvanel-absent-" + std::to_string(getpid())).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    EngineLibrary& lib = engineLibrary();
    // Declared before the mixers, which keep a reference to it, and so destroyed after them.
    const hostile::Files files;
    const std::string synth = hostile::testSynthPath();
    ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();

    const double seconds = runSeconds();
    const auto start = Clock::now();
    // Checked only between steps, so a thread may run past this time by the length of its last
    // step.
    const auto end = start + std::chrono::duration<double>(seconds);
    std::array<ThreadState, threadCount> states;
    std::atomic<bool> finished{false};
    // Started before the workers and stopped after they are joined, so every step is watched,
    // including those that outlast the end time.
    std::thread watchdog(
        [&]
        {
            while (!finished.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Read before the per-thread values. A step that starts meanwhile gives a slightly
                // negative time, never one over the limit.
                const int64_t now = Clock::now().time_since_epoch().count();
                for (int i = 0; i < threadCount; ++i)
                {
                    const char* call = states[i].call.load();
                    const double busy = static_cast<double>(now - states[i].sinceNs.load()) * 1e-9;
                    if (call != nullptr && busy > hangSeconds)
                    {
                        std::fprintf(stderr, "[concurrent] thread %d has been inside %s for %.0f s: hung\n",
                                     i, call, busy);
                        std::fflush(stderr);
                        // A hung thread cannot be joined or stopped, so the process ends at once,
                        // without destructors or exit handlers that might wait for the engine too.
                        std::_Exit(3);
                    }
                }
            }
        });

    // Filled completely before the first thread starts, because the threads index this vector
    // without a lock.
    std::vector<std::unique_ptr<Mixer>> mixers;
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    // Printed so that a failing run's draws can be repeated: thread i uses seed + i, and no draw
    // depends on the engine's answers. The interleaving of the threads still differs from run to
    // run.
    std::printf("[concurrent] seed %u, %d threads for %.0f s\n", seed, threadCount, seconds);
    for (int i = 0; i < threadCount; ++i)
        mixers.push_back(std::make_unique<Mixer>(lib, files, synth, seed + static_cast<uint32_t>(i)));
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back(
            [&, i]
            {
                // The index is captured by value, since the loop variable moves on while the
                // thread runs. Each thread writes only its own state.
                ThreadState& state = states[i];
                while (Clock::now() < end)
                    mixers[i]->step(
                        [&](const char* name)
                        {
                            state.sinceNs.store(Clock::now().time_since_epoch().count());
                            state.call.store(name);
                        });
                // Without this the last name would keep ageing, and a finished thread would look
                // hung while another is still in a long call.
                state.call.store(nullptr);
            });
    // If a call never returns, this join waits for ever; the watchdog, still running, is what ends
    // the program.
    for (std::thread& t : threads)
        t.join();
    // Set only now: stopping the watchdog before the joins would leave the last calls unwatched.
    finished = true;
    watchdog.join();

    long calls = 0;
    for (const auto& mixer : mixers)
    {
        // The joins above make each thread's results visible here without a lock.
        calls += mixer->calls;
        for (const std::string& failure : mixer->failures)
            ADD_FAILURE() << failure;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[concurrent] %ld calls in %.1f s from %d threads\n", calls, elapsed, threadCount);

    // Afterwards the engine opens, renders and sounds as ever.
    lib.StopTestTone();
    // The random calls leave gains, mutes and solos in any state, so whatever could silence the
    // note below is set back first.
    lib.SetMasterGain(1.0f);
    lib.SetMixerChannel(0, 1.0f, 0.0f, 0, 0);
    ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadInstrumentToTrack(1, files.goodWav.c_str(), 60), 1) << lib.lastError();
    lib.SetTrackVolume(1, 1.0f);
    lib.SetTrackMute(1, 0);
    for (int t = 0; t < 4; ++t)
        lib.SetTrackSolo(t, 0);
    // Taken before the transport starts and compared with != because the run may have left the
    // position anywhere.
    const int64_t position = lib.GetTimelinePositionSamples();
    lib.PlayTransport();
    EXPECT_TRUE(waitFor([&] { return lib.GetTimelinePositionSamples() != position; }, 30.0));
    ASSERT_EQ(lib.SendMidiNoteOn(1, 0, 60, 1.0f), 1) << lib.lastError();
    EXPECT_TRUE(waitFor([&] { return currentPeaks(lib).left > 0.0; }, 30.0)) << lib.GetMixerMetersJson();
    lib.ShutdownAudioEngine();
}

// Several threads sending live notes at once share the queue without losing
// or doubling a note: exactly the queue's capacity is accepted.
TEST(ConcurrentCalls, LiveNotesFromSeveralThreadsAreCountedExactly)
{
    // Six threads send 1000 notes each, 6000 in all, into a queue that accepts 4095, so 1905 must
    // be refused whatever the order of the threads.
    EngineLibrary& lib = engineLibrary();
    const hostile::Files files;
    ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    // Not started: nothing drains the queue, so the count of accepted notes
    // is exact: 4095 fit, the rest are refused.
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; ++t)
        senders.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 1000; ++i)
                {
                    // Any result other than 1 counts as refused, so the two counters always add up
                    // to 6000.
                    const OrvanelBool r = lib.SendMidiNoteOn(t, 0, 60, 0.5f);
                    (r == 1 ? accepted : refused).fetch_add(1);
                }
            });
    for (std::thread& s : senders)
        s.join();
    EXPECT_EQ(accepted.load(), 4095);
    EXPECT_EQ(refused.load(), 6000 - 4095);
    // Once full, the queue stays full, so the last calls are all refusals and the error they leave
    // is still there after the joins.
    EXPECT_EQ(lib.lastError(), "MIDI queue is full.");
    EXPECT_EQ(lib.lastErrorDetail(), "");
    lib.ShutdownAudioEngine();
}

// A plug-in loads from any host thread, also while the home thread (the one
// that started the plug-in host) is busy elsewhere; the editor functions
// stay with the home thread.
TEST(ConcurrentCalls, PlugInsLoadFromAnyThreadAndEditorsStayWithTheHomeThread)
{
    const std::string synth = hostile::testSynthPath();
    if (synth.empty())
        GTEST_SKIP() << "the test synth was not built";
    EngineLibrary& lib = engineLibrary();
    ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
    // Each starts at the opposite of what is expected, so a call that did not store its result
    // would fail the test.
    OrvanelBool loaded = 0, opened = 1, dispatched = 1;
    std::string error;
    std::thread worker(
        [&]
        {
            loaded = lib.LoadVST3(1, synth.c_str(), 5);
            // Copied at once, because the two calls that follow may replace the error.
            error = lib.lastError();
            opened = lib.OpenVST3Editor(1);
            dispatched = lib.DispatchEditorMessages(5);
        });
    // The home thread is blocked here and runs no editor messages, so the load has to finish
    // without its help. The join also lets the plain variables be read without atomics.
    worker.join();
    EXPECT_EQ(loaded, 1) << error;
    EXPECT_EQ(opened, 0);
    // The text left by the refused editor call; the refused DispatchEditorMessages after it must
    // not have replaced it.
    EXPECT_EQ(lib.lastError(), "Could not acquire JUCE message manager lock for the VST3 GUI.");
    EXPECT_EQ(dispatched, 0);
    // Back on the home thread the editor loop runs again.
    EXPECT_EQ(lib.DispatchEditorMessages(0), 1);
    EXPECT_EQ(lib.SetVST3Parameter(1, 0, 0.25f), 1) << lib.lastError();
    // Unloading goes by the track, 5, while the parameter call above goes by the slot, 1; both
    // were given to LoadVST3.
    EXPECT_EQ(lib.UnloadVST3ForTrack(5), 1);
    lib.ShutdownAudioEngine();
}
