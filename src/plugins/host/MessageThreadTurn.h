#pragma once
// Lets host calls from any thread use the plug-in host, which JUCE ties to
// one "message thread": plug-ins are created there (from any other thread
// JUCE posts the creation to it and waits until it is dispatched, which a
// host thread that waits for the same call never does), and editor windows
// are built and served there.
//
// The C interface runs one call at a time, so while a call runs no other
// thread touches JUCE: the calling thread becomes JUCE's message thread for
// its call (borrow). The editor functions stay with the home thread, the one
// that started the plug-in host, so that windows are always served by one
// thread; a call from the home thread takes JUCE back at its start.
//
// Threads: any host thread, only while holding the C interface's turn.

namespace messageThreadTurn
{
// Before a call: makes the calling thread JUCE's message thread when a
// plug-in host exists, and returns whether one existed.
bool borrow() noexcept;

// After a call: the calling thread becomes the home thread when the call
// started the plug-in host (existedBefore false, one exists now); the home
// is forgotten when the call ended it.
void settle(bool existedBefore) noexcept;

// True when the calling thread is the home thread, or when there is none
// (no plug-in host yet: the call that starts it makes its thread the home).
bool isHomeOrNone() noexcept;

// While a call waits for plug-in code that runs on another thread (see
// PluginCallBound.h), the exports that never enter plug-in code or JUCE may
// run beside it: lendTurn lets them, reclaimTurn ends that, waiting for the
// one that runs. The C interface provides both (setTurnLending); without it
// they do nothing.
void setTurnLending(void (*lend)() noexcept, void (*reclaim)() noexcept) noexcept;
void lendTurn() noexcept;
void reclaimTurn() noexcept;
} // namespace messageThreadTurn
