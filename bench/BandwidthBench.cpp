// The machine's memory bandwidth, the yardstick of the voices beyond the
// caches: a STREAM-style triad a[i] = b[i] + s * c[i] over three arrays of
// doubles far larger than the last-level cache, on one thread and on every
// core (each thread first touches the slice it later runs over, so that its
// pages lie where it runs). Counted as STREAM counts it: 24 bytes an element
// (two reads, one write; the write's line fill not counted). The best of
// the repetitions, as STREAM reports it, and the median beside it.
//
//   bench_bandwidth [--megabytes 256] [--repetitions 10] [--threads N]
//
// Prints one JSON object.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Arrays
{
    size_t count = 0;
    std::unique_ptr<double[]> a, b, c;
};

void fill(Arrays& arrays, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
    {
        arrays.a[i] = 0.0;
        arrays.b[i] = 1.0;
        arrays.c[i] = 2.0;
    }
}

void triad(Arrays& arrays, size_t from, size_t to, double scalar)
{
    double* __restrict a = arrays.a.get();
    const double* __restrict b = arrays.b.get();
    const double* __restrict c = arrays.c.get();
    for (size_t i = from; i < to; ++i)
        a[i] = b[i] + scalar * c[i];
}

// Seconds of one triad over every element, on threads threads.
double timeTriad(Arrays& arrays, int threads, double scalar)
{
    if (threads == 1)
    {
        const auto start = Clock::now();
        triad(arrays, 0, arrays.count, scalar);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    std::vector<double> ends(static_cast<size_t>(threads));
    Clock::time_point start;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                const size_t from = arrays.count * static_cast<size_t>(t) / static_cast<size_t>(threads);
                const size_t to = arrays.count * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire))
                {
                }
                triad(arrays, from, to, scalar);
                ends[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - start).count();
            });
    while (ready.load() < threads)
    {
    }
    start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& w : workers)
        w.join();
    return *std::max_element(ends.begin(), ends.end());
}

} // namespace

int main(int argc, char** argv)
{
    size_t megabytes = 256; // per array
    int repetitions = 10;
    int allThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--megabytes")
            megabytes = static_cast<size_t>(std::atol(argv[i + 1]));
        else if (a == "--repetitions")
            repetitions = std::atoi(argv[i + 1]);
        else if (a == "--threads")
            allThreads = std::atoi(argv[i + 1]);
    }
    Arrays arrays;
    arrays.count = megabytes * 1024 * 1024 / sizeof(double);
    arrays.a.reset(new double[arrays.count]);
    arrays.b.reset(new double[arrays.count]);
    arrays.c.reset(new double[arrays.count]);
    {
        // First touch by the threads that run the triad on every core.
        std::vector<std::thread> workers;
        for (int t = 0; t < allThreads; ++t)
            workers.emplace_back(
                [&, t]
                {
                    fill(arrays, arrays.count * static_cast<size_t>(t) / static_cast<size_t>(allThreads),
                         arrays.count * static_cast<size_t>(t + 1) / static_cast<size_t>(allThreads));
                });
        for (auto& w : workers)
            w.join();
    }
    const double bytes = 24.0 * static_cast<double>(arrays.count);
    std::printf("{\"array_megabytes\":%zu,\"bytes_per_element\":24,\"repetitions\":%d,\"runs\":[", megabytes,
                repetitions);
    bool first = true;
    for (int threads : {1, allThreads})
    {
        std::vector<double> rates;
        timeTriad(arrays, threads, 3.0); // warm
        for (int r = 0; r < repetitions; ++r)
            rates.push_back(bytes / timeTriad(arrays, threads, 3.0) / 1e9);
        std::sort(rates.begin(), rates.end());
        std::printf(
            "%s{\"threads\":%d,\"best_gb_per_s\":%.4g,\"median_gb_per_s\":%.4g,\"worst_gb_per_s\":%.4g}",
            first ? "" : ",", threads, rates.back(), rates[rates.size() / 2], rates.front());
        first = false;
    }
    // The arrays' sum, so that no compiler drops the work.
    double check = 0.0;
    for (size_t i = 0; i < arrays.count; i += 4096)
        check += arrays.a[i];
    std::printf("],\"check\":%g}\n", check);
    return 0;
}
