/*
 * Runs a job on a detached thread while the caller polls for its end until a deadline. Both
 * threads meet in one CallState, whose lock settles the outcome once: either the worker marks the
 * job done first, or the caller marks it given up. The worker then hands that verdict to
 * afterWork.
 */
#include "vst3/PluginCallBound.h"

#include "vst3/MessageThreadTurn.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace pluginCallBound::detail
{
namespace
{
// Owned jointly through a shared_ptr, so a worker that outlasts its caller still has a state to
// write to.
struct CallState
{
    std::mutex lock;
    bool done = false;
    bool givenUp = false;
};

void becomeMessageThread() noexcept
{
    if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
        manager->setCurrentThreadAsMessageThread();
}
} // namespace

bool runBounded(int timeoutMs, std::function<void()> work, std::function<void(bool givenUp)> afterWork)
{
    auto state = std::make_shared<CallState>();
    auto body = [state, work = std::move(work), afterWork = std::move(afterWork)]() noexcept
    {
        becomeMessageThread();
        try
        {
            // A throw is swallowed and still counts as done, so the caller gets true.
            work();
        }
        catch (...)
        {
        }
        bool givenUp = false;
        {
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
    try
    {
        // The thread gets a copy, which leaves body intact for the fallback below.
        std::thread(body).detach();
    }
    catch (...)
    {
        // No thread to bound it with: the call runs here, as it always could.
        body();
        return true;
    }

    // Polled in 1 ms steps rather than a timed wait, which ThreadSanitizer
    // does not follow; the limit is given in milliseconds.
    messageThreadTurn::lendTurn();
    // A timeoutMs of 0 or -5 becomes 1 ms.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    bool inTime = false;
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> held(state->lock);
            // Tested before the deadline, so work that ended during the last sleep is still in
            // time.
            if (state->done)
            {
                inTime = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                state->givenUp = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    messageThreadTurn::reclaimTurn();
    becomeMessageThread();
    return inTime;
}
} // namespace pluginCallBound::detail
