/*
 * Gives the POSIX file calls one convention: failures come back as -1 or false, with errno as the
 * failing call left it. Opens and reads cut short by a signal are repeated. Descriptors and paths
 * are described through the same translation, so the facts from either can be compared field by
 * field.
 */
#include "platform/FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
namespace
{
FileKind kindOf(mode_t mode) noexcept
{
    if (S_ISREG(mode))
        return FileKind::regular;
    if (S_ISDIR(mode))
        return FileKind::folder;
    if (S_ISFIFO(mode))
        return FileKind::fifo;
    if (S_ISSOCK(mode))
        return FileKind::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return FileKind::device;
    // Seen only after lstat, since stat and fstat report what a link leads to.
    if (S_ISLNK(mode))
        return FileKind::link;
    return FileKind::other;
}

void fill(const struct stat& info, FileFacts& facts) noexcept
{
    facts.kind = kindOf(info.st_mode);
    // st_size is signed: a negative value would become a huge unsigned size.
    facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    facts.device = static_cast<uint64_t>(info.st_dev);
    facts.inode = static_cast<uint64_t>(info.st_ino);
    // Widened before multiplying, so the product is computed in 64 bits whatever the width of
    // time_t.
    facts.modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    facts.changedNanoseconds = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}
} // namespace

int openForReading(const char* path) noexcept
{
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for
    // one for ever. It changes nothing for the reads of a regular file.
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void closeFile(int descriptor) noexcept
{
    // Not repeated on EINTR: Linux has already freed the number, and a second close could hit a
    // file another thread just opened.
    if (descriptor >= 0)
        ::close(descriptor);
}

int64_t readSome(int descriptor, void* out, size_t bytes) noexcept
{
    ssize_t got;
    do
        got = ::read(descriptor, out, bytes < maxReadBytes ? bytes : maxReadBytes);
    while (got < 0 && errno == EINTR);
    return got;
}

int64_t readAt(int descriptor, void* out, size_t bytes, uint64_t offset) noexcept
{
    ssize_t got;
    // Each call carries its own offset, so threads can share one descriptor. Fewer bytes than
    // asked may come back.
    do
        got =
            ::pread(descriptor, out, bytes < maxReadBytes ? bytes : maxReadBytes, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

bool describeOpenFile(int descriptor, FileFacts& facts) noexcept
{
    struct stat info = {};
    if (fstat(descriptor, &info) != 0)
        return false;
    fill(info, facts);
    return true;
}

bool describePath(const char* path, FileFacts& facts, bool followLinks) noexcept
{
    struct stat info = {};
    if ((followLinks ? ::stat(path, &info) : ::lstat(path, &info)) != 0)
        return false;
    fill(info, facts);
    return true;
}

bool pathExists(const char* path) noexcept
{
    struct stat info = {};
    return ::stat(path, &info) == 0;
}
} // namespace platform
