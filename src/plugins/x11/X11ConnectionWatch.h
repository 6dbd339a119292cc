#pragma once
// Watches JUCE's connection to the X server, so that a server that dies or
// stops answering neither ends the host process nor holds an export.
//
// A server that dies: Xlib's default I/O-error exit handler calls exit() from
// inside whatever Xlib call noticed it, and the engine's release at exit then
// touches the dead connection again. The watch installs an exit handler of
// its own on JUCE's connection (XSetIOErrorExitHandler, libX11 1.7 on) and a
// process-wide I/O-error handler that returns for that connection (Xlib's
// default one exits too; other connections keep the handler they had): the
// loss is noted, Xlib fails every further call on the connection at once,
// and the engine's editors stay shut.
//
// A server that stops answering (stopped, or swapped out for good): any Xlib
// round trip waits for ever, holding the caller. Before the engine makes
// round trips it asks whether the server answers a ping of its own (a
// GetInputFocus request through the connection's xcb side, whose reply xcb
// drops) within the time the caller gave: whether anything arrives on the
// connection's socket by then. An unanswered ping is waited for again next
// time, so a frozen server is not sent a new request on each call.
//
// Threads: the plug-in host's message thread (the one that serves JUCE's
// connection); lost() and unresponsive() from any thread.
//
// Windows has no X server: editors are the system's windows, and these
// watches, the display probe and the error trap do nothing there
// (X11Absent_windows.cpp).

#include <chrono>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace X11ConnectionWatch
{
// Installs the exit handler on JUCE's connection if it has one now and it
// was not installed there yet.
void watch() noexcept;

// True once the connection to the X server broke.
bool lost() noexcept;

// True when the last ping went unanswered (and no later one was answered).
bool unresponsive() noexcept;

// True when the server answered a ping within limit; false when it did not,
// the connection is lost, or JUCE has none. Without libxcb's entry points
// the server cannot be asked and counts as answering.
bool answersWithin(std::chrono::milliseconds limit) noexcept;
// While it lives, a write to a connection the X server closed (xcb writes
// with writev) does not raise SIGPIPE in the host: the signal is blocked on
// this thread, and one raised meanwhile is taken off again before the mask
// is put back. Xlib reports the broken connection itself.
class QuietBrokenPipe
{
public:
    QuietBrokenPipe() noexcept;
    ~QuietBrokenPipe();
    QuietBrokenPipe(const QuietBrokenPipe&) = delete;
    QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

private:
#if !defined(_WIN32)
    sigset_t previousMask{};
    bool pendingBefore = false;
    bool blocked = false;
#endif
};
} // namespace X11ConnectionWatch
