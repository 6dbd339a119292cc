/*
 * Allocates, copies, moves and frees the interleaved frame regions behind sample buffers, and
 * reads single samples back as floats. A raw region pointer serves the reads, while either the
 * owning pointer or the shared stream keeps the same bytes alive, so copying, moving and clearing
 * must keep these members in step. In-memory buffers get their region from allocate, which leaves
 * the audio bytes for the caller to write; streamed buffers adopt a region handed in. A copy that
 * cannot get memory throws, while the factories and fillers report failure by null or false.
 */
#include "samples/OrvanelSampleBuffer.h"

#include "platform/VirtualMemory.h"
#include "samples/SampleStream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace
{
// 1.0 or more and not-a-number become 1.0; -1.0 or less becomes -1.0.
inline float clampToUnit(float v) noexcept
{
    // Negated because every ordered comparison with a NaN is false: v >= 1.0f would let a NaN
    // through.
    if (!(v < 1.0f))
        return 1.0f;
    if (v <= -1.0f)
        return -1.0f;
    return v;
}

constexpr size_t regionAlignment = 64;
constexpr size_t hugePage = size_t{1} << 21;
// Below this the region is cheap to fault in anyway.
constexpr size_t adviseFromBytes = size_t{8} << 20;

// The frame limit also bounds the size arithmetic: under 2^31 frames of at most 8 bytes stay below
// 16 GiB, which a 64-bit size_t holds.
bool playableLayout(int32_t channels, int64_t frames, int32_t sampleRate) noexcept
{
    return (channels == 1 || channels == 2) && frames > 0 && frames <= maxSampleBufferFrames &&
           sampleRate >= 1;
}
} // namespace

void OrvanelSampleBuffer::FreeRegion::operator()(uint8_t* p) const noexcept
{
    platform::alignedFree(p);
}

size_t OrvanelSampleBuffer::regionBytes(SampleFormat format, int32_t channels, int64_t frames) noexcept
{
    // 1000 stereo Int24 frames take 1000 * 3 * 2 + 16 = 6016 bytes.
    return static_cast<size_t>(frames) * bytesPerSample(format) * static_cast<size_t>(channels) +
           sampleRegionPadding;
}

// An owned region is duplicated, so the two buffers can change independently. A streamed one is
// shared: both copies point at the same bytes, and the copied stream pointer keeps them alive.
OrvanelSampleBuffer::OrvanelSampleBuffer(const OrvanelSampleBuffer& other)
    : format(other.format), channels(other.channels), frames(other.frames), sampleRate(other.sampleRate),
      stream(other.stream)
{
    if (other.owned)
    {
        owned.reset(static_cast<uint8_t*>(platform::alignedAllocate(regionAlignment, other.ownedBytes)));
        if (!owned)
            throw std::bad_alloc();
        // ownedBytes includes the padding and the rounding, so the zero tail is carried over as
        // well.
        std::memcpy(owned.get(), other.owned.get(), other.ownedBytes);
        ownedBytes = other.ownedBytes;
        region = owned.get();
    }
    else
        region = other.region;
}

OrvanelSampleBuffer& OrvanelSampleBuffer::operator=(const OrvanelSampleBuffer& other)
{
    if (this != &other)
    {
        // The copy is made before this buffer is touched: if its allocation throws, the old
        // contents remain.
        OrvanelSampleBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OrvanelSampleBuffer::OrvanelSampleBuffer(OrvanelSampleBuffer&& other) noexcept
    : format(other.format), channels(other.channels), frames(other.frames), sampleRate(other.sampleRate),
      stream(std::move(other.stream)), owned(std::move(other.owned)), ownedBytes(other.ownedBytes),
      region(other.region)
{
    // Moving the owner does not move the bytes, so the copied region pointer stays right. The
    // source must drop its own, or it would go on reading memory it no longer keeps alive.
    other.clear();
}

OrvanelSampleBuffer& OrvanelSampleBuffer::operator=(OrvanelSampleBuffer&& other) noexcept
{
    if (this != &other)
    {
        format = other.format;
        channels = other.channels;
        frames = other.frames;
        sampleRate = other.sampleRate;
        stream = std::move(other.stream);
        owned = std::move(other.owned);
        ownedBytes = other.ownedBytes;
        region = other.region;
        other.clear();
    }
    return *this;
}

// Format and sample rate keep their old values; the null region and zero frames are what mark the
// buffer as empty.
void OrvanelSampleBuffer::clear() noexcept
{
    owned.reset();
    ownedBytes = 0;
    region = nullptr;
    stream.reset();
    frames = 0;
    channels = 0;
}

float OrvanelSampleBuffer::sampleAt(int64_t frame, int channel) const noexcept
{
    if (region == nullptr || frame < 0 || frame >= frames)
        return 0.0f;
    const int c = channels == 2 && channel == 1 ? 1 : 0;
    // Frame 10, channel 1 of stereo Int24 starts at byte 10 * 6 + 3 = 63.
    const uint8_t* p = region + static_cast<size_t>(frame) * bytesPerFrame() + c * bytesPerSample(format);
    switch (format)
    {
    case SampleFormat::Int16:
    {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleFormat::Int24:
    {
        // The three bytes go into the top of the word so that the shift back down extends the
        // sign: FF FF FF becomes 0xFFFFFF00, which is -256, and then -1. Exactly three bytes are
        // read, without using the padding.
        const int32_t v =
            static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                 static_cast<uint32_t>(p[2]) << 24) >>
            8;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SampleFormat::Float32:
    default:
    {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    }
}

bool OrvanelSampleBuffer::allocate(SampleFormat newFormat, int32_t newChannels, int64_t newFrames,
                                   int32_t newSampleRate, std::string& error)
{
    // Releasing the old region first avoids holding both at once, and means that every failure
    // below leaves the buffer empty.
    clear();
    if (newFrames <= 0)
    {
        error = "Instrument sample data is empty.";
        return false;
    }
    if (newFrames > maxSampleBufferFrames)
    {
        error = "Instrument sample is too long.";
        return false;
    }
    if (!playableLayout(newChannels, newFrames, newSampleRate))
    {
        error = "Instrument sample rate is invalid.";
        return false;
    }
    const size_t bytes = regionBytes(newFormat, newChannels, newFrames);
    // Rounds up to whole 64-byte units: 100 mono Int16 frames need 216 bytes and get 256.
    const size_t rounded = (bytes + regionAlignment - 1) / regionAlignment * regionAlignment;
    uint8_t* p = static_cast<uint8_t*>(platform::alignedAllocate(regionAlignment, rounded));
    if (p == nullptr)
    {
        error = "Instrument sample is too large for memory.";
        return false;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (rounded >= adviseFromBytes)
    {
        // Only advice (one fault per 2 MiB where the system gives huge
        // pages): where it declines, nothing changes.
        const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
        // The start is rounded up and the end down, so the advice covers whole 2 MiB pages inside
        // this allocation and no neighbouring memory. With 8 MiB starting at address 3 MiB, it
        // covers 4 to 10 MiB.
        const uintptr_t first = (begin + hugePage - 1) & ~(uintptr_t{hugePage} - 1);
        const uintptr_t last = (begin + rounded) & ~(uintptr_t{hugePage} - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    owned.reset(p);
    ownedBytes = rounded;
    region = p;
    // Zeroes from the end of the last frame to the end of the allocation: bytes 200 to 255 in the
    // 216-byte example.
    std::memset(p + (bytes - sampleRegionPadding), 0, rounded - (bytes - sampleRegionPadding));
    format = newFormat;
    channels = newChannels;
    frames = newFrames;
    sampleRate = newSampleRate;
    error.clear();
    return true;
}

SampleBufferPtr OrvanelSampleBuffer::makeInMemory(SampleFormat format, int32_t channels, int64_t frames,
                                                  int32_t sampleRate, std::string& error)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!buffer->allocate(format, channels, frames, sampleRate, error))
        return nullptr;
    return buffer;
}

SampleBufferPtr OrvanelSampleBuffer::makeStreamed(SampleFormat format, int32_t channels, int64_t frames,
                                                  int32_t sampleRate, std::shared_ptr<SampleStream> stream,
                                                  uint8_t* region)
{
    if (!playableLayout(channels, frames, sampleRate) || !stream || region == nullptr)
        return nullptr;
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    buffer->format = format;
    buffer->channels = channels;
    buffer->frames = frames;
    buffer->sampleRate = sampleRate;
    buffer->stream = std::move(stream);
    // owned stays empty, so destroying this buffer lets go of the stream but never frees the
    // region itself.
    buffer->region = region;
    return buffer;
}

bool OrvanelSampleBuffer::setSamples(std::vector<float> newLeft, std::vector<float> newRight,
                                     int32_t newSampleRate, std::string& error)
{
    if (newLeft.empty())
    {
        error = "Instrument sample data is empty.";
        return false;
    }
    const bool stereo = !newRight.empty();
    if (stereo && newRight.size() != newLeft.size())
    {
        error = "Instrument sample channel lengths do not match.";
        return false;
    }
    if (newSampleRate <= 0)
    {
        error = "Instrument sample rate is invalid.";
        return false;
    }
    // Built in a local buffer because allocate clears its target first; this buffer is replaced
    // once everything has succeeded.
    OrvanelSampleBuffer filled;
    const int32_t count = stereo ? 2 : 1;
    if (!filled.allocate(SampleFormat::Float32, count, static_cast<int64_t>(newLeft.size()), newSampleRate,
                         error))
        return false;
    float* out = reinterpret_cast<float*>(filled.region);
    const size_t n = newLeft.size();
    for (size_t i = 0; i < n; ++i)
    {
        // Mono samples are consecutive; in stereo, frame 3 goes to floats 6 and 7.
        out[i * count] = clampToUnit(newLeft[i]);
        if (stereo)
            out[i * 2 + 1] = clampToUnit(newRight[i]);
    }
    *this = std::move(filled);
    error.clear();
    return true;
}
