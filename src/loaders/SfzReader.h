#pragma once
// Minimal SFZ reader: the file is one flat text; only sample=, default_path=,
// pitch_keycenter=, root_key= and key= are read, and the first sample named is
// loaded through the WAV reader. Host thread; no lock.
//
// Paths: sample and default_path values have their backslashes turned into
// "/" (folder separators on this system). A value starting with "/" or with a
// drive letter ("D:...") is used as it stands; anything else is taken
// relative to the folder of the SFZ file (or default_path, itself relative to
// that folder). Folders are joined with "/".

#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// The whole file as a string, or "" with "SFZ file could not be opened."
std::string readTextFile(const char* path, std::string& error);

// Each line cut at its first "//"; every line, the last included, ends in "\n".
std::string stripLineComments(const std::string& text);

// Value of the first "name=" (name compared without regard to case, and not
// the tail of a longer opcode name such as lokey= for key), or "".
std::string findOpcodeValue(const std::string& text, const std::string& name);

// findOpcodeValue read as a base-10 integer like strtol; fallback when the
// value is empty, has no leading digits or lies outside 32 bits.
int32_t findIntOpcode(const std::string& text, const std::string& name, int32_t fallback);

// The part of path before its last "/" or "\" ("" when there is none; "/" for
// a file directly in the root folder).
std::string parentDirectory(const std::string& path);

// Joins folder base and path with "/"; path as it stands when it is empty,
// absolute ("/..."), has a drive letter, or base is empty.
std::string joinPath(const std::string& base, const std::string& path);

// What an SFZ text asks for: the sample file to load and its root key.
struct SfzSampleChoice
{
    std::string samplePath;  // the file to load: folder and sample value joined
    std::string sampleValue; // the sample= value, with "/" between folders
    std::string folder;      // the folder relative values are taken from
    int32_t rootKey = 60;
};

// Works from the text as read from the file at sfzPath (comments not yet
// stripped): the sample path and root key, or false with "SFZ file is
// empty." or "SFZ has no sample= opcode.". Touches no file.
bool resolveSfzSample(const std::string& fileText, const std::string& sfzPath, int32_t rootKey,
                      SfzSampleChoice& choice, std::string& error);

// Reads the SFZ file at path and loads its first sample with loadWavInstrument;
// a sample that is not there is noted as the load detail ("piano.sfz: sample
// 'A0.wav' not found in /music/samples"). When the file's own text names no
// sample, or names it through a $variable, the first region's sample is
// taken as the whole-instrument reader reads the file (#include and
// #define expanded); its messages are the whole-instrument reader's, and
// "SFZ has no sample= opcode." only when no region names a sample.
bool loadSfzInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);
