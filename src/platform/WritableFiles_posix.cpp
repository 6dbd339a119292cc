/*
 * Implements the file operations with POSIX calls, which leave their reason in errno. A new file
 * is written under a unique name from createUniqueFile, synced with syncStream and then moved over
 * its target by replaceFile. The size, truncate and write-at calls work on the descriptor beneath
 * the stream, past its buffer, so output still buffered must be flushed first if they are to take
 * account of it.
 */
#include "platform/WritableFiles.h"

#include <cerrno>
#include <cstdlib>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform
{
std::FILE* openStream(const char* path, const char* mode) noexcept
{
    return std::fopen(path, mode);
}

bool removeFile(const char* path) noexcept
{
    return std::remove(path) == 0;
}

bool removeFolder(const char* path) noexcept
{
    return ::rmdir(path) == 0;
}

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

bool createUniqueFolder(const std::string& prefix, std::string& path)
{
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp writes the unique part over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return false;
    path = name.data();
    return true;
}

std::FILE* createUniqueFile(const std::string& prefix, std::string& path, const std::string& suffix)
{
    std::string pattern = prefix + "XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length tells mkstemps where the six X's end: with ".wav" they are the six
    // characters before the last four.
    const int descriptor = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0)
        return nullptr;
    path = name.data();
    // mkstemp makes the file private; the finished file gets the permissions
    // any new file of this process would get.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives the
    // file 0644.
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    std::FILE* file = fdopen(descriptor, "wb+");
    if (file == nullptr)
    {
        // close and unlink may change errno, so the reason fdopen failed is kept across them.
        const int reason = errno;
        ::close(descriptor);
        ::unlink(path.c_str());
        errno = reason;
    }
    return file;
}

bool replaceFile(const char* from, const char* to) noexcept
{
    // rename replaces the target in one step only within one file system, so both paths must be on
    // the same one.
    return std::rename(from, to) == 0;
}

bool syncStream(std::FILE* stream) noexcept
{
    // The stream's buffer goes to the system first; fsync alone would miss it.
    return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

void dropBufferedOutput(std::FILE* stream) noexcept
{
    __fpurge(stream);
}

int64_t streamFileSize(std::FILE* stream) noexcept
{
    struct stat status = {};
    if (fstat(fileno(stream), &status) != 0)
        return -1;
    return static_cast<int64_t>(status.st_size);
}

bool truncateStream(std::FILE* stream, uint64_t size) noexcept
{
    return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
}

bool writeStreamAt(std::FILE* stream, const void* bytes, size_t count, uint64_t offset) noexcept
{
    return pwrite(fileno(stream), bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count) &&
           fsync(fileno(stream)) == 0;
}

bool readSymbolicLink(const char* path, std::string& target)
{
    std::vector<char> text(4096);
    const ssize_t length = readlink(path, text.data(), text.size());
    // readlink cuts a long text without saying so, so a full buffer is refused: 4095 bytes pass,
    // 4096 do not. The text has no terminator, hence the assignment by length.
    if (length <= 0 || static_cast<size_t>(length) >= text.size())
    {
        if (length >= 0)
            errno = ENAMETOOLONG;
        return false;
    }
    target.assign(text.data(), static_cast<size_t>(length));
    return true;
}

bool isAbsolutePath(const std::string& path) noexcept
{
    return !path.empty() && path[0] == '/';
}
} // namespace platform
