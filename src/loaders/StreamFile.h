#pragma once
// A read-only descriptor shared by the streams of one file (the samples of a
// SoundFont all read its one descriptor). Kept open for as long as a stream
// lives: a file deleted meanwhile stays readable. Reads are positional
// (pread), so any number of sources may use it at once. Never mapped: a
// file truncated under a mapping would end the process with SIGBUS.

#include <cstdint>
#include <memory>
#include <string>

class StreamFile
{
public:
    // The regular file at path, opened as openRegularFile opens it; null when
    // it cannot be opened, or when streams already hold all but 256 of the
    // process's descriptors (the sample is then read whole). Raises the
    // process's soft descriptor limit to its hard one the first time (a
    // large library keeps many files open).
    static std::shared_ptr<StreamFile> open(const char* path);
    // The soft descriptor limit before and after open raised it; both 0
    // while it has not.
    static uint64_t openFileLimitRaisedFrom() noexcept;
    static uint64_t openFileLimitRaisedTo() noexcept;
    ~StreamFile();
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    int descriptor() const noexcept { return fd; }
    // The path it was opened by (reports name the file that failed).
    const std::string& path() const noexcept { return openedPath; }
    uint64_t sizeAtOpen() const noexcept { return size; }

    // Reads length bytes at offset, retrying partial reads. Returns the bytes
    // read: fewer at the end of the file or on an error.
    uint64_t readAt(uint64_t offset, uint64_t length, uint8_t* out) const noexcept;

private:
    StreamFile(int descriptor, uint64_t bytes, std::string path) noexcept
        : fd(descriptor), size(bytes), openedPath(std::move(path))
    {
    }
    const int fd;
    const uint64_t size;
    const std::string openedPath;
};
