#pragma once
// Decoded audio shared between loaders, sampler tracks, voices and clips.
//
// Frames stay at the source's precision (16-bit, 24-bit or float; mono stays
// mono), interleaved, in one contiguous region followed by at least
// sampleRegionPadding zero bytes, so that a kernel may load a little past the
// last frame. Kernels convert as they read: an Int16 value v is v / 32768.0f,
// an Int24 value v / 8388608.0f, a Float32 value lies in [-1, 1].
//
// A buffer either owns its region (the whole sample in memory) or its stream
// owns it (a streamed sample: the region is as long as the whole sample, and
// only frames below stream->readableFrames() hold data). Filled once on the
// host thread by a reader, then only read. Ownership is always through
// std::shared_ptr (atomic reference count).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SampleStream;

enum class SampleFormat : uint8_t
{
    Int16,   // int16_t per channel sample, full scale 32768
    Int24,   // 3 bytes little-endian signed, full scale 8388608
    Float32, // float in [-1, 1]
};

constexpr size_t bytesPerSample(SampleFormat format) noexcept
{
    return format == SampleFormat::Int16 ? 2 : format == SampleFormat::Int24 ? 3 : 4;
}

// Zero bytes after the last frame of every region. The kernels read at most
// 3 bytes past a frame they use (a 24-bit sample is loaded as 4 bytes).
constexpr size_t sampleRegionPadding = 16;

// The most frames a buffer holds (kernels index frames with 32-bit integers).
constexpr int64_t maxSampleBufferFrames = (int64_t{1} << 31) - 64;

struct OrvanelSampleBuffer;
using SampleBufferPtr = std::shared_ptr<OrvanelSampleBuffer>;

struct OrvanelSampleBuffer
{
    SampleFormat format = SampleFormat::Float32;
    int32_t channels = 0; // 1 or 2 once filled
    int64_t frames = 0;
    int32_t sampleRate = 44100;
    // Null when the whole sample is in memory.
    std::shared_ptr<SampleStream> stream;

    OrvanelSampleBuffer() = default;
    OrvanelSampleBuffer(const OrvanelSampleBuffer& other);
    OrvanelSampleBuffer& operator=(const OrvanelSampleBuffer& other);
    OrvanelSampleBuffer(OrvanelSampleBuffer&& other) noexcept;
    OrvanelSampleBuffer& operator=(OrvanelSampleBuffer&& other) noexcept;
    ~OrvanelSampleBuffer() = default;

    // Any thread. The first byte of frame 0.
    const uint8_t* frameData() const noexcept { return region; }
    // Host thread, while a reader fills the buffer.
    uint8_t* writableFrameData() noexcept { return region; }
    size_t bytesPerFrame() const noexcept { return bytesPerSample(format) * static_cast<size_t>(channels); }
    bool isStereo() const noexcept { return channels == 2; }

    bool isValid() const noexcept
    {
        return region != nullptr && frames > 0 && (channels == 1 || channels == 2) && sampleRate >= 1;
    }
    // Frames as an int, saturated (0 for an empty buffer).
    int getNumFrames() const noexcept { return frames > 2147483647 ? 2147483647 : static_cast<int>(frames); }

    // Any thread: channel sample as the kernels read it; channel 1 of a mono
    // buffer is channel 0, frames outside [0, frames) read 0. Not for kernels
    // (one branch per call); streamed buffers: only below readableFrames().
    float sampleAt(int64_t frame, int channel) const noexcept;

    // Host thread. Gives the buffer a region of its own for frames frames of
    // the format (contents undefined before the reader writes them; the
    // padding zeroed). False with "Instrument sample data is empty.",
    // "Instrument sample is too long." or "Instrument sample is too large for
    // memory." (then the buffer is empty).
    bool allocate(SampleFormat newFormat, int32_t newChannels, int64_t newFrames, int32_t newSampleRate,
                  std::string& error);

    // Host thread. Float channels (right empty for mono) as a Float32 buffer
    // after checking and clamping them; on failure stores the reason in
    // error and leaves the buffer unchanged.
    bool setSamples(std::vector<float> newLeft, std::vector<float> newRight, int32_t newSampleRate,
                    std::string& error);

    // Host thread. Back to an empty buffer (no region).
    void clear() noexcept;

    // Host thread. A buffer whose region the stream owns: region holds
    // frames * bytesPerFrame bytes followed by sampleRegionPadding zero bytes
    // and stays valid as long as stream lives; only frames below
    // stream->readableFrames() may be read. Null for a layout that is not
    // playable (channels not 1 or 2, no frames, too many frames, rate < 1, no
    // stream or region).
    static SampleBufferPtr makeStreamed(SampleFormat format, int32_t channels, int64_t frames,
                                        int32_t sampleRate, std::shared_ptr<SampleStream> stream,
                                        uint8_t* region);

    // Host thread. A buffer with a region of its own (see allocate); null on
    // failure, with the reason in error.
    static SampleBufferPtr makeInMemory(SampleFormat format, int32_t channels, int64_t frames,
                                        int32_t sampleRate, std::string& error);

    // Bytes a region of frames frames of the layout takes, padding included.
    static size_t regionBytes(SampleFormat format, int32_t channels, int64_t frames) noexcept;

private:
    struct FreeRegion
    {
        void operator()(uint8_t* p) const noexcept;
    };
    std::unique_ptr<uint8_t[], FreeRegion> owned;
    size_t ownedBytes = 0;
    uint8_t* region = nullptr;
};

// What every instrument reader produces.
struct LoadedInstrument
{
    SampleBufferPtr sample;
    int32_t rootKey = 60;
    // Tuning on top of rootKey (an SF2 sample header's pitch correction):
    // the sample sounds at rootKey + pitchCorrectionCents / 100 semitones.
    int32_t pitchCorrectionCents = 0;
};
