#pragma once
// Whole-file reads for the instrument and sample readers. Host thread; the
// file is read in binary mode, the path used exactly as given.

#include <cstdint>
#include <string>
#include <vector>

// No format read here can use more: RIFF sizes are 32-bit, and a patch or
// SFZ text is far smaller. An endless source (a pipe that never ends) is cut
// off at this size instead of filling memory.
constexpr uint64_t maxFileBytes = (uint64_t{1} << 32) + 8;

// Reads every byte of the file into bytes. Returns false when the file cannot
// be opened or read (a directory, a read error, or more bytes than memory
// holds); bytes is then empty. A zero-byte file gives true and no bytes.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes);

// The whole file, or an empty array with "Instrument path is empty." or
// "Instrument file could not be opened." in error. A zero-byte file gives an
// empty array and leaves error untouched.
std::vector<uint8_t> readFileBytes(const char* path, std::string& error);
