#pragma once
// The sample files of whole instruments (SFZ regions, WAV instruments): WAV
// through the engine's own reader (plus 8-bit PCM, which only instruments
// take), FLAC, Ogg Vorbis and AIFF through libsndfile, and the SFZ
// generators (*sine, *saw, *square, *triangle, *noise, *silence). A WAV
// file's "smpl" chunk gives the unity note and the first loop. Host thread;
// no lock.

#include "loaders/ByteView.h"
#include "loaders/InstrumentModel.h"

#include <memory>

#include <cstdint>
#include <string>

enum class SampleLoopKind : uint8_t
{
    forward,
    alternating,
    backward,
};

// A decoded sample; its file* fields hold what the file says about playing
// it (root key, tune, first loop: loopStart < loopEnd <= frames).
struct SampleFile
{
    std::shared_ptr<InstrumentSample> sample;
    SampleLoopKind loopKind = SampleLoopKind::forward; // of the file's loop
    bool generated = false; // one of the SFZ generators: a single looped cycle (or noise)
};

// The most frames one sample file may decode to (per channel): about an hour
// and a half at 48 kHz. Longer files are refused rather than filling memory.
constexpr uint64_t maxSampleFileFrames = uint64_t{1} << 28;

// True for the names of the SFZ generators ("*sine", ...), letter case aside.
bool isSampleGenerator(const std::string& name);

// The generator's sample: a single cycle of 1000 frames at a rate that makes
// key 60 its pitch (root key 60, looped over the whole sample); *noise is
// one second of white noise at 48 kHz, *silence 1000 frames of zeros. False
// for any other name. The sample is named name.
bool makeGeneratorSample(const std::string& name, SampleFile& sample);

// A WAV file in memory: the frames through readWavBytes (8-bit PCM decoded
// here), the "smpl" chunk's unity note, pitch fraction and first loop. On
// failure the reader's message.
bool readWavSampleBytes(ByteView bytes, SampleFile& sample, std::string& error);

// Reads the sample file at path: a generator name, WAV by its RIFF/WAVE
// header (8-bit PCM included), anything else through libsndfile (FLAC, Ogg
// Vorbis, AIFF, ...; an AIFF instrument chunk gives the unity note and loop).
// Messages: "Sample file could not be opened.", the WAV reader's, "Sample
// file format is not supported.", "Sample file has no sample frames.",
// "Sample file is too long.".
bool readSampleFile(const std::string& path, SampleFile& sample, std::string& error);
