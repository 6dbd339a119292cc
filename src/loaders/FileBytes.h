#pragma once
// Opening and whole-file reads for the instrument and sample readers. Host
// thread; the path is used exactly as given. Only regular files are read:
// a FIFO, a socket, a device or a folder is refused at once (opened without
// blocking, checked before any byte is read), so no reader waits for a
// writer that never comes or reads a stream that never ends.

#include "platform/FileAccess.h"

#include <cstdint>
#include <string>
#include <vector>

// No format read here can use more: RIFF sizes are 32-bit, and a patch or
// SFZ text is far smaller.
constexpr uint64_t maxFileBytes = (uint64_t{1} << 32) + 8;

// Opens path read-only, close-on-exec, without blocking, and returns the
// descriptor when it names a regular file (its size in size); -1 otherwise,
// with the reason noted as the load detail ("path: Permission denied",
// "path: is a FIFO, not a regular file").
int openRegularFile(const char* path, uint64_t& size) noexcept;

// What a file that is not a regular one is, for messages: "a folder",
// "a FIFO", "a socket", "a device" or "an unusual file".
const char* nonRegularFileKind(platform::FileKind kind) noexcept;

// Reads every byte of the file into bytes. Returns false when the file cannot
// be opened or read (not a regular file, a read error, more than
// maxFileBytes or more than memory holds); bytes is then empty. A zero-byte
// file gives true and no bytes.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes);

// The whole file, or an empty array with "Instrument path is empty." or
// "Instrument file could not be opened." in error. A zero-byte file gives an
// empty array and leaves error untouched.
std::vector<uint8_t> readFileBytes(const char* path, std::string& error);
