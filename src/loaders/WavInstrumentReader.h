#pragma once
// A WAV file as a whole instrument: one region over every key and velocity,
// rooted at the "smpl" chunk's unity note (else key 60, the chunk's pitch
// fraction taken off), looped over the chunk's first loop when it has one,
// with a short click-free release. Host thread; no lock.

#include "loaders/ByteView.h"
#include "loaders/InstrumentModel.h"
#include "loaders/SampleFileReader.h"

#include <string>

// The instrument of a decoded sample read from a file named file (named
// after it without its extension).
InstrumentDescription wavInstrumentOf(const SampleFile& sample, const std::string& file);

// Reads the WAV file at path (8-bit PCM included). Messages: "<file name>: "
// then those of readSampleFile. out is untouched on failure.
bool readWavInstrument(const char* path, InstrumentDescription& out, std::string& error);
