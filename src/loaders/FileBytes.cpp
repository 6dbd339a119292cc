#include "loaders/FileBytes.h"

#include <cstdio>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace
{
struct FileCloser
{
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
} // namespace

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (path == nullptr)
        return false;
    std::FILE* raw = std::fopen(path, "rb");
    if (raw == nullptr)
        return false;
    std::unique_ptr<std::FILE, FileCloser> file(raw);
    try
    {
        // The size on disk only pre-sizes the array; the loop below reads what
        // is actually there, so a file that shrinks or grows meanwhile, or a
        // pipe, is still read correctly.
        struct stat info = {};
        if (fstat(fileno(raw), &info) == 0)
        {
            // A device is no sound file, and some never end (/dev/zero).
            if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
                return false;
            if (S_ISREG(info.st_mode) && info.st_size > 0 &&
                static_cast<uint64_t>(info.st_size) <= maxFileBytes)
                bytes.reserve(static_cast<size_t>(info.st_size));
        }
        uint8_t chunk[65536];
        for (;;)
        {
            const size_t got = std::fread(chunk, 1, sizeof(chunk), raw);
            if (got > maxFileBytes - bytes.size())
            {
                bytes.clear();
                bytes.shrink_to_fit();
                return false;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (got < sizeof(chunk))
                break;
        }
    }
    catch (const std::bad_alloc&)
    {
        bytes.clear();
        bytes.shrink_to_fit();
        return false;
    }
    if (std::ferror(raw))
    {
        // For example a directory: opening succeeds, reading does not.
        bytes.clear();
        return false;
    }
    return true;
}

std::vector<uint8_t> readFileBytes(const char* path, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (path == nullptr || path[0] == '\0')
    {
        error = "Instrument path is empty.";
        return bytes;
    }
    if (!readWholeFile(path, bytes))
        error = "Instrument file could not be opened.";
    return bytes;
}
