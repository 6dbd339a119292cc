#include "loaders/FileBytes.h"

#include "loaders/LoadDetail.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

const char* nonRegularFileKind(unsigned mode) noexcept
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "an unusual file";
}

namespace
{

struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

int openRegularFile(const char* path, uint64_t& size) noexcept
{
    size = 0;
    if (path == nullptr)
        return -1;
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for
    // one for ever. It changes nothing for the reads of a regular file.
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        noteFileError(path, errno);
        return -1;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0)
    {
        noteFileError(path, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode))
    {
        try
        {
            noteLoadDetail(path,
                           std::string("is ") + nonRegularFileKind(info.st_mode) + ", not a regular file");
        }
        catch (...)
        {
        }
        ::close(fd);
        return -1;
    }
    size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return fd;
}

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    uint64_t size = 0;
    const Descriptor file{openRegularFile(path, size)};
    if (file.fd < 0)
        return false;
    try
    {
        // The size on disk only pre-sizes the array; the loop reads what is
        // actually there, so a file that shrinks or grows meanwhile is still
        // read correctly (up to maxFileBytes).
        if (size > 0 && size <= maxFileBytes)
            bytes.reserve(static_cast<size_t>(size));
        uint8_t chunk[65536];
        for (;;)
        {
            const ssize_t got = ::read(file.fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                noteFileError(path, errno);
                bytes.clear();
                return false;
            }
            if (got == 0)
                break;
            if (static_cast<uint64_t>(got) > maxFileBytes - bytes.size())
            {
                noteLoadDetail(path, "larger than " + std::to_string(maxFileBytes) + " bytes");
                bytes.clear();
                bytes.shrink_to_fit();
                return false;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    }
    catch (const std::bad_alloc&)
    {
        bytes.clear();
        bytes.shrink_to_fit();
        noteFileError(path, ENOMEM);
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
