/*
 * Offers descriptors of the C runtime but does the work on the Windows handles beneath them. Paths
 * are widened and opened with full sharing, and a described path is opened just long enough to
 * query its handle. System errors are translated to errno right where they occur, so callers can
 * read errno as on POSIX.
 */
#include "platform/FileAccess.h"

#include "platform/WideText.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform
{
namespace
{
// FILETIME counts 100 ns steps since 1601; nanoseconds since 1970 here.
int64_t nanoseconds(const FILETIME& time) noexcept
{
    const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // The subtraction is signed, so times before 1970 come out negative. One tick past the 1970
    // mark, 116444736000000001, gives 100.
    return (static_cast<int64_t>(ticks) - 116444736000000000ll) * 100;
}

// Must run straight after the failing call, before another system call replaces the last error.
// Codes not listed become EIO.
void setErrnoFromSystem() noexcept
{
    switch (GetLastError())
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
    }
}

bool describeHandle(HANDLE handle, FileFacts& facts) noexcept
{
    // Pipes and character devices are answered from the handle type alone, because the query
    // further down is meant for files on disk.
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE)
    {
        // Clears what the caller had in facts; size, identity and times stay zero for a pipe.
        facts = {};
        facts.kind = FileKind::fifo;
        return true;
    }
    if (type == FILE_TYPE_CHAR)
    {
        facts = {};
        facts.kind = FileKind::device;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
    {
        setErrnoFromSystem();
        return false;
    }
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::folder : FileKind::regular;
    facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    facts.device = info.dwVolumeSerialNumber;
    // The file index is unique only within its volume, so it identifies a file only together with
    // the serial number above.
    facts.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    facts.modifiedNanoseconds = nanoseconds(info.ftLastWriteTime);
    facts.changedNanoseconds = nanoseconds(info.ftCreationTime);
    return true;
}

// The caller owns the returned handle and must close it. Asking only for attributes lets a file be
// described even where its content may not be read.
HANDLE openPathHandle(const char* path, bool followLinks) noexcept
{
    try
    {
        // Backup semantics: folders open too, so they can be described.
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        return CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }
    catch (...)
    {
        // Widening the path can throw, which must not leave a noexcept function. The caller turns
        // this code into ENOMEM.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}
} // namespace

int openForReading(const char* path) noexcept
{
    if (path == nullptr || path[0] == '\0')
    {
        errno = ENOENT;
        return -1;
    }
    // Folders open as well, so a valid descriptor does not prove that the path is a regular file.
    HANDLE handle = INVALID_HANDLE_VALUE;
    try
    {
        // Others may read, write, rename and delete the file meanwhile, as on POSIX.
        handle = CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    catch (...)
    {
        errno = ENOMEM;
        return -1;
    }
    if (handle == INVALID_HANDLE_VALUE)
    {
        setErrnoFromSystem();
        return -1;
    }
    // On success the descriptor takes over the handle, and closing the descriptor closes both.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0)
    {
        // No descriptor took the handle, so it is still ours to close. errno is set afterwards so
        // that the close cannot disturb it.
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

void closeFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        _close(descriptor);
}

int64_t readSome(int descriptor, void* out, size_t bytes) noexcept
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD got = 0;
    // Capped at 1 GiB before the cast, so a larger request is shortened rather than losing its
    // high bits in 32 bits.
    const DWORD want = static_cast<DWORD>(bytes < maxReadBytes ? bytes : maxReadBytes);
    if (!ReadFile(handle, out, want, &got, nullptr))
    {
        // A pipe whose writer has closed reports a broken pipe; that counts as the end, like a
        // POSIX read returning 0.
        if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        setErrnoFromSystem();
        return -1;
    }
    return got;
}

int64_t readAt(int descriptor, void* out, size_t bytes, uint64_t offset) noexcept
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED at = {};
    // The 64-bit offset travels in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(bytes < maxReadBytes ? bytes : maxReadBytes);
    // The handle is synchronous: the read completes here. It does move the
    // handle's own position, which no caller of readAt uses.
    if (!ReadFile(handle, out, want, &got, &at))
    {
        // With an explicit offset, reading at or past the end fails with this code instead of
        // succeeding with 0 bytes.
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        setErrnoFromSystem();
        return -1;
    }
    return got;
}

bool describeOpenFile(int descriptor, FileFacts& facts) noexcept
{
    const intptr_t handle = _get_osfhandle(descriptor);
    if (handle == -1)
    {
        errno = EBADF;
        return false;
    }
    return describeHandle(reinterpret_cast<HANDLE>(handle), facts);
}

bool describePath(const char* path, FileFacts& facts, bool followLinks) noexcept
{
    if (path == nullptr || path[0] == '\0')
    {
        errno = ENOENT;
        return false;
    }
    const HANDLE handle = openPathHandle(path, followLinks);
    if (handle == INVALID_HANDLE_VALUE)
    {
        setErrnoFromSystem();
        return false;
    }
    // A failed query has already stored its errno here, before the handle is closed.
    const bool known = describeHandle(handle, facts);
    CloseHandle(handle);
    return known;
}

bool pathExists(const char* path) noexcept
{
    FileFacts facts;
    // Any failure counts as absent, denied access included; links are followed by default.
    return describePath(path, facts);
}
} // namespace platform
