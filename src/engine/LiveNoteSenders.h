#pragma once
// Lets several host threads share the producer side of the live note queue,
// which takes one producer at a time. Senders take turns on one atomic flag
// held only for a push (a few instructions); the audio thread never touches
// it, and one sender alone finds it free every time.
//
// Threads: any host thread; never the audio thread.

#include <atomic>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class LiveNoteSenders
{
public:
    void lock() noexcept
    {
        for (unsigned spins = 0; busy.test_and_set(std::memory_order_acquire); ++spins)
        {
            // Another sender is inside a push; if it was preempted there,
            // give it the core instead of spinning on.
            if (spins < 64)
                pause();
            else
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { busy.clear(std::memory_order_release); }

private:
    static void pause() noexcept
    {
#if defined(__SSE2__)
        _mm_pause();
#endif
    }

    std::atomic_flag busy = ATOMIC_FLAG_INIT;
};
