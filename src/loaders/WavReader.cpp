#include "loaders/WavReader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"
#include "loaders/LargeArrays.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
constexpr uint64_t riffHeaderSize = 12;
constexpr uint64_t chunkHeaderSize = 8;
constexpr uint64_t minimumWavSize = 44;
constexpr uint16_t tagPcm = 1;
constexpr uint16_t tagFloat = 3;

int32_t readSigned24(const uint8_t* b) noexcept
{
    uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                 (static_cast<uint32_t>(b[2]) << 16);
    if (v & 0x800000u)
        v |= 0xFF000000u;
    int32_t s;
    std::memcpy(&s, &v, sizeof(s));
    return s;
}

int32_t readSigned32(const uint8_t* b) noexcept
{
    const uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    int32_t s;
    std::memcpy(&s, &v, sizeof(s));
    return s;
}

float clampUnit(float v) noexcept
{
    if (!(v < 1.0f))
        return 1.0f;
    if (v <= -1.0f)
        return -1.0f;
    return v;
}
} // namespace

float convertWavSample(const uint8_t* bytes, int bits, int tag) noexcept
{
    if (tag == tagFloat && bits == 32)
    {
        float f;
        std::memcpy(&f, bytes, sizeof(f)); // little-endian host
        return clampUnit(f);
    }
    switch (bits)
    {
    case 16:
    {
        const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
        return static_cast<float>(s) * (1.0f / 32768.0f);
    }
    case 24:
        return static_cast<float>(readSigned24(bytes)) * (1.0f / 8388608.0f);
    case 32:
        return static_cast<float>(readSigned32(bytes)) * (1.0f / 2147483648.0f);
    default:
        return 0.0f;
    }
}

namespace
{
// The chunk walk runs on the whole file in memory (ByteView) or on a
// FileWindow that reads the chunk headers only; both give the same layout
// for the same bytes.
template <class View> bool parseLayout(View& bytes, WavLayout& layout, std::string& error)
{
    layout = WavLayout();
    if (bytes.size < minimumWavSize || !bytes.matches(0, "RIFF", 4) || !bytes.matches(8, "WAVE", 4))
    {
        error = "File is not a valid RIFF/WAVE file.";
        return false;
    }

    bool haveFormat = false;
    bool haveData = false;
    uint64_t header = riffHeaderSize;
    while (bytes.contains(header, chunkHeaderSize))
    {
        const uint64_t size = bytes.u32(header + 4);
        const uint64_t data = header + chunkHeaderSize;
        if (!bytes.contains(data, size))
            break; // a truncated chunk ends the walk and is not used
        if (bytes.matches(header, "fmt ", 4))
        {
            if (size < 16)
            {
                error = "WAV fmt chunk is too small.";
                return false;
            }
            layout.formatTag = bytes.u16(data);
            layout.channels = bytes.u16(data + 2);
            layout.sampleRate = bytes.u32(data + 4);
            layout.bitsPerSample = bytes.u16(data + 14);
            haveFormat = true;
        }
        else if (bytes.matches(header, "data", 4))
        {
            layout.dataOffset = data;
            layout.dataSize = size;
            haveData = true;
        }
        header = data + size + (size & 1);
    }

    if (!haveFormat || !haveData)
    {
        error = "WAV file is missing fmt or data chunks.";
        return false;
    }
    if (layout.channels != 1 && layout.channels != 2)
    {
        error = "Only mono and stereo WAV files are supported in this prototype.";
        return false;
    }
    if (layout.formatTag != tagPcm && layout.formatTag != tagFloat)
    {
        error = "Only PCM and 32-bit float WAV files are supported.";
        return false;
    }
    if (layout.bitsPerSample != 16 && layout.bitsPerSample != 24 && layout.bitsPerSample != 32)
    {
        error = "Unsupported WAV bit depth.";
        return false;
    }
    layout.frameSize = static_cast<uint64_t>(layout.channels) * (layout.bitsPerSample / 8u);
    layout.frameCount = layout.dataSize / layout.frameSize;
    if (layout.frameCount == 0)
    {
        error = "WAV file has no sample frames.";
        return false;
    }
    return true;
}

// count frames from frame on into left[0..count) and right[0..count): the
// conversions of convertWavSample, with the choice of format made once
// rather than per sample.
void decodeRun(const uint8_t* frame, size_t count, const WavLayout& layout, float* left,
               float* right) noexcept
{
    const int bits = layout.bitsPerSample;
    const int tag = layout.formatTag;
    const bool stereo = layout.channels == 2;
    const uint64_t sampleBytes = layout.bitsPerSample / 8u;
    const uint64_t frameSize = layout.frameSize;
    size_t i = 0;
    if (bits == 16)
    {
        constexpr float scale = 1.0f / 32768.0f;
#if defined(__SSE2__)
        if (stereo)
        {
            // Four frames at a time: sign-extend, convert, scale (all exact),
            // then split the channels.
            const __m128 vscale = _mm_set1_ps(scale);
            for (; i + 4 <= count; i += 4)
            {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 4 * i));
                const __m128 a =
                    _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), vscale);
                const __m128 b =
                    _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), vscale);
                _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
#endif
        for (; i < count; ++i)
        {
            const uint8_t* p = frame + i * frameSize;
            const float first =
                static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)))) * scale;
            left[i] = first;
            right[i] =
                stereo ? static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[2] | (p[3] << 8)))) *
                             scale
                       : first;
        }
        return;
    }
    if (bits == 24)
    {
        constexpr float scale = 1.0f / 8388608.0f;
        // Each sample read as four bytes (the fourth belongs to the next
        // sample), shifted so that bit 23 lands on the sign bit and back: the
        // same value as readSigned24. The last frame reads exactly its bytes.
        auto wide = [](const uint8_t* q) noexcept
        {
            uint32_t v;
            std::memcpy(&v, q, sizeof v); // little-endian host
            return static_cast<int32_t>(v << 8) >> 8;
        };
        const size_t wideFrames = count > 0 ? count - 1 : 0;
        if (stereo)
            for (; i < wideFrames; ++i)
            {
                const uint8_t* p = frame + i * 6;
                left[i] = static_cast<float>(wide(p)) * scale;
                right[i] = static_cast<float>(wide(p + 3)) * scale;
            }
        else
            for (; i < wideFrames; ++i)
            {
                const float v = static_cast<float>(wide(frame + i * 3)) * scale;
                left[i] = v;
                right[i] = v;
            }
        for (; i < count; ++i)
        {
            const uint8_t* p = frame + i * frameSize;
            const float first = static_cast<float>(readSigned24(p)) * scale;
            left[i] = first;
            right[i] = stereo ? static_cast<float>(readSigned24(p + 3)) * scale : first;
        }
        return;
    }
    for (; i < count; ++i)
    {
        const uint8_t* p = frame + i * frameSize;
        const float first = convertWavSample(p, bits, tag);
        left[i] = first;
        right[i] = stereo ? convertWavSample(p + sampleBytes, bits, tag) : first;
    }
}

// Frames read from the file at a time, and decoded at a time: a run of
// decoded frames stays in the cache until it is appended to the channels, so
// the channels' memory is written once.
constexpr uint64_t framesPerPiece = 1 << 18;
constexpr size_t framesPerRun = 1 << 13;

// The two channels being filled: room for every frame reserved up front, the
// frames appended run by run.
class ChannelFiller
{
public:
    // Throws std::bad_alloc when memory is short.
    ChannelFiller(OrvanelSampleBuffer& target, const WavLayout& format)
        : buffer(target), layout(format), left(framesPerRun), right(framesPerRun)
    {
        const size_t frames = static_cast<size_t>(layout.frameCount);
        reserveLargeArray(buffer.left, frames);
        reserveLargeArray(buffer.right, frames);
        buffer.sampleRate = static_cast<int32_t>(layout.sampleRate);
    }
    // count frames starting at frame; never more than the reserved room.
    void append(const uint8_t* frame, size_t count) noexcept
    {
        while (count > 0)
        {
            const size_t n = count < framesPerRun ? count : framesPerRun;
            decodeRun(frame, n, layout, left.data(), right.data());
            // Within the reserved capacity: no allocation, no throw.
            buffer.left.insert(buffer.left.end(), left.data(), left.data() + n);
            buffer.right.insert(buffer.right.end(), right.data(), right.data() + n);
            frame += n * layout.frameSize;
            count -= n;
        }
    }

private:
    OrvanelSampleBuffer& buffer;
    const WavLayout& layout;
    std::vector<float> left, right;
};
// Runs work() on the calling thread and on up to threads - 1 others, and
// returns once every one of them has finished. A thread that cannot be
// started is simply not there: work() must share out what there is to do
// among whichever threads run it, so the calling thread alone still does it
// all. work() must not throw.
template <class Work> void runOnThreads(unsigned threads, Work& work) noexcept
{
    std::vector<std::thread> helpers;
    try
    {
        helpers.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned i = 1; i < threads; ++i)
            helpers.emplace_back([&work]() noexcept { work(); });
    }
    catch (...)
    {
        // std::system_error from a thread that could not be started, or
        // std::bad_alloc for the list: carry on with the threads there are.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

// Threads the process may run on at once (the CPUs of its affinity mask).
unsigned usableCores() noexcept
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
    {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    const unsigned reported = std::thread::hardware_concurrency();
    return reported > 0 ? reported : 1;
}

constexpr unsigned maxDecodeThreads = 4;
constexpr uint64_t defaultFramesPerBlock = 1 << 16;

// The frames of a regular file decoded by several threads into channels that
// already have their full size. Each thread claims the next block of frames,
// reads it with its own buffer and decodes it into its place.
class ParallelFrames
{
public:
    ParallelFrames(const FileWindow& source, const WavLayout& format, float* leftOut, float* rightOut,
                   uint64_t framesPerBlock) noexcept
        : file(source), layout(format), left(leftOut), right(rightOut), blockFrames(framesPerBlock),
          blocks((format.frameCount + framesPerBlock - 1) / framesPerBlock)
    {
    }

    // One thread's share; stops early once any thread has failed.
    void operator()() noexcept
    {
        std::vector<uint8_t> piece;
        try
        {
            piece.resize(static_cast<size_t>(blockFrames * layout.frameSize));
        }
        catch (const std::bad_alloc&)
        {
            failure.store(true);
            return;
        }
        while (!failure.load(std::memory_order_relaxed))
        {
            const uint64_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks)
                return;
            const uint64_t first = block * blockFrames;
            const uint64_t count = std::min(blockFrames, layout.frameCount - first);
            if (!file.readAt(layout.dataOffset + first * layout.frameSize, count * layout.frameSize,
                             piece.data()))
            {
                failure.store(true);
                return;
            }
            decodeStreaming(piece.data(), static_cast<size_t>(count), left + first, right + first);
        }
    }

    bool failed() const noexcept { return failure.load(); }

private:
    // decodeRun into a small run in the cache, which is then copied out
    // with stores that bypass the cache: the channels are far larger than
    // it, and are not read again here.
    void decodeStreaming(const uint8_t* frame, size_t count, float* leftOut, float* rightOut) noexcept
    {
        alignas(16) float runLeft[runFrames];
        alignas(16) float runRight[runFrames];
        while (count > 0)
        {
            const size_t n = count < runFrames ? count : runFrames;
            decodeRun(frame, n, layout, runLeft, runRight);
            streamFloats(leftOut, runLeft, n);
            streamFloats(rightOut, runRight, n);
            frame += n * layout.frameSize;
            leftOut += n;
            rightOut += n;
            count -= n;
        }
#if defined(__SSE2__)
        _mm_sfence(); // the streamed stores are seen before the thread is joined
#endif
    }

    static void streamFloats(float* out, const float* in, size_t n) noexcept
    {
        size_t i = 0;
#if defined(__SSE2__)
        for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 15) != 0; ++i)
            out[i] = in[i];
        for (; i + 4 <= n; i += 4)
            _mm_stream_ps(out + i, _mm_loadu_ps(in + i));
#endif
        for (; i < n; ++i)
            out[i] = in[i];
    }

    static constexpr size_t runFrames = 2048;
    const FileWindow& file;
    const WavLayout& layout;
    float* const left;
    float* const right;
    const uint64_t blockFrames;
    const uint64_t blocks;
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<bool> failure{false};
};

// Faults in the reserved storage of both channels, 2 MiB at a time, on
// whichever threads run it: the kernel's zeroing of fresh pages, the bulk of
// the cost of writing a large new array, spreads over them.
class ParallelPrefault
{
public:
    ParallelPrefault(float* leftOut, float* rightOut, size_t frames) noexcept
        : channels{leftOut, rightOut}, count(frames), pieces((frames + pieceFloats - 1) / pieceFloats)
    {
    }

    void operator()() noexcept
    {
        for (;;)
        {
            const size_t job = next.fetch_add(1, std::memory_order_relaxed);
            if (job >= 2 * pieces)
                return;
            const size_t first = (job % pieces) * pieceFloats;
            if (!prefaultFloats(channels[job / pieces] + first, std::min(pieceFloats, count - first)))
                return; // the system cannot: writing will fault the pages as usual
        }
    }

private:
    static constexpr size_t pieceFloats = (size_t{2} << 20) / sizeof(float);
    float* const channels[2];
    const size_t count;
    const size_t pieces;
    std::atomic<size_t> next{0};
};

// The frames of file decoded into buffer on threads threads. False when a
// read fails (the file shrank, an I/O error) or memory is short; the caller
// then empties buffer.
bool decodeFramesInParallel(const FileWindow& file, const WavLayout& layout, OrvanelSampleBuffer& buffer,
                            unsigned threads, uint64_t framesPerBlock) noexcept
{
    const size_t frames = static_cast<size_t>(layout.frameCount);
    try
    {
        reserveLargeArray(buffer.left, frames);
        reserveLargeArray(buffer.right, frames);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    buffer.sampleRate = static_cast<int32_t>(layout.sampleRate);
    // Fault the storage in on all threads first: resize() then only writes
    // zeros over it, which is quick on the calling thread alone.
    ParallelPrefault prefault(buffer.left.data(), buffer.right.data(), frames);
    runOnThreads(threads, prefault);
    buffer.left.resize(frames); // within the reserved room: no allocation
    buffer.right.resize(frames);
    ParallelFrames decode(file, layout, buffer.left.data(), buffer.right.data(), framesPerBlock);
    runOnThreads(threads, decode);
    return !decode.failed();
}
} // namespace

bool parseWavLayout(ByteView bytes, WavLayout& layout, std::string& error)
{
    return parseLayout(bytes, layout, error);
}

void decodeWavFrames(ByteView bytes, const WavLayout& layout, OrvanelSampleBuffer& buffer)
{
    // The data chunk lies inside bytes (checked by the walk), so the frame
    // count is bounded by the bytes present; still refuse a layout that says
    // otherwise rather than read past them.
    if (layout.frameSize == 0 || !bytes.contains(layout.dataOffset, layout.frameCount * layout.frameSize))
    {
        buffer.left.clear();
        buffer.right.clear();
        return;
    }
    buffer.left.clear();
    buffer.right.clear();
    ChannelFiller filler(buffer, layout);
    filler.append(bytes.at(layout.dataOffset), static_cast<size_t>(layout.frameCount));
}

bool readWavBytes(OrvanelSampleBuffer& buffer, ByteView bytes, std::string& error)
{
    buffer.left.clear();
    buffer.right.clear();
    WavLayout layout;
    if (!parseWavLayout(bytes, layout, error))
        return false;
    decodeWavFrames(bytes, layout, buffer);
    error.clear();
    return true;
}

bool readWavFile(OrvanelSampleBuffer& buffer, const char* path, std::string& error,
                 const WavReadOptions& options)
{
    buffer.left.clear();
    buffer.right.clear();
    if (path == nullptr || path[0] == '\0')
    {
        error = "Sample path is empty.";
        return false;
    }
    // A regular file is walked and decoded piece by piece, so its bytes
    // never sit in memory all at once; anything else (a pipe, an empty file)
    // is read whole, which gives it its usual result.
    FileWindow file;
    if (file.open(path, maxFileBytes))
    {
        WavLayout layout;
        std::string message;
        const bool parsed = parseLayout(file, layout, message);
        if (!file.failed() && !parsed)
        {
            error = message;
            return false;
        }
        bool ok = !file.failed() && file.contains(layout.dataOffset, layout.frameCount * layout.frameSize);
        if (options.beforeFrames != nullptr)
            options.beforeFrames(options.beforeFramesContext);
        const unsigned threads =
            options.threads != 0 ? options.threads : std::min(maxDecodeThreads, usableCores());
        if (ok && threads > 1 && layout.frameCount * layout.frameSize >= options.parallelFromBytes)
        {
            const uint64_t blockFrames =
                options.framesPerBlock != 0 ? options.framesPerBlock : defaultFramesPerBlock;
            if (!decodeFramesInParallel(file, layout, buffer, threads, blockFrames))
            {
                buffer.left.clear();
                buffer.right.clear();
                error = "WAV file could not be opened.";
                return false;
            }
            error.clear();
            return true;
        }
        std::vector<uint8_t> piece;
        std::unique_ptr<ChannelFiller> filler;
        try
        {
            if (ok)
            {
                filler = std::make_unique<ChannelFiller>(buffer, layout);
                piece.resize(static_cast<size_t>(framesPerPiece * layout.frameSize));
            }
        }
        catch (const std::bad_alloc&)
        {
            ok = false;
        }
        for (uint64_t done = 0; ok && done < layout.frameCount; done += framesPerPiece)
        {
            const uint64_t count =
                layout.frameCount - done < framesPerPiece ? layout.frameCount - done : framesPerPiece;
            ok = file.read(layout.dataOffset + done * layout.frameSize, count * layout.frameSize,
                           piece.data());
            if (ok)
                filler->append(piece.data(), static_cast<size_t>(count));
        }
        if (!ok)
        {
            buffer.left.clear();
            buffer.right.clear();
            error = "WAV file could not be opened.";
            return false;
        }
        error.clear();
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes))
    {
        error = "WAV file could not be opened.";
        return false;
    }
    return readWavBytes(buffer, ByteView(bytes), error);
}

bool loadWavInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    loaded.sample = std::move(buffer);
    loaded.rootKey = rootKey;
    return true;
}
