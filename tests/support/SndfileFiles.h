#pragma once
// Interleaved float frames written through libsndfile in any format it can
// write (WAV of any depth, FLAC, Ogg Vorbis), for tests of the readers.

#include <sndfile.h>

#include <string>
#include <vector>

namespace fixtures
{

inline bool writeSndfile(const std::string& path, int format, int channels, int sampleRate,
                         const std::vector<float>& frames)
{
    SF_INFO info = {};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    const sf_count_t count = static_cast<sf_count_t>(frames.size()) / channels;
    const bool ok = sf_writef_float(file, frames.data(), count) == count;
    sf_close(file);
    return ok;
}

inline bool writeSndfile(const std::string& path, int format, int channels, const std::vector<float>& frames)
{
    return writeSndfile(path, format, channels, 44100, frames);
}

} // namespace fixtures
