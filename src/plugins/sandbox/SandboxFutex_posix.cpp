/*
 * Makes the Linux futex calls for a timed wait and a wake, without the private flag, so that the
 * word may lie in memory two processes map at different addresses.
 */
#include "plugins/sandbox/SandboxFutex.h"

#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sandboxFutex
{
// Not inlined: the real-time probe names these as the calls a block may make.
__attribute__((noinline)) void waitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected,
                                              int64_t timeoutNanoseconds) noexcept
{
    // A relative time: 1500000000 ns becomes 1 s and 500000000 ns.
    const timespec timeout{static_cast<time_t>(timeoutNanoseconds / 1000000000),
                           static_cast<long>(timeoutNanoseconds % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected,
            timeoutNanoseconds < 0 ? nullptr : &timeout, nullptr, 0);
}

__attribute__((noinline)) void wake(std::atomic<uint32_t>& word) noexcept
{
    // Wakes one waiter at most.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
} // namespace sandboxFutex
