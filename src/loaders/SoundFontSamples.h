#pragma once
// A bank's samples as instruments play them: decoded whole, or streamed
// from the bank's file when longer than the preload. Host thread.

#include "loaders/SoundFontBank.h"

#include <cstddef>

// The sample at index of the bank's headers, shared while any region holds
// it; null when it cannot be played (a ROM sample, points past the bank's
// bytes, a stream that does not decode).
InstrumentSamplePtr decodeSoundFontSample(const SoundFontBank& bank, SoundFontSource& source, size_t index);
