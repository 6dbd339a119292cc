#include "render/Transport.h"

#include <cmath>
#include <limits>

void Transport::play() noexcept
{
    playing.store(true, std::memory_order_release);
}

void Transport::stop() noexcept
{
    playing.store(false, std::memory_order_release);
}

bool Transport::isPlaying() const noexcept
{
    return playing.load(std::memory_order_acquire);
}

int64_t Transport::getPositionSamples() const noexcept
{
    return positionSamples.load(std::memory_order_acquire);
}

double Transport::getBpm() const noexcept
{
    return bpm.load(std::memory_order_acquire);
}

double Transport::getSampleRate() const noexcept
{
    return sampleRate.load(std::memory_order_relaxed);
}

void Transport::setPositionSamples(int64_t position) noexcept
{
    positionSamples.store(position > 0 ? position : 0, std::memory_order_release);
}

void Transport::setBpm(double value) noexcept
{
    // Written so that NaN also ends at the lower bound.
    bpm.store(value > 1.0 ? value : 1.0, std::memory_order_release);
}

void Transport::setSampleRate(double rate) noexcept
{
    sampleRate.store(rate > 8000.0 ? rate : 8000.0, std::memory_order_relaxed);
}

void Transport::advance(int numSamples) noexcept
{
    if (numSamples <= 0 || !playing.load(std::memory_order_acquire))
        return;
    // One atomic step that also stops at the largest position instead of
    // wrapping into negative positions; only the host's stores can race it.
    constexpr int64_t maxPosition = std::numeric_limits<int64_t>::max();
    int64_t current = positionSamples.load(std::memory_order_relaxed);
    int64_t next;
    do
    {
        next = current > maxPosition - numSamples ? maxPosition : current + numSamples;
    } while (!positionSamples.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed));
}

int64_t Transport::beatsToSamples(double beats) const noexcept
{
    const double samples =
        60.0 / bpm.load(std::memory_order_acquire) * sampleRate.load(std::memory_order_relaxed) * beats;
    if (std::isnan(samples))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (samples >= limit)
        return std::numeric_limits<int64_t>::max();
    if (samples <= -limit)
        return std::numeric_limits<int64_t>::min();
    return std::llround(samples);
}

bool Transport::setLoop(int64_t start, int64_t end, bool enabled) noexcept
{
    if (!(start >= 0 && start < end))
        return false;
    // Odd while writing: a reader that sees it, or a change of it, reads again.
    loopSequence.fetch_add(1, std::memory_order_acq_rel);
    loopStart.store(start, std::memory_order_relaxed);
    loopEnd.store(end, std::memory_order_relaxed);
    loopEnabled.store(enabled, std::memory_order_relaxed);
    loopSequence.fetch_add(1, std::memory_order_release);
    return true;
}

void Transport::clearLoop() noexcept
{
    loopSequence.fetch_add(1, std::memory_order_acq_rel);
    loopStart.store(0, std::memory_order_relaxed);
    loopEnd.store(0, std::memory_order_relaxed);
    loopEnabled.store(false, std::memory_order_relaxed);
    loopSequence.fetch_add(1, std::memory_order_release);
}

bool Transport::getLoop(int64_t& start, int64_t& end) const noexcept
{
    bool enabled = false;
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        const uint64_t before = loopSequence.load(std::memory_order_acquire);
        start = loopStart.load(std::memory_order_relaxed);
        end = loopEnd.load(std::memory_order_relaxed);
        enabled = loopEnabled.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && loopSequence.load(std::memory_order_relaxed) == before)
            return enabled;
    }
    return false; // a host rewriting it without pause: this block does not loop
}
