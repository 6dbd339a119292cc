#pragma once
// RIFF/WAVE reader: mono or stereo, 16/24/32-bit integer or 32-bit float.
// Host thread; no lock (readWavFile may start helper threads of its own). Byte parsing works on a ByteView so
// it can be driven from memory (tests, fuzzing) without touching the file system.

#include "loaders/ByteView.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// Where the frames of a WAV file are and how they are encoded.
struct WavLayout
{
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint64_t dataOffset = 0; // first byte of the "data" chunk's content
    uint64_t dataSize = 0;
    uint64_t frameSize = 0;  // bytes per interleaved frame
    uint64_t frameCount = 0; // whole frames in the data chunk, at least 1
    // A chunk whose declared size runs past the end of the file (the walk
    // ends there): its name, its size and the bytes that follow its header.
    char truncatedChunk[5] = {};
    uint64_t truncatedDeclared = 0;
    uint64_t truncatedPresent = 0;
};

// Sample rates a WAV file may state, in Hz. Below and above, the file is
// refused ("Unsupported WAV sample rate."): 0 cannot be played, and rates
// from 2^31 on do not fit the sample buffer. The top leaves room for
// software-radio recordings (a few million samples a second), which other
// readers accept too.
constexpr uint32_t minWavSampleRate = 1;
constexpr uint32_t maxWavSampleRate = 10000000;
bool isPlayableWavSampleRate(uint32_t sampleRate) noexcept;

// Converts the one sample starting at bytes (bits / 8 bytes long) to a float;
// 32-bit float samples are limited to -1..1, NaN and infinities give 0.
float convertWavSample(const uint8_t* bytes, int bits, int tag) noexcept;

// Checks the RIFF header, walks the chunks and validates the format: mono or
// stereo; PCM of 16, 24 or 32 bits or 32-bit float; a sample rate from
// minWavSampleRate to maxWavSampleRate. On failure stores the reason in
// error and returns false.
bool parseWavLayout(ByteView bytes, WavLayout& layout, std::string& error);

// Decodes the frames described by layout into buffer (both channels sized to
// the frame count, sample rate from the header). layout must come from
// parseWavLayout on the same bytes.
void decodeWavFrames(ByteView bytes, const WavLayout& layout, OrvanelSampleBuffer& buffer);

// parseWavLayout + decodeWavFrames; empties the buffer's channels first and
// leaves them empty on failure. error is emptied on success.
bool readWavBytes(OrvanelSampleBuffer& buffer, ByteView bytes, std::string& error);

// How readWavFile decodes the frames of a regular file. A large data chunk is
// decoded by several threads at once, each reading and decoding blocks of
// frames of its own into the channels; they are all joined before
// readWavFile returns. The result is the same whatever the threads and the
// blocks: the same samples bit for bit, or the same message.
struct WavReadOptions
{
    // Threads in all, the calling one included; 0 picks 4, or 1 where the
    // process may run on one core only. 1 decodes on the calling thread alone.
    unsigned threads = 0;
    // Data chunks of fewer bytes are decoded on the calling thread alone.
    uint64_t parallelFromBytes = uint64_t{8} << 20;
    // Frames each thread reads and decodes at a time; 0 picks a size.
    uint64_t framesPerBlock = 0;
    // Called on the calling thread once the layout of a regular file is
    // known, before any frame is read (tests use it to change the file).
    void (*beforeFrames)(void* context) = nullptr;
    void* beforeFramesContext = nullptr;
    // A data chunk of more frames than the sample preload is streamed from
    // the file (see StreamedSamples.h): only the preload is read now.
    bool streamLongSamples = false;
};

// The options of the engine's own loads: long samples stream.
inline WavReadOptions streamingWavReadOptions()
{
    WavReadOptions options;
    options.streamLongSamples = true;
    return options;
}

// Reads the WAV file at path into buffer. Messages of its own: "Sample path is
// empty.", "WAV file could not be opened."; then those of readWavBytes.
bool readWavFile(OrvanelSampleBuffer& buffer, const char* path, std::string& error,
                 const WavReadOptions& options = WavReadOptions());

// New buffer from readWavFile (long samples streamed); on success loaded gets
// it and rootKey as given.
// On failure loaded is left as it was.
bool loadWavInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);
