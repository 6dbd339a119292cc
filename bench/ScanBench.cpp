// Plug-in scans through the C interface: a first scan (an empty cache, every
// bundle probed in its own process) beside a second scan of the same
// unchanged folders (every bundle from the cache), for Debian's LV2 folder
// (zam-plugins, x42-plugins, avldrums.lv2) and VST3 folder (zam-plugins).
// The second should take under a tenth of the first.

#include "EngineLibrary.h"

#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace
{
// The library with the exports it has (an older build may lack a scan).
EngineLibrary& library()
{
    static EngineLibrary lib{EngineLibrary::Unopened{}};
    static const bool opened = []
    {
        std::string error;
        return lib.open(ORVANEL_LIBRARY_PATH, error, EngineLibrary::Exports::available);
    }();
    (void)opened;
    return lib;
}

std::string makeCacheFolder()
{
    char pattern[] = "/tmp/orvanel-scan-bench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

void removeFolder(const std::string& path)
{
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Arguments: vst3 0 is LV2 (/usr/lib/lv2), 1 VST3 (/usr/lib/vst3); cached 0 the
// first scan into an empty cache, 1 a second scan of the unchanged folder.
void pluginScan(benchmark::State& state)
{
    EngineLibrary& lib = library();
    const bool lv2 = state.range(0) == 0;
    const bool cached = state.range(1) == 1;
    const char* folder = lv2 ? "/usr/lib/lv2" : "/usr/lib/vst3";
    struct stat info;
    if (lib.ScanLV2Plugins == nullptr || lib.ScanVST3Path == nullptr || stat(folder, &info) != 0)
    {
        state.SkipWithError("the library or the plug-in folder is missing");
        return;
    }
    const auto scan = lv2 ? lib.ScanLV2Plugins : lib.ScanVST3Path;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string cache = makeCacheFolder();
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (cached)
            scan(folder);
        state.ResumeTiming();
        const unsigned char found = scan(folder);
        state.PauseTiming();
        removeFolder(cache);
        if (found != 1)
            state.SkipWithError("the scan failed");
        state.ResumeTiming();
    }
}
BENCHMARK(pluginScan)
    ->ArgNames({"vst3", "cached"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
} // namespace

BENCHMARK_MAIN();
