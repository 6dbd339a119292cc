#pragma once
// Frames decoded by libsndfile (FLAC, Ogg Vorbis, AIFF, ... samples of SFZ
// instruments) from a file kept open, read through positional reads of its
// descriptor and bounded by the size it had when opened. Sequential reads
// continue the decoder where it stopped; any other start seeks (sf_seek).
// Int16 from sf_readf_short, Int24 from sf_readf_int (the top three bytes),
// Float32 from sf_readf_float (clamped to [-1, 1], not-a-number as 0). Files
// of more than two channels give their first two.

#include "loaders/SampleStreamSource.h"
#include "loaders/StreamFile.h"
#include "samples/OrvanelSampleBuffer.h"

#include <memory>
#include <vector>

class SndfileStreamSource : public SampleStreamSource
{
public:
    // Null when libsndfile cannot open the file. info gets channels, rate,
    // frames and format of the file.
    struct Info
    {
        int channels = 0;
        int sampleRate = 0;
        int64_t frames = 0;
        int format = 0; // SF_FORMAT_* of the file
        bool seekable = false;
    };
    static std::unique_ptr<SndfileStreamSource> open(std::shared_ptr<StreamFile> file, SampleFormat format,
                                                     int outChannels, Info& info);
    ~SndfileStreamSource() override;
    int64_t readFrames(int64_t first, int64_t count, uint8_t* out) noexcept override;

    // The frames libsndfile reads into interleaved as they go out to the
    // buffer: channels picked, clamped or packed. Shared with the whole read.
    static void pack(const void* interleaved, size_t frames, int fileChannels, int outChannels,
                     SampleFormat format, uint8_t* out) noexcept;

private:
    SndfileStreamSource() = default;
    void* ioData = nullptr; // the virtual file libsndfile reads through
    void* handle = nullptr; // SNDFILE*
    SampleFormat format = SampleFormat::Float32;
    int fileChannels = 0;
    int outChannels = 0;
    int64_t position = 0; // the decoder's next frame
};
