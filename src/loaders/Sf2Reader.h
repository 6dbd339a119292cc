#pragma once
// SoundFont 2 reader: finds the "smpl" and "shdr" chunks at any list depth and
// loads the first sample header that describes a playable uncompressed RAM
// sample, mono, with its original key as root key and its pitch correction. Host thread; no lock.

#include "loaders/ByteView.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// Data position and declared size of a chunk (the size may run past the file).
struct Sf2ChunkRef
{
    bool found = false;
    uint64_t data = 0;
    uint64_t size = 0;
};

// Walks the chunk headers from start up to limit, descending into every
// "LIST" (with an explicit stack, so nesting depth costs heap, not call
// stack), and records the last "smpl" and "shdr" met.
void findSf2Chunks(ByteView bytes, uint64_t start, uint64_t limit, Sf2ChunkRef& smpl, Sf2ChunkRef& shdr);

// Fixed-width text field: printable ASCII bytes only, trailing white space cut.
std::string readPrintableText(ByteView bytes, uint64_t offset, uint64_t width);

// The sample header chosen for loading.
struct Sf2SampleInfo
{
    uint64_t firstByte = 0; // byte offset of the first sample point in the file
    uint64_t pointCount = 0;
    uint32_t sampleRate = 0;
    uint8_t originalKey = 0;
    int8_t pitchCorrection = 0; // cents
};

// Steps up to the choice of the sample header. On failure stores "SF2 is not a
// RIFF sfbk SoundFont.", "SF2 is missing smpl or shdr data." or "SF2 has no RAM
// sample that this prototype can render." and returns false.
bool findSf2Sample(ByteView bytes, Sf2SampleInfo& info, std::string& error);

// findSf2Sample, then converts the points into a new buffer. rootKey is used
// when the header's original key is 0; the header's pitch correction goes to
// loaded.pitchCorrectionCents. loaded is untouched on failure.
bool loadSf2Bytes(ByteView bytes, int32_t rootKey, LoadedInstrument& loaded, std::string& error);

// readFileBytes + loadSf2Bytes. A zero-byte file fails with no message.
bool loadSf2Instrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);
