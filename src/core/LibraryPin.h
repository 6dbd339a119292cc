#pragma once

#include "platform/ModulePin.h"

#include <atomic>

// A thread let go while it still runs returns into this library's code when
// its call ends. A host that unloads the library (koffi dlcloses it at exit)
// would unmap that code under it: once such a thread exists, the library is
// marked never to be unloaded.
inline void keepLibraryLoaded() noexcept
{
    static std::atomic<bool> pinned{false};
    if (pinned.exchange(true))
        return;
    platform::pinThisModule();
}
