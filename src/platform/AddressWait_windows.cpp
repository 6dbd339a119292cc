/*
 * Waits on the word's own address and wakes by that same address; nothing is registered
 * beforehand.
 */
#include "platform/AddressWait.h"

#include <climits>
#include <windows.h>

namespace platform
{
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the word is waited on in place");

void waitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNanoseconds) noexcept
{
    // Milliseconds, rounded up: a short slice still sleeps rather than spins.
    const DWORD milliseconds =
        timeoutNanoseconds < 0 ? INFINITE : static_cast<DWORD>((timeoutNanoseconds + 999999) / 1000000);
    // The word is compared with expected before sleeping. A 1 ns timeout was rounded up to 1 ms,
    // 1000001 ns to 2 ms.
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof(expected), milliseconds);
}

void wakeWaiters(std::atomic<uint32_t>& word, int count) noexcept
{
    // The system wakes either one waiter or all, so other counts loop; zero or less wakes none.
    if (count == 1)
        WakeByAddressSingle(reinterpret_cast<PVOID>(&word));
    else if (count == INT_MAX)
        WakeByAddressAll(reinterpret_cast<PVOID>(&word));
    else
        for (int i = 0; i < count; ++i)
            WakeByAddressSingle(reinterpret_cast<PVOID>(&word));
}
} // namespace platform
