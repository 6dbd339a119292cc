#pragma once
// Worker threads that render the jobs of one block beside the audio thread.
//
// The audio thread hands a block's jobs over with run(): it publishes the job
// function and count, bumps a generation word and wakes one sleeping worker
// (one futex wake, skipped when every worker is still spinning from the
// block before); each woken worker wakes up to two more, as many as there are
// jobs to share. Then it takes jobs itself from the same atomic index as the
// workers. Once every job is taken it waits for those still in flight: a
// bounded spin, then futex waits with a timeout. Those two calls (the wake
// and, when the spin is not enough, the wait) are the only system calls a
// block makes on the audio thread; nothing allocates and nothing locks.
//
// A job that does not finish within stallLimit (a plug-in that hangs) must
// not hang the audio thread. The jobs nobody has taken yet are dropped, and
// a caller that passes giveUp is asked to take over those still running:
// it marks them given up, keeps everything they can still touch alive until
// they return, and says how many it took. The rest are waited for as long
// once more; then run() goes on without the given-up ones, and so does every
// later run, on the workers still free. A worker held in a given-up job is
// out of the pool until it returns; with every worker held, the jobs only a
// worker may run are left out. The pool starts one worker more than it
// renders on: it takes the caller's share of the workers' own jobs, and
// otherwise stands in for the first worker held that way. Without giveUp, or when the rest do not
// finish either, run() returns false, the pool counts a stall, and every
// later run() returns false at once, running nothing, until the stuck job
// has returned (the caller must then leave all its tracks alone).
//
// The first workersOnly jobs of a run are never run by the caller (jobs
// that may hang: the caller is the audio thread and must not be held in
// one); it takes its share from the back. With no workers (one thread, or a
// forked child) the caller runs every job itself and none can be given up.
//
// Workers take the scheduling policy and priority of the thread that calls
// run(): that thread's are read once (and again when another thread becomes
// the caller), and each worker applies them to itself on its next wake-up.
//
// In a child made by fork the workers do not exist: run() does every job on
// the calling thread.
//
// Threads: construction and destruction on the host (the destructor stops
// and joins the workers; never while a run() is under way); run() on one
// rendering thread at a time; the getters anywhere.

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <thread>
#include <vector>

class RenderWorkerPool
{
public:
    // The most threads a pool renders on (the caller included).
    static constexpr int maxThreads = 64;
    // The default count: the machine's cores less one, at most this many.
    static constexpr int maxDefaultThreads = 16;
    // How long run() waits for a job in flight before it gives the block up.
    static constexpr int stallLimitMilliseconds = 200;
    // How long the destructor waits for its workers to stop.
    static constexpr int stopLimitMilliseconds = 1000;

    using JobFunction = void (*)(void* context, size_t job) noexcept;

    // threads: how many threads render (the caller of run() is one of them;
    // threads - 1 workers are started). Limited to 1..maxThreads.
    explicit RenderWorkerPool(int threads);
    ~RenderWorkerPool();
    RenderWorkerPool(const RenderWorkerPool&) = delete;
    RenderWorkerPool& operator=(const RenderWorkerPool&) = delete;

    // 0 chooses the default count; others are limited to 1..maxThreads.
    static int resolveThreadCount(int requested) noexcept;

    // The threads this pool renders on, the caller of run() included.
    int threadCount() const noexcept { return activeWorkers + 1; }

    // Audio thread. Runs job(context, i) for every i below jobCount, on the
    // workers and this thread, and returns once all have returned (true), or
    // false when a job stalled (see above; then some jobs may not have run).
    // stallLimitMs replaces stallLimitMilliseconds when positive (a renderer
    // that is not real-time may wait longer for a slow job).
    // giveUp (caller's thread, with giveUpContext): takes over the jobs still
    // running after the stall limit and returns how many it took.
    using GiveUp = size_t (*)(void* context) noexcept;
    bool run(JobFunction job, void* context, size_t jobCount, int stallLimitMs = 0, size_t workersOnly = 0,
             GiveUp giveUp = nullptr, void* giveUpContext = nullptr) noexcept;

    // Caller: the workers not held in a job given up before.
    int freeWorkers() const noexcept;

    // Audio thread: the next run reads the caller's scheduling again (the
    // device has started: its thread may have another priority now).
    void refreshScheduling() noexcept { haveSchedulingSource = false; }

    // Audio thread: false while a job of a run that gave up still runs (the
    // caller must then leave every track alone).
    bool isFree() noexcept;

    // Called by every worker with true before it takes the jobs of a run and
    // with false after (null: none). For tools that watch what the
    // rendering threads ask of the system.
    using WorkerObserver = void (*)(bool working) noexcept;
    static void setWorkerObserver(WorkerObserver observer) noexcept;

    // Any thread: how many runs gave up on a stuck job (or on jobs nobody
    // took in time).
    uint64_t getStalls() const noexcept;
    // Any thread: whether every worker has started and is waiting for work.
    bool allWorkersWaiting() const noexcept;

private:
    // What the workers share with the caller; a worker that must be let go
    // at destruction keeps it (it is not freed then).
    struct Shared;

    std::vector<std::thread> workers; // activeWorkers and one in reserve (none without workers)
    int activeWorkers = 0;            // how many of them a run wakes at most
    Shared* shared = nullptr;
    // The caller's scheduling, for the workers to copy.
    pthread_t schedulingSource{};
    bool haveSchedulingSource = false;
    void adoptCallerScheduling() noexcept;
};
