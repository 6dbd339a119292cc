/*
 * Turns a generator name, a WAV file or another audio file into one InstrumentSample with its root
 * key and first loop. readSampleFile tries the generators first, then looks at the header:
 * RIFF/WAVE files go through the chunk walk, others to libsndfile. The walk records where the
 * chunks lie; it decides between the 8-bit decoder here and the WAV reader, and later tells
 * readSmpl where to look. Frames are decoded before any loop is read, because loop points are
 * checked against the frame count and stored in the sample.
 */
#include "loaders/SampleFileReader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"
#include "loaders/StreamedSamples.h"
#include "loaders/WavReader.h"

#include <sndfile.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{
constexpr uint64_t chunkHeaderSize = 8;
constexpr uint64_t smplHeaderSize = 36;
constexpr uint64_t smplLoopSize = 24;
constexpr uint32_t generatorCycleFrames = 1000;

// Only A to Z change, so the result does not depend on the locale.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What the chunk walk of an instrument sample needs beyond the frames.
struct WavChunks
{
    // A have flag is set only for a chunk that lies wholly inside the file, so the offset and size
    // beside it describe bytes that are present.
    bool haveFormat = false;
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    bool haveData = false;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    bool haveSmpl = false;
    uint64_t smplOffset = 0;
    uint64_t smplSize = 0;
};

// The top-level chunks of a RIFF/WAVE file, walked as the WAV reader walks
// them: a chunk running past the end of the file ends the walk.
template <class View> void walkWavChunks(View& bytes, WavChunks& chunks)
{
    // The first chunk follows the 12 bytes of "RIFF", the file size and "WAVE".
    uint64_t header = 12;
    while (bytes.contains(header, chunkHeaderSize))
    {
        // Held in 64 bits so that adding a size near 4 GiB to the offset does not wrap.
        const uint64_t size = bytes.u32(header + 4);
        const uint64_t data = header + chunkHeaderSize;
        if (!bytes.contains(data, size))
            break;
        if (bytes.matches(header, "fmt ", 4) && size >= 16)
        {
            // The fields read here end at byte 16, which is what the size test guards. If a chunk
            // kind occurs twice, the last one wins.
            chunks.haveFormat = true;
            chunks.tag = bytes.u16(data);
            chunks.channels = bytes.u16(data + 2);
            chunks.rate = bytes.u32(data + 4);
            chunks.bits = bytes.u16(data + 14);
            // An extensible header names PCM in its subformat's first bytes.
            if (chunks.tag == 0xFFFE && size >= 40 && bytes.u16(data + 16) >= 22)
                chunks.tag = bytes.u16(data + 24) == 1 ? 1 : chunks.tag;
        }
        else if (bytes.matches(header, "data", 4))
        {
            chunks.haveData = true;
            chunks.dataOffset = data;
            chunks.dataSize = size;
        }
        else if (bytes.matches(header, "smpl", 4))
        {
            chunks.haveSmpl = true;
            chunks.smplOffset = data;
            chunks.smplSize = size;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: data at 20 with
        // size 5 puts the next header at 26.
        header = data + size + (size & 1);
    }
}

template <class View> bool isRiffWave(View& bytes)
{
    return bytes.matches(0, "RIFF", 4) && bytes.matches(8, "WAVE", 4);
}

// Tag 1 also covers extensible headers with a PCM subformat, since the walk has already replaced
// their tag.
bool isEightBitPcm(const WavChunks& chunks) noexcept
{
    return chunks.haveFormat && chunks.haveData && chunks.tag == 1 && chunks.bits == 8 &&
           (chunks.channels == 1 || chunks.channels == 2);
}

// The unity note, pitch fraction and first loop of a "smpl" chunk; loop
// points outside the frames are clamped to them or drop the loop.
template <class View> void readSmpl(View& bytes, const WavChunks& chunks, SampleFile& file)
{
    // file.sample must already hold its frames, as the loop is measured against them.
    InstrumentSample& sample = *file.sample;
    const uint64_t frames = static_cast<uint64_t>(sample.frameCount());
    if (!chunks.haveSmpl || chunks.smplSize < smplHeaderSize)
        return;
    const uint64_t at = chunks.smplOffset;
    const uint32_t unity = bytes.u32(at + 12);
    // A note above 127 is no MIDI key and leaves the sample's default root key in place.
    if (unity <= 127)
        sample.fileRootKey = static_cast<int>(unity);
    // The field is a fraction of a semitone in units of 2^-32: 0x80000000 is one half, or 50
    // cents.
    sample.fileTuneCents = static_cast<double>(bytes.u32(at + 16)) / 4294967296.0 * 100.0;
    const uint32_t loops = bytes.u32(at + 28);
    // The loop count alone is not enough; the chunk must also have room for the first 24-byte
    // record that is read next.
    if (loops == 0 || chunks.smplSize < smplHeaderSize + smplLoopSize)
        return;
    const uint64_t loop = at + smplHeaderSize;
    const uint32_t type = bytes.u32(loop + 4);
    const uint64_t start = bytes.u32(loop + 8);
    // Widening before adding one keeps an end of 0xFFFFFFFF from wrapping to zero. A stored end of
    // 999 becomes 1000.
    uint64_t end = static_cast<uint64_t>(bytes.u32(loop + 12)) + 1; // the chunk's end is inclusive
    if (end > frames)
        end = frames;
    // Tested after the clamp, so a loop starting at 500 in a 400-frame sample has its end cut to
    // 400 and is dropped.
    if (start >= end)
        return;
    sample.fileHasLoop = true;
    sample.fileLoopStart = static_cast<double>(start);
    sample.fileLoopEnd = static_cast<double>(end);
    // Type 0 and any type not known here play forward.
    file.loopKind = type == 1 ? SampleLoopKind::alternating
                              : (type == 2 ? SampleLoopKind::backward : SampleLoopKind::forward);
}

// Levels outside -1..1 are clamped; not-a-number becomes silence rather
// than full scale.
inline float clampToUnit(float v) noexcept
{
    // Not-a-number is the one value unequal to itself. It would pass both comparisons below and
    // come out unchanged.
    if (v != v)
        return 0.0f;
    if (v > 1.0f)
        return 1.0f;
    if (v < -1.0f)
        return -1.0f;
    return v;
}

// A new sample around a filled buffer.
std::shared_ptr<InstrumentSample> makeSample(SampleBufferPtr data, double rate)
{
    auto sample = std::make_shared<InstrumentSample>();
    sample->data = std::move(data);
    sample->sampleRate = rate;
    return sample;
}

// A mono Float32 sample of values (the generators); null when memory is short.
std::shared_ptr<InstrumentSample> makeFloatSample(const std::vector<float>& values, double rate)
{
    std::string ignored;
    // The buffer's rate is a whole number while the sample keeps the exact one: for a generator
    // cycle 261625 against about 261625.565, and it is the latter that keeps the pitch exact.
    SampleBufferPtr data = OrvanelSampleBuffer::makeInMemory(
        SampleFormat::Float32, 1, static_cast<int64_t>(values.size()), static_cast<int32_t>(rate), ignored);
    if (!data)
        return nullptr;
    // The sizes agree because the buffer was made mono with four bytes per frame.
    std::memcpy(data->writableFrameData(), values.data(), values.size() * sizeof(float));
    return makeSample(std::move(data), rate);
}

// The WAV reader's buffer as a sample (mono stays mono).
std::shared_ptr<InstrumentSample> fromBuffer(OrvanelSampleBuffer& buffer)
{
    // The caller's buffer is moved from on the next line and must not be used for its frames
    // afterwards.
    const double rate = buffer.sampleRate;
    return makeSample(std::make_shared<OrvanelSampleBuffer>(std::move(buffer)), rate);
}

// The WAV reader takes the header's rate as it is (a rate past 2^31 turns
// negative); an instrument sample needs a rate to play at.
bool rateIsValid(const OrvanelSampleBuffer& buffer, std::string& error)
{
    if (buffer.sampleRate >= 1)
        return true;
    error = "Unsupported WAV sample rate.";
    return false;
}

// 8-bit WAV data is unsigned with 128 as silence; kept as 16-bit points
// (times 256: exactly the same level).
bool decodeEightBit(const uint8_t* data, uint64_t bytes, uint16_t channels, uint32_t rate, SampleFile& file,
                    std::string& error)
{
    // Bytes that do not fill a frame are dropped: 7 bytes of stereo give 3 frames, and a single
    // byte gives none and fails below.
    const uint64_t frames = bytes / channels;
    if (frames == 0)
    {
        error = "WAV file has no sample frames.";
        return false;
    }
    // Checked while the rate is still unsigned, before the cast to int32_t below.
    if (rate < minWavSampleRate || rate > maxWavSampleRate)
    {
        error = "Unsupported WAV sample rate.";
        return false;
    }
    std::string message;
    SampleBufferPtr buffer = OrvanelSampleBuffer::makeInMemory(
        SampleFormat::Int16, channels, static_cast<int64_t>(frames), static_cast<int32_t>(rate), message);
    if (!buffer)
    {
        error = "Sample file is too long.";
        return false;
    }
    int16_t* out = reinterpret_cast<int16_t*>(buffer->writableFrameData());
    // Counts channel samples, not frames. It never exceeds the number of data bytes, because
    // frames was rounded down.
    const size_t count = static_cast<size_t>(frames) * channels;
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>((static_cast<int32_t>(data[i]) - 128) * 256);
    file.sample = makeSample(std::move(buffer), rate);
    return true;
}

// How libsndfile's frames are kept: 8- and 16-bit integers (FLAC and WAV
// among them) as 16-bit points, 24-bit ones as 24-bit, anything else
// (Vorbis, floats, 32-bit integers) as floats.
SampleFormat keptFormat(int sndfileFormat) noexcept
{
    // The mask removes the container type, so the same encoding is kept the same way whether it
    // sits in a FLAC, AIFF or other file.
    switch (sndfileFormat & SF_FORMAT_SUBMASK)
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
        return SampleFormat::Int16;
    case SF_FORMAT_PCM_24:
        return SampleFormat::Int24;
    default:
        return SampleFormat::Float32;
    }
}

// Frames through libsndfile at their precision (the first two channels),
// read piece by piece so that a header claiming more frames than the file
// holds costs nothing up front.
// The unity note and first loop of libsndfile's instrument chunk (AIFF's,
// a WAV's smpl), loop points clamped to the frames.
void readSndfileInstrument(SNDFILE* handle, uint64_t frameCount, SampleFile& file)
{
    InstrumentSample& sample = *file.sample;
    SF_INSTRUMENT instrument;
    std::memset(&instrument, 0, sizeof instrument);
    // When the file carries no instrument data the command does not return SF_TRUE, and the sample
    // keeps its default root key and no loop.
    if (sf_command(handle, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE)
    {
        if (instrument.basenote >= 0) // a signed char: 0..127
            sample.fileRootKey = instrument.basenote;
        if (instrument.loop_count > 0 && instrument.loops[0].mode != SF_LOOP_NONE)
        {
            const uint64_t start = instrument.loops[0].start;
            uint64_t end = instrument.loops[0].end;
            // Clamped before the comparison, so a loop that starts at or beyond the last frame is
            // ignored instead of being stored empty.
            if (end > frameCount)
                end = frameCount;
            if (start < end)
            {
                sample.fileHasLoop = true;
                sample.fileLoopStart = static_cast<double>(start);
                sample.fileLoopEnd = static_cast<double>(end);
                file.loopKind = instrument.loops[0].mode == SF_LOOP_ALTERNATING ? SampleLoopKind::alternating
                                : instrument.loops[0].mode == SF_LOOP_BACKWARD  ? SampleLoopKind::backward
                                                                                : SampleLoopKind::forward;
            }
        }
    }
}

bool readWithSndfile(const std::string& path, SampleFile& file, std::string& error)
{
    SF_INFO info;
    // libsndfile expects the format field to be zero when a file is opened for reading.
    std::memset(&info, 0, sizeof info);
    SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
    if (handle == nullptr)
    {
        error = "Sample file format is not supported.";
        return false;
    }
    // Closes the handle on every return below, including the error paths.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(handle, sf_close);
    if (info.channels < 1 || info.samplerate < 1)
    {
        error = "Sample file format is not supported.";
        return false;
    }
    const size_t channels = static_cast<size_t>(info.channels);
    // Channels past the second are left out, not mixed in: a six-channel file keeps channels 0 and
    // 1.
    const size_t kept = channels > 1 ? 2 : 1;
    const SampleFormat format = keptFormat(info.format);
    // A sample longer than the preload streams from the file instead (its
    // preload read now).
    if (info.frames > 0 && static_cast<uint64_t>(info.frames) <= maxSampleFileFrames)
        if (SampleBufferPtr streamed = streamSndfileFrames(path.c_str(), format))
        {
            // Taken before the buffer is moved into the sample, since streamed is null after that.
            const uint64_t streamedFrames = static_cast<uint64_t>(streamed->frames);
            file.sample = makeSample(std::move(streamed), info.samplerate);
            readSndfileInstrument(handle, streamedFrames, file);
            return true;
        }
    // Reached when the header's frame count is zero, negative or over the limit, or when
    // streamSndfileFrames gave no buffer; the frames are then decoded into memory.
    const size_t outFrameBytes = bytesPerSample(format) * kept;
    constexpr sf_count_t piece = 1 << 14;
    std::vector<uint8_t> frames;
    uint64_t frameCount = 0;
    try
    {
        // Only the vector matching the kept format is sized. It holds all of the file's channels,
        // because the sf_readf calls count frames and deliver them interleaved.
        std::vector<int16_t> shorts;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        if (format == SampleFormat::Int16)
            shorts.resize(static_cast<size_t>(piece) * channels);
        else if (format == SampleFormat::Int24)
            ints.resize(static_cast<size_t>(piece) * channels);
        else
            floats.resize(static_cast<size_t>(piece) * channels);
        for (;;)
        {
            const sf_count_t got =
                format == SampleFormat::Int16   ? sf_readf_short(handle, shorts.data(), piece)
                : format == SampleFormat::Int24 ? sf_readf_int(handle, ints.data(), piece)
                                                : sf_readf_float(handle, floats.data(), piece);
            if (got <= 0)
                break;
            // Tested before the output grows, so the limit holds for the frames really read,
            // whatever the header says.
            if (frameCount + static_cast<uint64_t>(got) > maxSampleFileFrames)
            {
                error = "Sample file is too long.";
                return false;
            }
            const size_t at = frames.size();
            frames.resize(at + static_cast<size_t>(got) * outFrameBytes);
            // Taken after the resize, which may have moved the storage.
            uint8_t* out = frames.data() + at;
            for (sf_count_t i = 0; i < got; ++i)
                for (size_t c = 0; c < kept; ++c)
                {
                    // Steps by the file's channel count, not by the kept one: frame 2, channel 1
                    // of a six-channel file is item 13.
                    const size_t in = static_cast<size_t>(i) * channels + c;
                    if (format == SampleFormat::Int16)
                        std::memcpy(out, &shorts[in], 2);
                    else if (format == SampleFormat::Int24)
                    {
                        // libsndfile gives 24-bit points in the top bits of an int.
                        const uint32_t v = static_cast<uint32_t>(ints[in]) >> 8;
                        // Stored low byte first: an int of 0x12345600 gives v = 0x123456 and the
                        // bytes 56 34 12.
                        out[0] = static_cast<uint8_t>(v);
                        out[1] = static_cast<uint8_t>(v >> 8);
                        out[2] = static_cast<uint8_t>(v >> 16);
                    }
                    else
                    {
                        const float v = clampToUnit(floats[in]);
                        std::memcpy(out, &v, 4);
                    }
                    // Moves on by one channel sample, so the kept channels end up interleaved
                    // without gaps.
                    out += bytesPerSample(format);
                }
            frameCount += static_cast<uint64_t>(got);
        }
    }
    catch (const std::bad_alloc&)
    {
        error = "Sample file is too long.";
        return false;
    }
    if (frameCount == 0)
    {
        error = "Sample file has no sample frames.";
        return false;
    }
    std::string message;
    // Made only now because its size must be the count of frames decoded, which may differ from
    // info.frames.
    SampleBufferPtr buffer = OrvanelSampleBuffer::makeInMemory(
        format, static_cast<int32_t>(kept), static_cast<int64_t>(frameCount), info.samplerate, message);
    if (!buffer)
    {
        error = "Sample file is too long.";
        return false;
    }
    std::memcpy(buffer->writableFrameData(), frames.data(), frames.size());
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity, and the frames would stay in memory twice.
    std::vector<uint8_t>().swap(frames);
    file.sample = makeSample(std::move(buffer), info.samplerate);
    // Uses the decoded count, so a loop cannot reach past frames that a cut file lacks.
    readSndfileInstrument(handle, frameCount, file);
    return true;
}

// kind must be in lower case and phase within 0 to 1, with 1 left out. The values stay within -1
// to 1.
float generatorValue(const std::string& kind, double phase) noexcept
{
    constexpr double pi = 3.14159265358979323846;
    if (kind == "*sine")
        return static_cast<float>(std::sin(2.0 * pi * phase));
    if (kind == "*saw")
        return static_cast<float>(2.0 * phase - 1.0);
    if (kind == "*square")
        return phase < 0.5 ? 1.0f : -1.0f;
    // Rises from -1 at phase 0 to 1 at 0.5, then falls: 0.75 gives 3 - 3 = 0.
    if (kind == "*triangle")
        return static_cast<float>(phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase);
    // This is how *silence gets its zeros.
    return 0.0f;
}
} // namespace

bool isSampleGenerator(const std::string& name)
{
    const std::string lower = lowerAscii(name);
    return lower == "*sine" || lower == "*saw" || lower == "*square" || lower == "*triangle" ||
           lower == "*noise" || lower == "*silence";
}

bool makeGeneratorSample(const std::string& name, SampleFile& file)
{
    if (!isSampleGenerator(name))
        return false;
    const std::string kind = lowerAscii(name);
    std::vector<float> values;
    double rate = 0.0;
    if (kind == "*noise")
    {
        rate = 48000.0;
        values.resize(48000);
        // The seed is fixed, so the noise is the same on every load.
        uint32_t state = 0x12345678u;
        for (float& v : values)
        {
            // A linear congruential step; unsigned arithmetic makes the overflow wrap modulo 2^32,
            // which the sequence relies on.
            state = state * 1664525u + 1013904223u;
            // Reading the state as signed and dividing by 2^31 spreads it over -1 to 1: 0x80000000
            // gives -1.
            v = static_cast<float>(static_cast<int32_t>(state)) * (1.0f / 2147483648.0f);
        }
    }
    else
    {
        // One cycle: the sample's rate is the cycle's length times middle C.
        constexpr double middleC = 261.6255653005986;
        // Playing 1000 frames at 1000 times 261.63 Hz takes one period of middle C, which is why
        // the root key below is 60.
        rate = generatorCycleFrames * middleC;
        values.resize(generatorCycleFrames);
        for (uint32_t i = 0; i < generatorCycleFrames; ++i)
            values[i] = generatorValue(kind, static_cast<double>(i) / generatorCycleFrames);
    }
    // Reset only once the name is accepted, so the caller's file is left as it was for any other
    // name.
    file = SampleFile();
    const double frames = static_cast<double>(values.size());
    file.sample = makeFloatSample(values, rate);
    if (!file.sample)
        return false;
    // Keeps the spelling the caller used; only the comparisons work on the lower-case copy.
    file.sample->name = name;
    file.sample->fileRootKey = 60;
    file.sample->fileHasLoop = true;
    file.sample->fileLoopStart = 0.0;
    // The loop end is exclusive, so the frame count makes the whole sample repeat.
    file.sample->fileLoopEnd = frames;
    file.generated = true;
    return true;
}

bool readWavSampleBytes(ByteView bytes, SampleFile& file, std::string& error)
{
    file = SampleFile();
    // Stays empty if the bytes are not RIFF/WAVE; the 8-bit test then fails and readWavBytes
    // decides what to report.
    WavChunks chunks;
    if (isRiffWave(bytes))
        walkWavChunks(bytes, chunks);
    if (isEightBitPcm(chunks))
    {
        // The walk checked that the data chunk lies within bytes, so the decoder may read dataSize
        // bytes from this pointer.
        if (!decodeEightBit(bytes.at(chunks.dataOffset), chunks.dataSize, chunks.channels, chunks.rate, file,
                            error))
            return false;
    }
    else
    {
        OrvanelSampleBuffer buffer;
        // The rate is looked at only after a successful read, and before the buffer is moved into
        // a sample.
        if (!readWavBytes(buffer, bytes, error) || !rateIsValid(buffer, error))
            return false;
        file.sample = fromBuffer(buffer);
    }
    // Must follow the decoding, as it writes to file.sample; without a usable chunk it changes
    // nothing.
    readSmpl(bytes, chunks, file);
    return true;
}

bool readSampleFile(const std::string& path, SampleFile& file, std::string& error)
{
    file = SampleFile();
    // Tried before the disk, so a generator name takes precedence over a file of the same name.
    if (makeGeneratorSample(path, file))
        return true;
    FileWindow window;
    if (!window.open(path.c_str(), maxFileBytes))
    {
        // Not a regular file of at least one byte: read it whole, which
        // tells a missing file from an empty one.
        std::vector<uint8_t> bytes;
        if (!readWholeFile(path.c_str(), bytes))
        {
            error = "Sample file could not be opened.";
            return false;
        }
        ByteView view(bytes);
        if (bytes.empty() || !isRiffWave(view))
        {
            error =
                bytes.empty() ? "Sample file has no sample frames." : "Sample file format is not supported.";
            return false;
        }
        return readWavSampleBytes(view, file, error);
    }
    if (!isRiffWave(window))
    {
        // The header test is also false when the window could not read, so this is asked before
        // the file is taken for another format.
        if (window.failed())
        {
            error = "Sample file could not be opened.";
            return false;
        }
        return readWithSndfile(path, file, error);
    }
    WavChunks chunks;
    walkWavChunks(window, chunks);
    if (isEightBitPcm(chunks))
    {
        std::vector<uint8_t> data;
        try
        {
            // The size comes from the file, but the walk has limited it to bytes that lie inside;
            // 8-bit data is held whole in memory while it is widened.
            data.resize(static_cast<size_t>(chunks.dataSize));
        }
        catch (const std::bad_alloc&)
        {
            error = "Sample file is too long.";
            return false;
        }
        if (!window.read(chunks.dataOffset, chunks.dataSize, data.data()))
        {
            error = "Sample file could not be opened.";
            return false;
        }
        if (!decodeEightBit(data.data(), data.size(), chunks.channels, chunks.rate, file, error))
            return false;
    }
    else
    {
        OrvanelSampleBuffer buffer;
        // The WAV reader is given the path and does its own reading; the window serves only the
        // chunk walk and readSmpl.
        if (!readWavFile(buffer, path.c_str(), error, streamingWavReadOptions()) ||
            !rateIsValid(buffer, error))
            return false;
        file.sample = fromBuffer(buffer);
    }
    readSmpl(window, chunks, file);
    // Neither the walk nor readSmpl returns a status, so a failed read shows only here, after the
    // last use of the window. The sample is then discarded so that the caller does not get one
    // with wrong loop or key data.
    if (window.failed())
    {
        file = SampleFile();
        error = "Sample file could not be opened.";
        return false;
    }
    return true;
}
