#include "render/RenderWorkerPool.h"
#include "core/LibraryPin.h"
#include "platform/AddressWait.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANEL_SPIN_PAUSE() _mm_pause()
#else
#define ORVANEL_SPIN_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace
{
std::atomic<bool> inForkedChild{false};

// Windows has no fork: its pthread_atfork registers nothing.
[[maybe_unused]] void markForkedChild() noexcept
{
    inForkedChild.store(true, std::memory_order_relaxed);
}

std::atomic<RenderWorkerPool::WorkerObserver> workerObserver{nullptr};

// Registered when the library loads; in a child the workers are gone.
const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;

// The claim word of a run: generation (32 bits), job count (16), next index (16).
constexpr uint64_t indexBits = 16;
constexpr uint64_t countBits = 16;
constexpr uint64_t fieldMask = (uint64_t{1} << indexBits) - 1;
constexpr size_t maxJobsPerClaimWord = static_cast<size_t>(fieldMask);

inline uint64_t claimWord(uint32_t generation, size_t count, size_t index) noexcept
{
    return (static_cast<uint64_t>(generation) << (indexBits + countBits)) |
           (static_cast<uint64_t>(count) << indexBits) | static_cast<uint64_t>(index);
}

// How long the caller spins for the jobs in flight before it sleeps.
constexpr int64_t callerSpinNanoseconds = 50000;
// As long when the workers took the caller's share too: their jobs are most
// of the block, and waking the caller from sleep would add to every block.
constexpr int64_t idleCallerSpinNanoseconds = 1000000;
// How long a worker spins after its last job before it sleeps: blocks that
// follow each other closely (an offline render, a heavy session) then find
// it awake; a device's next block, a period later, wakes it from sleep.
constexpr int64_t workerSpinNanoseconds = 30000;

// The monotonic clock through the vDSO: no system call.
int64_t nowNanoseconds() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

struct RenderWorkerPool::Shared
{
    // The current run; written by run() before its claim word is published.
    // Atomics: a worker let go in a job of an earlier run may read them late.
    std::atomic<JobFunction> currentJob{nullptr};
    std::atomic<void*> currentContext{nullptr};
    // Claimed by compare-and-swap: generation, job count and next index in
    // one word, so a worker woken for an earlier run can never take an index
    // of a later one.
    alignas(64) std::atomic<uint64_t> nextJob{0};
    // The run's generation (high 32 bits) and its jobs not yet returned: a
    // job given up that returns after its run counts for no later one.
    alignas(64) std::atomic<uint64_t> jobsLeft{0};
    // Workers inside a job (a worker given up in one stays counted until it
    // returns): between runs, those not free to take the next.
    std::atomic<int> workersInJobs{0};
    // The futex words: workers sleep on generation, the caller on finished.
    alignas(64) std::atomic<uint32_t> generation{0};
    alignas(64) std::atomic<uint32_t> finished{0};
    std::atomic<bool> callerSleeping{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stuck{false};
    std::atomic<uint64_t> stalls{0};
    std::atomic<int> waitingWorkers{0};
    std::atomic<int> sleepingWorkers{0}; // inside the futex wait (or about to be)
    // Wake-ups still to hand on for the current run: the caller wakes one
    // worker, and every worker woken wakes up to two more, so that the
    // audio thread makes one wake call however many workers there are.
    alignas(64) std::atomic<int> wakesLeft{0};
    std::atomic<int> exitedWorkers{0};
    // The pool and every started worker each hold the state; the last to let
    // go frees it (a worker let go in a stuck job may be the last).
    std::atomic<int> holders{1};

    void letGo() noexcept
    {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    std::atomic<uint32_t> schedulingVersion{0};
    std::atomic<int> schedulingPolicy{0};
    std::atomic<int> schedulingPriority{0};

    static size_t leftOf(uint64_t word) noexcept { return static_cast<size_t>(word & 0xffffffffu); }

    // A job of the run of generation has returned.
    void jobReturned(uint32_t generationOfRun) noexcept
    {
        uint64_t left = jobsLeft.load(std::memory_order_seq_cst);
        while (static_cast<uint32_t>(left >> 32) == generationOfRun && leftOf(left) > 0)
            if (jobsLeft.compare_exchange_weak(left, left - 1, std::memory_order_seq_cst))
            {
                if (leftOf(left) == 1)
                {
                    finished.fetch_add(1, std::memory_order_seq_cst);
                    if (callerSleeping.load(std::memory_order_seq_cst))
                        platform::wakeWaiters(finished, 1);
                }
                return;
            }
    }

    // Takes and runs jobs of the current run until none are left: a worker
    // from the front, the caller from the back down to callerFrom (the jobs
    // before it are the workers' alone).
    void takeJobs(bool caller, size_t callerFrom) noexcept
    {
        uint64_t word = nextJob.load(std::memory_order_acquire);
        for (;;)
        {
            const size_t count = static_cast<size_t>((word >> indexBits) & fieldMask);
            const size_t index = static_cast<size_t>(word & fieldMask);
            if (index >= count || (caller && callerFrom > 0 && count <= callerFrom))
                return;
            // Read before the claim: once claimed, a run given up may be
            // followed by another that writes them.
            const JobFunction job = currentJob.load(std::memory_order_acquire);
            void* const context = currentContext.load(std::memory_order_acquire);
            const bool fromBack = caller && callerFrom > 0;
            const uint64_t claimed = fromBack ? word - (uint64_t{1} << indexBits) : word + 1;
            if (!nextJob.compare_exchange_weak(word, claimed, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                continue;
            const uint32_t runGeneration = static_cast<uint32_t>(word >> (indexBits + countBits));
            if (!caller)
                workersInJobs.fetch_add(1, std::memory_order_acq_rel);
            job(context, fromBack ? count - 1 : index);
            if (!caller)
                workersInJobs.fetch_sub(1, std::memory_order_acq_rel);
            jobReturned(runGeneration);
            word = nextJob.load(std::memory_order_acquire);
        }
    }

    // Closes the claim word of the current run: the jobs nobody took yet
    // will not run. Returns how many.
    size_t closeRun() noexcept
    {
        uint64_t word = nextJob.load(std::memory_order_acquire);
        for (;;)
        {
            const size_t count = static_cast<size_t>((word >> indexBits) & fieldMask);
            const size_t index = static_cast<size_t>(word & fieldMask);
            if (index >= count)
                return 0;
            const uint64_t closed =
                (word & ~(fieldMask << indexBits)) | (static_cast<uint64_t>(index) << indexBits);
            if (nextJob.compare_exchange_weak(word, closed, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            {
                jobsLeft.fetch_sub(count - index, std::memory_order_seq_cst);
                return count - index;
            }
        }
    }

    // Wakes up to two more sleeping workers while the run has wakes left.
    void handOnWakes() noexcept
    {
        int wakes = 0;
        for (int left = wakesLeft.load(std::memory_order_relaxed); wakes < 2 && left > 0;)
            if (wakesLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            {
                ++wakes;
                --left;
            }
        if (wakes > 0 && sleepingWorkers.load(std::memory_order_seq_cst) > 0)
            platform::wakeWaiters(generation, wakes);
    }

    void applyScheduling() noexcept
    {
        sched_param param{};
        param.sched_priority = schedulingPriority.load(std::memory_order_relaxed);
        const int policy = schedulingPolicy.load(std::memory_order_relaxed);
#if !defined(_WIN32)
        // POSIX's normal policies carry no priority; Windows threads carry
        // only one, which the workers take over as it is.
        if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE)
            param.sched_priority = 0;
#endif
        // Refused without the right to real-time scheduling: the worker
        // keeps its own, as the caller would have.
        pthread_setschedparam(pthread_self(), policy, &param);
    }

    void workerLoop() noexcept
    {
        // The generation the pool started with: a worker that starts late
        // must still see the first run (workers are made before any run).
        uint32_t seen = 0;
        uint32_t appliedScheduling = 0;
        for (;;)
        {
            waitingWorkers.fetch_add(1, std::memory_order_release);
            const int64_t spinEnd = nowNanoseconds() + workerSpinNanoseconds;
            while (generation.load(std::memory_order_acquire) == seen &&
                   !stopping.load(std::memory_order_relaxed))
            {
                ORVANEL_SPIN_PAUSE();
                if (nowNanoseconds() >= spinEnd)
                    break;
            }
            while (generation.load(std::memory_order_acquire) == seen)
            {
                sleepingWorkers.fetch_add(1, std::memory_order_seq_cst);
                platform::waitWhileEqual(generation, seen, -1);
                sleepingWorkers.fetch_sub(1, std::memory_order_relaxed);
            }
            waitingWorkers.fetch_sub(1, std::memory_order_acq_rel);
            handOnWakes();
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire))
            {
                exitedWorkers.fetch_add(1, std::memory_order_release);
                letGo(); // the last use of the state on this thread
                return;
            }
            const uint32_t version = schedulingVersion.load(std::memory_order_acquire);
            if (version != appliedScheduling)
            {
                appliedScheduling = version;
                applyScheduling();
            }
            const WorkerObserver observer = workerObserver.load(std::memory_order_acquire);
            if (observer != nullptr)
                observer(true);
            takeJobs(false, 0);
            if (observer != nullptr)
                observer(false);
        }
    }
};

RenderWorkerPool::RenderWorkerPool(int threads) : shared(new Shared)
{
    (void)forkHandlerRegistered;
    const int count = threads < 1 ? 1 : threads > maxThreads ? maxThreads : threads;
    // With workers, one more in reserve: it takes the place of one held in a
    // job given up, so that the other tracks keep their threads.
    const int started = count > 1 ? count : 0;
    workers.reserve(static_cast<size_t>(started));
    Shared* const state = shared;
    for (int i = 0; i < started; ++i)
    {
        state->holders.fetch_add(1, std::memory_order_relaxed);
        try
        {
            workers.emplace_back([state] { state->workerLoop(); });
        }
        catch (...)
        {
            state->holders.fetch_sub(1, std::memory_order_relaxed);
            break; // fewer threads than asked: the pool renders on those it has
        }
    }
    activeWorkers =
        static_cast<int>(workers.size()) < count - 1 ? static_cast<int>(workers.size()) : count - 1;
}

RenderWorkerPool::~RenderWorkerPool()
{
    if (inForkedChild.load(std::memory_order_relaxed))
    {
        // The parent's workers do not exist here: their handles and state
        // are left as they are for the rest of the process.
        new std::vector<std::thread>(std::move(workers));
        return;
    }
    Shared& s = *shared;
    s.stopping.store(true, std::memory_order_seq_cst);
    s.generation.fetch_add(1, std::memory_order_seq_cst);
    platform::wakeWaiters(s.generation, INT_MAX);
    // A worker inside a stuck job would make a join wait for ever: after a
    // bounded wait such workers are let go, and the last of them to stop
    // frees the shared state.
    const int64_t deadline = nowNanoseconds() + int64_t{stopLimitMilliseconds} * 1000000;
    const int started = static_cast<int>(workers.size());
    while (s.exitedWorkers.load(std::memory_order_acquire) < started && nowNanoseconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool allExited = s.exitedWorkers.load(std::memory_order_acquire) == started;
    for (std::thread& worker : workers)
        if (worker.joinable())
        {
            if (allExited)
                worker.join();
            else
            {
                keepLibraryLoaded();
                worker.detach();
            }
        }
    s.letGo();
}

int RenderWorkerPool::resolveThreadCount(int requested) noexcept
{
    if (requested == 0)
    {
        const unsigned cores = std::thread::hardware_concurrency();
        const int lessOne = cores > 1 ? static_cast<int>(cores) - 1 : 1;
        return lessOne < maxDefaultThreads ? lessOne : maxDefaultThreads;
    }
    return requested < 1 ? 1 : requested > maxThreads ? maxThreads : requested;
}

void RenderWorkerPool::setWorkerObserver(WorkerObserver observer) noexcept
{
    workerObserver.store(observer, std::memory_order_release);
}

uint64_t RenderWorkerPool::getStalls() const noexcept
{
    return shared->stalls.load(std::memory_order_relaxed);
}

bool RenderWorkerPool::allWorkersWaiting() const noexcept
{
    return shared->waitingWorkers.load(std::memory_order_acquire) == static_cast<int>(workers.size());
}

bool RenderWorkerPool::isFree() noexcept
{
    Shared& s = *shared;
    if (!s.stuck.load(std::memory_order_acquire))
        return true;
    if (Shared::leftOf(s.jobsLeft.load(std::memory_order_acquire)) != 0)
        return false;
    s.stuck.store(false, std::memory_order_relaxed);
    return true;
}

void RenderWorkerPool::adoptCallerScheduling() noexcept
{
    const pthread_t self = pthread_self();
    if (haveSchedulingSource && pthread_equal(self, schedulingSource))
        return;
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(self, &policy, &param) != 0)
        return;
    schedulingSource = self;
    haveSchedulingSource = true;
    shared->schedulingPolicy.store(policy, std::memory_order_relaxed);
    shared->schedulingPriority.store(param.sched_priority, std::memory_order_relaxed);
    shared->schedulingVersion.fetch_add(1, std::memory_order_release);
}

int RenderWorkerPool::freeWorkers() const noexcept
{
    const int busy = shared->workersInJobs.load(std::memory_order_acquire);
    const int count = static_cast<int>(workers.size());
    const int free = busy < count ? count - busy : 0;
    return free < activeWorkers ? free : activeWorkers;
}

bool RenderWorkerPool::run(JobFunction job, void* context, size_t count, int stallLimitMs, size_t workersOnly,
                           GiveUp giveUp, void* giveUpContext) noexcept
{
    if (!isFree())
        return false;
    if (count == 0 || job == nullptr)
        return true;
    workersOnly = workersOnly < count ? workersOnly : count;
    const bool alone = activeWorkers == 0 || inForkedChild.load(std::memory_order_relaxed);
    if (alone || (count == 1 && workersOnly == 0))
    {
        // Without workers the caller runs every job: none can be given up.
        for (size_t i = 0; i < count; ++i)
            job(context, i);
        return true;
    }
    // The caller takes no share of the workers' own jobs: the reserve takes
    // it, when it is not standing in for a worker held.
    const int notHeld =
        static_cast<int>(workers.size()) - shared->workersInJobs.load(std::memory_order_acquire);
    const int free = workersOnly > 0 ? (notHeld > 0 ? notHeld : 0) : freeWorkers();
    if (workersOnly > 0 && free == 0)
    {
        // Every worker is held in a job given up before: the workers' jobs
        // are left out of this run.
        for (size_t i = workersOnly; i < count; ++i)
            job(context, i);
        return true;
    }
    adoptCallerScheduling();
    Shared& s = *shared;

    // More jobs than one claim word counts go in rounds.
    for (size_t done = 0; done < count;)
    {
        const size_t round = count - done < maxJobsPerClaimWord ? count - done : maxJobsPerClaimWord;
        const size_t roundWorkersOnly =
            workersOnly > done ? (workersOnly - done < round ? workersOnly - done : round) : 0;
        struct Offset
        {
            JobFunction job;
            void* context;
            size_t first;
        };
        Offset offset{job, context, done};
        if (done == 0 && round == count)
        {
            s.currentJob.store(job, std::memory_order_relaxed);
            s.currentContext.store(context, std::memory_order_relaxed);
        }
        else
        {
            s.currentJob.store(
                [](void* c, size_t i) noexcept
                {
                    const Offset& o = *static_cast<const Offset*>(c);
                    o.job(o.context, o.first + i);
                },
                std::memory_order_relaxed);
            s.currentContext.store(&offset, std::memory_order_relaxed);
        }
        const uint32_t next = s.generation.load(std::memory_order_relaxed) + 1;
        s.jobsLeft.store((static_cast<uint64_t>(next) << 32) | round, std::memory_order_seq_cst);
        s.nextJob.store(claimWord(next, round, 0), std::memory_order_seq_cst);
        const size_t others = roundWorkersOnly > 0 ? round : round - 1;
        const size_t helpers = others < static_cast<size_t>(free) ? others : static_cast<size_t>(free);
        s.wakesLeft.store(static_cast<int>(helpers) - 1, std::memory_order_relaxed);
        s.generation.store(next, std::memory_order_seq_cst);
        // Workers still spinning see the generation move by themselves.
        if (s.sleepingWorkers.load(std::memory_order_seq_cst) > 0)
            platform::wakeWaiters(s.generation, 1);

        s.takeJobs(true, roundWorkersOnly);

        // Every job the caller may take is taken; wait for the rest.
        if (Shared::leftOf(s.jobsLeft.load(std::memory_order_acquire)) != 0)
        {
            const int64_t spinEnd =
                nowNanoseconds() + (roundWorkersOnly > 0 ? idleCallerSpinNanoseconds : callerSpinNanoseconds);
            while (Shared::leftOf(s.jobsLeft.load(std::memory_order_acquire)) != 0 &&
                   nowNanoseconds() < spinEnd)
                ORVANEL_SPIN_PAUSE();
            const int64_t limit = stallLimitMs > 0 ? stallLimitMs : stallLimitMilliseconds;
            int64_t deadline = nowNanoseconds() + limit * 1000000;
            // Jobs still running that giveUp has taken over: the run is
            // over without them.
            size_t givenUp = 0;
            bool gaveUp = false;
            while (Shared::leftOf(s.jobsLeft.load(std::memory_order_seq_cst)) > givenUp)
            {
                const uint32_t seenFinished = s.finished.load(std::memory_order_seq_cst);
                s.callerSleeping.store(true, std::memory_order_seq_cst);
                if (Shared::leftOf(s.jobsLeft.load(std::memory_order_seq_cst)) <= givenUp)
                    break;
                const int64_t left = deadline - nowNanoseconds();
                if (left <= 0)
                {
                    s.callerSleeping.store(false, std::memory_order_relaxed);
                    if (!gaveUp && giveUp != nullptr)
                    {
                        // Jobs nobody took are dropped; the running ones
                        // are offered to giveUp, and the others waited for
                        // once more as long.
                        s.stalls.fetch_add(1, std::memory_order_relaxed);
                        s.closeRun();
                        givenUp = giveUp(giveUpContext);
                        gaveUp = true;
                        deadline = nowNanoseconds() + limit * 1000000;
                        continue;
                    }
                    if (!gaveUp)
                        s.stalls.fetch_add(1, std::memory_order_relaxed);
                    s.stuck.store(true, std::memory_order_release);
                    return false;
                }
                const int64_t slice = left < 1000000 ? left : 1000000;
                platform::waitWhileEqual(s.finished, seenFinished, slice);
            }
            s.callerSleeping.store(false, std::memory_order_relaxed);
            if (gaveUp)
            {
                // Later runs must not wait for what was given up, nor take
                // the claim word of this one.
                return true;
            }
        }
        done += round;
    }
    return true;
}
