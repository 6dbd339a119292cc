// JUCE keeps its X11 window system out of the public headers unless this is
// defined; the watch needs it to find JUCE's display connection.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "plugins/x11/X11ConnectionWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace
{
using Clock = std::chrono::steady_clock;

// libxcb's types, by their layout (its headers are not needed for four calls).
struct XcbConnection;
struct XcbCookie
{
    unsigned int sequence;
};
using ExitHandler = void (*)(::Display*, void*);

// Loaded beside the libX11 JUCE loaded, and kept for the life of the process.
struct Entries
{
    void (*setIOErrorExitHandler)(::Display*, ExitHandler, void*) = nullptr;
    XIOErrorHandler (*setIOErrorHandler)(XIOErrorHandler) = nullptr;
    XcbConnection* (*xcbConnectionOf)(::Display*) = nullptr;
    XcbCookie (*getInputFocus)(XcbConnection*) = nullptr;
    int (*flush)(XcbConnection*) = nullptr;
    void (*discardReply)(XcbConnection*, unsigned int) = nullptr;
    int (*fileDescriptor)(XcbConnection*) = nullptr;
    int (*hasError)(XcbConnection*) = nullptr;
    bool loaded = false;

    void load()
    {
        if (loaded)
            return;
        loaded = true;
        if (void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        {
            setIOErrorExitHandler =
                reinterpret_cast<decltype(setIOErrorExitHandler)>(dlsym(x11, "XSetIOErrorExitHandler"));
            setIOErrorHandler =
                reinterpret_cast<decltype(setIOErrorHandler)>(dlsym(x11, "XSetIOErrorHandler"));
        }
        void* x11Xcb = dlopen("libX11-xcb.so.1", RTLD_LAZY);
        void* xcb = dlopen("libxcb.so.1", RTLD_LAZY);
        if (x11Xcb == nullptr || xcb == nullptr)
            return;
        xcbConnectionOf = reinterpret_cast<decltype(xcbConnectionOf)>(dlsym(x11Xcb, "XGetXCBConnection"));
        getInputFocus = reinterpret_cast<decltype(getInputFocus)>(dlsym(xcb, "xcb_get_input_focus"));
        flush = reinterpret_cast<decltype(flush)>(dlsym(xcb, "xcb_flush"));
        discardReply = reinterpret_cast<decltype(discardReply)>(dlsym(xcb, "xcb_discard_reply"));
        fileDescriptor = reinterpret_cast<decltype(fileDescriptor)>(dlsym(xcb, "xcb_get_file_descriptor"));
        hasError = reinterpret_cast<decltype(hasError)>(dlsym(xcb, "xcb_connection_has_error"));
    }

    bool canPing() const
    {
        return xcbConnectionOf != nullptr && getInputFocus != nullptr && flush != nullptr &&
               discardReply != nullptr && fileDescriptor != nullptr && hasError != nullptr;
    }
};

Entries entries;
std::atomic<bool> connectionLost{false};
std::atomic<bool> pingUnanswered{false};
::Display* watchedDisplay = nullptr;
::Display* pingDisplay = nullptr;

::Display* juceDisplay()
{
    if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        return windowSystem->getDisplay();
    return nullptr;
}

XIOErrorHandler previousIOErrorHandler = nullptr;

// Xlib calls it once the connection broke (after the plain I/O-error
// handler). Returning lets Xlib mark the connection dead and fail every
// further call on it at once, instead of exiting.
void noteLostConnection(::Display*, void*)
{
    connectionLost.store(true, std::memory_order_release);
}

// The process-wide I/O-error handler, called first. Xlib's default one
// exits; for JUCE's connection this one returns, so that the exit handler
// above decides. Other connections (a plug-in's own) keep what was there.
int noteIOError(::Display* display)
{
    if (display != nullptr && display == watchedDisplay)
    {
        connectionLost.store(true, std::memory_order_release);
        return 0;
    }
    return previousIOErrorHandler != nullptr ? previousIOErrorHandler(display) : 0;
}
} // namespace

void X11ConnectionWatch::watch() noexcept
{
    ::Display* display = juceDisplay();
    if (display == nullptr || display == watchedDisplay)
        return;
    entries.load();
    if (entries.setIOErrorExitHandler == nullptr || entries.setIOErrorHandler == nullptr)
        return;
    watchedDisplay = display;
    connectionLost.store(false, std::memory_order_release);
    pingUnanswered.store(false, std::memory_order_release);
    entries.setIOErrorExitHandler(display, noteLostConnection, nullptr);
    const XIOErrorHandler previous = entries.setIOErrorHandler(noteIOError);
    if (previous != noteIOError)
        previousIOErrorHandler = previous;
}

bool X11ConnectionWatch::lost() noexcept
{
    return connectionLost.load(std::memory_order_acquire);
}

bool X11ConnectionWatch::unresponsive() noexcept
{
    return pingUnanswered.load(std::memory_order_acquire);
}

bool X11ConnectionWatch::answersWithin(std::chrono::milliseconds limit) noexcept
{
    watch();
    if (lost())
        return false;
    ::Display* display = juceDisplay();
    if (display == nullptr)
        return true; // no connection: nothing to wait for
    entries.load();
    if (!entries.canPing())
        return true;
    XcbConnection* connection = entries.xcbConnectionOf(display);
    if (connection == nullptr)
        return false;
    if (entries.hasError(connection) != 0)
    {
        connectionLost.store(true, std::memory_order_release);
        return false;
    }

    // The reply is not read here: reading would take the events that came
    // with it off the socket, whose readiness is what makes JUCE serve them.
    // Any byte from the server shows it answers; xcb drops the reply itself.
    // A server that did not answer is not sent another ping.
    if (pingDisplay != display || !pingUnanswered.load(std::memory_order_acquire))
    {
        pingDisplay = display;
        entries.discardReply(connection, entries.getInputFocus(connection).sequence);
        if (entries.flush(connection) <= 0)
        {
            connectionLost.store(true, std::memory_order_release);
            return false;
        }
    }
    const Clock::time_point deadline = Clock::now() + limit;
    const int descriptor = entries.fileDescriptor(connection);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0)
        {
            pingUnanswered.store(false, std::memory_order_release);
            return true;
        }
        if ((ready < 0 && errno != EINTR) || left <= 0)
            break;
    }
    pingUnanswered.store(true, std::memory_order_release);
    return false;
}

X11ConnectionWatch::QuietBrokenPipe::QuietBrokenPipe() noexcept
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask) == 0;
}

X11ConnectionWatch::QuietBrokenPipe::~QuietBrokenPipe()
{
    if (!blocked)
        return;
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
    {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR)
        {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}
