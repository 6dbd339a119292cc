// libFuzzer entry: the sources of streamed samples over arbitrary file bytes.
// The first byte picks the source and its format; the rest is the file.
// Nothing is written past the frames asked for (the guard bytes behind them
// stay untouched), frames not decoded stay as they were or zero, floats lie
// within [-1, 1], and no read goes past the bytes the file has (ASan checks
// the source's own buffers).
#include "loaders/PcmStreamSource.h"
#include "loaders/SndfileStreamSource.h"
#include "loaders/VorbisRangeStreamSource.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr uint8_t guard = 0xA5;
constexpr int64_t maxFrames = 1 << 16;

// Reads up to maxFrames frames in pieces of odd sizes, seeking back once.
void drain(SampleStreamSource& source, size_t frameBytes, bool isFloat)
{
    const int64_t pieces[] = {1, 333, 4096, 70000};
    std::vector<uint8_t> out;
    int64_t at = 0;
    for (int round = 0; round < 12 && at < maxFrames; ++round)
    {
        const int64_t count = pieces[round % 4];
        out.assign(static_cast<size_t>(count) * frameBytes + 64, guard);
        const int64_t got = source.readFrames(round == 6 ? 0 : at, count, out.data());
        if (got < 0 || got > count)
            std::abort();
        // Frames not decoded are left alone or zero (a frame the file cut
        // through); nothing is written past the frames asked for.
        for (size_t i = static_cast<size_t>(got) * frameBytes; i < out.size(); ++i)
            if (out[i] != guard && (out[i] != 0 || i >= static_cast<size_t>(count) * frameBytes))
                std::abort();
        if (isFloat)
            for (int64_t i = 0; i < got * static_cast<int64_t>(frameBytes / 4); ++i)
            {
                float v;
                std::memcpy(&v, out.data() + i * 4, 4);
                if (!(std::fabs(v) <= 1.0f))
                    std::abort();
            }
        at = (round == 6 ? 0 : at) + got;
        if (got == 0)
            at += count; // past a gap: the next read starts further on
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const int fd = memfd_create("stream", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
    {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::shared_ptr<StreamFile> file = StreamFile::open(path.c_str());
    close(fd);
    if (!file)
        return 0;
    const SampleFormat formats[] = {SampleFormat::Int16, SampleFormat::Int24, SampleFormat::Float32};
    const SampleFormat format = formats[(mode >> 2) % 3];
    switch (mode & 3)
    {
    case 0:
    {
        SndfileStreamSource::Info info;
        const int channels = (mode & 0x40) != 0 ? 2 : 1;
        if (auto source = SndfileStreamSource::open(file, format, channels, info))
            drain(*source, bytesPerSample(format) * channels, format == SampleFormat::Float32);
        break;
    }
    case 1:
    {
        // The stream is a range inside the file, as in a SoundFont 3 bank.
        const uint64_t skip = file->sizeAtOpen() > 0 ? (mode >> 4) % file->sizeAtOpen() : 0;
        int64_t frames = 0;
        int rate = 0;
        if (auto source = VorbisRangeStreamSource::open(file, skip, file->sizeAtOpen() - skip, frames, rate))
            drain(*source, 4, true);
        break;
    }
    default:
    {
        // Raw frames claimed past the end of the file come back short.
        PcmLayout layout;
        const uint16_t bits[] = {8, 16, 24, 32};
        layout.bits = bits[(mode >> 4) & 3];
        layout.isFloat = layout.bits == 32 && (mode & 0x40) != 0;
        layout.channels = (mode & 0x80) != 0 ? 2 : 1;
        layout.dataOffset = (mode & 3) == 3 ? 7 : 0;
        layout.frameCount = maxFrames;
        layout.hasLowBytes = layout.bits == 16 && layout.channels == 1 && (mode & 0x40) != 0;
        layout.lowOffset = file->sizeAtOpen() / 2;
        PcmStreamSource source(file, layout, format);
        drain(source, bytesPerSample(format) * layout.channels, format == SampleFormat::Float32);
        break;
    }
    }
    return 0;
}
