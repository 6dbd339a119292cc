#pragma once
// Keeps X errors from ending the process while the plug-in host works with
// its windows.
//
// Xlib's default error handler exits the process, and JUCE installs no handler
// of its own when it runs inside a library. Some desktops make JUCE's window
// code trigger harmless errors (an X server without a window manager answers
// several property requests with "BadAtom"). While an X11ErrorTrap lives, an
// error handler is installed that counts the errors and lets the process go
// on; when the outermost trap ends it flushes JUCE's connection, so errors
// still in flight arrive while it is in place, and puts back the handler that
// was there before (or, when someone else installed one meanwhile, that one).
//
// Threads: the message thread (JUCE's X connection is served there). The
// handler is process-wide in Xlib, so an error of another X connection raised
// on another thread while a trap lives is absorbed too.

class X11ErrorTrap
{
public:
    X11ErrorTrap();
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Errors absorbed by any trap since the process started.
    static long absorbedErrorCount() noexcept;

private:
    bool installed = false;
};
