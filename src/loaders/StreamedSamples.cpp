/*
 * Decides whether a sample is long enough to stream and, if so, builds a buffer backed by its
 * file. Each entry point settles the kept format and frame count, wraps the open file in a source
 * that can deliver frames from a given start, and hands both to one helper that registers the
 * source with the streamer. A null at any stage sends the caller back to reading the sample whole,
 * so no error text leaves here.
 */
#include "loaders/StreamedSamples.h"

#include "loaders/PcmStreamSource.h"
#include "loaders/SampleStreamer.h"
#include "loaders/SndfileStreamSource.h"
#include "loaders/VorbisRangeStreamSource.h"

#include <string>

namespace
{
SampleBufferPtr openStreamed(const StreamFile& file, SampleFormat format, int32_t channels, int64_t frames,
                             int32_t sampleRate, std::unique_ptr<SampleStreamSource> source)
{
    // A source that failed to open arrives here as null, so callers need not test it first.
    if (!source || frames > maxSampleBufferFrames)
        return nullptr;
    std::string error;
    // The streamer is told the size of one frame over all channels: stereo Int16 is 2 * 2 = 4
    // bytes. The path goes along so that a later report can name the file.
    std::shared_ptr<FileSampleStream> stream = sampleStreamer().open(
        frames, samplePreloadFrames(), bytesPerSample(format) * static_cast<size_t>(channels),
        std::move(source), error, file.path());
    if (!stream)
        return nullptr;
    // Fetched before the call below, because its arguments have no fixed order and the stream
    // could already be moved from when region() ran.
    uint8_t* region = stream->region();
    return OrvanelSampleBuffer::makeStreamed(format, channels, frames, sampleRate, std::move(stream), region);
}
} // namespace

bool shouldStreamSample(int64_t frames) noexcept
{
    const int64_t preload = samplePreloadFrames();
    // The comparison is strict: with a preload of 1000 frames, a sample of 1000 is read whole and
    // one of 1001 streams. A preload of 0 must be tested apart, or every sample with frames would
    // pass.
    return preload > 0 && frames > preload;
}

SampleBufferPtr streamWavFrames(const char* path, uint64_t dataOffset, uint64_t frameCount, uint16_t channels,
                                uint16_t bits, bool isFloat, int32_t sampleRate)
{
    // Checked before the file is opened, so a short sample or an unsupported layout costs no
    // descriptor.
    if (!shouldStreamSample(static_cast<int64_t>(frameCount)) || (channels != 1 && channels != 2) ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nullptr;
    std::shared_ptr<StreamFile> file = StreamFile::open(path);
    if (!file)
        return nullptr;
    PcmLayout layout;
    layout.dataOffset = dataOffset;
    layout.frameCount = frameCount;
    layout.channels = channels;
    layout.bits = bits;
    layout.isFloat = isFloat;
    // Must agree with what the whole read keeps: 16-bit PCM gives Int16, 24-bit PCM gives Int24,
    // and 32-bit PCM and float both give Float32. The source is built with the same format as the
    // buffer, since it writes the frames the buffer describes.
    const SampleFormat format = !isFloat && (bits == 8 || bits == 16) ? SampleFormat::Int16
                                : !isFloat && bits == 24              ? SampleFormat::Int24
                                                                      : SampleFormat::Float32;
    // Taken while file still owns the object: the call below moves file into the source, and *file
    // among the same arguments might be evaluated after that move.
    const StreamFile& opened = *file;
    return openStreamed(opened, format, channels, static_cast<int64_t>(frameCount), sampleRate,
                        std::make_unique<PcmStreamSource>(std::move(file), layout, format));
}

SampleBufferPtr streamSndfileFrames(const char* path, SampleFormat format)
{
    // The length is unknown until the file is decoded, so only the streaming switch can be tested
    // this early; the length test follows the open.
    if (samplePreloadFrames() <= 0)
        return nullptr;
    std::shared_ptr<StreamFile> file = StreamFile::open(path);
    if (!file)
        return nullptr;
    SndfileStreamSource::Info info;
    // The channels kept are known only once the file is open: open for one,
    // and again for two when the file has more.
    std::unique_ptr<SndfileStreamSource> source = SndfileStreamSource::open(file, format, 1, info);
    if (!source || !info.seekable || !shouldStreamSample(info.frames))
        return nullptr;
    // A file of six channels keeps its first two. The second open reuses the same descriptor and
    // fills info again, and the one-channel source is released once its replacement exists.
    const int32_t channels = info.channels > 1 ? 2 : 1;
    if (channels == 2)
        source = SndfileStreamSource::open(file, format, 2, info);
    if (!source)
        return nullptr;
    return openStreamed(*file, format, channels, info.frames, info.sampleRate, std::move(source));
}

SampleBufferPtr streamSoundFontPoints(const std::shared_ptr<StreamFile>& file, uint64_t pointOffset,
                                      uint64_t count, bool hasLowBytes, uint64_t lowOffset,
                                      int32_t sampleRate)
{
    if (!file || !shouldStreamSample(static_cast<int64_t>(count)))
        return nullptr;
    PcmLayout layout;
    layout.dataOffset = pointOffset;
    layout.frameCount = count;
    layout.hasLowBytes = hasLowBytes;
    layout.lowOffset = lowOffset;
    // The 8 low bits widen each 16-bit point to 24, so the format follows from their presence
    // alone.
    const SampleFormat format = hasLowBytes ? SampleFormat::Int24 : SampleFormat::Int16;
    return openStreamed(*file, format, 1, static_cast<int64_t>(count), sampleRate,
                        std::make_unique<PcmStreamSource>(file, layout, format));
}

SampleBufferPtr streamSoundFontVorbis(const std::shared_ptr<StreamFile>& file, uint64_t offset,
                                      uint64_t length, int32_t sampleRate)
{
    if (!file || samplePreloadFrames() <= 0)
        return nullptr;
    int64_t frames = 0;
    int rate = 0;
    std::unique_ptr<VorbisRangeStreamSource> source =
        VorbisRangeStreamSource::open(file, offset, length, frames, rate);
    // The whole decode stops at 2^26 frames: longer ones are read whole, as before.
    if (!source || !shouldStreamSample(frames) || frames > (int64_t{1} << 26))
        return nullptr;
    // A positive rate from the caller wins over the one in the stream.
    return openStreamed(*file, SampleFormat::Float32, 1, frames, sampleRate > 0 ? sampleRate : rate,
                        std::move(source));
}
