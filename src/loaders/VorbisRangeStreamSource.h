#pragma once
// The Ogg Vorbis stream of one SoundFont 3 sample, a byte range of the
// bank's smpl chunk, decoded by libvorbisfile straight from the file
// (positional reads bounded by the range). Mono: the first channel, as
// Float32 clamped to [-1, 1] as the whole decode gives it. Sequential reads
// continue the decoder; any other start seeks exactly (ov_pcm_seek).

#include "loaders/SampleStreamSource.h"
#include "loaders/StreamFile.h"

#include <memory>

class VorbisRangeStreamSource : public SampleStreamSource
{
public:
    // Null when the range is not an Ogg Vorbis stream vorbisfile can seek in.
    // frames and rate get the stream's length and rate.
    static std::unique_ptr<VorbisRangeStreamSource> open(std::shared_ptr<StreamFile> file, uint64_t offset,
                                                         uint64_t length, int64_t& frames, int& rate);
    ~VorbisRangeStreamSource() override;
    int64_t readFrames(int64_t first, int64_t count, uint8_t* out) noexcept override;

    struct State; // the decoder and its view of the range (the source file's)

private:
    VorbisRangeStreamSource() = default;
    State* state = nullptr;
};
