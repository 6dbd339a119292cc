#pragma once
// The readers' door to streaming: a buffer whose frames beyond the preload
// stay in the file, for a sample longer than the preload. Each function
// returns null when the sample is to be read whole instead: streaming off
// (preload 0), a sample no longer than the preload, a file that cannot be
// opened or decoded from an arbitrary frame, or a preload that cannot be
// read (the whole read then reports the fault as it always did). Host
// thread.

#include "loaders/StreamFile.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <memory>

// Whether a sample of frames frames streams at the current preload.
bool shouldStreamSample(int64_t frames) noexcept;

// The frames of a WAV file's data chunk: 8-bit (kept as 16-bit points),
// 16-bit and 24-bit PCM as they are, 32-bit PCM and float as Float32 (the
// formats the whole read keeps). frameCount frames lie inside the file.
SampleBufferPtr streamWavFrames(const char* path, uint64_t dataOffset, uint64_t frameCount, uint16_t channels,
                                uint16_t bits, bool isFloat, int32_t sampleRate);

// A file libsndfile decodes (FLAC, Ogg Vorbis, AIFF, ...), in format, its
// first one or two channels; null also when libsndfile cannot seek in it or
// does not know its length.
SampleBufferPtr streamSndfileFrames(const char* path, SampleFormat format);

// A SoundFont 2 sample: count 16-bit points at pointOffset, with their sm24
// low bytes at lowOffset when hasLowBytes (Int24, else Int16). The bank's
// one descriptor serves all its samples.
SampleBufferPtr streamSoundFontPoints(const std::shared_ptr<StreamFile>& file, uint64_t pointOffset,
                                      uint64_t count, bool hasLowBytes, uint64_t lowOffset,
                                      int32_t sampleRate);

// A SoundFont 3 sample: the Ogg Vorbis stream in [offset, offset + length),
// its first channel as Float32. sampleRate 0 takes the stream's own.
SampleBufferPtr streamSoundFontVorbis(const std::shared_ptr<StreamFile>& file, uint64_t offset,
                                      uint64_t length, int32_t sampleRate);
