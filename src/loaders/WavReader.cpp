#include "loaders/WavReader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"
#include "loaders/LargeArrays.h"
#include "loaders/LoadDetail.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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
constexpr uint16_t tagExtensible = 0xFFFE;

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

bool isPlayableWavSampleRate(uint32_t sampleRate) noexcept
{
    return sampleRate >= minWavSampleRate && sampleRate <= maxWavSampleRate;
}

float convertWavSample(const uint8_t* bytes, int bits, int tag) noexcept
{
    if (tag == tagFloat && bits == 32)
    {
        float f;
        std::memcpy(&f, bytes, sizeof(f)); // little-endian host
        // NaN and infinities carry no level: silence rather than full scale.
        return std::isfinite(f) ? clampUnit(f) : 0.0f;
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
// The extensible format (0xFFFE) carries its real tag in the first two bytes
// of a subformat GUID whose other 14 bytes are fixed. Only a complete
// extension with that GUID counts; otherwise the tag stays 0xFFFE, which the
// format check refuses.
template <class View> uint16_t effectiveFormatTag(View& bytes, uint64_t data, uint64_t size)
{
    const uint16_t tag = bytes.u16(data);
    constexpr uint64_t extensibleFmtSize = 40;
    constexpr uint16_t extensionSize = 22;
    if (tag != tagExtensible || size < extensibleFmtSize || bytes.u16(data + 16) < extensionSize)
        return tag;
    static const uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (uint64_t i = 0; i < sizeof guidTail; ++i)
        if (bytes.u8(data + 26 + i) != guidTail[i])
            return tag;
    const uint16_t subformat = bytes.u16(data + 24);
    return (subformat == tagPcm || subformat == tagFloat) ? subformat : tag;
}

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
            layout.formatTag = effectiveFormatTag(bytes, data, size);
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
    if (layout.formatTag == tagFloat && layout.bitsPerSample != 32)
    {
        // 16 or 24 bits under the float tag: no float format of that size
        // exists here, and reading the bytes as integers would be a guess.
        error = "Only PCM and 32-bit float WAV files are supported.";
        return false;
    }
    if (!isPlayableWavSampleRate(layout.sampleRate))
    {
        error = "Unsupported WAV sample rate.";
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
#if defined(__SSE2__)
        // Four samples from sixteen bytes (twelve used): each sample moved
        // into the top three bytes of its lane, then shifted down with its
        // sign, converted and scaled (all exact). The loops stop while the
        // four bytes read past the twelve are still frames of this run.
        const __m128 vscale = _mm_set1_ps(scale);
        const __m128i top0 = _mm_setr_epi32(-256, 0, 0, 0);
        const __m128i top1 = _mm_setr_epi32(0, -256, 0, 0);
        const __m128i top2 = _mm_setr_epi32(0, 0, -256, 0);
        const __m128i top3 = _mm_setr_epi32(0, 0, 0, -256);
        auto four = [&](const uint8_t* q) noexcept
        {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i lanes = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 1), top0),
                                                            _mm_and_si128(_mm_slli_si128(v, 2), top1)),
                                               _mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 3), top2),
                                                            _mm_and_si128(_mm_slli_si128(v, 4), top3)));
            return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(lanes, 8)), vscale);
        };
        if (stereo)
            for (; i + 5 <= count; i += 4)
            {
                const __m128 a = four(frame + 6 * i);      // L0 R0 L1 R1
                const __m128 b = four(frame + 6 * i + 12); // L2 R2 L3 R3
                _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        else
            for (; i + 6 <= count; i += 4)
            {
                const __m128 a = four(frame + 3 * i);
                _mm_storeu_ps(left + i, a);
                _mm_storeu_ps(right + i, a);
            }
#endif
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
// Runs helper() on up to threads - 1 new threads and caller() on the calling
// thread, and returns once every one of them has finished. A thread that
// cannot be started is simply not there: the work must be shared out among
// whichever threads run it, so that caller() alone still does it all, and
// caller() must never wait for a helper. Neither may throw.
template <class Helper, class Caller>
void runOnThreads(unsigned threads, Helper& helper, Caller& caller) noexcept
{
    std::vector<std::thread> helpers;
    try
    {
        helpers.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned i = 1; i < threads; ++i)
            helpers.emplace_back([&helper]() noexcept { helper(); });
    }
    catch (...)
    {
        // std::system_error from a thread that could not be started, or
        // std::bad_alloc for the list: carry on with the threads there are.
    }
    caller();
    for (std::thread& h : helpers)
        h.join();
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

// Four threads wherever there is more than one core: measured on two cores,
// four still load faster than two, since much of the time goes to faulting
// memory in rather than to computing.
constexpr unsigned decodeThreads = 4;
constexpr uint64_t defaultFramesPerBlock = 1 << 16;

// The frames of a regular file decoded by several threads into the two
// channels, whose room is reserved. Three kinds of work, in a pipeline:
//  - faulting in the storage of a span of frames (both channels), which the
//    helpers do ahead: the kernel's zeroing of fresh pages, the bulk of the
//    cost of a large new array, spreads over them;
//  - growing the channels over that span (resize, which writes zeros), on
//    the calling thread alone, span after span;
//  - reading a block of frames with pread into a buffer of the thread's own
//    and decoding it into its place, which every thread does once the
//    channels have grown over the block.
// The calling thread never waits for a helper, so it finishes the load alone
// when no helper could be started.
class ParallelFrames
{
public:
    ParallelFrames(const FileWindow& source, const WavLayout& format, OrvanelSampleBuffer& target,
                   uint64_t framesPerBlock) noexcept
        : file(source), layout(format), buffer(target), left(target.left.data()), right(target.right.data()),
          frames(static_cast<size_t>(format.frameCount)), spans((frames + spanFrames - 1) / spanFrames),
          blockFrames(framesPerBlock), blocks((format.frameCount + framesPerBlock - 1) / framesPerBlock)
    {
    }

    // A helper thread: faults spans in while there are any left, then decodes.
    void helper() noexcept
    {
        for (;;)
        {
            const size_t span = nextPrefault.fetch_add(1, std::memory_order_relaxed);
            if (span >= spans)
                break;
            prefault(span);
        }
        decode();
    }

    // The calling thread: grows the channels span by span (faulting a span
    // in itself when no helper has taken it yet), then decodes.
    void caller() noexcept
    {
        for (size_t span = 0; span < spans; ++span)
        {
            while (nextPrefault.load(std::memory_order_relaxed) <= span)
            {
                const size_t own = nextPrefault.fetch_add(1, std::memory_order_relaxed);
                if (own < spans)
                    prefault(own);
            }
            const size_t end = std::min(frames, (span + 1) * spanFrames);
            // Within the reserved room: no allocation, no throw. The helpers
            // only write frames before the published count, resize only
            // those after it.
            buffer.left.resize(end);
            buffer.right.resize(end);
            {
                std::lock_guard<std::mutex> lock(mutex);
                grown.store(end, std::memory_order_release);
            }
            grownChanged.notify_all();
        }
        decode();
    }

    bool failed() const noexcept { return failure.load(); }

private:
    void prefault(size_t span) noexcept
    {
        const size_t first = span * spanFrames;
        const size_t count = std::min(spanFrames, frames - first);
        prefaultFloats(left + first, count);
        prefaultFloats(right + first, count);
    }

    // Claims blocks in order until none is left or a thread has failed.
    void decode() noexcept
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
            waitUntilGrown(first + count);
            decodeStreaming(piece.data(), static_cast<size_t>(count), left + first, right + first);
        }
    }

    void waitUntilGrown(uint64_t end) noexcept
    {
        if (grown.load(std::memory_order_acquire) >= end)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        grownChanged.wait(lock, [&] { return grown.load(std::memory_order_acquire) >= end; });
    }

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
    // 2 MiB of each channel: one huge page where the system gives them.
    static constexpr size_t spanFrames = (size_t{2} << 20) / sizeof(float);

    const FileWindow& file;
    const WavLayout& layout;
    OrvanelSampleBuffer& buffer;
    float* const left;
    float* const right;
    const size_t frames;
    const size_t spans;
    const uint64_t blockFrames;
    const uint64_t blocks;
    std::atomic<size_t> nextPrefault{0};
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<uint64_t> grown{0};
    std::atomic<bool> failure{false};
    std::mutex mutex;
    std::condition_variable grownChanged;
};

// The load detail for a file whose layout was refused with message.
void noteLayoutDetail(const char* path, const WavLayout& layout, const std::string& message)
{
    if (message == "Unsupported WAV sample rate.")
        noteLoadDetail(path, "sample rate " + std::to_string(layout.sampleRate) + " Hz is outside " +
                                 std::to_string(minWavSampleRate) + " to " +
                                 std::to_string(maxWavSampleRate) + " Hz");
    else if (message == "Only PCM and 32-bit float WAV files are supported.")
        noteLoadDetail(path, "format tag " + std::to_string(layout.formatTag) + " with " +
                                 std::to_string(layout.bitsPerSample) + " bits per sample");
    else if (message == "Unsupported WAV bit depth.")
        noteLoadDetail(path, std::to_string(layout.bitsPerSample) + " bits per sample");
    else
        noteLoadDetail(path, message);
}

// The frames of file decoded into buffer on threads threads. False when a
// read fails (the file shrank, an I/O error) or memory is short; the caller
// then empties buffer.
bool decodeFramesInParallel(const FileWindow& file, const WavLayout& layout, OrvanelSampleBuffer& buffer,
                            unsigned threads, uint64_t framesPerBlock) noexcept
{
    try
    {
        reserveLargeArray(buffer.left, static_cast<size_t>(layout.frameCount));
        reserveLargeArray(buffer.right, static_cast<size_t>(layout.frameCount));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    buffer.sampleRate = static_cast<int32_t>(layout.sampleRate);
    ParallelFrames work(file, layout, buffer, framesPerBlock);
    auto helper = [&work]() noexcept { work.helper(); };
    auto caller = [&work]() noexcept { work.caller(); };
    runOnThreads(threads, helper, caller);
    return !work.failed();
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
            noteLayoutDetail(path, layout, message);
            error = message;
            return false;
        }
        bool ok = !file.failed() && file.contains(layout.dataOffset, layout.frameCount * layout.frameSize);
        if (options.beforeFrames != nullptr)
            options.beforeFrames(options.beforeFramesContext);
        const unsigned threads =
            options.threads != 0 ? options.threads : (usableCores() > 1 ? decodeThreads : 1);
        if (ok && threads > 1 && layout.frameCount * layout.frameSize >= options.parallelFromBytes)
        {
            const uint64_t blockFrames =
                options.framesPerBlock != 0 ? options.framesPerBlock : defaultFramesPerBlock;
            if (!decodeFramesInParallel(file, layout, buffer, threads, blockFrames))
            {
                buffer.left.clear();
                buffer.right.clear();
                noteLoadDetail(path, "the sample data could not be read to its end");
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
            noteLoadDetail(path, "the sample data could not be read to its end");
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
    if (readWavBytes(buffer, ByteView(bytes), error))
        return true;
    WavLayout layout;
    std::string message;
    parseWavLayout(ByteView(bytes), layout, message);
    noteLayoutDetail(path, layout, error);
    return false;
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
