#include "capi/ExportGuard.h"

#include "engine/JsonText.h"

#include <atomic>
#include <chrono>
#include <exception>

namespace capi
{
namespace
{
std::recursive_timed_mutex& hostTurnLock()
{
    static std::recursive_timed_mutex lock;
    return lock;
}

// Set by a refused live note that found another export running; applied by
// the next export to take the turn, so the text still follows the refusal.
std::atomic<bool> liveNoteRefusalPending{false};

constexpr const char* liveNoteRefusedMessage = "MIDI queue is full.";
} // namespace

HostTurn takeHostTurn(AudioEngine& engine, int budgetMs)
{
    HostTurn held(hostTurnLock(), std::defer_lock);
    if (budgetMs < 0)
        held.lock();
    else
        (void)held.try_lock_for(std::chrono::milliseconds(budgetMs));
    if (held.owns_lock() && liveNoteRefusalPending.exchange(false, std::memory_order_acq_rel))
        engine.setLastError(liveNoteRefusedMessage);
    return held;
}

void noteLiveNoteRefused(AudioEngine& engine) noexcept
{
    try
    {
        HostTurn held(hostTurnLock(), std::try_to_lock);
        if (held.owns_lock())
        {
            engine.setLastError(liveNoteRefusedMessage);
            return;
        }
    }
    catch (...)
    {
    }
    liveNoteRefusalPending.store(true, std::memory_order_release);
}

void noteUnexpectedFailure() noexcept
{
    try
    {
        std::string message = "Unexpected engine failure.";
        try
        {
            throw;
        }
        catch (const std::exception& e)
        {
            message = std::string("Unexpected engine failure: ") + e.what() + ".";
        }
        catch (...)
        {
        }
        AudioEngine& engine = theEngine();
        const HostTurn held = takeHostTurn(engine, -1);
        engine.setLastError(message);
    }
    catch (...)
    {
    }
}

const char* validUtf8Copy(std::string& copy, const char* text)
{
    copy.clear();
    if (text != nullptr)
        appendValidUtf8(copy, text);
    return copy.c_str();
}
} // namespace capi
