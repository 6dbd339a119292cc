// Engines in several processes at once, and processes forked from a host that
// runs the engine.
//
// Many engines on one JACK server: this program starts copies of itself,
// each a fresh process that loads the engine, lists the devices again and
// again, initialises on JACK, and exits through the normal exit path (the
// engine's destructor closes its JACK client). All of them at once against
// the server the test services start; every one must return in time.
//
// Forked children: a child forked from a process whose engine runs exits
// (through exit, running the library's destructors) without waiting for the
// parent's device threads, and the parent's engine plays on.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
constexpr const char* childRoleVariable = "ORVANEL_LISTING_CHILD";

// Exit codes of a listing child.
enum ChildResult
{
    listedJack = 10,
    listedNoJack = 11,
    engineFailed = 12,
};

// The role of a started copy, run before main: list, initialise, exit.
const bool listingChildRan = []
{
    const char* role = std::getenv(childRoleVariable);
    if (role == nullptr)
        return false;
    const int listings = std::atoi(role);
    int result = listedJack;
    {
        EngineLibrary lib;
        for (int i = 0; i < listings; ++i)
        {
            const std::string devices = lib.GetAvailableDevicesJson();
            if (devices.find("\"driverType\":\"JACK\"") == std::string::npos)
                result = listedNoJack;
        }
        if (lib.SetDriverType("JACK") != 1 || lib.InitAudioEngine() != 1 || lib.StartAudio() != 1)
            result = engineFailed;
        for (int i = 0; i < listings / 5; ++i)
            lib.GetAvailableDevicesJson();
        lib.ShutdownAudioEngine();
        lib.InitAudioEngine();
    }
    std::exit(result); // the normal exit path: the engine's destructors run
}();

struct Child
{
    pid_t pid = -1;
    int status = -1;
    bool returned = false;
};

pid_t startCopy(int listings)
{
    const std::string role = std::string(childRoleVariable) + "=" + std::to_string(listings);
    std::vector<std::string> environment{role};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, childRoleVariable, std::strlen(childRoleVariable)) != 0)
            environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        execve(self, argv, envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for every child until the deadline; the ones still running then are
// killed and reported as not returned.
void waitForAll(std::vector<Child>& children, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t open = children.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline)
    {
        for (auto& child : children)
        {
            if (child.returned)
                continue;
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid)
            {
                child.returned = true;
                child.status = status;
                --open;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& child : children)
    {
        if (child.returned)
            continue;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
}

// What forked child number i does before it exits; the exit code says it
// went as planned (7, 8, 9 by role).
int childRole(EngineLibrary& lib, int i)
{
    switch (i % 3)
    {
    case 0:
        return 7;
    case 1:
        lib.ShutdownAudioEngine();
        return 8;
    default:
    {
        // The child's own engine, closed at first, opens a device of its own.
        if (lib.SetDriverType("Virtual") != 1 || lib.InitAudioEngine() != 1 || lib.StartAudio() != 1)
            return 1;
        const int64_t before = lib.GetTimelinePositionSamples();
        if (!waitFor([&] { return lib.GetTimelinePositionSamples() > before; }, 30.0))
            return 2;
        return 9;
    }
    }
}

bool jackServerRuns(EngineLibrary& lib)
{
    return std::string(lib.GetAvailableDevicesJson()).find("\"driverType\":\"JACK\"") != std::string::npos;
}
} // namespace

TEST(DevicesProcesses, ManyEnginesListDevicesAtOnceOnOneServer)
{
    ASSERT_FALSE(listingChildRan);
    // The probe runs in a child of its own, so this process keeps no engine.
    std::vector<Child> probe(1);
    probe[0].pid = startCopy(1);
    waitForAll(probe, 60.0);
    ASSERT_TRUE(probe[0].returned) << "a single engine did not return";
    if (WEXITSTATUS(probe[0].status) == listedNoJack)
    {
        if (std::getenv("CI") != nullptr)
            FAIL() << "no JACK server runs; tools/test-services.sh starts one";
        GTEST_SKIP() << "no JACK server runs; tools/test-services.sh starts one";
    }

    constexpr int processes = 12;
    constexpr int listings = 50;
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<Child> children(processes);
        const auto begin = std::chrono::steady_clock::now();
        for (auto& child : children)
            child.pid = startCopy(listings);
        waitForAll(children, 60.0);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        int returned = 0;
        for (const auto& child : children)
        {
            if (!child.returned)
                continue;
            ++returned;
            EXPECT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
            EXPECT_EQ(WEXITSTATUS(child.status), listedJack);
        }
        std::printf("[round %d] %d of %d engines returned after %d listings each, in %.2f s\n", round + 1,
                    returned, processes, listings, elapsed);
        EXPECT_EQ(returned, processes) << "engines hung in round " << round + 1;
    }
}

// A child forked while the engine plays exits through exit (the library's
// destructors run there) without hanging, again and again, also after
// shutting the engine down or playing on a device of its own; the parent's
// engine keeps playing on its device.
TEST(DevicesProcesses, ForkedChildrenExitWithoutWaitingForTheParentsDevices)
{
    ASSERT_FALSE(listingChildRan);
    EngineLibrary& lib = engineLibrary();
    std::vector<std::string> drivers{"Virtual"};
    if (jackServerRuns(lib))
        drivers.push_back("JACK");
    constexpr int forksPerDriver = 10;
    for (const std::string& driver : drivers)
    {
        SCOPED_TRACE(driver);
        ASSERT_EQ(lib.SetDriverType(driver.c_str()), 1);
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        ASSERT_EQ(lib.GetCurrentDriverType(), driver);
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        lib.PlayTransport();

        std::vector<Child> children(forksPerDriver);
        std::fflush(nullptr); // the children's exit flushes copies of what is buffered
        for (int i = 0; i < forksPerDriver; ++i)
        {
            const pid_t pid = fork();
            if (pid == 0)
                std::exit(childRole(lib, i));
            children[static_cast<size_t>(i)].pid = pid;
        }
        waitForAll(children, 20.0);
        int returned = 0;
        for (int i = 0; i < forksPerDriver; ++i)
        {
            const Child& child = children[static_cast<size_t>(i)];
            if (!child.returned)
                continue;
            ++returned;
            EXPECT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
            EXPECT_EQ(WEXITSTATUS(child.status), 7 + i % 3);
        }
        std::printf("[%s] %d of %d forked children exited\n", driver.c_str(), returned, forksPerDriver);
        EXPECT_EQ(returned, forksPerDriver);

        const int64_t before = lib.GetTimelinePositionSamples();
        EXPECT_TRUE(waitFor([&] { return lib.GetTimelinePositionSamples() > before; }, 30.0))
            << "the parent's engine stopped";
        lib.ShutdownAudioEngine();
    }
    lib.StopTransport();
}

// With a plug-in's editor open, a forked child shares the parent's X
// connection: its exit (after ShutdownAudioEngine too) leaves the windows
// alone, and the parent's editor and audio carry on.
TEST(DevicesProcesses, ForkedChildrenExitWithAPluginEditorOpen)
{
    ASSERT_FALSE(listingChildRan);
    const char* display = std::getenv("ORVANEL_TEST_DISPLAY");
    const char* plugin = "/usr/lib/vst3/ZamComp.vst3";
    if (display == nullptr || *display == '\0' || access(plugin, R_OK) != 0)
        GTEST_SKIP() << "needs the test display (tools/test-services.sh) and zam-plugins";
    setenv("DISPLAY", display, 1);
    EngineLibrary& lib = engineLibrary();
    ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadVST3(1, plugin, 1), 1) << lib.lastError();
    ASSERT_EQ(lib.OpenVST3Editor(1), 1) << lib.lastError();
    lib.DispatchEditorMessages(50);
    lib.PlayTransport();

    constexpr int forks = 6;
    std::vector<Child> children(forks);
    std::fflush(nullptr);
    for (int i = 0; i < forks; ++i)
    {
        const pid_t pid = fork();
        if (pid == 0)
            std::exit(childRole(lib, i % 2)); // the parent's plug-ins are not the child's to play
        children[static_cast<size_t>(i)].pid = pid;
    }
    waitForAll(children, 20.0);
    int returned = 0;
    for (int i = 0; i < forks; ++i)
    {
        const Child& child = children[static_cast<size_t>(i)];
        if (!child.returned)
            continue;
        ++returned;
        EXPECT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
        EXPECT_EQ(WEXITSTATUS(child.status), 7 + i % 2);
    }
    std::printf("[editor open] %d of %d forked children exited\n", returned, forks);
    EXPECT_EQ(returned, forks);

    EXPECT_EQ(lib.DispatchEditorMessages(50), 1);
    EXPECT_EQ(lib.OpenVST3Editor(1), 1) << lib.lastError();
    const int64_t before = lib.GetTimelinePositionSamples();
    EXPECT_TRUE(waitFor([&] { return lib.GetTimelinePositionSamples() > before; }, 30.0));
    lib.UnloadVST3ForTrack(1);
    lib.ShutdownAudioEngine();
    lib.StopTransport();
}
