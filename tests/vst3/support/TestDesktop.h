#pragma once
// A private X desktop for editor-window tests: an Xvfb server on a display
// number of its own, optionally with the openbox window manager, and a
// small X client of its own to find windows, press their close button the way
// a window manager does, and read back pixels. Xlib is loaded with dlopen so
// that both the unit tests and the black-box tests can use this header
// without linking X libraries.
//
// Threads: the test's main thread. Include it after other headers: Xlib
// defines macros such as None, Bool and Status.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testdesktop
{
inline bool programExists(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size())
    {
        const size_t end = paths.find(':', start);
        const std::string dir =
            paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// Starts a program with the current environment plus (or minus, with a null
// value) one variable, its output silenced unless keepOutput; returns its pid
// or -1. The program is told to end when the test process ends, so a test
// that crashes leaves no server behind.
inline pid_t spawnWith(const std::vector<std::string>& argv, const std::string& name = {},
                       const std::string* value = nullptr, bool keepOutput = false)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        if (!name.empty() && entry.compare(0, name.size() + 1, name + "=") == 0)
            continue;
        env.push_back(entry);
    }
    if (!name.empty() && value != nullptr)
        env.push_back(name + "=" + *value);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        if (!keepOutput)
        {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0)
            {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The process that holds an X display's lock file (the server that owns the
// display number), 0 while there is none or it cannot be read yet.
inline pid_t lockOwner(const std::string& lockPath)
{
    std::FILE* file = std::fopen(lockPath.c_str(), "r");
    if (file == nullptr)
        return 0;
    long pid = 0;
    const bool read = std::fscanf(file, "%ld", &pid) == 1;
    std::fclose(file);
    return read && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

inline void stopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Xlib
{
    void* handle = nullptr;
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XInternAtom) internAtom = nullptr;
    decltype(&XGetWindowProperty) getWindowProperty = nullptr;
    decltype(&XFree) free = nullptr;
    decltype(&XQueryTree) queryTree = nullptr;
    decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
    decltype(&XTranslateCoordinates) translateCoordinates = nullptr;
    decltype(&XSendEvent) sendEvent = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XGetImage) getImage = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;

    bool load()
    {
        handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return false;
        const auto bind = [this](auto& f, const char* name)
        {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(handle, name));
            return f != nullptr;
        };
        return bind(openDisplay, "XOpenDisplay") && bind(closeDisplay, "XCloseDisplay") &&
               bind(internAtom, "XInternAtom") && bind(getWindowProperty, "XGetWindowProperty") &&
               bind(free, "XFree") && bind(queryTree, "XQueryTree") &&
               bind(getWindowAttributes, "XGetWindowAttributes") &&
               bind(translateCoordinates, "XTranslateCoordinates") && bind(sendEvent, "XSendEvent") &&
               bind(sync, "XSync") && bind(getImage, "XGetImage") &&
               bind(setErrorHandler, "XSetErrorHandler");
    }
};

// How long the desktop's programs may take to come up: long enough for a
// loaded two-core machine, which a test must not mistake for a fault.
constexpr std::chrono::seconds startDeadline{30};

struct WindowInfo
{
    Window window = 0;
    std::string title;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0; // client area, root coordinates
};

class TestDesktop
{
public:
    // Starts Xvfb (and openbox when asked). Null, with the reason, when the
    // programs are missing or do not come up.
    static std::unique_ptr<TestDesktop> start(bool withWindowManager, std::string& why)
    {
        std::unique_ptr<TestDesktop> desktop(new TestDesktop);
        if (!programExists("Xvfb") || (withWindowManager && !programExists("openbox")))
        {
            why = "Xvfb or openbox is not installed";
            return nullptr;
        }
        if (!desktop->xlib.load())
        {
            why = "libX11 cannot be loaded";
            return nullptr;
        }
        // A display number of its own, well away from :0, which JUCE and
        // plug-ins fall back to when DISPLAY is unset: a process of another
        // test must never find this short-lived server there.
        for (int attempt = 0; attempt < 30 && desktop->display == nullptr; ++attempt)
        {
            const int number = 200 + (static_cast<int>(getpid()) * 7 + attempt * 31) % 700;
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0)
                continue;
            const std::string name = ":" + std::to_string(number);
            const pid_t server =
                spawnWith({"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
            if (server < 0)
                break;
            bool exited = false;
            const auto deadline = std::chrono::steady_clock::now() + startDeadline;
            while (desktop->display == nullptr && std::chrono::steady_clock::now() < deadline)
            {
                if (waitpid(server, nullptr, WNOHANG) == server)
                {
                    exited = true; // lost the number to another server
                    break;
                }
                // Only our own server: when two tests pick one number at
                // once, the socket may be the other one's, and a test that
                // joined it would count that test's windows as its own. The
                // lock file names the server that won the number.
                const pid_t owner = lockOwner(lock);
                if (owner != 0 && owner != server)
                    break;
                if (owner == server && access(socket.c_str(), F_OK) == 0)
                    desktop->display = desktop->xlib.openDisplay(name.c_str());
                if (desktop->display == nullptr)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (desktop->display != nullptr)
            {
                desktop->xvfb = server;
                desktop->name = name;
            }
            else if (!exited)
            {
                stopProcess(server);
            }
        }
        if (desktop->display == nullptr)
        {
            why = "Xvfb did not start";
            return nullptr;
        }
        if (withWindowManager)
        {
            desktop->windowManager = spawnWith({"openbox", "--sm-disable"}, "DISPLAY", &desktop->name);
            if (!desktop->waitForWindowManager())
            {
                why = "openbox did not take the display";
                return nullptr;
            }
        }
        return desktop;
    }

    ~TestDesktop()
    {
        if (display != nullptr)
            xlib.closeDisplay(display);
        stopProcess(windowManager);
        stopProcess(xvfb);
    }

    const std::string& displayName() const { return name; }
    bool hasWindowManager() const { return windowManager > 0; }

    // Every window whose WM_NAME or _NET_WM_NAME is title.
    std::vector<WindowInfo> findWindows(const std::string& title)
    {
        std::vector<WindowInfo> found;
        // Windows may vanish while the tree is read; their errors are ignored.
        const XErrorHandler previous = xlib.setErrorHandler([](Display*, XErrorEvent*) { return 0; });
        xlib.sync(display, False);
        collect(DefaultRootWindow(display), title, found);
        xlib.sync(display, False);
        xlib.setErrorHandler(previous);
        return found;
    }

    // What a window manager sends when the title bar's close button is pressed.
    void pressCloseButton(Window window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = xlib.internAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(xlib.internAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        xlib.sendEvent(display, window, False, NoEventMask, &event);
        xlib.sync(display, False);
    }

    // The colour (0xRRGGBB) of one screen pixel, or -1.
    long pixelAt(int x, int y)
    {
        XImage* image = xlib.getImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return -1;
        const unsigned long pixel = image->f.get_pixel(image, 0, 0);
        image->f.destroy_image(image);
        return static_cast<long>(pixel & 0xffffff);
    }

    // How many pixels of a rectangle have the colour.
    int countPixels(const WindowInfo& w, long colour)
    {
        XImage* image =
            xlib.getImage(display, DefaultRootWindow(display), w.x, w.y, static_cast<unsigned>(w.width),
                          static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0;
        int count = 0;
        for (int y = 0; y < w.height; ++y)
            for (int x = 0; x < w.width; ++x)
                if (static_cast<long>(image->f.get_pixel(image, x, y) & 0xffffff) == colour)
                    ++count;
        image->f.destroy_image(image);
        return count;
    }

private:
    TestDesktop() = default;

    bool waitForWindowManager()
    {
        const Atom check = xlib.internAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        const auto deadline = std::chrono::steady_clock::now() + startDeadline;
        while (std::chrono::steady_clock::now() < deadline)
        {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (xlib.getWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &count, &after, &data) == Success &&
                data != nullptr)
            {
                xlib.free(data);
                if (count == 1)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string textProperty(Window window, Atom property)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (xlib.getWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &count, &after, &data) == Success &&
            data != nullptr)
        {
            if (format == 8)
                text.assign(reinterpret_cast<char*>(data), count);
            xlib.free(data);
        }
        return text;
    }

    // _NET_WM_NAME, else WM_NAME, of whatever text type (JUCE writes WM_NAME
    // as UTF8_STRING, which XFetchName does not return).
    std::string windowTitle(Window window)
    {
        std::string title = textProperty(window, xlib.internAtom(display, "_NET_WM_NAME", False));
        return title.empty() ? textProperty(window, XA_WM_NAME) : title;
    }

    void collect(Window window, const std::string& title, std::vector<WindowInfo>& found)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (xlib.queryTree(display, window, &root, &parent, &children, &count) == 0)
            return;
        for (unsigned int i = 0; i < count; ++i)
        {
            const Window child = children[i];
            if (windowTitle(child) == title)
            {
                WindowInfo info;
                info.window = child;
                info.title = title;
                XWindowAttributes attributes{};
                if (xlib.getWindowAttributes(display, child, &attributes) != 0)
                {
                    info.viewable = attributes.map_state == IsViewable;
                    info.width = attributes.width;
                    info.height = attributes.height;
                    Window ignored = 0;
                    xlib.translateCoordinates(display, child, root, 0, 0, &info.x, &info.y, &ignored);
                }
                found.push_back(info);
            }
            collect(child, title, found);
        }
        if (children != nullptr)
            xlib.free(children);
    }

    Xlib xlib;
    Display* display = nullptr;
    std::string name;
    pid_t xvfb = -1;
    pid_t windowManager = -1;
};

// The desktop, with a window manager, that the tests of one suite share: for
// SetUpTestSuite, with DISPLAY pointed at it. Null, with why set, where none
// can start; the suite's tests then skip. stopSuiteDesktop ends it.
inline TestDesktop* startSuiteDesktop(std::string& why)
{
    TestDesktop* desktop = TestDesktop::start(true, why).release();
    if (desktop != nullptr)
        setenv("DISPLAY", desktop->displayName().c_str(), 1);
    return desktop;
}

inline void stopSuiteDesktop(TestDesktop*& desktop)
{
    delete desktop;
    desktop = nullptr;
}

// Runs this test program again with one test selected (a DISABLED_ test,
// which only runs when asked) and DISPLAY set to display, or removed when
// display is null. Returns the child's wait status.
inline int runChildTest(const std::string& testName, const std::string* display)
{
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return -1;
    const pid_t pid = spawnWith({std::string(self, static_cast<size_t>(length)),
                                 "--gtest_also_run_disabled_tests", "--gtest_filter=" + testName},
                                "DISPLAY", display, true);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Runs testName as a child (see runChildTest) and expects it to live and pass.
inline void expectChildPassed(const std::string& testName, const std::string* display)
{
    const int status = runChildTest(testName, display);
    ASSERT_TRUE(WIFEXITED(status)) << testName << " ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << testName;
}
} // namespace testdesktop
