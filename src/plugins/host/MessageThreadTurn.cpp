/*
 * Hands JUCE's message-thread role to the calling thread, keeps the home thread as an atomic id
 * whose default value means none, and forwards turn lending to two hooks.
 */
#include "plugins/host/MessageThreadTurn.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace
{
// Written and read under the C interface's turn; atomic so that a reader
// outside it (a test) sees a whole value.
std::atomic<std::thread::id> home{};
std::atomic<void (*)() noexcept> lendHook{nullptr};
std::atomic<void (*)() noexcept> reclaimHook{nullptr};
} // namespace

namespace messageThreadTurn
{
bool borrow() noexcept
{
    // Looking the manager up without creating it keeps this query from starting JUCE.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr)
        return false;
    if (!manager->isThisTheMessageThread())
        manager->setCurrentThreadAsMessageThread();
    return true;
}

void settle(bool existedBefore) noexcept
{
    const bool existsNow = juce::MessageManager::getInstanceWithoutCreating() != nullptr;
    // A manager that existed before the call but has no recorded home also takes the caller;
    // otherwise a recorded home survives calls from other threads.
    if (!existsNow)
        home.store(std::thread::id());
    else if (!existedBefore || home.load() == std::thread::id())
        home.store(std::this_thread::get_id());
}

bool isHomeOrNone() noexcept
{
    // One load, so both comparisons judge the same value.
    const std::thread::id current = home.load();
    return current == std::thread::id() || current == std::this_thread::get_id();
}
} // namespace messageThreadTurn

namespace messageThreadTurn
{
void setTurnLending(void (*lend)() noexcept, void (*reclaim)() noexcept) noexcept
{
    lendHook.store(lend);
    reclaimHook.store(reclaim);
}

void lendTurn() noexcept
{
    // The pointer tested is the one called, even if the hook is replaced in between.
    if (auto* lend = lendHook.load())
        lend();
}

void reclaimTurn() noexcept
{
    if (auto* reclaim = reclaimHook.load())
        reclaim();
}
} // namespace messageThreadTurn
