/*
 * Implements the file operations on the Windows wide-character calls, with UTF-8 paths widened on
 * the way in. The C runtime sets errno for the calls made through it; after a failed system call,
 * setErrno translates the last error. The noexcept functions that widen a path catch what the
 * conversion throws and report ENOMEM. New files and folders take their names from uniquePart and
 * are created only if the name is free, with a new name tried when it is not. A finished file is
 * synced and then moved over its target by replaceFile.
 */
#include "platform/WritableFiles.h"

#include "platform/WideText.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform
{
namespace
{
// The handle still belongs to the stream: it must not be closed here, and it is valid only while
// the stream is open.
HANDLE handleOf(std::FILE* stream) noexcept
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Must run straight after the failed call, before another system call can change the last error.
// Codes not listed become EIO.
void setErrno() noexcept
{
    const DWORD code = GetLastError();
    errno = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES
            : code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND ? ENOENT
            : code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL    ? ENOSPC
            : code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS    ? EEXIST
                                                                           : EIO;
}
} // namespace

bool removeFolder(const char* path) noexcept
{
    try
    {
        if (RemoveDirectoryW(widen(path).c_str()))
            return true;
    }
    catch (...)
    {
        errno = ENOMEM;
        return false;
    }
    setErrno();
    return false;
}

std::FILE* openStream(const char* path, const char* mode) noexcept
{
    try
    {
        return _wfopen(widen(path).c_str(), widen(mode).c_str());
    }
    catch (...)
    {
        errno = ENOMEM;
        return nullptr;
    }
}

bool removeFile(const char* path) noexcept
{
    try
    {
        return _wremove(widen(path).c_str()) == 0;
    }
    catch (...)
    {
        errno = ENOMEM;
        return false;
    }
}

namespace
{
// Shared by all threads, so two calls in the same clock tick still get different values.
std::atomic<uint32_t> uniqueCounter{0};

// Eight hex digits of the process id, then four from the counter mixed with the clock: process
// 0x1a2c, counter 3 and clock bits 0x1234 give "00001a2c1237". The four digits can repeat, so
// callers must be ready for a name that is taken.
std::string uniquePart()
{
    char part[32];
    std::snprintf(part, sizeof(part), "%08lx%04x", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned>((uniqueCounter.fetch_add(1) ^ GetTickCount()) & 0xffff));
    return part;
}
} // namespace

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    if (folder != nullptr && folder[0] != '\0')
        return folder;
    wchar_t wide[MAX_PATH + 2] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, wide);
    std::string utf8 = length > 0 ? narrow(wide) : std::string(".");
    // Trailing separators go, so "C:\Temp\" becomes "C:\Temp", but three characters are kept
    // because "C:\" without its separator would no longer mean the root.
    while (utf8.size() > 3 && (utf8.back() == '\\' || utf8.back() == '/'))
        utf8.pop_back();
    return utf8;
}

bool createUniqueFolder(const std::string& prefix, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string name = prefix + uniquePart();
        if (CreateDirectoryW(widen(name.c_str()).c_str(), nullptr))
        {
            path = name;
            return true;
        }
        // Only a taken name is worth another try; an error such as a missing parent folder would
        // come back each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
        {
            setErrno();
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

std::FILE* createUniqueFile(const std::string& prefix, std::string& path, const std::string& suffix)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string name = prefix + uniquePart() + suffix;
        // Others may delete the file while it is open (abandoned renders);
        // the move over the target needs the delete right.
        const HANDLE handle = CreateFileW(widen(name.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
        {
            // CREATE_NEW refuses an existing file, so a name clash never opens or empties somebody
            // else's file.
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            setErrno();
            return nullptr;
        }
        const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
        std::FILE* file = descriptor >= 0 ? _fdopen(descriptor, "wb+") : nullptr;
        if (file == nullptr)
        {
            // Once a descriptor exists it owns the handle, and closing it closes both; closing the
            // handle as well would be a second close. Only without a descriptor is the handle
            // closed directly.
            descriptor >= 0 ? _close(descriptor) : CloseHandle(handle);
            DeleteFileW(widen(name.c_str()).c_str());
            errno = EMFILE;
            return nullptr;
        }
        // No buffer of its own: the runtime has no way to drop one after a
        // write fails (dropBufferedOutput), and each write is a whole block.
        std::setvbuf(file, nullptr, _IONBF, 0);
        // The caller's path is set only on success; after a failure it keeps its old value.
        path = name;
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

bool replaceFile(const char* from, const char* to) noexcept
{
    try
    {
        // Write-through makes the call return only once the move has reached the disk. Copying is
        // not allowed, so a move to another volume fails instead of becoming a copy that readers
        // could see half done.
        if (MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
    }
    catch (...)
    {
        errno = ENOMEM;
        return false;
    }
    setErrno();
    return false;
}

bool syncStream(std::FILE* stream) noexcept
{
    // The runtime's buffer must be handed to the system before the system's own buffers are
    // flushed. A failed fflush has already set errno.
    if (std::fflush(stream) != 0)
        return false;
    if (!FlushFileBuffers(handleOf(stream)))
    {
        setErrno();
        return false;
    }
    return true;
}

void dropBufferedOutput(std::FILE*) noexcept
{
    // Streams made by createUniqueFile buffer nothing.
}

int64_t streamFileSize(std::FILE* stream) noexcept
{
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(handleOf(stream), &size))
    {
        setErrno();
        return -1;
    }
    return size.QuadPart;
}

bool truncateStream(std::FILE* stream, uint64_t size) noexcept
{
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Sets the end of the file through the handle without moving the file position, which
    // truncating by seeking would do.
    if (!SetFileInformationByHandle(handleOf(stream), FileEndOfFileInfo, &end, sizeof(end)))
    {
        setErrno();
        return false;
    }
    return true;
}

bool writeStreamAt(std::FILE* stream, const void* bytes, size_t count, uint64_t offset) noexcept
{
    OVERLAPPED at = {};
    // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(handleOf(stream), bytes, static_cast<DWORD>(count), &written, &at) || written != count ||
        !FlushFileBuffers(handleOf(stream)))
    {
        setErrno();
        return false;
    }
    return true;
}

bool readSymbolicLink(const char*, std::string&)
{
    // Links are not followed on Windows: the move replaces the link itself.
    errno = EINVAL;
    return false;
}

bool isAbsolutePath(const std::string& path) noexcept
{
    // A leading separator is enough, and so is a drive with one: "C:\a" and "C:/a" pass, while
    // "C:a" does not, being relative to the drive's current folder.
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
}
} // namespace platform
