#include "plugins/host/PluginCallBound.h"
#include "core/LibraryPin.h"

#include "plugins/host/MessageThreadTurn.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pluginCallBound
{
namespace
{
struct CallState
{
    std::mutex lock;
    bool started = false;
    bool done = false;
    bool givenUp = false;
};

void becomeMessageThread() noexcept
{
    if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
        manager->setCurrentThreadAsMessageThread();
}
} // namespace

std::mutex& callLock()
{
    static std::mutex lock;
    return lock;
}

namespace detail
{
Outcome runBounded(int timeoutMs, std::function<void()> work, std::function<void(bool givenUp)> afterWork)
{
    auto state = std::make_shared<CallState>();
    auto body = [state, work = std::move(work), afterWork = std::move(afterWork)]() noexcept
    {
        const std::lock_guard<std::mutex> serial(callLock());
        bool givenUp = false;
        {
            const std::lock_guard<std::mutex> held(state->lock);
            givenUp = state->givenUp;
            state->started = !givenUp;
        }
        if (!givenUp)
        {
            becomeMessageThread();
            try
            {
                work();
            }
            catch (...)
            {
            }
            const std::lock_guard<std::mutex> held(state->lock);
            state->done = true;
            givenUp = state->givenUp;
        }
        try
        {
            afterWork(givenUp);
        }
        catch (...)
        {
        }
    };
    std::thread worker;
    try
    {
        worker = std::thread(body);
    }
    catch (...)
    {
        // No thread to bound it with: the call runs here, as it always could.
        body();
        return Outcome::returned;
    }

    // Polled in 1 ms steps rather than a timed wait, which ThreadSanitizer
    // does not follow; the limit is given in milliseconds.
    messageThreadTurn::lendTurn();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    Outcome outcome = Outcome::returned;
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> held(state->lock);
            if (state->done)
                break;
            if (std::chrono::steady_clock::now() >= deadline)
            {
                state->givenUp = true;
                outcome = state->started ? Outcome::notAnswered : Outcome::behindOther;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A finished call is joined: its last instructions are this library's,
    // which the host may unload right after.
    if (outcome == Outcome::returned)
        worker.join();
    else
    {
        keepLibraryLoaded();
        worker.detach();
    }
    messageThreadTurn::reclaimTurn();
    becomeMessageThread();
    return outcome;
}
} // namespace detail
} // namespace pluginCallBound
