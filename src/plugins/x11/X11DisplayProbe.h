#pragma once
// Finds out, within a bounded time, whether the X server a DISPLAY text names
// answers. Xlib's XOpenDisplay waits for ever when something accepts the
// connection and never replies (a hung or fake server), so the plug-in host
// asks this before JUCE opens its connection to the display.
//
// The probe connects where Xlib would (on Linux the abstract socket
// "@/tmp/.X11-unix/X<n>", then the file of that name; TCP port 6000 + n for a
// host name), sends the 12-byte connection setup request without
// authorisation and waits for any answer: accepted, refused, or the
// connection closed. Nothing listening is no hang (Xlib fails at once), so
// only a silent listener counts against the display.
//
// Threads: any thread. The probe runs on a helper thread of its own, so a
// host name that takes long to resolve cannot hold the caller either.

#include <chrono>
#include <string>

namespace X11DisplayProbe
{
constexpr std::chrono::milliseconds defaultLimit{2000};

// Empty when opening the display cannot hang; otherwise a sentence saying
// which display did not answer, and in how long. A display that answered
// once is not probed again.
std::string silentDisplayReason(const char* display, std::chrono::milliseconds limit = defaultLimit);
} // namespace X11DisplayProbe
