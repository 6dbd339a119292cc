#pragma once
// The one wrapper every export goes through, so that each export is a single
// forward to the engine. engineCall
//  - takes the host turn: one export runs at a time, whichever host threads
//    call, and a call waits until the running one has returned (the audio
//    thread never takes the turn);
//  - lets no exception out: a throw becomes the failure result, and for the
//    exports that report failures, an "Unexpected engine failure" last error;
//  - returns booleans as exactly 0 or 1;
//  - returns texts as a copy owned by the calling thread, one per export, in
//    valid UTF-8: a text one thread reads is never rewritten by another
//    thread's call, and stays until this thread calls the same export again.

#include "OrvanelAudioEngine.h"

#include "engine/AudioEngine.h"

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace capi
{
// How an export meets the calls of other threads.
enum class Turn
{
    // Runs alone: waits until no other export runs.
    exclusive,
    // As exclusive, on the home thread of the plug-in host only (the editor
    // functions); on any other thread the export fails at once (OpenVST3Editor
    // with its message for this case).
    homeThread,
    // As homeThread, and runs only if the turn comes within the call's own
    // time budget (the editor loop, whose first argument is that budget);
    // otherwise returns the failure result.
    homeThreadWithinBudget,
    // As exclusive, but while the export that holds the turn waits for
    // plug-in code on another thread (plugins/host/PluginCallBound.h), runs beside
    // it, one such export at a time (status queries: they never enter
    // plug-in code or need JUCE's message thread).
    besidePluginCalls,
    // Runs at once beside anything else and never waits (live notes: the
    // senders share the queue through LiveNoteSenders). A refusal sets the
    // last error at once when no other export runs, otherwise at the start
    // of the next export to run.
    lockFree,
    // The host's own audio thread (RenderAudioBlock): runs at once, takes
    // no lock and allocates nothing; a refusal's text (static) is set as the
    // last error at the start of the next export to run.
    audioThread,
    // Runs at once beside anything else, without the host turn (the event
    // callback's setter, which may wait for a callback that itself waits for
    // the turn).
    unserialized,
};

// Whether a throw from below sets the last error.
enum class OnThrow
{
    setLastError,
    leaveLastError,
};

// The turn of one call, held from its start to its end. While it is held
// the calling thread is JUCE's message thread (see plugins/host/MessageThreadTurn.h).
class HostTurn
{
public:
    // Waits for the turn (budgetMs < 0: as long as it takes) and applies a
    // refusal a lock-free call left. held() is false when the budget ran out.
    // besidePluginCalls: also takes the turn an export lends while it waits
    // for a plug-in (then the thread is not made the message thread, and
    // nothing but the call's own body runs).
    HostTurn(AudioEngine& engine, int budgetMs, bool besidePluginCalls = false);
    ~HostTurn();
    HostTurn(const HostTurn&) = delete;
    HostTurn& operator=(const HostTurn&) = delete;

    bool held() const noexcept { return lock.owns_lock() || lent.owns_lock(); }

private:
    std::unique_lock<std::recursive_mutex> lock;
    std::unique_lock<std::mutex> lent;
    bool pluginHostBefore = false;
};

// False when a home-thread export is called from another thread.
bool onHomeThread() noexcept;

// The refusal of OpenVST3Editor off the home thread.
void noteNotHomeThread(AudioEngine& engine);

// A lock-free call was refused: "MIDI queue is full.", or the given message
// (a text with static storage).
void noteLiveNoteRefused(AudioEngine& engine, const char* message = nullptr) noexcept;

// The audio thread's refusal (a text with static storage), for the next
// export to set as the last error. An atomic store only.
void noteRefusalForNextCall(const char* message) noexcept;

// Inside a catch block: sets the last error from the exception in flight.
void noteUnexpectedFailure() noexcept;

// A number of its own for each text export, made on its first call.
int newTextSlot() noexcept;

// Copies text (NULL gives "") as valid UTF-8 into the calling thread's copy
// number slot and returns it. The copies are freed when the thread ends
// (or, for the thread that unloads the library, then).
const char* threadTextCopy(int slot, const char* text);

template <class Raw> struct CResult
{
    using Type = Raw;
    static Type failure() noexcept { return Type{}; }
};
template <> struct CResult<bool>
{
    using Type = OrvanelBool;
    static Type failure() noexcept { return 0; }
};
template <> struct CResult<const char*>
{
    using Type = const char*;
    static Type failure() noexcept { return ""; }
};
template <> struct CResult<void>
{
    using Type = void;
    static void failure() noexcept {}
};

template <Turn turn, OnThrow onThrow, class Body>
auto engineCall(Body body, int budgetMs = -1) noexcept ->
    typename CResult<std::invoke_result_t<Body, AudioEngine&>>::Type
{
    using Raw = std::invoke_result_t<Body, AudioEngine&>;
    using Result = CResult<Raw>;
    try
    {
        AudioEngine& engine = theEngine();
        if constexpr (turn == Turn::lockFree)
        {
            static_assert(std::is_same_v<Raw, bool>, "lock-free exports return whether they were accepted");
            const bool accepted = body(engine);
            if (!accepted)
                noteLiveNoteRefused(engine, engine.takeLiveRefusal());
            return accepted ? 1 : 0;
        }
        else if constexpr (turn == Turn::unserialized)
        {
            static_assert(std::is_void_v<Raw>, "unserialized exports return nothing");
            body(engine);
        }
        else if constexpr (turn == Turn::audioThread)
        {
            static_assert(std::is_same_v<Raw, bool>, "audio-thread exports return whether they rendered");
            const bool done = body(engine);
            if (!done)
                noteRefusalForNextCall(engine.takeHostBlockRefusal());
            return done ? 1 : 0;
        }
        else
        {
            const HostTurn held(engine,
                                turn == Turn::homeThreadWithinBudget ? (budgetMs > 0 ? budgetMs : 0) : -1,
                                turn == Turn::besidePluginCalls);
            if (!held.held())
                return Result::failure();
            if constexpr (turn == Turn::homeThread || turn == Turn::homeThreadWithinBudget)
            {
                if (!onHomeThread())
                {
                    if constexpr (onThrow == OnThrow::setLastError)
                        noteNotHomeThread(engine);
                    return Result::failure();
                }
            }
            if constexpr (std::is_void_v<Raw>)
                body(engine);
            else if constexpr (std::is_same_v<Raw, bool>)
                return body(engine) ? 1 : 0;
            else if constexpr (std::is_same_v<Raw, const char*>)
            {
                // One slot per export: each body is a type of its own.
                static const int slot = newTextSlot();
                return threadTextCopy(slot, body(engine));
            }
            else
                return body(engine);
        }
    }
    catch (...)
    {
        if constexpr (onThrow == OnThrow::setLastError)
            noteUnexpectedFailure();
        return Result::failure();
    }
}
} // namespace capi
