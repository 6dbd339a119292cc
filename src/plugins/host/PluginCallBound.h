#pragma once
// Bounds a call into plug-in code (creating a plug-in, and what is done to it
// before it is hosted): the call runs on a thread of its own, which is JUCE's
// message thread while it runs, and the caller waits for it at most a time
// limit, lending the host turn meanwhile (MessageThreadTurn.h) so that the
// status exports of other threads do not wait behind a plug-in. The calling
// thread dispatches no message meanwhile: what it would dispatch could touch
// the objects the call is still making.
//
// A call that is given up cannot be stopped: its thread is left running (it
// is never joined, and the library must stay loaded while it runs). What it
// makes if it ever returns is handed to `abandon` on that thread, which must
// leave it (leak it) rather than destroy it, since that thread is no longer
// the message thread. Calls run one at a time (JUCE's plug-in host keeps
// state, such as its module cache, that is not shared safely): a call made
// while a given-up one is still running waits for it within its own limit,
// and does not start at all when it is given up first.
//
// Threads: a host thread holding the host turn.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pluginCallBound
{
enum class Outcome
{
    returned,    // the call returned in time
    notAnswered, // it was given up while it ran
    behindOther  // it was given up before it could start: a given-up call still runs
};

// Held by each call while it runs; a caller that runs plug-in code on its own
// thread instead (unbounded) holds it too, or does not run it.
std::mutex& callLock();

namespace detail
{
// Runs work, then afterWork(givenUp), on a thread of its own (on this one,
// unbounded, when no thread can be started), and waits at most timeoutMs
// for work to return. givenUp tells afterWork that the caller stopped
// waiting first; work does not run at all when that came before its start.
Outcome runBounded(int timeoutMs, std::function<void()> work, std::function<void(bool givenUp)> afterWork);
} // namespace detail

// Outcome::returned, with result set, when work returned within timeoutMs;
// otherwise it was given up (then abandon gets what work makes, on work's
// thread). The calling thread is JUCE's message thread again either way.
template <class Result>
Outcome run(int timeoutMs, std::function<Result()> work, Result& result, void (*abandon)(Result&))
{
    auto made = std::make_shared<Result>();
    const Outcome outcome = detail::runBounded(
        timeoutMs, [made, work = std::move(work)]() { *made = work(); },
        [made, abandon](bool givenUp)
        {
            if (givenUp)
                abandon(*made);
        });
    if (outcome == Outcome::returned)
        result = std::move(*made);
    return outcome;
}
} // namespace pluginCallBound
