#pragma once
// Picks the reader for an instrument file by its extension. Host thread.

#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// Resets loaded (no sample, root key 60), limits rootKey to 0..127 and calls
// the WAV, SFZ, SF2 or PAT reader for ".wav", ".sfz", ".sf2" or ".pat" (any
// letter case). Fails with "Instrument path is empty." or "Unsupported
// instrument format. Use WAV, SF2, SFZ or PAT."; otherwise the reader's result.
bool loadInstrumentFile(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);

// Text from the last "." of path to its end, ASCII-lower-cased; "" without ".".
std::string lowercaseExtension(const char* path);
