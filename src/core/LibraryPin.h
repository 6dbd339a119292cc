#pragma once

#include <dlfcn.h>

#include <atomic>

// A thread let go while it still runs returns into this library's code when
// its call ends. A host that dlcloses the library (koffi does at exit) would
// unmap that code under it: once such a thread exists, the library is
// marked never to be unloaded.
inline void keepLibraryLoaded() noexcept
{
    static std::atomic<bool> pinned{false};
    if (pinned.exchange(true))
        return;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &info) == 0 || info.dli_fname == nullptr)
        return;
    // Already loaded: this only adds the mark (the handle is kept for ever).
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
