#pragma once
// Files the engine writes: UTF-8 paths, new files made beside their target
// and moved over it in one step, so a reader sees the old file or the new
// one, never a part. Failures leave errno set.

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform
{
std::FILE* openStream(const char* path, const char* mode) noexcept;
bool removeFile(const char* path) noexcept;
// An empty folder.
bool removeFolder(const char* path) noexcept;
// A new file named prefix, a unique part and suffix, opened for update
// ("wb+"), with the permissions any new file of the process gets. path is
// its name; nullptr on failure.
std::FILE* createUniqueFile(const std::string& prefix, std::string& path, const std::string& suffix = {});
// The folder for temporary files: TMPDIR, else the system's (/tmp, %TEMP%).
std::string temporaryFolder();
// A new, empty folder of that name plus a unique part; false on failure.
bool createUniqueFolder(const std::string& prefix, std::string& path);
// Moves from over to, replacing a file there in one step.
bool replaceFile(const char* from, const char* to) noexcept;
// Written buffers reach the disk.
bool syncStream(std::FILE* stream) noexcept;
// What the stream has buffered and not yet written is dropped.
void dropBufferedOutput(std::FILE* stream) noexcept;
int64_t streamFileSize(std::FILE* stream) noexcept;
bool truncateStream(std::FILE* stream, uint64_t size) noexcept;
// Writes at offset, leaving the stream position alone, and syncs.
bool writeStreamAt(std::FILE* stream, const void* bytes, size_t count, uint64_t offset) noexcept;
// The text of a symbolic link; false with errno set when path is none.
bool readSymbolicLink(const char* path, std::string& target);
bool isAbsolutePath(const std::string& path) noexcept;
} // namespace platform
