// Loading instruments and samples: LoadInstrumentToTrack of FluidR3_GM.sf2
// and of large generated WAV files, beside reading the same file once (cat to
// /dev/null, and the same read loop in this process), and the engine's WAV
// decoding beside libsndfile's on the same files. The page cache is warm for
// all of them: every file is read once before its first timing. Last, the
// reading of an SFZ text of many short lines beside one pass over its lines.

#include "BenchSupport.h"
#include "EngineLibrary.h"

#include "loaders/LargeArrays.h"
#include "loaders/SfzReader.h"
#include "loaders/WavReader.h"
#include "render/sampler/NativeSampler.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

const char* const fluidSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Paths by argument number: 0 the General MIDI bank, 1 a 16-bit and 2 a
// 24-bit stereo WAV of about 128 MiB each.
std::string pathFor(int64_t which)
{
    switch (which)
    {
    case 0:
        return fluidSoundFont;
    case 1:
        return bench::benchFile("large-16bit-stereo.wav");
    default:
        return bench::benchFile("large-24bit-stereo.wav");
    }
}

bool writeWavPcm(const std::string& path, size_t frames, int bits, uint32_t seed)
{
    if (bits == 16)
        return bench::writeWav16(path, frames, 2, 48000, seed);
    // 24-bit: the 16-bit tone widened, with a low byte of its own.
    return bench::writeWavInPieces(
        path, frames, 2, 48000, 24,
        [&](size_t done, size_t n)
        {
            const std::vector<int16_t> tone = bench::makeTone16(n * 2, seed + static_cast<uint32_t>(done));
            bench::Bytes bytes;
            bytes.reserve(tone.size() * 3);
            for (size_t i = 0; i < tone.size(); ++i)
                fixtures::put24(bytes, static_cast<uint32_t>(static_cast<int32_t>(tone[i]) * 256 +
                                                             static_cast<int32_t>(i & 0xFF)));
            return bytes;
        });
}

// Makes the generated files once per build tree, and reads each file once so
// that every measurement starts from a warm page cache.
bool prepareFile(int64_t which, benchmark::State& state)
{
    const std::string path = pathFor(which);
    if (!bench::fileExists(path))
    {
        const size_t frames = size_t{1} << 25; // 32 Mi frames: 128 MiB at 16 bits, 192 MiB at 24
        if (which == 0 || !writeWavPcm(path, which == 1 ? frames : (frames * 2) / 3, which == 1 ? 16 : 24, 7))
        {
            state.SkipWithError(("missing " + path).c_str());
            return false;
        }
    }
    const std::string warm = "cat '" + path + "' > /dev/null";
    if (std::system(warm.c_str()) != 0)
    {
        state.SkipWithError(("cannot read " + path).c_str());
        return false;
    }
    return true;
}

void setFileLabel(benchmark::State& state, int64_t which)
{
    const char* names[] = {"FluidR3_GM.sf2", "16-bit stereo WAV", "24-bit stereo WAV"};
    state.SetLabel(names[which]);
}

void setBytesCounter(benchmark::State& state, const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long size = 0;
    if (f != nullptr)
    {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The file of argument 0, made and read once before the timing; on leaving,
// the result is labelled with the file's name and size.
struct FileUnderTest
{
    explicit FileUnderTest(benchmark::State& state_)
        : state(state_), ready(prepareFile(state_.range(0), state_)), path(pathFor(state_.range(0)))
    {
    }
    ~FileUnderTest()
    {
        if (!ready)
            return;
        setFileLabel(state, state.range(0));
        setBytesCounter(state, path);
    }
    FileUnderTest(const FileUnderTest&) = delete;
    FileUnderTest& operator=(const FileUnderTest&) = delete;

    benchmark::State& state;
    const bool ready;
    const std::string path;
};

// cat to /dev/null: the reference for "reading the file once".
void catFile(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const std::string& path = file.path;
    const std::string command = "cat '" + path + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
}

// cat's own loop in this process: read() of 128 KiB pieces into one buffer.
void readLoop(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const std::string& path = file.path;
    std::vector<char> piece(1 << 17);
    for (auto _ : state)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        ssize_t got;
        while ((got = read(fd, piece.data(), piece.size())) > 0)
            benchmark::DoNotOptimize(piece.data());
        close(fd);
    }
}

// The exported LoadInstrumentToTrack, through the shared library as a host
// calls it. Each load replaces the previous one on the same track.
using LoadFunction = decltype(&::LoadInstrumentToTrack);
LoadFunction engineLoad()
{
    static EngineLibrary library{EngineLibrary::Unopened{}};
    static const LoadFunction function = []() -> LoadFunction
    {
        std::string error;
        library.open(ORVANEL_LIBRARY_PATH, error, EngineLibrary::Exports::available);
        return library.LoadInstrumentToTrack;
    }();
    return function;
}

void loadInstrumentToTrack(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const LoadFunction load = engineLoad();
    if (load == nullptr)
    {
        state.SkipWithError("engine library not loadable");
        return;
    }
    const std::string& path = file.path;
    for (auto _ : state)
        if (!load(1, path.c_str(), 60))
            state.SkipWithError("LoadInstrumentToTrack failed");
}

// Two float channels, as the peer's result is kept.
struct PlanarChannels
{
    std::vector<float> left, right;
};

void decodeWithEngine(benchmark::State& state, const WavReadOptions& options)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    for (auto _ : state)
    {
        OrvanelSampleBuffer buffer;
        std::string error;
        if (!readWavFile(buffer, file.path.c_str(), error, options))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(buffer.frameData());
    }
}

// The engine's WAV reader on its own: the bytes to the sample's frames (at
// the file's precision).
void engineWavDecode(benchmark::State& state)
{
    decodeWithEngine(state, WavReadOptions());
}

// The same with the number of threads fixed (argument threads; 1 is the
// calling thread alone), beside each other in one run.
void engineWavDecodeThreads(benchmark::State& state)
{
    WavReadOptions options;
    options.threads = static_cast<unsigned>(state.range(1));
    decodeWithEngine(state, options);
}

// The floor under any decoder: filling two float channels of the file's
// length the way the engine's reader does on one thread (room reserved with huge-page
// advice, then written once, run by run), with nothing decoded.
void outputArraysOnly(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const std::string& path = file.path;
    OrvanelSampleBuffer probe;
    std::string error;
    if (!readWavFile(probe, path.c_str(), error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const size_t frames = static_cast<size_t>(probe.frames);
    probe = OrvanelSampleBuffer();
    const std::vector<float> run(8192, 0.25f);
    for (auto _ : state)
    {
        PlanarChannels buffer;
        reserveLargeArray(buffer.left, frames);
        reserveLargeArray(buffer.right, frames);
        for (size_t done = 0; done < frames; done += run.size())
        {
            const size_t n = frames - done < run.size() ? frames - done : run.size();
            buffer.left.insert(buffer.left.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
            buffer.right.insert(buffer.right.end(), run.begin(),
                                run.begin() + static_cast<std::ptrdiff_t>(n));
        }
        benchmark::DoNotOptimize(buffer.left.data());
    }
}

// libsndfile's handle of path, or null after marking the run as failed.
SNDFILE* openSound(benchmark::State& state, const std::string& path, SF_INFO& info)
{
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
    if (sound == nullptr)
        state.SkipWithError("libsndfile could not open the file");
    return sound;
}

// libsndfile reading the same file into the same result: two float channels
// of the file's length (read interleaved in pieces, then split). Argument 1
// sizes the channels as the engine does (huge-page advice), 0 plainly.
void sndfileWavDecode(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const bool sameArrays = state.range(1) != 0;
    const std::string& path = file.path;
    for (auto _ : state)
    {
        SF_INFO info{};
        SNDFILE* sound = openSound(state, path, info);
        if (sound == nullptr)
            break;
        const size_t frames = static_cast<size_t>(info.frames);
        PlanarChannels buffer;
        if (sameArrays)
        {
            resizeLargeArray(buffer.left, frames);
            resizeLargeArray(buffer.right, frames);
        }
        else
        {
            buffer.left.resize(frames);
            buffer.right.resize(frames);
        }
        std::vector<float> piece(static_cast<size_t>(8192 * info.channels));
        size_t done = 0;
        while (done < frames)
        {
            const sf_count_t got = sf_readf_float(sound, piece.data(), 8192);
            if (got <= 0)
                break;
            for (sf_count_t i = 0; i < got; ++i)
            {
                buffer.left[done + static_cast<size_t>(i)] = piece[static_cast<size_t>(i * info.channels)];
                buffer.right[done + static_cast<size_t>(i)] =
                    piece[static_cast<size_t>(i * info.channels + (info.channels > 1 ? 1 : 0))];
            }
            done += static_cast<size_t>(got);
        }
        sf_close(sound);
        benchmark::DoNotOptimize(buffer.left.data());
    }
}

// libsndfile's own interleaved read of the whole file at once, without the
// split into channels: its fastest path.
void sndfileInterleaved(benchmark::State& state)
{
    const FileUnderTest file(state);
    if (!file.ready)
        return;
    const std::string& path = file.path;
    for (auto _ : state)
    {
        SF_INFO info{};
        SNDFILE* sound = openSound(state, path, info);
        if (sound == nullptr)
            break;
        std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(sound, all.data(), info.frames);
        sf_close(sound);
        benchmark::DoNotOptimize(all.data());
    }
}

// An SFZ text of MiB megabytes of short lines ("/a", which starts but never
// completes a comment), its sample named on the last line.
std::string shortLinesSfz(int64_t mebibytes)
{
    std::string text;
    const size_t bytes = static_cast<size_t>(mebibytes) << 20;
    text.reserve(bytes + 64);
    while (text.size() < bytes)
        text += "/a\n";
    text += "sample=last.wav\n";
    return text;
}

// What LoadInstrumentToTrack does with an SFZ text once it is read: the
// comment strip and the opcode searches.
void sfzShortLines(benchmark::State& state)
{
    const std::string text = shortLinesSfz(state.range(0));
    for (auto _ : state)
    {
        SfzSampleChoice choice;
        std::string error;
        if (!resolveSfzSample(text, "/music/long.sfz", 60, choice, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(choice.samplePath.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The floor for the same text: one memchr pass that finds every line.
void sfzLineScanFloor(benchmark::State& state)
{
    const std::string text = shortLinesSfz(state.range(0));
    for (auto _ : state)
    {
        size_t lines = 0;
        for (const char* p = text.data();
             (p = static_cast<const char*>(
                  std::memchr(p, '\n', static_cast<size_t>(text.data() + text.size() - p)))) != nullptr;
             ++p)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void files(benchmark::internal::Benchmark* b)
{
    b->ArgName("file")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void wavFiles(benchmark::internal::Benchmark* b)
{
    b->ArgName("file")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(catFile)->Apply(files);
BENCHMARK(readLoop)->Apply(files);
BENCHMARK(loadInstrumentToTrack)->Apply(files);
BENCHMARK(engineWavDecode)->Apply(wavFiles);
BENCHMARK(engineWavDecodeThreads)
    ->ArgNames({"file", "threads"})
    ->ArgsProduct({{1, 2}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(outputArraysOnly)->Apply(wavFiles);
BENCHMARK(sndfileWavDecode)
    ->ArgNames({"file", "engine_arrays"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(sndfileInterleaved)->Apply(wavFiles);
BENCHMARK(sfzShortLines)->ArgName("MiB")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(sfzLineScanFloor)->ArgName("MiB")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
