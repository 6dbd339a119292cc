/*
 * Reads regular files whole into memory and notes why a file was refused. readFileBytes rests on
 * readWholeFile, which takes its descriptor from openRegularFile and appends 64 KiB chunks until a
 * read returns 0. The precise reason goes to the load detail where the failure happens; callers
 * get a plain false, -1 or a general message. A null path fails without a note.
 */
#include "loaders/FileBytes.h"

#include "loaders/LoadDetail.h"

#include <cerrno>
#include <new>

const char* nonRegularFileKind(platform::FileKind kind) noexcept
{
    switch (kind)
    {
    case platform::FileKind::folder:
        return "a folder";
    case platform::FileKind::fifo:
        return "a FIFO";
    case platform::FileKind::socket:
        return "a socket";
    case platform::FileKind::device:
        return "a device";
    default:
        return "an unusual file";
    }
}

namespace
{

// Closes the descriptor on every way out of readWholeFile, exceptions included.
struct Descriptor
{
    int fd;
    ~Descriptor() { platform::closeFile(fd); }
};
} // namespace

int openRegularFile(const char* path, uint64_t& size) noexcept
{
    size = 0;
    if (path == nullptr)
        return -1;
    const int fd = platform::openForReading(path);
    if (fd < 0)
    {
        noteFileError(path, errno);
        return -1;
    }
    // The kind is asked of the open descriptor, not of the path, so it describes the very file
    // that will be read even if the path is renamed meanwhile.
    platform::FileFacts info;
    if (!platform::describeOpenFile(fd, info))
    {
        // errno is taken before closeFile, which may overwrite it.
        noteFileError(path, errno);
        platform::closeFile(fd);
        return -1;
    }
    if (info.kind != platform::FileKind::regular)
    {
        // Building the message can throw, and an exception leaving this noexcept function would
        // end the program. The detail is then lost, but the refusal stands.
        try
        {
            noteLoadDetail(path, std::string("is ") + nonRegularFileKind(info.kind) + ", not a regular file");
        }
        catch (...)
        {
        }
        platform::closeFile(fd);
        return -1;
    }
    size = info.size;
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
            const int64_t got = platform::readSome(file.fd, chunk, sizeof(chunk));
            if (got < 0)
            {
                noteFileError(path, errno);
                bytes.clear();
                return false;
            }
            if (got == 0)
                break;
            // bytes.size() never passes maxFileBytes, so the subtraction cannot wrap. With
            // 4294967296 bytes held, 8 more are accepted and 9 are refused.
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
        // clear alone keeps the capacity; shrink_to_fit asks for the memory of a large partial
        // read to be given back.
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
