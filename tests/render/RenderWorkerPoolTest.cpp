// The worker pool on its own: every job of every run runs once whatever the
// thread count, a job that does not return gives the caller back within the
// stall limit (and the pool back once it returns), destruction is bounded,
// and the workers take the caller's real-time scheduling.

#include "render/RenderWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Jobs of which the first one a worker takes holds that worker until
// released (the caller's own jobs return at once).
struct Holder
{
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> release{false};
    std::atomic<bool> taken{false};
    static void job(void* context, size_t) noexcept
    {
        auto& self = *static_cast<Holder*>(context);
        if (std::this_thread::get_id() == self.caller)
        {
            // The caller holds on to its first job a while, so that a worker
            // (slow to wake under the sanitizers) gets one of the others.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (!self.taken.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            return;
        }
        if (self.taken.exchange(true))
            return;
        while (!self.release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self.left.store(true);
    }
    std::atomic<bool> left{false};
};
} // namespace

TEST(RenderWorkerPool, EveryJobOfEveryRunRunsOnceAtEveryThreadCount)
{
    for (int threads : {1, 2, 3, 8})
    {
        RenderWorkerPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        struct Hits
        {
            std::vector<std::atomic<int>> counts = std::vector<std::atomic<int>>(200);
            std::mutex lock;
            std::set<std::thread::id> seen;
        } hits;
        auto job = [](void* context, size_t index) noexcept
        {
            auto& h = *static_cast<Hits*>(context);
            h.counts[index].fetch_add(1, std::memory_order_relaxed);
            // A little work, so that the workers get some of it.
            volatile double sink = 0.0;
            for (int i = 0; i < 2000; ++i)
                sink = sink + i * 0.5;
            const std::lock_guard<std::mutex> guard(h.lock);
            h.seen.insert(std::this_thread::get_id());
        };
        for (int run = 0; run < 3000; ++run)
        {
            const size_t count = static_cast<size_t>(run % 71) + (run % 500 == 0 ? 129 : 0);
            for (auto& hit : hits.counts)
                hit.store(0, std::memory_order_relaxed);
            ASSERT_TRUE(pool.run(job, &hits, count));
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(hits.counts[i].load(), 1) << threads << " threads, run " << run << ", job " << i;
            for (size_t i = count; i < hits.counts.size(); ++i)
                ASSERT_EQ(hits.counts[i].load(), 0);
        }
        if (threads > 1)
            EXPECT_GT(hits.seen.size(), 1u) << "the workers never took a job";
        else
            EXPECT_EQ(hits.seen.size(), 1u);
    }
}

TEST(RenderWorkerPool, AStuckJobGivesTheCallerBackAndThePoolBackOnceItReturns)
{
    RenderWorkerPool pool(4);
    Holder holder;
    const Clock::time_point start = Clock::now();
    bool gaveUp = false;
    // Until a worker, rather than the caller, takes one of the jobs.
    for (int attempt = 0; attempt < 200 && !gaveUp; ++attempt)
    {
        const Clock::time_point before = Clock::now();
        if (pool.run(&Holder::job, &holder, 64))
            continue;
        gaveUp = true;
        const double took = secondsSince(before);
        EXPECT_GE(took, RenderWorkerPool::stallLimitMilliseconds / 1000.0 * 0.9);
        EXPECT_LT(took, RenderWorkerPool::stallLimitMilliseconds / 1000.0 * 2.5);
        EXPECT_EQ(pool.getStalls(), 1u);
        // While the job is out, runs are refused at once, running nothing.
        std::atomic<int> ran{0};
        auto count = [](void* context, size_t) noexcept
        { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
        EXPECT_FALSE(pool.isFree());
        EXPECT_FALSE(pool.run(count, &ran, 4));
        EXPECT_EQ(ran.load(), 0);
        holder.release.store(true);
        // Once it has returned the pool works again.
        const Clock::time_point wait = Clock::now();
        while (!pool.isFree() && secondsSince(wait) < 5.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(pool.run(count, &ran, 16));
        EXPECT_EQ(ran.load(), 16);
    }
    EXPECT_TRUE(gaveUp) << "no worker ever took the stuck job";
    EXPECT_LT(secondsSince(start), 60.0);
}

TEST(RenderWorkerPool, DestroyingAPoolWithAStuckWorkerIsBounded)
{
    // Outlives the test: the worker let go still reads it after the pool.
    static Holder holder;
    auto pool = std::make_unique<RenderWorkerPool>(3);
    // Until a worker holds a job; then destroy.
    for (int attempt = 0; attempt < 200 && pool->run(&Holder::job, &holder, 64); ++attempt)
    {
    }
    ASSERT_EQ(pool->getStalls(), 1u);
    const Clock::time_point before = Clock::now();
    pool.reset();
    EXPECT_LT(secondsSince(before), RenderWorkerPool::stopLimitMilliseconds / 1000.0 + 1.0);
    // The let-go worker finishes later on state the pool left for it.
    holder.release.store(true);
    const Clock::time_point released = Clock::now();
    while (!holder.left.load() && secondsSince(released) < 10.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(holder.left.load());
}

TEST(RenderWorkerPool, WorkersTakeTheCallersRealTimeScheduling)
{
    struct Seen
    {
        std::mutex lock;
        std::vector<std::pair<int, int>> policies; // policy, priority
        std::set<std::thread::id> threads;
    } seen;
    bool permitted = true;
    std::thread caller(
        [&]
        {
            sched_param param{};
            param.sched_priority = 11;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
            {
                permitted = false;
                return;
            }
            RenderWorkerPool pool(4);
            auto job = [](void* context, size_t) noexcept
            {
                auto& s = *static_cast<Seen*>(context);
                int policy = 0;
                sched_param p{};
                pthread_getschedparam(pthread_self(), &policy, &p);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const std::lock_guard<std::mutex> guard(s.lock);
                s.policies.emplace_back(policy, p.sched_priority);
                s.threads.insert(std::this_thread::get_id());
            };
            for (int run = 0; run < 20; ++run)
                pool.run(job, &seen, 16);
        });
    caller.join();
    if (!permitted)
        GTEST_SKIP() << "this process may not use real-time scheduling";
    EXPECT_GT(seen.threads.size(), 1u);
    for (const auto& [policy, priority] : seen.policies)
    {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(priority, 11);
    }
}

TEST(RenderWorkerPool, TheDefaultCountIsTheCoresLessOneAtMostSixteen)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(RenderWorkerPool::resolveThreadCount(0), std::min(std::max(cores - 1, 1), 16));
    const std::pair<int, int> rows[] = {{1, 1}, {2, 2}, {16, 16}, {64, 64}, {65, 64}, {-3, 1}};
    for (const auto& [requested, resolved] : rows)
        EXPECT_EQ(RenderWorkerPool::resolveThreadCount(requested), resolved) << requested;
}

// A child made by fork has none of the parent's workers: its runs do every
// job on the calling thread, and its pool goes without waiting for them.
TEST(RenderWorkerPool, AForkedChildRunsEveryJobItselfAndLetsThePoolGo)
{
    auto pool = std::make_unique<RenderWorkerPool>(4);
    std::atomic<int> ran{0};
    auto count = [](void* context, size_t) noexcept
    { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
    ASSERT_TRUE(pool->run(count, &ran, 64));
    ASSERT_EQ(ran.load(), 64);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ran.store(0);
        const bool done = pool->run(count, &ran, 64) && ran.load() == 64;
        pool.reset(); // must not wait for the parent's threads
        _exit(done ? 0 : 1);
    }
    int status = 0;
    const Clock::time_point start = Clock::now();
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && secondsSince(start) < 20.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's pool goes on as before.
    ran.store(0);
    EXPECT_TRUE(pool->run(count, &ran, 64));
    EXPECT_EQ(ran.load(), 64);
}

namespace
{
// Jobs that note the thread they ran on; job 0 holds its thread while hang
// is set (once), as a plug-in stuck in its processing would.
struct Tracker
{
    static constexpr size_t jobs = 6;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> ran[jobs] = {};
    std::atomic<int> onCaller[jobs] = {};
    std::atomic<bool> hang{false};
    std::atomic<bool> release{false};
    std::atomic<bool> hanging{false};
    std::atomic<int> givenUp{0};
    static void job(void* context, size_t index) noexcept
    {
        auto& self = *static_cast<Tracker*>(context);
        self.ran[index].fetch_add(1);
        if (std::this_thread::get_id() == self.caller)
            self.onCaller[index].fetch_add(1);
        if (index == 0 && self.hang.exchange(false))
        {
            self.hanging.store(true);
            while (!self.release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            self.hanging.store(false);
        }
    }
    static size_t giveUp(void* context) noexcept
    {
        auto& self = *static_cast<Tracker*>(context);
        self.givenUp.fetch_add(1);
        return self.hanging.load() ? 1 : 0;
    }
    void clear()
    {
        for (size_t i = 0; i < jobs; ++i)
            ran[i].store(0);
    }
};
} // namespace

// The jobs only workers may run never run on the caller, at every count;
// one of them stuck is given up after the stall limit, that run and every
// later one go on without it on the workers still free (the reserve takes
// the held one's place), and once it returns nothing of it is left.
TEST(RenderWorkerPool, AGivenUpJobLeavesTheOthersGoingOnAndWorkersOnlyJobsOffTheCaller)
{
    constexpr size_t workersOnly = 3;
    for (int threads : {2, 3, 8})
    {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        RenderWorkerPool pool(threads);
        Tracker tracker;
        auto runAll = [&]
        {
            tracker.clear();
            const bool done =
                pool.run(&Tracker::job, &tracker, Tracker::jobs, 0, workersOnly, &Tracker::giveUp, &tracker);
            for (size_t i = 0; i < Tracker::jobs; ++i)
                EXPECT_EQ(tracker.ran[i].load(), 1) << "job " << i;
            return done;
        };
        for (int run = 0; run < 300; ++run)
            ASSERT_TRUE(runAll());
        for (size_t i = 0; i < workersOnly; ++i)
            EXPECT_EQ(tracker.onCaller[i].load(), 0) << "job " << i << " ran on the caller";

        tracker.hang.store(true);
        Clock::time_point before = Clock::now();
        EXPECT_TRUE(runAll());
        const double took = secondsSince(before);
        EXPECT_TRUE(tracker.hanging.load());
        EXPECT_EQ(tracker.givenUp.load(), 1);
        EXPECT_GE(took, RenderWorkerPool::stallLimitMilliseconds / 1000.0 * 0.9);
        EXPECT_LT(took, RenderWorkerPool::stallLimitMilliseconds / 1000.0 * 2.5);
        EXPECT_EQ(pool.getStalls(), 1u);
        EXPECT_TRUE(pool.isFree());
        EXPECT_EQ(pool.freeWorkers(), threads - 1);
        // Later runs come at once, every job run, none given up.
        before = Clock::now();
        for (int run = 0; run < 100; ++run)
            ASSERT_TRUE(runAll());
        EXPECT_LT(secondsSince(before), RenderWorkerPool::stallLimitMilliseconds / 1000.0);
        EXPECT_EQ(tracker.givenUp.load(), 1);
        tracker.release.store(true);
        const Clock::time_point wait = Clock::now();
        while (tracker.hanging.load() && secondsSince(wait) < 5.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int run = 0; run < 100; ++run)
            ASSERT_TRUE(runAll());
        EXPECT_EQ(pool.getStalls(), 1u);
        for (size_t i = 0; i < workersOnly; ++i)
            EXPECT_EQ(tracker.onCaller[i].load(), 0) << "job " << i << " ran on the caller";
    }
}
