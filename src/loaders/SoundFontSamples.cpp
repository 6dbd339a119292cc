// A bank's sample data: 16-bit and 24-bit points and Ogg Vorbis streams
// decoded into buffers, or long samples streamed from the bank's file.
#include "loaders/SoundFontSamples.h"

#include "loaders/SampleStreamer.h"
#include "loaders/StreamedSamples.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace
{

// The rate a sample's buffer records (the voices play at the sample's own
// rate, which may lie past 2^31 Hz in a hostile header): within int32_t.
int32_t bufferRate(double rate) noexcept
{
    if (!(rate >= 1.0))
        return 1;
    return rate >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(rate);
}

struct OggMemory
{
    const uint8_t* data;
    size_t size;
    size_t position;
};

size_t oggRead(void* out, size_t size, size_t count, void* source)
{
    auto* m = static_cast<OggMemory*>(source);
    const size_t wanted = size * count;
    const size_t left = m->size - m->position;
    const size_t n = std::min(wanted, left);
    std::memcpy(out, m->data + m->position, n);
    m->position += n;
    return size == 0 ? 0 : n / size;
}

int oggSeek(void* source, ogg_int64_t offset, int whence)
{
    auto* m = static_cast<OggMemory*>(source);
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(m->position)
                                        : static_cast<int64_t>(m->size);
    const int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(m->size))
        return -1;
    m->position = static_cast<size_t>(target);
    return 0;
}

long oggTell(void* source)
{
    return static_cast<long>(static_cast<OggMemory*>(source)->position);
}

// Decodes an Ogg Vorbis stream to mono (the first channel). At most
// maxFrames frames: compressed bytes never expand past what a sample may hold.
bool decodeVorbis(const std::vector<uint8_t>& bytes, std::vector<float>& frames, double& rate)
{
    constexpr size_t maxFrames = size_t{1} << 26;
    OggMemory memory{bytes.data(), bytes.size(), 0};
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    OggVorbis_File file;
    if (ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) != 0)
        return false;
    const vorbis_info* info = ov_info(&file, -1);
    if (info == nullptr || info->channels < 1 || info->rate < 1)
    {
        ov_clear(&file);
        return false;
    }
    rate = static_cast<double>(info->rate);
    int section = 0;
    int failures = 0;
    while (frames.size() < maxFrames)
    {
        float** pcm = nullptr;
        const long got = ov_read_float(&file, &pcm, 4096, &section);
        if (got == 0)
            break;
        if (got < 0)
        {
            if (++failures > 64)
                break;
            continue;
        }
        for (long i = 0; i < got && frames.size() < maxFrames; ++i)
            frames.push_back(std::max(-1.0f, std::min(1.0f, pcm[0][i])));
    }
    ov_clear(&file);
    return !frames.empty();
}

// A sample longer than the preload, streamed from the bank's file (null
// when it is to be decoded whole): the same points the whole decode gives.
SampleBufferPtr streamSample(const SoundFontBank& bank, SoundFontSource& source,
                             const SoundFontBank::SampleHeader& header, bool vorbis)
{
    const int64_t preload = samplePreloadFrames();
    const uint64_t first = header.start;
    const uint64_t end = std::min<uint64_t>(header.end, vorbis ? bank.smplSize : bank.smplSize / 2);
    // An Ogg stream of fewer bytes than this cannot hold more frames than
    // the preload at any Vorbis bit rate; it is not worth opening twice.
    if (preload <= 0 || end <= first ||
        (vorbis ? end - first < static_cast<uint64_t>(preload) / 16
                : end - first <= static_cast<uint64_t>(preload)))
        return nullptr;
    std::shared_ptr<StreamFile> file = bank.streamFile.lock();
    if (!file)
    {
        file = source.openStreamFile();
        if (!file)
            return nullptr;
        bank.streamFile = file;
    }
    // The buffer's rate as the whole decode records it (an SF3 header's 0:
    // the stream's own).
    if (vorbis)
        return streamSoundFontVorbis(file, bank.smplOffset + first, end - first,
                                     header.sampleRate > 0 ? bufferRate(header.sampleRate) : 0);
    return streamSoundFontPoints(file, bank.smplOffset + 2 * first, end - first, bank.sm24Size >= end,
                                 bank.sm24Offset + first,
                                 bufferRate(header.sampleRate > 0 ? header.sampleRate : 44100));
}

std::atomic<uint64_t> sampleBytesRequested{0};
} // namespace

InstrumentSamplePtr decodeSoundFontSample(const SoundFontBank& bank, SoundFontSource& source, size_t index)
{
    if (index >= bank.samples.size())
        return nullptr;
    if (auto existing = bank.decodedSamples[index].lock())
        return existing;
    const SoundFontBank::SampleHeader& header = bank.samples[index];
    if ((header.type & 0x8000u) != 0 || header.end <= header.start)
        return nullptr;
    auto sample = std::make_shared<InstrumentSample>();
    sample->name = header.name;
    sample->sampleRate = header.sampleRate > 0 ? header.sampleRate : 44100;
    const bool vorbis = (header.type & 0x10u) != 0;
    {
        const uint64_t points = std::min<uint64_t>(header.end, vorbis ? bank.smplSize : bank.smplSize / 2);
        const uint64_t count = points > header.start ? points - header.start : 0;
        sampleBytesRequested.fetch_add(vorbis ? count : count * (bank.sm24Size >= points ? 3 : 2),
                                       std::memory_order_relaxed);
    }
    if (SampleBufferPtr streamed = streamSample(bank, source, header, vorbis))
    {
        if (vorbis && header.sampleRate == 0)
            sample->sampleRate = streamed->sampleRate;
        sample->data = std::move(streamed);
    }
    else if (vorbis)
    {
        const uint64_t first = header.start;
        const uint64_t end = std::min<uint64_t>(header.end, bank.smplSize);
        if (end <= first)
            return nullptr;
        std::vector<uint8_t> bytes(static_cast<size_t>(end - first));
        if (!source.read(bank.smplOffset + first, bytes.size(), bytes.data()))
            return nullptr;
        double rate = 0.0;
        std::vector<float> points;
        if (!decodeVorbis(bytes, points, rate))
            return nullptr;
        if (header.sampleRate == 0)
            sample->sampleRate = rate;
        // Vorbis decodes to floats, kept as they are.
        std::string ignored;
        sample->data =
            OrvanelSampleBuffer::makeInMemory(SampleFormat::Float32, 1, static_cast<int64_t>(points.size()),
                                              bufferRate(sample->sampleRate), ignored);
        if (!sample->data)
            return nullptr;
        std::memcpy(sample->data->writableFrameData(), points.data(), points.size() * sizeof(float));
    }
    else
    {
        const uint64_t first = header.start;
        const uint64_t end = std::min<uint64_t>(header.end, bank.smplSize / 2);
        if (end <= first)
            return nullptr;
        const size_t count = static_cast<size_t>(end - first);
        std::vector<uint8_t> raw(count * 2);
        if (!source.read(bank.smplOffset + 2 * first, raw.size(), raw.data()))
            return nullptr;
        std::vector<uint8_t> low;
        if (bank.sm24Size >= end)
        {
            low.resize(count);
            if (!source.read(bank.sm24Offset + first, count, low.data()))
                low.clear();
        }
        // 16-bit points as they are; with sm24 bytes, 24-bit points.
        const bool wide = !low.empty();
        std::string ignored;
        sample->data = OrvanelSampleBuffer::makeInMemory(wide ? SampleFormat::Int24 : SampleFormat::Int16, 1,
                                                         static_cast<int64_t>(count),
                                                         bufferRate(sample->sampleRate), ignored);
        if (!sample->data)
            return nullptr;
        uint8_t* out = sample->data->writableFrameData();
        if (!wide)
            std::memcpy(out, raw.data(), raw.size());
        else
            for (size_t i = 0; i < count; ++i)
            {
                out[3 * i] = low[i];
                out[3 * i + 1] = raw[2 * i];
                out[3 * i + 2] = raw[2 * i + 1];
            }
    }
    sample->fileRootKey = header.originalPitch <= 127 ? header.originalPitch : 60;
    sample->fileTuneCents = header.pitchCorrection;
    InstrumentSamplePtr shared = std::move(sample);
    bank.decodedSamples[index] = shared;
    return shared;
}

uint64_t soundFontSampleBytesRequested() noexcept
{
    return sampleBytesRequested.load(std::memory_order_relaxed);
}
