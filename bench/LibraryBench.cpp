// A sample library of gigabytes through the C interface, as a host loads and
// plays it.
//
//   bench_library --generate DIR [--seconds 22] [--layers 6] [--sizes 1,2,3,6]
//     writes DIR/samples/kKEY_vLAYER.wav for keys 21 to 108 and every
//     velocity layer (16-bit stereo at 48000 Hz, a tone of their own each),
//     and DIR/library-N.sfz for every N of --sizes: the first N layers
//     mapped over the keys and velocities 1 to 127.
//   bench_library --play SFZ [--preload 65536] [--seconds 10]
//     times reading the SFZ file and the first preload frames of every
//     sample it names (the floor under a load that keeps only those),
//     says how much of the samples was in the page cache before, then times
//     LoadInstrumentPresetToTrack of the file on the Virtual device and plays
//     a piece on it for --seconds (a note every 50 ms over all keys and
//     velocities, each held 1.5 s) while it samples the process's resident
//     memory. Prints one JSON object; "stream_underruns" is -1 when the
//     engine's status JSON does not count them.

#include "BenchFiles.h"
#include "EngineLibrary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int lowKey = 21, highKey = 108, rate = 48000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string sampleName(int key, int layer)
{
    return "samples/k" + std::to_string(key) + "_v" + std::to_string(layer) + ".wav";
}

std::vector<int> parseList(const std::string& text)
{
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::atoi(item.c_str()));
    return out;
}

int generate(const std::string& dir, double seconds, int layers, const std::vector<int>& sizes)
{
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/samples").c_str(), 0755);
    const size_t frames = static_cast<size_t>(seconds * rate);
    // Files written on a few threads: the tone generator, not the disk, is
    // what takes the time.
    std::vector<std::pair<int, int>> files;
    for (int layer = 0; layer < layers; ++layer)
        for (int key = lowKey; key <= highKey; ++key)
            files.emplace_back(key, layer);
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back(
            [&]
            {
                for (size_t i; (i = next++) < files.size();)
                {
                    const auto [key, layer] = files[i];
                    if (!bench::writeWav16(dir + "/" + sampleName(key, layer), frames, 2, rate,
                                           static_cast<uint32_t>(key * 16 + layer)))
                        ok = false;
                }
            });
    for (auto& w : writers)
        w.join();
    if (!ok)
        return 1;
    std::printf("{\"libraries\":[");
    for (size_t s = 0; s < sizes.size(); ++s)
    {
        const int n = std::min(sizes[s], layers);
        const std::string path = dir + "/library-" + std::to_string(n) + ".sfz";
        std::ofstream sfz(path);
        sfz << "// " << n << " velocity layers over keys " << lowKey << " to " << highKey
            << "\n<group> loop_mode=no_loop\n";
        uint64_t bytes = 0;
        for (int layer = 0; layer < n; ++layer)
        {
            const int lovel = 1 + layer * 127 / n, hivel = (layer + 1) * 127 / n;
            for (int key = lowKey; key <= highKey; ++key)
            {
                sfz << "<region> sample=" << sampleName(key, layer) << " key=" << key << " lovel=" << lovel
                    << " hivel=" << hivel << "\n";
                struct stat info;
                if (stat((dir + "/" + sampleName(key, layer)).c_str(), &info) == 0)
                    bytes += static_cast<uint64_t>(info.st_size);
            }
        }
        std::printf("%s{\"sfz\":\"%s\",\"layers\":%d,\"samples\":%d,\"sample_bytes\":%llu}", s ? "," : "",
                    path.c_str(), n, n * (highKey - lowKey + 1), static_cast<unsigned long long>(bytes));
    }
    std::printf("]}\n");
    return 0;
}

// The sample paths an SFZ file of generate()'s names.
std::vector<std::string> samplesOf(const std::string& sfzPath)
{
    const std::string dir = sfzPath.substr(0, sfzPath.rfind('/') + 1);
    std::vector<std::string> out;
    std::ifstream in(sfzPath);
    for (std::string line; std::getline(in, line);)
    {
        const auto at = line.find("sample=");
        if (at != std::string::npos)
            out.push_back(dir + line.substr(at + 7, line.find(' ', at) - at - 7));
    }
    return out;
}

// Bytes of the files resident in the page cache, by mincore over a mapping
// of each (only looked at, never read).
uint64_t residentBytes(const std::vector<std::string>& paths, uint64_t& total)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint64_t resident = 0;
    total = 0;
    std::vector<unsigned char> pages;
    for (const auto& path : paths)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        struct stat info;
        if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0)
        {
            if (fd >= 0)
                close(fd);
            continue;
        }
        const size_t size = static_cast<size_t>(info.st_size);
        total += size;
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            continue;
        pages.resize((size + page - 1) / page);
        uint64_t inFile = 0;
        if (mincore(map, size, pages.data()) == 0)
            for (unsigned char p : pages)
                inFile += (p & 1) ? static_cast<uint64_t>(page) : 0;
        resident += std::min<uint64_t>(inFile, size); // the last page is partly the file's
        munmap(map, size);
    }
    return resident;
}

// Reads the SFZ file whole and the first bytes of every sample, as cat and
// head would, into one buffer.
double readPreloads(const std::string& sfz, const std::vector<std::string>& samples, size_t sampleBytes)
{
    std::vector<char> buffer(std::max<size_t>(sampleBytes, 1 << 20));
    const auto start = Clock::now();
    auto readFile = [&](const std::string& path, size_t limit)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return;
        size_t done = 0;
        for (ssize_t n;
             done < limit && (n = read(fd, buffer.data(), std::min(buffer.size(), limit - done))) > 0;)
            done += static_cast<size_t>(n);
        close(fd);
    };
    readFile(sfz, SIZE_MAX);
    for (const auto& path : samples)
        readFile(path, sampleBytes);
    return secondsSince(start);
}

uint64_t residentSetBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

int play(const std::string& sfz, int preload, double seconds)
{
    EngineLibrary engine{EngineLibrary::Unopened{}};
    std::string error;
    if (!engine.open(ORVANEL_LIBRARY_PATH, error, EngineLibrary::Exports::available))
    {
        std::fprintf(stderr, "bench_library: %s\n", error.c_str());
        return 1;
    }
    const auto samples = samplesOf(sfz);
    uint64_t sampleBytes = 0;
    const uint64_t cachedBefore = residentBytes(samples, sampleBytes);
    // 44 bytes of WAV header and the preload's 16-bit stereo frames.
    const size_t preloadBytes = 44 + static_cast<size_t>(preload) * 4;
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(readPreloads(sfz, samples, preloadBytes));
    std::sort(reads.begin(), reads.end());

    if (!engine.SetDriverType("Virtual") || !engine.SetSampleRate(rate) || !engine.SetBufferSize(256) ||
        !engine.InitAudioEngine() || !engine.StartAudio())
    {
        std::fprintf(stderr, "bench_library: the engine did not start: %s\n", engine.lastError().c_str());
        return 1;
    }
    const bool streaming = engine.SetSamplePreloadFrames != nullptr;
    if (streaming)
        engine.SetSamplePreloadFrames(preload);
    engine.SetMasterGain(0.1f);
    const uint64_t rssBefore = residentSetBytes();
    const auto loadStart = Clock::now();
    const bool loaded = engine.LoadInstrumentPresetToTrack(0, sfz.c_str(), 0, 0) == 1;
    const double loadSeconds = secondsSince(loadStart);
    if (!loaded)
    {
        std::fprintf(stderr, "bench_library: the load failed: %s\n", engine.lastError().c_str());
        return 1;
    }
    const uint64_t rssLoaded = residentSetBytes();

    // The piece: a note every 50 ms at a random key and velocity, each held
    // 1.5 s (about 30 sounding at once), memory sampled every 10 ms.
    std::mt19937 random(7);
    struct Held
    {
        int key;
        Clock::time_point off;
    };
    std::vector<Held> held;
    uint64_t rssMax = rssLoaded;
    double rssSum = 0;
    int rssCount = 0, notes = 0;
    const auto start = Clock::now();
    auto nextNote = start;
    while (secondsSince(start) < seconds)
    {
        const auto now = Clock::now();
        if (now >= nextNote)
        {
            const int key = lowKey + static_cast<int>(random() % (highKey - lowKey + 1));
            const float velocity = static_cast<float>(1 + random() % 127) / 127.0f;
            engine.SendMidiNoteOn(0, 0, key, velocity);
            held.push_back({key, now + std::chrono::milliseconds(1500)});
            nextNote += std::chrono::milliseconds(50);
            ++notes;
        }
        for (auto it = held.begin(); it != held.end();)
            if (now >= it->off)
            {
                engine.SendMidiNoteOff(0, 0, it->key);
                it = held.erase(it);
            }
            else
                ++it;
        const uint64_t rss = residentSetBytes();
        rssMax = std::max(rssMax, rss);
        rssSum += static_cast<double>(rss);
        ++rssCount;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& h : held)
        engine.SendMidiNoteOff(0, 0, h.key);
    const double underruns = engine.statusNumber("streamUnderruns", -1);
    engine.StopAudio();
    engine.ShutdownAudioEngine();

    std::printf(
        "{\"sfz\":\"%s\",\"samples\":%zu,\"sample_bytes\":%llu,\"page_cached_fraction\":%.4f,"
        "\"preload_frames\":%d,\"preload_export\":%s,\"read_preloads_seconds\":%.6g,"
        "\"load_seconds\":%.6g,\"rss_before_load\":%llu,\"rss_after_load\":%llu,\"rss_max_playing\":%llu,"
        "\"rss_mean_playing\":%.0f,\"notes\":%d,\"play_seconds\":%g,\"stream_underruns\":%g}\n",
        sfz.c_str(), samples.size(), static_cast<unsigned long long>(sampleBytes),
        sampleBytes ? static_cast<double>(cachedBefore) / static_cast<double>(sampleBytes) : 0.0, preload,
        streaming ? "true" : "false", reads[reads.size() / 2], loadSeconds,
        static_cast<unsigned long long>(rssBefore), static_cast<unsigned long long>(rssLoaded),
        static_cast<unsigned long long>(rssMax), rssCount ? rssSum / rssCount : 0.0, notes, seconds,
        underruns);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string generateDir, sfz;
    double seconds = -1;
    int layers = 6, preload = 65536;
    std::vector<int> sizes{1, 2, 3, 6};
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i], value = argv[i + 1];
        if (a == "--generate")
            generateDir = value;
        else if (a == "--play")
            sfz = value;
        else if (a == "--seconds")
            seconds = std::atof(value.c_str());
        else if (a == "--layers")
            layers = std::atoi(value.c_str());
        else if (a == "--sizes")
            sizes = parseList(value);
        else if (a == "--preload")
            preload = std::atoi(value.c_str());
        else
        {
            std::fprintf(stderr, "bench_library: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!generateDir.empty())
        return generate(generateDir, seconds > 0 ? seconds : 22, layers, sizes);
    if (!sfz.empty())
        return play(sfz, preload, seconds > 0 ? seconds : 10);
    std::fprintf(stderr, "usage: bench_library --generate DIR | --play SFZ\n");
    return 2;
}
