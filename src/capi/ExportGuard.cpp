#include "capi/ExportGuard.h"

#include "core/JsonText.h"
#include "engine/MessageThreadTurn.h"
#include "platform/ForkHandler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace capi
{
namespace
{
std::recursive_mutex& hostTurnLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// The turn an export lends while it waits for a plug-in: held by the one
// export that runs beside it, and by the lender to start and end the loan.
std::mutex& lentTurnLock()
{
    static std::mutex lock;
    return lock;
}
std::atomic<bool> turnLent{false};

// Wakes the status exports that wait for the turn or for a loan of it.
std::mutex& turnSignalLock()
{
    static std::mutex lock;
    return lock;
}
std::condition_variable& turnSignal()
{
    static std::condition_variable signal;
    return signal;
}
void signalTurnChange() noexcept
{
    {
        // Taken and left, so a waiter that found the turn held is waiting
        // by now and sees this.
        const std::lock_guard<std::mutex> held(turnSignalLock());
    }
    turnSignal().notify_all();
}

void lendTurn() noexcept
{
    {
        const std::lock_guard<std::mutex> held(lentTurnLock());
        turnLent.store(true);
    }
    signalTurnChange();
}

void reclaimTurn() noexcept
{
    const std::lock_guard<std::mutex> held(lentTurnLock());
    turnLent.store(false);
}
const bool turnLendingHooks = (messageThreadTurn::setTurnLending(lendTurn, reclaimTurn), true);

// A child made by fork has only the thread that forked, which was not inside
// an export: a turn another thread of the parent held is nobody's there.
void freeHostTurnInChild() noexcept
{
    new (&hostTurnLock()) std::recursive_mutex();
    new (&lentTurnLock()) std::mutex();
    new (&turnSignalLock()) std::mutex();
    new (&turnSignal()) std::condition_variable();
    turnLent.store(false);
}
const bool hostTurnForkHandler = platform::runInForkedChild(freeHostTurnInChild);

// For the engine's release at exit: the turn is held, and not by this thread.
bool turnHeldElsewhere() noexcept
{
    std::recursive_mutex& lock = hostTurnLock();
    if (!lock.try_lock())
        return true;
    lock.unlock();
    return false;
}
const bool exitCheckInstalled = (setExportRunsElsewhereCheck(turnHeldElsewhere), true);

// Set by a refused live note that found another export running; applied by
// the next export to take the turn, so the text still follows the refusal.
std::atomic<const char*> liveNoteRefusalPending{nullptr};

constexpr const char* liveNoteRefusedMessage = "MIDI queue is full.";
} // namespace

HostTurn::HostTurn(AudioEngine& engine, int budgetMs, bool besidePluginCalls)
    : lock(hostTurnLock(), std::defer_lock), lent(lentTurnLock(), std::defer_lock)
{
    (void)hostTurnForkHandler;
    (void)turnLendingHooks;
    (void)exitCheckInstalled;
    if (besidePluginCalls)
    {
        // The turn itself, or the one lent meanwhile, whichever comes first,
        // within the budget when there is one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
        for (;;)
        {
            {
                std::unique_lock<std::mutex> waiting(turnSignalLock());
                const auto ready = [this] { return lock.try_lock() || turnLent.load(); };
                if (budgetMs < 0)
                    turnSignal().wait(waiting, ready);
                else if (!turnSignal().wait_until(waiting, deadline, ready))
                    return;
            }
            if (lock.owns_lock())
                break;
            lent.lock();
            if (turnLent.load())
                return;
            lent.unlock();
        }
    }
    else if (budgetMs < 0)
        lock.lock();
    else if (!lock.try_lock())
    {
        // Polled rather than a timed lock: ThreadSanitizer does not follow
        // the clock-based lock that a timed mutex uses, and 1 ms steps are
        // fine grain for a budget given in milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
        do
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (!lock.try_lock());
    }
    pluginHostBefore = messageThreadTurn::borrow();
    if (const char* refusal = liveNoteRefusalPending.exchange(nullptr, std::memory_order_acq_rel))
        engine.setLastError(refusal);
    // An offline render that has ended gives the renderer back before the
    // call touches what it held.
    try
    {
        engine.settleOfflineRender();
    }
    catch (...)
    {
    }
}

HostTurn::~HostTurn()
{
    if (!lock.owns_lock())
        return;
    messageThreadTurn::settle(pluginHostBefore);
    lock.unlock();
    signalTurnChange();
}

bool onHomeThread() noexcept
{
    return messageThreadTurn::isHomeOrNone();
}

void noteNotHomeThread(AudioEngine& engine)
{
    // The plug-in host's own words for an editor asked for off its thread.
    engine.setLastError("Could not acquire JUCE message manager lock for the VST3 GUI.");
}

void noteLiveNoteRefused(AudioEngine& engine, const char* message) noexcept
{
    if (message == nullptr)
        message = liveNoteRefusedMessage;
    try
    {
        std::unique_lock<std::recursive_mutex> held(hostTurnLock(), std::try_to_lock);
        if (held.owns_lock())
        {
            engine.setLastError(message);
            return;
        }
    }
    catch (...)
    {
    }
    liveNoteRefusalPending.store(message, std::memory_order_release);
}

void noteRefusalForNextCall(const char* message) noexcept
{
    if (message != nullptr)
        liveNoteRefusalPending.store(message, std::memory_order_release);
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
        const HostTurn held(engine, -1);
        engine.setLastError(message);
    }
    catch (...)
    {
    }
}

namespace
{
// The result texts of one thread, one per text export. Kept under a POSIX
// key rather than in thread_local objects: a thread_local with a destructor
// would pin the library in memory, so dlclose could never unload it.
struct ThreadTexts
{
    // Each text on its own: growing the list must not move a text that a
    // caller still reads (a short one lives inside its std::string).
    std::vector<std::unique_ptr<std::string>> texts;
};

void freeThreadTexts(void* texts) noexcept
{
    delete static_cast<ThreadTexts*>(texts);
}

class ThreadTextsKey
{
public:
    ThreadTextsKey() noexcept { created = pthread_key_create(&key, freeThreadTexts) == 0; }
    // At unload: the key goes, so no thread ending later calls into the
    // unloaded code; the unloading thread's own texts are freed here, those
    // of other live threads are left behind.
    ~ThreadTextsKey()
    {
        if (!created)
            return;
        freeThreadTexts(pthread_getspecific(key));
        pthread_key_delete(key);
    }
    ThreadTextsKey(const ThreadTextsKey&) = delete;
    ThreadTextsKey& operator=(const ThreadTextsKey&) = delete;

    ThreadTexts& forThisThread()
    {
        if (!created)
            throw std::runtime_error("no thread key for result texts");
        auto* texts = static_cast<ThreadTexts*>(pthread_getspecific(key));
        if (texts == nullptr)
        {
            auto fresh = std::make_unique<ThreadTexts>();
            if (pthread_setspecific(key, fresh.get()) != 0)
                throw std::runtime_error("no thread slot for result texts");
            texts = fresh.release();
        }
        return *texts;
    }

private:
    pthread_key_t key{};
    bool created = false;
};

ThreadTextsKey threadTextsKey;
} // namespace

int newTextSlot() noexcept
{
    static std::atomic<int> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

const char* threadTextCopy(int slot, const char* text)
{
    ThreadTexts& own = threadTextsKey.forThisThread();
    if (own.texts.size() <= static_cast<size_t>(slot))
        own.texts.resize(static_cast<size_t>(slot) + 1);
    auto& entry = own.texts[static_cast<size_t>(slot)];
    if (entry == nullptr)
        entry = std::make_unique<std::string>();
    std::string& copy = *entry;
    copy.clear();
    if (text != nullptr)
        appendValidUtf8(copy, text);
    return copy.c_str();
}
} // namespace capi
