#include "render/RenderCommandQueue.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace
{
using Clock = std::chrono::steady_clock;

// A renderer that is inside a block when the host must take the state: how
// long the host waits for that one block to end.
constexpr auto blockEndWait = std::chrono::seconds(2);

// Every live queue, for the fork handler; a slot is free when null.
constexpr int registrySlots = 64;
std::atomic<RenderCommandQueue*> registry[registrySlots];

void forgetRenderersInChild() noexcept
{
    for (auto& slot : registry)
        if (RenderCommandQueue* queue = slot.load(std::memory_order_acquire))
            queue->forgetRenderersAfterFork();
}

const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetRenderersInChild) == 0;

void pause(int round) noexcept
{
    if (round < 64)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 50 : 500));
}
} // namespace

RenderCommandQueue::RenderCommandQueue()
    : forward(new std::atomic<RenderCommand*>[ringSize]), returned(new std::atomic<RenderCommand*>[ringSize])
{
    for (size_t i = 0; i < ringSize; ++i)
    {
        forward[i].store(nullptr, std::memory_order_relaxed);
        returned[i].store(nullptr, std::memory_order_relaxed);
    }
    (void)forkHandlerRegistered;
    for (auto& slot : registry)
    {
        RenderCommandQueue* expected = nullptr;
        if (slot.compare_exchange_strong(expected, this, std::memory_order_acq_rel))
            break;
    }
}

void RenderCommandQueue::forgetRenderersAfterFork() noexcept
{
    // The child has none of the parent's threads: no renderer, and no other
    // host thread that could hold the host mutex. What the rings held may be
    // half taken by a block the fork cut off; it is abandoned, not applied.
    new (&hostMutex) std::mutex();
    owner.store(idle, std::memory_order_relaxed);
    rendererActive.store(false, std::memory_order_relaxed);
    forwardHead.store(0, std::memory_order_relaxed);
    forwardTail.store(0, std::memory_order_relaxed);
    returnHead.store(0, std::memory_order_relaxed);
    returnTail.store(0, std::memory_order_relaxed);
    appliedSequence.store(nextSequence, std::memory_order_relaxed);
}

RenderCommandQueue::~RenderCommandQueue()
{
    for (auto& slot : registry)
    {
        RenderCommandQueue* expected = this;
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            break;
    }
    // Whoever destroys the queue has stopped every renderer: what is still
    // pending is applied, so nothing it owns is lost unapplied.
    try
    {
        setRendererActive(false);
    }
    catch (...)
    {
    }
}

void RenderCommandQueue::acquireToken()
{
    const auto deadline = Clock::now() + blockEndWait;
    for (int round = 0;; ++round)
    {
        int expected = idle;
        if (owner.compare_exchange_weak(expected, host, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // Only a renderer inside one block can hold it: that block ends. A
        // renderer hung inside a block leaves the state to it.
        if (Clock::now() > deadline)
            throw std::runtime_error("the renderer did not finish its block");
        pause(round);
    }
}

void RenderCommandQueue::releaseToken() noexcept
{
    owner.store(idle, std::memory_order_release);
}

bool RenderCommandQueue::pushForward(RenderCommand* command) noexcept
{
    const uint64_t tail = forwardTail.load(std::memory_order_relaxed);
    if (tail - forwardHead.load(std::memory_order_acquire) >= ringSize)
        return false;
    forward[tail % ringSize].store(command, std::memory_order_relaxed);
    forwardTail.store(tail + 1, std::memory_order_release);
    return true;
}

void RenderCommandQueue::applyOnHost()
{
    uint64_t head = forwardHead.load(std::memory_order_relaxed);
    const uint64_t tail = forwardTail.load(std::memory_order_acquire);
    for (; head != tail; ++head)
    {
        std::unique_ptr<RenderCommand> command(forward[head % ringSize].load(std::memory_order_relaxed));
        command->apply();
        appliedSequence.store(command->sequence, std::memory_order_release);
        forwardHead.store(head + 1, std::memory_order_release);
    }
}

void RenderCommandQueue::collectReturned()
{
    const std::lock_guard<std::mutex> lock(hostMutex);
    collectReturnedLocked();
}

void RenderCommandQueue::collectReturnedLocked()
{
    uint64_t head = returnHead.load(std::memory_order_relaxed);
    const uint64_t tail = returnTail.load(std::memory_order_acquire);
    for (; head != tail; ++head)
    {
        delete returned[head % ringSize].load(std::memory_order_relaxed);
        returnHead.store(head + 1, std::memory_order_release);
    }
}

bool RenderCommandQueue::waitApplied(uint64_t sequence)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(stallMilliseconds);
    for (int round = 0; appliedSequence.load(std::memory_order_acquire) < sequence; ++round)
    {
        if (Clock::now() > deadline)
            return false;
        pause(round);
    }
    return true;
}

void RenderCommandQueue::submit(std::unique_ptr<RenderCommand> command, bool wait)
{
    const std::lock_guard<std::mutex> lock(hostMutex);
    collectReturnedLocked();
    command->sequence = ++nextSequence;
    const uint64_t sequence = command->sequence;

    if (!rendererActive.load(std::memory_order_acquire))
    {
        acquireToken();
        applyOnHost(); // what is still queued goes first
        command->apply();
        appliedSequence.store(sequence, std::memory_order_release);
        releaseToken();
        return;
    }

    RenderCommand* const raw = command.get();
    bool queued = pushForward(raw);
    const auto deadline = Clock::now() + std::chrono::milliseconds(stallMilliseconds);
    for (int round = 0; !queued && Clock::now() < deadline; ++round)
    {
        pause(round);
        collectReturnedLocked();
        queued = pushForward(raw);
    }
    if (queued)
    {
        command.release(); // the rings own it now
        if (!wait || waitApplied(sequence))
            return;
    }
    // The renderer has taken nothing for the whole wait: it has stalled (a
    // device that stopped calling). The host applies what is queued itself,
    // shutting late blocks out while it does.
    acquireToken();
    applyOnHost();
    if (command != nullptr)
    {
        command->apply();
        appliedSequence.store(sequence, std::memory_order_release);
    }
    releaseToken();
    collectReturnedLocked();
}

void RenderCommandQueue::setRendererActive(bool active)
{
    const std::lock_guard<std::mutex> lock(hostMutex);
    rendererActive.store(active, std::memory_order_release);
    if (!active)
    {
        acquireToken();
        applyOnHost();
        releaseToken();
    }
    collectReturnedLocked();
}

bool RenderCommandQueue::beginBlock() noexcept
{
    int expected = idle;
    if (!owner.compare_exchange_strong(expected, renderer, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return false;
    blocksRendered.fetch_add(1, std::memory_order_release);
    return true;
}

void RenderCommandQueue::applyPending() noexcept
{
    uint64_t head = forwardHead.load(std::memory_order_relaxed);
    const uint64_t tail = forwardTail.load(std::memory_order_acquire);
    uint64_t returnAt = returnTail.load(std::memory_order_relaxed);
    const uint64_t returnLimit = returnHead.load(std::memory_order_acquire) + ringSize;
    for (; head != tail && returnAt != returnLimit; ++head, ++returnAt)
    {
        RenderCommand* command = forward[head % ringSize].load(std::memory_order_relaxed);
        command->apply();
        returned[returnAt % ringSize].store(command, std::memory_order_relaxed);
        appliedSequence.store(command->sequence, std::memory_order_release);
    }
    returnTail.store(returnAt, std::memory_order_release);
    forwardHead.store(head, std::memory_order_release);
}

void RenderCommandQueue::endBlock() noexcept
{
    owner.store(idle, std::memory_order_release);
}
