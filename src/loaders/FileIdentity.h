#pragma once
// What tells two reads of a path apart for the file caches: size, device and
// inode, modification and change times, and a hash of the file's first and
// last bytes. Times alone are too coarse (a file rewritten at the same size
// within one kernel tick keeps them); the hash catches a rewrite of the
// content the decoders read first or last. Host thread.

#include <cstdint>
#include <string>
#include <tuple>

struct FileIdentity
{
    std::string path;
    int64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedNanoseconds = 0;
    uint64_t edgeHash = 0;

    auto tied() const noexcept
    {
        return std::tie(path, size, device, inode, modifiedNanoseconds, changedNanoseconds, edgeHash);
    }
    bool operator<(const FileIdentity& other) const noexcept { return tied() < other.tied(); }
    bool operator==(const FileIdentity& other) const noexcept { return tied() == other.tied(); }
};

// False when the file cannot be examined (missing, unreadable).
bool identifyFile(const char* path, FileIdentity& identity);
