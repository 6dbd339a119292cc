// JUCE keeps its X11 window system out of the public headers unless this is
// defined; the trap needs it to find JUCE's display connection.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "plugins/x11/X11ErrorTrap.h"

#include "plugins/x11/X11ConnectionWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <atomic>

namespace
{
using SetErrorHandlerFunction = XErrorHandler (*)(XErrorHandler);
using SyncFunction = int (*)(::Display*, Bool);

std::atomic<long> absorbedErrors{0};
int trapDepth = 0;
XErrorHandler previousHandler = nullptr;

int absorbError(::Display*, XErrorEvent*)
{
    absorbedErrors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

::Display* juceDisplay()
{
    if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        return windowSystem->getDisplay();
    return nullptr;
}

// JUCE loads libX11 at run time and unloads it when its GUI layer shuts down.
// The trap takes its own reference to the already loaded library and keeps it
// for the life of the process, so the previous handler can always be put back
// (also when the GUI layer shut down while a trap was alive).
struct Xlib
{
    SetErrorHandlerFunction setErrorHandler = nullptr;
    SyncFunction sync = nullptr;

    bool load()
    {
        if (setErrorHandler != nullptr)
            return true;
        void* handle = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            return false;
        setErrorHandler = reinterpret_cast<SetErrorHandlerFunction>(dlsym(handle, "XSetErrorHandler"));
        sync = reinterpret_cast<SyncFunction>(dlsym(handle, "XSync"));
        if (setErrorHandler == nullptr || sync == nullptr)
        {
            setErrorHandler = nullptr;
            sync = nullptr;
            dlclose(handle);
            return false;
        }
        return true;
    }
};

Xlib xlib;
} // namespace

X11ErrorTrap::X11ErrorTrap()
{
    if (trapDepth > 0)
    {
        ++trapDepth;
        installed = true;
        return;
    }
    if (juceDisplay() == nullptr || !xlib.load())
        return;
    installed = true;
    trapDepth = 1;
    previousHandler = xlib.setErrorHandler(absorbError);
}

X11ErrorTrap::~X11ErrorTrap()
{
    if (!installed || --trapDepth > 0)
        return;
    // A round trip to a server that stopped answering would never return.
    if (auto* display = juceDisplay();
        display != nullptr && !X11ConnectionWatch::unresponsive() && !X11ConnectionWatch::lost())
        xlib.sync(display, False);
    const XErrorHandler current = xlib.setErrorHandler(previousHandler);
    if (current != absorbError)
        xlib.setErrorHandler(current); // someone installed their own meanwhile: keep theirs
    previousHandler = nullptr;
}

long X11ErrorTrap::absorbedErrorCount() noexcept
{
    return absorbedErrors.load(std::memory_order_relaxed);
}
