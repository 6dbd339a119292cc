/*
 * Waits and wakes both use the private futex operations, which match each other only within one
 * process.
 */
#include "platform/AddressWait.h"

#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform
{
void waitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNanoseconds) noexcept
{
    const timespec timeout{static_cast<time_t>(timeoutNanoseconds / 1000000000),
                           static_cast<long>(timeoutNanoseconds % 1000000000)};
    // The kernel compares the word with expected again before sleeping, so a change made just
    // before this call is not slept through.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            timeoutNanoseconds < 0 ? nullptr : &timeout, nullptr, 0);
}

void wakeWaiters(std::atomic<uint32_t>& word, int count) noexcept
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
} // namespace platform
