/*
 * Serves ranges of uncompressed frames from a file in the sample format the source was built with.
 * readFrames clips the request to the layout's frame count, then reads straight into the caller's
 * memory when stored and wanted bytes agree; otherwise it reads pieces into scratch memory and
 * hands them to convert. convert gets its integers from integerSample, whose scale depends on the
 * layout, so the shifts in convert have to follow that scale.
 */
#include "loaders/PcmStreamSource.h"

#include "loaders/WavReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
int32_t signed24(const uint8_t* p) noexcept
{
    // The three bytes go into the top of the word so that the shift back down copies the sign: FF
    // FF FF becomes 0xFFFFFF00 and then -1.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 24) >>
           8;
}

void store24(int32_t value, uint8_t* out) noexcept
{
    // Going through unsigned keeps the two's complement bits; the top byte is dropped, so value
    // must already fit 24 bits.
    const uint32_t bits = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(bits);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits >> 16);
}

// One channel sample as the integer of its full scale (16-bit scale for 8
// and 16 bits, 24-bit scale for 24 and 32 bits and sm24 points).
int32_t integerSample(const uint8_t* raw, const uint8_t* low, const PcmLayout& layout) noexcept
{
    switch (layout.bits)
    {
    case 8:
        // Unsigned bytes are centred on 128: 0 gives -32768, 128 gives 0 and 255 gives 32512.
        return (static_cast<int32_t>(raw[0]) - 128) * 256;
    case 16:
    {
        const int32_t high = static_cast<int16_t>(static_cast<uint16_t>(raw[0] | (raw[1] << 8)));
        // The low byte is added unsigned even to negative points: high -1 with low 255 gives -256
        // + 255 = -1.
        return low != nullptr ? high * 256 + low[0] : high;
    }
    case 24:
        return signed24(raw);
    default:
        return signed24(raw + 1); // the top three bytes of 32
    }
}
} // namespace

void PcmStreamSource::convert(const uint8_t* raw, const uint8_t* low, size_t count, const PcmLayout& layout,
                              SampleFormat format, uint8_t* out) noexcept
{
    const size_t samples = count * layout.channels;
    const size_t inBytes = layout.bits / 8u;
    // Has to agree with integerSample's choice of scale, or the integer branches below would be
    // off by a factor of 256.
    const bool wide = layout.bits >= 24 || low != nullptr; // integerSample gives 24-bit scale
    if (format == SampleFormat::Int16 && layout.bits == 16 && low == nullptr)
    {
        std::memcpy(out, raw, samples * 2);
        return;
    }
    if (format == SampleFormat::Int24 && layout.bits == 24)
    {
        std::memcpy(out, raw, samples * 3);
        return;
    }
    for (size_t i = 0; i < samples; ++i)
    {
        const uint8_t* in = raw + i * inBytes;
        const uint8_t* lowByte = low != nullptr ? low + i : nullptr;
        switch (format)
        {
        case SampleFormat::Float32:
        {
            float value;
            if (layout.bits == 8)
                value = (static_cast<float>(in[0]) - 128.0f) * (1.0f / 128.0f);
            else if (lowByte != nullptr)
                value = static_cast<float>(integerSample(in, lowByte, layout)) * (1.0f / 8388608.0f);
            else
                value = convertWavSample(in, layout.bits, layout.isFloat ? 3 : 1);
            // out is a plain byte pointer with no promised alignment, hence memcpy instead of a
            // float store.
            std::memcpy(out + i * 4, &value, 4);
            break;
        }
        case SampleFormat::Int24:
        {
            const int32_t value = integerSample(in, lowByte, layout);
            store24(wide ? value : value * 256, out + i * 3);
            break;
        }
        case SampleFormat::Int16:
        {
            const int32_t value = integerSample(in, lowByte, layout);
            // Narrowing drops the low eight bits without rounding or dither: 0x123456 becomes
            // 0x1234.
            const int16_t narrow = static_cast<int16_t>(wide ? value >> 8 : value);
            std::memcpy(out + i * 2, &narrow, 2);
            break;
        }
        }
    }
}

int64_t PcmStreamSource::readFrames(int64_t first, int64_t count, uint8_t* out) noexcept
{
    if (first < 0 || count <= 0 || static_cast<uint64_t>(first) >= layout.frameCount)
        return 0;
    // first is known to be below frameCount here, so the subtraction cannot wrap; 20 frames asked
    // for at 90 of 100 give 10.
    const uint64_t frames = std::min<uint64_t>(static_cast<uint64_t>(count), layout.frameCount - first);
    const uint64_t frameBytes = uint64_t{layout.channels} * (layout.bits / 8u);
    const bool asStored = !layout.hasLowBytes && ((format == SampleFormat::Int16 && layout.bits == 16) ||
                                                  (format == SampleFormat::Int24 && layout.bits == 24));
    if (asStored)
    {
        const uint64_t bytes = file->readAt(layout.dataOffset + static_cast<uint64_t>(first) * frameBytes,
                                            frames * frameBytes, out);
        // A file cut inside a frame: that frame's bytes stay zero.
        std::memset(out + bytes / frameBytes * frameBytes, 0, static_cast<size_t>(bytes % frameBytes));
        // Only whole frames count: 10 bytes of 4-byte frames return 2.
        return static_cast<int64_t>(bytes / frameBytes);
    }
    // Converted piece by piece through one scratch area per thread, so that
    // the many sources of a large library hold no buffers of their own.
    constexpr uint64_t piece = 16384;
    thread_local std::vector<uint8_t> raw, low;
    const size_t outFrameBytes = bytesPerSample(format) * layout.channels;
    uint64_t done = 0;
    while (done < frames)
    {
        const uint64_t want = std::min(piece, frames - done);
        const uint64_t at = static_cast<uint64_t>(first) + done;
        try
        {
            // The size is that of a full piece even for a short last one, so later rounds and
            // calls with the same layout need no new allocation.
            raw.resize(static_cast<size_t>(piece * frameBytes));
            if (layout.hasLowBytes)
                low.resize(static_cast<size_t>(piece * layout.channels));
        }
        catch (const std::bad_alloc&)
        {
            // The method is noexcept, so the exception must end here; the caller gets the frames
            // converted so far.
            break;
        }
        // Both reads may come up short; a point counts only if its main bytes and its low byte
        // were both read.
        uint64_t got =
            file->readAt(layout.dataOffset + at * frameBytes, want * frameBytes, raw.data()) / frameBytes;
        if (layout.hasLowBytes)
            got = std::min<uint64_t>(got, file->readAt(layout.lowOffset + at * layout.channels,
                                                       want * layout.channels, low.data()) /
                                              layout.channels);
        convert(raw.data(), layout.hasLowBytes ? low.data() : nullptr, static_cast<size_t>(got), layout,
                format, out + done * outFrameBytes);
        done += got;
        // A short read ends the loop; without this a file that yields nothing more would be asked
        // for the same frames forever.
        if (got < want)
            break;
    }
    return static_cast<int64_t>(done);
}
