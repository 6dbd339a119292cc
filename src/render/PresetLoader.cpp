/*
 * Builds requested presets on one background thread and lets host threads ask for them or wait for
 * them. Requests travel as flags on the table entries, so a pass of run() finds its work by
 * scanning the watched tables, not by taking items from a queue. The mutex guards the table list,
 * the stop and kick flags and the starting of the thread; scanning and building happen outside it.
 * Tables are held weakly between passes, so watching one does not keep it alive.
 */
#include "render/PresetLoader.h"

#include "loaders/InstrumentFileCache.h"

#include <chrono>
#include <new>
#include <pthread.h>

namespace
{
// How often the loader looks at the flags the audio thread sets.
constexpr int pollMillis = 3;

// Null until instance() has run, in which case a fork has nothing to reset.
std::atomic<PresetLoader*> processLoader{nullptr};

void forgetLoaderInChild() noexcept
{
    if (PresetLoader* loader = processLoader.load(std::memory_order_acquire))
        loader->forgetThreadInChild();
}

const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetLoaderInChild) == 0;

// Builds one entry; a preset that cannot be built is marked failed.
void build(const PresetEntries& table, PresetEntry& entry) noexcept
{
    // The function is noexcept, so an exception while reading or building must end here and count
    // as a failure.
    try
    {
        std::string error;
        InstrumentDescriptionPtr description;
        if (loadInstrumentPreset(table.path.c_str(), entry.bank, entry.program, description, error))
            if (InstrumentProgramPtr program = InstrumentProgram::build(description, error))
            {
                PresetEntries::publish(entry, std::move(program));
                return;
            }
    }
    catch (...)
    {
    }
    // The failed mark keeps wantedAndUnbuilt() false even if the entry is requested again, so a
    // bad preset is not reread on every pass.
    entry.failed.store(true, std::memory_order_relaxed);
    entry.wanted.store(false, std::memory_order_relaxed);
}

bool wantedAndUnbuilt(const PresetEntry& entry) noexcept
{
    return entry.wanted.load(std::memory_order_relaxed) &&
           entry.ready.load(std::memory_order_acquire) == nullptr &&
           !entry.failed.load(std::memory_order_relaxed);
}
} // namespace

PresetLoader& PresetLoader::instance()
{
    static PresetLoader loader;
    static const bool registered = []
    {
        processLoader.store(&loader, std::memory_order_release);
        return forkHandlerRegistered;
    }();
    (void)registered;
    return loader;
}

// The lock is released before the join because run() needs the mutex to see stopping; a pass
// already under way finishes its builds first.
PresetLoader::~PresetLoader()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void PresetLoader::startLocked()
{
    // A started thread stays joinable until it is joined, so repeated calls never create a second
    // one.
    if (!thread.joinable() && !stopping)
        thread = std::thread([this] { run(); });
}

void PresetLoader::watch(const std::shared_ptr<PresetEntries>& entries)
{
    if (!entries)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = tables.begin(); it != tables.end();)
        it = it->expired() ? tables.erase(it) : std::next(it);
    tables.push_back(entries);
    startLocked();
}

void PresetLoader::want(const PresetEntries& entries, int bank, int program, bool drumChannel)
{
    if (const PresetEntry* entry = entries.choose(bank, program, drumChannel))
        entry->request();
    {
        std::lock_guard<std::mutex> lock(mutex);
        kicked = true;
        startLocked();
    }
    wake.notify_all();
}

void PresetLoader::wantProgramChanges(const PresetEntries& entries, const std::vector<MidiClipEvent>& events)
{
    // Bank selects carry forward per channel, starting from bank 0: B0 00 08 followed by C0 05
    // asks for bank 8, program 5. A program change on channel index 9 uses bank 128 whatever was
    // selected.
    int bankMsb[16] = {};
    bool any = false;
    for (const MidiClipEvent& event : events)
    {
        const int channel = event.status & 0x0F;
        if ((event.status & 0xF0) == 0xB0 && event.data1 == 0)
            bankMsb[channel] = event.data2;
        else if ((event.status & 0xF0) == 0xC0)
        {
            if (const PresetEntry* entry =
                    entries.choose(channel == 9 ? 128 : bankMsb[channel], event.data1, channel == 9))
                entry->request();
            any = true;
        }
    }
    if (!any)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        kicked = true;
        startLocked();
    }
    wake.notify_all();
}

bool PresetLoader::anyWanted()
{
    // Strong references keep the tables alive while their entries are scanned without the lock.
    std::vector<std::shared_ptr<PresetEntries>> live;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& weak : tables)
            if (auto table = weak.lock())
                live.push_back(std::move(table));
    }
    for (const auto& table : live)
        for (size_t i = 0; i < table->count; ++i)
            if (wantedAndUnbuilt(table->entries[i]))
                return true;
    return false;
}

bool PresetLoader::waitIdle(int timeoutMillis)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;)
    {
        // An entry stays wanted until its program is published (or it failed).
        if (!anyWanted())
            return true;
        std::unique_lock<std::mutex> lock(mutex);
        startLocked();
        // Makes the predicate in run() true, so a sleeping loader starts a pass at once.
        kicked = true;
        wake.notify_all();
        if (idle.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(pollMillis))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return !anyWanted();
    }
}

void PresetLoader::forgetThreadInChild() noexcept
{
    // Constructed over the old objects without destroying them: the mutex may have been held at
    // the fork, and destroying a joinable std::thread terminates the process. The fresh thread
    // object is not joinable, so startLocked() can start a new one.
    new (&mutex) std::mutex();
    new (&wake) std::condition_variable();
    new (&idle) std::condition_variable();
    new (&thread) std::thread();
}

void PresetLoader::run()
{
    std::vector<std::shared_ptr<PresetEntries>> live;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            // Cleared before the scan, so a kick arriving during the pass survives and triggers
            // another.
            kicked = false;
            for (const auto& weak : tables)
                if (auto table = weak.lock())
                    live.push_back(std::move(table));
        }
        size_t made = 0;
        for (const auto& table : live)
            for (size_t i = 0; i < table->count; ++i)
                if (wantedAndUnbuilt(table->entries[i]))
                {
                    build(*table, table->entries[i]);
                    ++made;
                }
        live.clear(); // a table released meanwhile ends here
        std::unique_lock<std::mutex> lock(mutex);
        idle.notify_all();
        // Entries may have been requested behind the scan, so it looks again before sleeping.
        // Failed builds count too, but are not retried, so this ends.
        if (made > 0)
            continue;
        // The timeout picks up flags set without a notification.
        wake.wait_for(lock, std::chrono::milliseconds(pollMillis), [this] { return stopping || kicked; });
    }
}
