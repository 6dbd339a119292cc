#include "plugins/lv2/Lv2WorkerWatch.h"

#include <dirent.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::set<pid_t> processThreads()
{
    std::set<pid_t> threads;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(dir))
        {
            const long id = std::strtol(entry->d_name, nullptr, 10);
            if (id > 0)
                threads.insert(static_cast<pid_t>(id));
        }
        closedir(dir);
    }
    return threads;
}

// The first line of a small /proc file; empty when it cannot be read.
std::string readProcFile(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "re"))
    {
        char buffer[4096];
        const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        text.assign(buffer, got);
    }
    return text;
}

struct ThreadSample
{
    bool readable = false;
    bool sleeping = false; // blocked in a timed sleep
    long blocks = 0;       // voluntary context switches so far
};

ThreadSample sampleThread(pid_t thread)
{
    const std::string base = "/proc/self/task/" + std::to_string(thread);
    ThreadSample sample;
    const std::string status = readProcFile(base + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos || (at > 0 && status[at - 1] != '\n'))
        return sample;
    sample.blocks = std::strtol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
    // Read after the count: a sleep seen here began at or after it.
    const std::string call = readProcFile(base + "/syscall");
    if (call.empty())
        return sample;
    sample.readable = true;
    if (call.compare(0, 7, "running") != 0)
    {
#if defined(__linux__)
        const long number = std::strtol(call.c_str(), nullptr, 10);
        sample.sleeping = number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
                          || number == SYS_nanosleep
#endif
            ;
#endif
    }
    return sample;
}
} // namespace

void Lv2WorkerWatch::beforeCreation()
{
    if (worker != 0 && sampleThread(worker).readable)
        return;
    worker = 0;
    threadsBefore = processThreads();
    creating = true;
}

void Lv2WorkerWatch::afterCreation()
{
    if (!creating)
        return;
    creating = false;
    std::vector<pid_t> started;
    for (pid_t thread : processThreads())
        if (threadsBefore.count(thread) == 0)
            started.push_back(thread);
    threadsBefore.clear();
    // The worker has no job yet, so it is found in its idle sleep; of the
    // threads that are, the one started first (the lowest id).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!started.empty())
    {
        for (pid_t thread : started)
            if (sampleThread(thread).sleeping)
            {
                worker = thread;
                return;
            }
        if (std::chrono::steady_clock::now() >= end)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void Lv2WorkerWatch::forget()
{
    worker = 0;
}

bool Lv2WorkerWatch::waitUntilIdle(double maxMilliseconds)
{
    if (worker == 0)
        return false;
    using Clock = std::chrono::steady_clock;
    const auto end =
        Clock::now() + std::chrono::microseconds(static_cast<long long>(maxMilliseconds * 1000.0));
    ThreadSample last = sampleThread(worker);
    if (!last.readable)
    {
        worker = 0;
        return false;
    }
    int newSleeps = 0;
    while (Clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const ThreadSample now = sampleThread(worker);
        if (!now.readable)
        {
            worker = 0;
            return false;
        }
        // A thread cannot block again while it sleeps: a sleep seen with a
        // higher count began after the last sample.
        if (now.sleeping && now.blocks > last.blocks)
        {
            if (++newSleeps == 2)
                return true;
            last = now;
        }
        else if (!now.sleeping)
        {
            newSleeps = 0;
            last = now;
        }
    }
    return false;
}
