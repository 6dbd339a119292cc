// Plug-in editors and X displays that never answer. A unix socket that
// listens and never replies stands in for a hung X server: Xlib would wait
// for ever in XOpenDisplay there. OpenVST3Editor must fail within a bounded
// time, say which display did not answer, and open the editor on a real
// display afterwards. A server that closes every connection at once is no
// hang and fails with the ordinary message.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
const char* const pluginPath = "/usr/lib/vst3/ZamComp.vst3";

EngineLibrary& lib()
{
    return engineLibrary();
}

// Display numbers from here on are tried until one is free at both addresses.
int firstDisplayNumber(int offset)
{
    return 600 + static_cast<int>(getpid() % 3000) + 10 * offset;
}

// A listening unix socket at an X display's address, in the file system or
// in the abstract namespace, that accepts nothing itself (the kernel queues
// the connections) or, when closing is set, accepts and closes each one.
class FakeDisplay
{
public:
    FakeDisplay(int firstNumber, bool abstract, bool closing)
    {
        for (int number = firstNumber; number < firstNumber + 10 && !listening; ++number)
            listening = listenAt(number, abstract);
        if (listening && closing)
            acceptor = std::thread(
                [this]
                {
                    while (!stopping)
                    {
                        const int client = accept(descriptor, nullptr, nullptr);
                        if (client >= 0)
                            close(client);
                    }
                });
    }

    ~FakeDisplay()
    {
        stopping = true;
        if (descriptor >= 0)
            shutdown(descriptor, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        if (descriptor >= 0)
            close(descriptor);
        if (ownsFile)
            unlink(path.c_str());
    }

    std::string path;
    std::string display;
    bool listening = false;

private:
    // Binds the address of display number; a number some X server uses (its
    // socket file exists, or its abstract name is bound) is left alone.
    bool listenAt(int number, bool abstract)
    {
        const std::string candidate = "/tmp/.X11-unix/X" + std::to_string(number);
        if (access(candidate.c_str(), F_OK) == 0)
            return false;
        const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socketDescriptor < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, candidate.data(), candidate.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   candidate.size() + (abstract ? 0 : 1));
        if (!abstract)
            mkdir("/tmp/.X11-unix", 01777);
        if (bind(socketDescriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(socketDescriptor, 16) != 0)
        {
            close(socketDescriptor);
            return false;
        }
        descriptor = socketDescriptor;
        ownsFile = !abstract;
        path = candidate;
        display = ":" + std::to_string(number);
        return true;
    }

    int descriptor = -1;
    bool ownsFile = false;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
};

struct TimedResult
{
    int result = -1;
    double seconds = 0.0;
    std::string error;
};

// JUCE opens one display connection per process, at its first attempt: each
// case needs a process of its own to see the display it sets up (ctest runs
// every case alone).
bool juceMetADisplay = false;

TimedResult openEditorOn(const std::string& display)
{
    setenv("DISPLAY", display.c_str(), 1);
    const auto begin = std::chrono::steady_clock::now();
    TimedResult timed;
    timed.result = lib().OpenVST3Editor(1);
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    timed.error = lib().lastError();
    return timed;
}

class EditorDisplay : public testing::Test
{
protected:
    void SetUp() override
    {
        if (juceMetADisplay)
            GTEST_SKIP() << "JUCE met a display in this process already; run this case alone";
        if (access(pluginPath, R_OK) != 0)
            GTEST_SKIP() << "zam-plugins is not installed";
        setenv("JACK_DEFAULT_SERVER", ("orvanel-absent-" + std::to_string(getpid())).c_str(), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        if (lib().LoadVST3(1, pluginPath, 1) != 1)
            FAIL() << lib().lastError();
    }
};
} // namespace

// A server that closes the connection answers, in its way: Xlib fails at once
// and so does the call, with the ordinary message.
TEST_F(EditorDisplay, DisplayThatClosesConnectionsFailsAtOnce)
{
    FakeDisplay closing(firstDisplayNumber(2), true, true);
    ASSERT_TRUE(closing.listening) << closing.path;
    const TimedResult timed = openEditorOn(closing.display);
    juceMetADisplay = true;
    EXPECT_EQ(timed.result, 0);
    EXPECT_LT(timed.seconds, 5.0);
    EXPECT_EQ(timed.error.find("did not answer"), std::string::npos) << timed.error;
    EXPECT_EQ(timed.error.rfind("No desktop display is available for the VST3 editor", 0), 0u) << timed.error;
}

// Both addresses Xlib tries: the abstract socket first, then the file.
TEST_F(EditorDisplay, SilentDisplayFailsWithinTheLimitAndARealOneOpensAfterwards)
{
    for (const bool abstract : {true, false})
    {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        FakeDisplay silent(firstDisplayNumber(abstract ? 0 : 1), abstract, false);
        ASSERT_TRUE(silent.listening) << silent.path;
        const TimedResult timed = openEditorOn(silent.display);
        EXPECT_EQ(timed.result, 0);
        EXPECT_LT(timed.seconds, 5.0);
        EXPECT_EQ(timed.error, "No desktop display is available for the VST3 editor: the X display \"" +
                                   silent.display + "\" did not answer within 2 s.");
    }

    const char* realDisplay = std::getenv("ORVANEL_TEST_DISPLAY");
    if (realDisplay == nullptr || *realDisplay == '\0')
        GTEST_SKIP() << "no X display to open the editor on (tools/test-services.sh starts one)";
    const TimedResult timed = openEditorOn(realDisplay);
    juceMetADisplay = true;
    EXPECT_EQ(timed.result, 1) << timed.error;
    EXPECT_EQ(timed.error, "");
    lib().UnloadVST3ForTrack(1);
}
