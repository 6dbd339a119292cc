#pragma once
// Sleeping on a 32-bit word until another thread changes it and wakes it:
// futex on Linux, WaitOnAddress on Windows. Wakes may be spurious.

#include <atomic>
#include <cstdint>

namespace platform
{
// Returns at once when word no longer holds expected; otherwise sleeps until
// woken or timeoutNanoseconds passed (negative: no limit).
void waitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNanoseconds) noexcept;
void wakeWaiters(std::atomic<uint32_t>& word, int count) noexcept;
} // namespace platform
