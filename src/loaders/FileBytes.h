#pragma once
// Whole-file reads for the instrument and sample readers. Host thread; the
// file is read in binary mode, the path used exactly as given.

#include <cstdint>
#include <string>
#include <vector>

// Reads every byte of the file into bytes. Returns false when the file cannot
// be opened or read (a directory, a read error, or more bytes than memory
// holds); bytes is then empty. A zero-byte file gives true and no bytes.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes);

// The whole file, or an empty array with "Instrument path is empty." or
// "Instrument file could not be opened." in error. A zero-byte file gives an
// empty array and leaves error untouched.
std::vector<uint8_t> readFileBytes(const char* path, std::string& error);
