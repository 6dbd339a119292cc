#pragma once
// Single samples read from files, read once however many tracks and clips
// load the same file the same way: an entry lives as long as some track,
// voice or clip holds its buffer, and is keyed by the file's identity (see
// FileIdentity.h), the way it was read, the root key asked for and the
// sample preload in force. Buffers are only read once made, so sharing them
// changes nothing a track plays. Host thread (one mutex guards the table).

#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <functional>
#include <string>

// How a file is read into a single sample; part of the key, since each way
// may give another buffer or root key.
enum class SampleFileUse : int32_t
{
    Instrument, // LoadInstrumentToTrack: any instrument format, its root key
    WavFrames,  // LoadSampleToInstrument and AddAudioClip: a WAV file's frames
};

using SampleFileRead = std::function<bool(LoadedInstrument& loaded, std::string& error)>;

// The instrument another load of the same file gave, while its buffer is
// alive; else read() fills loaded and a valid sample is remembered. A file
// that cannot be examined is read without the cache (read() gives the error).
bool loadSharedSampleFile(const char* path, SampleFileUse use, int32_t rootKey, LoadedInstrument& loaded,
                          std::string& error, const SampleFileRead& read);

// How many files the cache holds alive (tests).
size_t liveSampleFileCount();
