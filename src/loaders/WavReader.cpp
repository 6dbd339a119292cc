#include "loaders/WavReader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"
#include "loaders/LargeArrays.h"
#include "loaders/LoadDetail.h"
#include "loaders/StreamedSamples.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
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
        {
            // A truncated chunk ends the walk and is not used.
            for (uint64_t i = 0; i < 4; ++i)
            {
                const uint8_t c = bytes.u8(header + i);
                layout.truncatedChunk[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
            }
            layout.truncatedDeclared = size;
            layout.truncatedPresent = bytes.size > data ? bytes.size - data : 0;
            break;
        }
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

// The format a WAV file's frames are kept in: 16 and 24 bits as they are,
// 32-bit integers and floats as floats.
SampleFormat keptFormat(const WavLayout& layout) noexcept
{
    if (layout.formatTag == tagPcm && layout.bitsPerSample == 16)
        return SampleFormat::Int16;
    if (layout.formatTag == tagPcm && layout.bitsPerSample == 24)
        return SampleFormat::Int24;
    return SampleFormat::Float32;
}

// count frames from frame on into out, in the kept format: integer frames
// of 16 and 24 bits are copied as they are (little-endian host), 32-bit
// ones converted as convertWavSample does.
void decodeRun(const uint8_t* frame, size_t count, const WavLayout& layout, uint8_t* out) noexcept
{
    const int bits = layout.bitsPerSample;
    const int tag = layout.formatTag;
    const size_t samples = count * layout.channels;
    if (keptFormat(layout) != SampleFormat::Float32)
    {
        std::memcpy(out, frame, count * layout.frameSize);
        return;
    }
    float* f = reinterpret_cast<float*>(out);
    for (size_t i = 0; i < samples; ++i)
        f[i] = convertWavSample(frame + 4 * i, bits, tag);
}

// Frames read from the file at a time.
constexpr uint64_t framesPerPiece = 1 << 18;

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

// The frames of a regular file read and decoded by several threads into the
// buffer's region, allocated up front and not yet touched. Each thread
// claims blocks of frames in order, faults the block's pages in (the bulk of
// the cost of fresh memory, spread over the threads), reads the block with
// pread into a buffer of its own (integer frames: straight into the region)
// and decodes it into place. No thread waits for another, so the calling
// thread finishes the load alone when no helper could be started.
class ParallelFrames
{
public:
    ParallelFrames(const FileWindow& source, const WavLayout& format, uint8_t* target,
                   size_t targetFrameBytes, uint64_t framesPerBlock) noexcept
        : file(source), layout(format), region(target), outFrameBytes(targetFrameBytes),
          blockFrames(framesPerBlock), blocks((format.frameCount + framesPerBlock - 1) / framesPerBlock)
    {
    }

    void run() noexcept
    {
        std::vector<uint8_t> piece;
        const bool direct = keptFormat(layout) != SampleFormat::Float32;
        if (!direct)
        {
            try
            {
                piece.resize(static_cast<size_t>(blockFrames * layout.frameSize));
            }
            catch (const std::bad_alloc&)
            {
                failure.store(true);
                return;
            }
        }
        while (!failure.load(std::memory_order_relaxed))
        {
            const uint64_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks)
                return;
            const uint64_t first = block * blockFrames;
            const uint64_t count = std::min(blockFrames, layout.frameCount - first);
            uint8_t* out = region + first * outFrameBytes;
            prefaultBytes(out, static_cast<size_t>(count * outFrameBytes));
            uint8_t* in = direct ? out : piece.data();
            if (!file.readAt(layout.dataOffset + first * layout.frameSize, count * layout.frameSize, in))
            {
                failure.store(true);
                return;
            }
            if (!direct)
                decodeRun(in, static_cast<size_t>(count), layout, out);
        }
    }

    bool failed() const noexcept { return failure.load(); }

private:
    const FileWindow& file;
    const WavLayout& layout;
    uint8_t* const region;
    const size_t outFrameBytes;
    const uint64_t blockFrames;
    const uint64_t blocks;
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<bool> failure{false};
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
    else if (message == "WAV file is missing fmt or data chunks." && layout.truncatedChunk[0] != '\0')
        noteLoadDetail(path, std::string("the file is cut short: its \"") + layout.truncatedChunk +
                                 "\" chunk declares " + std::to_string(layout.truncatedDeclared) +
                                 " bytes and " + std::to_string(layout.truncatedPresent) + " follow");
    else
        noteLoadDetail(path, message);
}

// A region for the layout's frames; false when memory is short.
bool allocateFor(OrvanelSampleBuffer& buffer, const WavLayout& layout) noexcept
{
    std::string ignored;
    try
    {
        return buffer.allocate(keptFormat(layout), layout.channels, static_cast<int64_t>(layout.frameCount),
                               static_cast<int32_t>(layout.sampleRate), ignored);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}
} // namespace

bool parseWavLayout(ByteView bytes, WavLayout& layout, std::string& error)
{
    return parseLayout(bytes, layout, error);
}

void decodeWavFrames(ByteView bytes, const WavLayout& layout, OrvanelSampleBuffer& buffer)
{
    buffer.clear();
    // The data chunk lies inside bytes (checked by the walk), so the frame
    // count is bounded by the bytes present; still refuse a layout that says
    // otherwise rather than read past them.
    if (layout.frameSize == 0 || !bytes.contains(layout.dataOffset, layout.frameCount * layout.frameSize))
        return;
    if (!allocateFor(buffer, layout))
        throw std::bad_alloc();
    decodeRun(bytes.at(layout.dataOffset), static_cast<size_t>(layout.frameCount), layout,
              buffer.writableFrameData());
}

bool readWavBytes(OrvanelSampleBuffer& buffer, ByteView bytes, std::string& error)
{
    buffer.clear();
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
    buffer.clear();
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
        if (ok && options.streamLongSamples)
            if (SampleBufferPtr streamed = streamWavFrames(
                    path, layout.dataOffset, layout.frameCount, layout.channels, layout.bitsPerSample,
                    layout.formatTag == tagFloat, static_cast<int32_t>(layout.sampleRate)))
            {
                buffer = std::move(*streamed);
                error.clear();
                return true;
            }
        if (ok)
            ok = allocateFor(buffer, layout);
        if (ok && threads > 1 && layout.frameCount * layout.frameSize >= options.parallelFromBytes)
        {
            const uint64_t blockFrames =
                options.framesPerBlock != 0 ? options.framesPerBlock : defaultFramesPerBlock;
            ParallelFrames work(file, layout, buffer.writableFrameData(), buffer.bytesPerFrame(),
                                blockFrames);
            auto run = [&work]() noexcept { work.run(); };
            runOnThreads(threads, run, run);
            if (work.failed())
            {
                buffer.clear();
                noteLoadDetail(path, "the sample data could not be read to its end");
                error = "WAV file could not be opened.";
                return false;
            }
            error.clear();
            return true;
        }
        std::vector<uint8_t> piece;
        try
        {
            if (ok && keptFormat(layout) == SampleFormat::Float32)
                piece.resize(static_cast<size_t>(framesPerPiece * layout.frameSize));
        }
        catch (const std::bad_alloc&)
        {
            ok = false;
        }
        const size_t outFrameBytes = ok ? buffer.bytesPerFrame() : 0;
        for (uint64_t done = 0; ok && done < layout.frameCount; done += framesPerPiece)
        {
            const uint64_t count =
                layout.frameCount - done < framesPerPiece ? layout.frameCount - done : framesPerPiece;
            uint8_t* out = buffer.writableFrameData() + done * outFrameBytes;
            if (piece.empty())
                ok = file.read(layout.dataOffset + done * layout.frameSize, count * layout.frameSize, out);
            else
            {
                ok = file.read(layout.dataOffset + done * layout.frameSize, count * layout.frameSize,
                               piece.data());
                if (ok)
                    decodeRun(piece.data(), static_cast<size_t>(count), layout, out);
            }
        }
        if (!ok)
        {
            buffer.clear();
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
    if (!readWavFile(*buffer, path, error, streamingWavReadOptions()))
        return false;
    loaded.sample = std::move(buffer);
    loaded.rootKey = rootKey;
    return true;
}
