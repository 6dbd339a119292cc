// Servers that die or stop answering under the engine, and forked children
// that touch the parent's plug-ins. No export may hang and the host process
// must be able to end:
//  - an X server killed while a plug-in editor is open: the process goes on
//    (the engine's editors fail) and ends through exit within a bound;
//  - an X server frozen (SIGSTOP) with an editor open: DispatchEditorMessages
//    returns within about the time it was given, other exports meanwhile;
//  - a JACK server frozen under a running device: ShutdownAudioEngine and
//    SetDriverType return within the engine's bound on the server, and a
//    status query on another thread does not wait for them;
//  - the same for the MIDI input calls (listing, opening, closing);
//  - a child forked from a process with plug-ins loaded unloads them.
//
// Each case starts the servers it freezes or kills itself (Xvfb, jackd under a
// name of its own), so nothing else on the machine is affected; starting and
// stopping a JACK server disturbs the other servers' clients (see
// DevicesJackServerTest.cpp), so this program runs alone (RUN_SERIAL).
// Bounds are generous for a loaded machine and still catch a hang.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "JackRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const char* const editorPlugin = "/usr/lib/vst3/ZamComp.vst3";
// Its own name per process: two test runs on one machine must not share it.
const std::string jackServerName = "orvanel-frozen-server-" + std::to_string(getpid());
// Named before the engine is first loaded: its JACK client, once connected
// (the first device listing does it), stays on the server it found, and a
// JACK server the environment names would then be the one the cases reach
// instead of their own.
const bool serverNamedFirst = setenv("JACK_DEFAULT_SERVER", jackServerName.c_str(), 1) == 0;
constexpr double exportBoundSeconds = 5.0;

EngineLibrary& lib()
{
    return engineLibrary();
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool installed(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a program of the test's own with its output silenced.
pid_t startQuietly(const std::vector<std::string>& arguments)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child until the deadline; kills it then. True when it exited
// on its own, with its status in status.
bool reaped(pid_t pid, double seconds, int& status)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// An Xvfb of the test's own, on a display number nobody uses.
class PrivateDisplay
{
public:
    ~PrivateDisplay() { stop(); }

    bool start()
    {
        for (int number = 700 + static_cast<int>(getpid() % 200); number < 1000; ++number)
        {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (access(socket.c_str(), F_OK) == 0)
                continue;
            name = ":" + std::to_string(number);
            pid = startQuietly({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (waitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 10.0))
                return true;
            stop();
        }
        return false;
    }

    void signal(int number) const
    {
        if (pid > 0)
            kill(pid, number);
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        // A killed server leaves its socket and lock file behind; later runs
        // would take the number for one in use.
        const std::string number = name.substr(1);
        unlink(("/tmp/.X11-unix/X" + number).c_str());
        unlink(("/tmp/.X" + number + "-lock").c_str());
    }

    std::string name;

private:
    pid_t pid = -1;
};

// A jackd of the test's own by that name, made the default server of this
// process; -1 when it does not come up.
pid_t startPrivateJackServer(const std::string& name)
{
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    const pid_t server =
        startQuietly({"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
    const bool up = waitFor(
        [] {
            return std::string(lib().GetAvailableDevicesJson()).find("\"driverType\":\"JACK\"") !=
                   std::string::npos;
        },
        10.0);
    if (up)
        return server;
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return -1;
}

bool editorCanOpen()
{
    return installed("Xvfb") && access(editorPlugin, R_OK) == 0;
}

// Opens ZamComp's editor on the display; the engine plays on the virtual device.
::testing::AssertionResult editorOpenOn(const std::string& display)
{
    setenv("DISPLAY", display.c_str(), 1);
    if (lib().SetDriverType("Virtual") != 1 || lib().InitAudioEngine() != 1 || lib().StartAudio() != 1)
        return ::testing::AssertionFailure() << "no virtual device: " << lib().lastError();
    if (lib().LoadVST3(1, editorPlugin, 1) != 1)
        return ::testing::AssertionFailure() << "load: " << lib().lastError();
    if (lib().OpenVST3Editor(1) != 1)
        return ::testing::AssertionFailure() << "editor: " << lib().lastError();
    lib().DispatchEditorMessages(50);
    return ::testing::AssertionSuccess();
}
} // namespace

// The X server goes away while an editor is open: in a child of its own, the
// engine opens ZamComp's editor, the server is killed, the editor loop goes on
// returning, and exit ends the process (before, Xlib exited from inside the
// loop and the engine's release at exit then hung). The plug-in's own X
// connection keeps Xlib's handling, which exits with status 1 when that
// connection notices first; the engine's own connection never ends the
// process.
TEST(FrozenServers, ProcessEndsWhenTheXServerDiesWithAnEditorOpen)
{
    if (!editorCanOpen())
        GTEST_SKIP() << "needs Xvfb and zam-plugins";
    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        close(toChild[1]);
        // The engine is first loaded here, in the child: the parent keeps none.
        if (!editorOpenOn(display.name))
            _exit(3);
        char go = 0;
        if (read(toChild[0], &go, 1) != 1)
            _exit(4);
        // The server is gone: each round of the editor loop returns.
        for (int i = 0; i < 20; ++i)
            lib().DispatchEditorMessages(20);
        if (lib().OpenVST3Editor(1) == 1) // fails, and must not end the process either
            _exit(5);
        lib().UnloadVST3Slot(1);
        std::exit(0); // the release at exit runs with the connection gone
    }
    close(toChild[0]);
    // Gives the child time to open the editor, then takes the server away.
    sleepSeconds(3.0);
    display.stop();
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    close(toChild[1]);
    int status = 0;
    const bool ended = reaped(child, 20.0, status);
    EXPECT_TRUE(ended) << "the process never ended";
    if (ended)
    {
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)
            << "exit code " << WEXITSTATUS(status);
    }
}

// Xlib's own exit on a broken connection (a host that calls exit while the
// connection is gone) ends the process too: the release at exit is safe to
// enter from inside another exit.
TEST(FrozenServers, ExitAfterTheXServerDiedEndsTheProcess)
{
    if (!editorCanOpen())
        GTEST_SKIP() << "needs Xvfb and zam-plugins";
    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        if (!editorOpenOn(display.name))
            _exit(3);
        display.stop(); // the child's copy of the server's id: it kills the server
        std::exit(0);
    }
    int status = 0;
    const bool ended = reaped(child, 20.0, status);
    EXPECT_TRUE(ended) << "the process never ended";
    if (ended)
    {
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    }
}

// A frozen X server: the editor loop gives up within about its budget, and
// exports on other threads meanwhile return.
TEST(FrozenServers, EditorLoopReturnsWhileTheXServerIsFrozen)
{
    if (!editorCanOpen())
        GTEST_SKIP() << "needs Xvfb and zam-plugins";
    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    ASSERT_TRUE(editorOpenOn(display.name));
    display.signal(SIGSTOP);

    std::atomic<double> statusSeconds{-1.0};
    std::thread other(
        [&]
        {
            sleepSeconds(0.2);
            const auto start = Clock::now();
            lib().GetEngineStatusJson();
            statusSeconds = secondsSince(start);
        });
    for (int round = 0; round < 3; ++round)
    {
        const auto start = Clock::now();
        lib().DispatchEditorMessages(100);
        const double took = secondsSince(start);
        std::printf("[frozen X] DispatchEditorMessages(100) took %.3f s\n", took);
        EXPECT_LT(took, 2.0) << "round " << round;
    }
    other.join();
    std::printf("[frozen X] GetEngineStatusJson on another thread took %.3f s\n", statusSeconds.load());
    EXPECT_GE(statusSeconds.load(), 0.0);
    EXPECT_LT(statusSeconds.load(), 2.0);

    // Unloading the plug-in whose window the frozen server holds returns too.
    const auto start = Clock::now();
    lib().UnloadVST3Slot(1);
    std::printf("[frozen X] UnloadVST3Slot took %.3f s\n", secondsSince(start));
    EXPECT_LT(secondsSince(start), exportBoundSeconds);

    display.signal(SIGCONT);
    EXPECT_EQ(lib().LoadVST3(1, editorPlugin, 1), 1) << lib().lastError();
    EXPECT_EQ(lib().OpenVST3Editor(1), 1) << lib().lastError();
    lib().DispatchEditorMessages(50);
    lib().UnloadVST3Slot(1);
    lib().ShutdownAudioEngine();
    closeWithInitialRequests(lib());
}

namespace
{
// A frozen JACK server under the MIDI inputs: listing, opening and closing
// each return within the engine's bound on the server (2 s, and for closing
// the two periods it lets pass first) with the reason; meanwhile a live note
// from another thread returns at once and a status query within its 100 ms
// turn. Thawed, the server lists the source again. (On the server of the
// case below: libjack keeps one server's state per process while any client
// of it lives, and the engine's given-up clients live on.)
void checkMidiInputCallsWhileFrozen(pid_t server)
{
    if (!jack().usable())
        return;
    // A MIDI source: a client with one MIDI output port.
    const std::string keyboardName = "orvanel-frozen-keyboard-" + std::to_string(getpid());
    jack_client_t* keyboard = nullptr;
    ASSERT_TRUE(waitFor([&] { return (keyboard = jack().open(keyboardName.c_str())) != nullptr; }, 10.0));
    ASSERT_NE(jack().port_register(keyboard, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0), nullptr);
    ASSERT_EQ(jack().activate(keyboard), 0);
    const std::string source = keyboardName + ":out";
    const std::string notAnswered = "The JACK server did not answer within 2 s.";

    struct Case
    {
        const char* name;
        bool openFirst;
        bool waitsForServer;
        std::function<void()> check; // the call, with its result checked
    };
    const Case cases[] = {
        // libjack 1.9 lists ports from the graph the server shares, without
        // asking it: the list comes at once; a libjack that asks is given up.
        {"GetMidiInputsJson", false, false,
         [&]
         {
             const std::string inputs = lib().GetMidiInputsJson();
             EXPECT_TRUE(inputs.find(source) != std::string::npos ||
                         inputs == "{\"inputs\":[],\"error\":\"" + notAnswered + "\"}")
                 << inputs;
         }},
        {"OpenMidiInput", false, true,
         [&]
         {
             EXPECT_EQ(lib().OpenMidiInput(source.c_str(), 1), 0);
             EXPECT_EQ(lib().lastError(), notAnswered);
         }},
        {"CloseMidiInput", true, true,
         [&]
         {
             EXPECT_EQ(lib().CloseMidiInput(source.c_str()), 0);
             EXPECT_EQ(lib().lastError(), notAnswered + " The input is closed.");
         }},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(lib().SetDriverType("JACK"), 1) << lib().lastError();
        EXPECT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        EXPECT_EQ(lib().StartAudio(), 1) << lib().lastError();
        EXPECT_TRUE(waitFor(
            [&] { return std::string(lib().GetMidiInputsJson()).find(source) != std::string::npos; }, 10.0))
            << c.name << ": " << lib().GetMidiInputsJson();
        if (c.openFirst)
        {
            EXPECT_EQ(lib().OpenMidiInput(source.c_str(), 1), 1) << lib().lastError();
        }
        lib().GetEngineStatusJson(); // a host polls its status all along
        kill(server, SIGSTOP);
        sleepSeconds(0.2);
        std::atomic<bool> calling{true};
        std::atomic<double> slowestNote{0.0}, slowestStatus{0.0};
        std::thread other(
            [&]
            {
                while (calling.load())
                {
                    auto start = Clock::now();
                    lib().SendMidiNoteOn(1, 0, 60, 1.0f);
                    slowestNote = std::max(slowestNote.load(), secondsSince(start));
                    start = Clock::now();
                    lib().GetEngineStatusJson();
                    slowestStatus = std::max(slowestStatus.load(), secondsSince(start));
                    sleepSeconds(0.05);
                }
            });
        const auto start = Clock::now();
        c.check();
        const double took = secondsSince(start);
        calling = false;
        other.join();
        kill(server, SIGCONT);
        std::printf(
            "[frozen JACK] %s took %.3f s; meanwhile a live note at most %.3f s, a status query %.3f s\n",
            c.name, took, slowestNote.load(), slowestStatus.load());
        if (c.waitsForServer)
        {
            EXPECT_GE(took, 1.5) << c.name << ": returned before the server's bound";
        }
        EXPECT_LT(took, 3.0) << c.name;
        EXPECT_LT(slowestNote.load(), 0.1) << c.name;
        EXPECT_LT(slowestStatus.load(), 0.3) << c.name;
        lib().ShutdownAudioEngine();
        sleepSeconds(0.5);
    }
    // Thawed, the server answers the engine again.
    EXPECT_TRUE(waitFor(
        [&] { return std::string(lib().GetMidiInputsJson()).find(source) != std::string::npos; }, 15.0))
        << lib().GetMidiInputsJson();
    EXPECT_EQ(lib().OpenMidiInput(source.c_str(), 1), 1) << lib().lastError();
    EXPECT_EQ(lib().CloseMidiInput(source.c_str()), 1) << lib().lastError();
    jack().client_close(keyboard);
}
} // namespace

// A frozen JACK server under a running device: shutting down and changing the
// driver type return within the bound (the engine leaves the server after
// 2 s), a status query from another thread meanwhile within a second, and the
// engine plays on the new type, and on the server again once it is thawed;
// then the MIDI input calls (above).
TEST(FrozenServers, ExportsReturnWhileTheJackServerIsFrozen)
{
    if (!installed("jackd"))
        GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(serverNamedFirst);
    const pid_t server = startPrivateJackServer(jackServerName);
    ASSERT_GT(server, 0);

    const auto freezeAndMeasure = [&](const char* what, const std::function<void()>& call)
    {
        EXPECT_EQ(lib().SetDriverType("JACK"), 1) << lib().lastError();
        EXPECT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        EXPECT_EQ(lib().StartAudio(), 1) << lib().lastError();
        lib().PlayTransport();
        const int64_t before = lib().GetTimelinePositionSamples();
        EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0));
        lib().GetEngineStatusJson(); // a host polls its status all along
        kill(server, SIGSTOP);
        sleepSeconds(0.2);
        std::atomic<double> statusSeconds{-1.0};
        std::thread other(
            [&]
            {
                sleepSeconds(0.3);
                const auto start = Clock::now();
                lib().GetEngineStatusJson();
                statusSeconds = secondsSince(start);
            });
        const auto start = Clock::now();
        call();
        const double took = secondsSince(start);
        other.join();
        const std::string status = lib().GetEngineStatusJson();
        kill(server, SIGCONT);
        std::printf("[frozen JACK] %s took %.3f s; a status query meanwhile %.3f s\n", what, took,
                    statusSeconds.load());
        EXPECT_LT(took, exportBoundSeconds) << what;
        EXPECT_GE(statusSeconds.load(), 0.0) << what;
        EXPECT_LT(statusSeconds.load(), 1.0) << what; // never waits for the server
        return status;
    };

    freezeAndMeasure("ShutdownAudioEngine", [] { lib().ShutdownAudioEngine(); });
    sleepSeconds(0.5);
    freezeAndMeasure("SetDriverType(\"Virtual\")", [] { lib().SetDriverType("Virtual"); });
    // The engine left the frozen server for the virtual device, which plays.
    {
        EXPECT_EQ(lib().GetCurrentDriverType(), std::string("Virtual"));
        const int64_t before = lib().GetTimelinePositionSamples();
        EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0));
    }

    // Thawed, the server takes the engine again.
    sleepSeconds(0.5);
    EXPECT_EQ(lib().SetDriverType("JACK"), 1) << lib().lastError();
    EXPECT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    const int64_t before = lib().GetTimelinePositionSamples();
    EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0));
    lib().StopTransport();
    lib().ShutdownAudioEngine();

    checkMidiInputCallsWhileFrozen(server);
    closeWithInitialRequests(lib());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

// A child forked from a host with plug-ins loaded and playing unloads them
// (each of the three unloads) and exits, within the bound.
TEST(FrozenServers, ForkedChildUnloadsTheParentsPlugins)
{
    const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
    const char* plugin = access(editorPlugin, R_OK) == 0 ? editorPlugin : nullptr;
    if (access(synth.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the project's test synth is not built";
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 1), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(2, synth.c_str(), 2), 1) << lib().lastError();
    if (plugin != nullptr)
    {
        ASSERT_EQ(lib().LoadVST3Effect(3, plugin, 1, 0), 1) << lib().lastError();
    }
    lib().PlayTransport();

    const char* names[] = {"UnloadVST3Slot", "UnloadVST3ForTrack", "ClearTrackInstrument"};
    for (int role = 0; role < 3; ++role)
    {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0)
        {
            switch (role)
            {
            case 0:
                lib().UnloadVST3Slot(1);
                lib().UnloadVST3Slot(3);
                break;
            case 1:
                lib().UnloadVST3ForTrack(1);
                break;
            default:
                lib().ClearTrackInstrument(1);
                lib().ClearTrackInstrument(2);
                break;
            }
            std::exit(10 + role);
        }
        const auto start = Clock::now();
        int status = 0;
        const bool ended = reaped(child, 20.0, status);
        std::printf("[fork] a child's %s and exit took %.3f s\n", names[role], secondsSince(start));
        EXPECT_TRUE(ended) << names[role] << " in the child never returned";
        if (ended)
        {
            EXPECT_TRUE(WIFEXITED(status)) << names[role] << ": status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 10 + role) << names[role];
        }
    }
    // The parent's plug-ins are still its own.
    EXPECT_EQ(lib().UnloadVST3Slot(1), 1) << lib().lastError();
    EXPECT_EQ(lib().ClearTrackInstrument(2), 1) << lib().lastError();
    lib().StopTransport();
    lib().ShutdownAudioEngine();
    closeWithInitialRequests(lib());
}
