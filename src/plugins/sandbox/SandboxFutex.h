#pragma once
// Waiting on and waking a word in memory shared with another process: the
// one pair of system calls a sandboxed plug-in's block makes on the audio
// thread. (platform/AddressWait waits within this process only.)
//
// Threads: any; no allocation, no lock.

#include <atomic>
#include <cstdint>

namespace sandboxFutex
{
// Returns when word no longer holds expected, when woken, or after
// timeoutNanoseconds (negative: no limit).
void waitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNanoseconds) noexcept;
void wake(std::atomic<uint32_t>& word) noexcept;
} // namespace sandboxFutex
