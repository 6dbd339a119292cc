#pragma once
// Bounds a call into plug-in code (creating a plug-in, and what is done to it
// before it is hosted): the call runs on a thread of its own, which is JUCE's
// message thread while it runs, and the caller waits for it at most a time
// limit, lending the host turn meanwhile (MessageThreadTurn.h) so that the
// status exports of other threads do not wait behind a plug-in.
//
// A call that is given up cannot be stopped: its thread is left running (it
// is never joined, and the library must stay loaded while it runs). What it
// makes if it ever returns is handed to `abandon` on that thread, which must
// leave it (leak it) rather than destroy it, since that thread is no longer
// the message thread. JUCE's own code that runs after the plug-in returns
// there runs beside the exports that followed.
//
// Threads: a host thread holding the host turn.

#include <functional>
#include <memory>
#include <utility>

namespace pluginCallBound
{
namespace detail
{
// Runs work, then afterWork(givenUp), on a thread of its own (on this one,
// unbounded, when no thread can be started), and waits at most timeoutMs
// for work to return. givenUp tells afterWork that the caller stopped
// waiting first.
bool runBounded(int timeoutMs, std::function<void()> work, std::function<void(bool givenUp)> afterWork);
} // namespace detail

// True, with result set, when work returned within timeoutMs; false when it
// was given up (then abandon gets what work makes, on work's thread). The
// calling thread is JUCE's message thread again either way. The calling
// thread dispatches no message meanwhile: what it would dispatch could touch
// the objects the work is still making.
template <class Result>
bool run(int timeoutMs, std::function<Result()> work, Result& result, void (*abandon)(Result&))
{
    auto made = std::make_shared<Result>();
    const bool inTime = detail::runBounded(
        timeoutMs, [made, work = std::move(work)]() { *made = work(); },
        [made, abandon](bool givenUp)
        {
            if (givenUp)
                abandon(*made);
        });
    if (inTime)
        result = std::move(*made);
    return inTime;
}
} // namespace pluginCallBound
