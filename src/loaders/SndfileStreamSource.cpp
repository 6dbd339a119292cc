/*
 * Decodes audio files through libsndfile's virtual I/O callbacks and hands out frames packed in
 * the requested sample format. The open step checks the file's properties and ties a decoder
 * handle to a byte cursor; readFrames then decodes piece by piece into a per-thread scratch
 * buffer, and pack narrows each piece to the output channels and byte layout. Two positions are
 * kept: the cursor counts bytes for libsndfile, while the source counts frames and uses that count
 * to decide whether a read must seek. Both change without a lock, so calls on one source must not
 * overlap.
 */
#include "loaders/SndfileStreamSource.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
struct Io
{
    std::shared_ptr<StreamFile> file;
    int64_t position = 0;
};

sf_count_t ioLength(void* data)
{
    return static_cast<sf_count_t>(static_cast<Io*>(data)->file->sizeAtOpen());
}

sf_count_t ioSeek(sf_count_t offset, int whence, void* data)
{
    Io& io = *static_cast<Io*>(data);
    const int64_t size = static_cast<int64_t>(io.file->sizeAtOpen());
    // With a size of 1000, an offset of -128 from the end gives 872. A negative target is refused
    // and leaves the cursor alone; one past the end is accepted, and ioRead then returns 0.
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? io.position : size;
    const int64_t target = base + offset;
    if (target < 0)
        return -1;
    io.position = target;
    return io.position;
}

sf_count_t ioRead(void* out, sf_count_t count, void* data)
{
    Io& io = *static_cast<Io*>(data);
    const int64_t size = static_cast<int64_t>(io.file->sizeAtOpen());
    if (count <= 0 || io.position >= size)
        return 0;
    // Cut to what is left: at position 900 of 1000, a request for 256 bytes asks for 100.
    const uint64_t want = static_cast<uint64_t>(std::min<int64_t>(count, size - io.position));
    const uint64_t got =
        io.file->readAt(static_cast<uint64_t>(io.position), want, static_cast<uint8_t*>(out));
    io.position += static_cast<int64_t>(got);
    return static_cast<sf_count_t>(got);
}

sf_count_t ioWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t ioTell(void* data)
{
    return static_cast<Io*>(data)->position;
}

float clampedFloat(float v) noexcept
{
    // Not-a-number is tested first because it fails both range comparisons and would otherwise
    // pass through.
    return v != v ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
}
} // namespace

// Needs outChannels no larger than fileChannels, and interleaved holding shorts, ints or floats to
// match format. Going from 6 channels to 2, frame 3 channel 1 is taken from sample 19 and written
// as sample 7.
void SndfileStreamSource::pack(const void* interleaved, size_t frames, int fileChannels, int outChannels,
                               SampleFormat format, uint8_t* out) noexcept
{
    const size_t in = static_cast<size_t>(fileChannels);
    const size_t taken = static_cast<size_t>(outChannels);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < taken; ++c)
        {
            const size_t from = f * in + c;
            const size_t to = f * taken + c;
            switch (format)
            {
            case SampleFormat::Int16:
                std::memcpy(out + to * 2, static_cast<const int16_t*>(interleaved) + from, 2);
                break;
            case SampleFormat::Int24:
            {
                // libsndfile scales ints to the full 32 bits, so the lowest byte is dropped:
                // 0x12345678 goes out as 56 34 12, little-endian.
                const uint32_t v = static_cast<uint32_t>(static_cast<const int32_t*>(interleaved)[from]);
                out[to * 3] = static_cast<uint8_t>(v >> 8);
                out[to * 3 + 1] = static_cast<uint8_t>(v >> 16);
                out[to * 3 + 2] = static_cast<uint8_t>(v >> 24);
                break;
            }
            case SampleFormat::Float32:
            {
                const float v = clampedFloat(static_cast<const float*>(interleaved)[from]);
                std::memcpy(out + to * 4, &v, 4);
                break;
            }
            }
        }
}

std::unique_ptr<SndfileStreamSource>
SndfileStreamSource::open(std::shared_ptr<StreamFile> file, SampleFormat format, int outChannels, Info& info)
{
    if (!file || outChannels < 1 || outChannels > 2)
        return nullptr;
    std::unique_ptr<SndfileStreamSource> source(new (std::nothrow) SndfileStreamSource());
    if (!source)
        return nullptr;
    auto* io = new (std::nothrow) Io{std::move(file), 0};
    if (io == nullptr)
        return nullptr;
    // One table serves all sources, since each callback finds its state through the data pointer.
    static SF_VIRTUAL_IO callbacks{ioLength, ioSeek, ioRead, ioWrite, ioTell};
    SF_INFO sfInfo;
    // libsndfile wants the format field zero when opening for reading.
    std::memset(&sfInfo, 0, sizeof sfInfo);
    SNDFILE* handle = sf_open_virtual(&callbacks, SFM_READ, &sfInfo, io);
    // A mono file asked for two channels is refused here, because pack would read past the end of
    // each frame.
    if (handle == nullptr || sfInfo.channels < outChannels || sfInfo.samplerate < 1 || sfInfo.frames <= 0)
    {
        if (handle != nullptr)
            sf_close(handle);
        delete io;
        return nullptr;
    }
    // Ownership passes to the source only now; on the earlier returns its destructor finds both
    // pointers null.
    source->handle = handle;
    source->ioData = io;
    source->format = format;
    source->fileChannels = sfInfo.channels;
    source->outChannels = outChannels;
    info.channels = sfInfo.channels;
    info.sampleRate = sfInfo.samplerate;
    info.frames = sfInfo.frames;
    info.format = sfInfo.format;
    info.seekable = sfInfo.seekable != 0;
    return source;
}

SndfileStreamSource::~SndfileStreamSource()
{
    // The decoder goes first, since it may still use the callbacks while closing.
    if (handle != nullptr)
        sf_close(static_cast<SNDFILE*>(handle));
    delete static_cast<Io*>(ioData);
}

int64_t SndfileStreamSource::readFrames(int64_t first, int64_t count, uint8_t* out) noexcept
{
    SNDFILE* file = static_cast<SNDFILE*>(handle);
    if (first != position)
    {
        if (sf_seek(file, first, SEEK_SET) != first)
            return 0;
        position = first;
    }
    // Size of a decoded sample in scratch, not of an output sample: Int24 is decoded as 4-byte
    // ints before packing.
    const size_t sampleBytes = format == SampleFormat::Int16 ? 2 : 4;
    constexpr int64_t piece = 8192;
    thread_local std::vector<uint8_t> scratch; // one per thread, not one per source
    int64_t done = 0;
    try
    {
        // For stereo floats this is 8192 * 2 * 4 = 65536 bytes. The allocation failure is caught
        // because an exception leaving this noexcept method would end the program.
        scratch.resize(static_cast<size_t>(piece) * fileChannels * sampleBytes);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    const size_t outFrameBytes = bytesPerSample(format) * static_cast<size_t>(outChannels);
    while (done < count)
    {
        const sf_count_t want = static_cast<sf_count_t>(std::min(piece, count - done));
        sf_count_t got = 0;
        switch (format)
        {
        case SampleFormat::Int16:
            got = sf_readf_short(file, reinterpret_cast<short*>(scratch.data()), want);
            break;
        case SampleFormat::Int24:
            got = sf_readf_int(file, reinterpret_cast<int*>(scratch.data()), want);
            break;
        case SampleFormat::Float32:
            got = sf_readf_float(file, reinterpret_cast<float*>(scratch.data()), want);
            break;
        }
        if (got <= 0)
            break;
        pack(scratch.data(), static_cast<size_t>(got), fileChannels, outChannels, format,
             out + static_cast<size_t>(done) * outFrameBytes);
        done += got;
        position += got;
        // A short piece means the end of the data or a decoding error; the caller sees it as a
        // return value below count.
        if (got < want)
            break;
    }
    return done;
}
