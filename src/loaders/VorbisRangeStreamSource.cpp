/*
 * Decodes an Ogg Vorbis stream that lies inside a larger file, by giving libvorbisfile callbacks
 * that present a byte range as a complete file. Opening builds the state, lets the library scan
 * the range and reports its length and rate. Reads then run the decoder forward, seeking only when
 * the wanted frame is not the one it would give next. The byte position and the next frame are
 * kept per source and change with every read, so one source serves one reader at a time, though
 * many may share the file.
 */
#include "loaders/VorbisRangeStreamSource.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

struct VorbisRangeStreamSource::State
{
    std::shared_ptr<StreamFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    // Kept here and not in the descriptor, so sources on the same file do not disturb each other.
    uint64_t position = 0; // within the range
    OggVorbis_File vorbis;
    // Set only after the library has opened the stream; it tells the destructor whether there is
    // decoder state to clear.
    bool opened = false;
    int64_t next = 0; // the decoder's next frame
};

// The callbacks see only the range: its end is the end of their "file".
static size_t rangeRead(void* out, size_t size, size_t count, void* data)
{
    auto& s = *static_cast<VorbisRangeStreamSource::State*>(data);
    if (size == 0 || s.position >= s.length)
        return 0;
    // Clipped to the range, so the decoder never sees the bytes of the sample that follows: at
    // position 900 of 1000, a request for 8192 bytes gets 100.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(size) * count, s.length - s.position);
    const uint64_t got = s.file->readAt(s.offset + s.position, want, static_cast<uint8_t*>(out));
    s.position += got;
    return static_cast<size_t>(got / size);
}

static int rangeSeek(void* data, ogg_int64_t offset, int whence)
{
    auto& s = *static_cast<VorbisRangeStreamSource::State*>(data);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(s.position)
                                              : static_cast<int64_t>(s.length);
    const int64_t target = base + offset;
    // The end itself is a valid target: vorbisfile seeks there and asks for the position to learn
    // the length. In a range of 1000 bytes, SEEK_END with 0 gives 1000, and an offset of 1 is
    // refused.
    if (target < 0 || target > static_cast<int64_t>(s.length))
        return -1;
    s.position = static_cast<uint64_t>(target);
    return 0;
}

static long rangeTell(void* data)
{
    // Relative to the start of the range, as rangeSeek expects, not to the start of the file.
    return static_cast<long>(static_cast<VorbisRangeStreamSource::State*>(data)->position);
}

std::unique_ptr<VorbisRangeStreamSource> VorbisRangeStreamSource::open(std::shared_ptr<StreamFile> file,
                                                                       uint64_t offset, uint64_t length,
                                                                       int64_t& frames, int& rate)
{
    if (!file || length == 0)
        return nullptr;
    std::unique_ptr<VorbisRangeStreamSource> source(new (std::nothrow) VorbisRangeStreamSource());
    State* state = source ? new (std::nothrow) State() : nullptr;
    if (state == nullptr)
        return nullptr;
    // Handed over at once, so every return below frees the state through the destructor.
    source->state = state;
    state->file = std::move(file);
    state->offset = offset;
    state->length = length;
    // No close callback: the descriptor is shared and is released with the state's file pointer.
    ov_callbacks callbacks{rangeRead, rangeSeek, nullptr, rangeTell};
    if (ov_open_callbacks(state, &state->vorbis, nullptr, 0, callbacks) != 0)
        return nullptr;
    state->opened = true;
    const vorbis_info* info = ov_info(&state->vorbis, -1);
    const ogg_int64_t total = ov_pcm_total(&state->vorbis, -1);
    if (info == nullptr || info->channels < 1 || info->rate < 1 || !ov_seekable(&state->vorbis) || total <= 0)
        return nullptr;
    frames = total;
    rate = static_cast<int>(info->rate);
    return source;
}

VorbisRangeStreamSource::~VorbisRangeStreamSource()
{
    if (state != nullptr && state->opened)
        ov_clear(&state->vorbis);
    delete state;
}

int64_t VorbisRangeStreamSource::readFrames(int64_t first, int64_t count, uint8_t* out) noexcept
{
    State& s = *state;
    // Consecutive reads skip the seek, which is costly and would restart decoding: after frames 0
    // to 4095, a read from 4096 just continues.
    if (first != s.next)
    {
        if (ov_pcm_seek(&s.vorbis, first) != 0)
            return 0;
        s.next = first;
    }
    int64_t done = 0;
    int section = 0;
    int failures = 0;
    while (done < count)
    {
        float** pcm = nullptr;
        const int want = static_cast<int>(std::min<int64_t>(4096, count - done));
        // May give fewer frames than asked, hence the loop. The samples stay in the decoder's own
        // memory and hold only until its next call, so they are copied out at once.
        const long got = ov_read_float(&s.vorbis, &pcm, want, &section);
        if (got == 0)
            break;
        if (got < 0)
        {
            // A hole in the data: the whole decode skips it too.
            if (++failures > 64)
                break;
            continue;
        }
        for (long i = 0; i < got; ++i)
        {
            const float v = std::max(-1.0f, std::min(1.0f, pcm[0][i]));
            // Copied as bytes because out is a plain byte pointer with no promise of float
            // alignment; frame 10 lands at byte 40.
            std::memcpy(out + static_cast<size_t>(done + i) * 4, &v, 4);
        }
        done += got;
        s.next += got;
    }
    return done;
}
