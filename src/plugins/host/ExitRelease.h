#pragma once
// The exit handler that releases every live host before the statics of JUCE
// and of the loaded plug-in modules are destroyed.
//
// Threads: registration from host threads; the release runs at exit, on the
// message thread only.

#include <atomic>
#include <cstdlib>
#include <mutex>

// Releasing everything at process exit (or when the library is unloaded).
//
// The engine is a function-local static, so it is destroyed after every
// static made later: JUCE's (the destructor of an embedded editor reads one)
// and those of the plug-in modules loaded since (unloading a module whose
// statics are gone corrupts the heap, seen with ZamComp). Releasing in the
// engine's destructor is too late. So every time the host starts JUCE's GUI
// layer, loads modules or makes a window or an instance, it registers an exit
// handler, which therefore runs before those statics are destroyed, and does
// what shutdown does for every live host: plug-ins, windows, then the GUI
// layer with the module cache. JUCE destroys a VST3 instance on the message
// thread only, waiting for it otherwise: on another thread nothing is
// released at exit.
class ExitRelease
{
public:
    virtual void releaseAtExit() = 0;

    static void add(ExitRelease* host)
    {
        const std::lock_guard<std::mutex> lock(registryLock);
        for (auto*& slot : hosts)
            if (slot == nullptr)
            {
                slot = host;
                return;
            }
    }
    static void remove(ExitRelease* host)
    {
        // An exit from inside the release (see releaseAll) destroys the hosts
        // while the release holds the registry: nothing is taken out then.
        if (releasing.load())
            return;
        const std::lock_guard<std::mutex> lock(registryLock);
        for (auto*& slot : hosts)
            if (slot == host)
                slot = nullptr;
    }
    // After the GUI layer started, modules were loaded, or a window or an
    // instance was made. Bounded, so a host that loads without end does not
    // grow the exit list without end.
    static void registerHandler()
    {
        if (registrations.fetch_add(1) < maxRegistrations)
            std::atexit(releaseAll);
    }

    // True once the release at exit began: an exit from inside it must not
    // release again what the first one is in the middle of releasing.
    static bool running() noexcept { return releasing.load(); }

protected:
    ~ExitRelease() = default;

private:
    static void releaseAll();

    static constexpr int maxRegistrations = 4096;
    static inline std::mutex registryLock;
    static inline ExitRelease* hosts[16] = {};
    static inline std::atomic<int> registrations{0};
    static inline std::atomic<bool> releasing{false};
};
