#pragma once
// Reading files by descriptor, the same on every system: paths are UTF-8
// (wide strings at the Windows calls), descriptors are the C runtime's, reads
// at an offset never move a shared file position. Failures leave errno set.

#include <cstddef>
#include <cstdint>

namespace platform
{
enum class FileKind
{
    regular,
    folder,
    fifo,
    socket,
    device,
    link, // only when asked not to follow links, and only on POSIX
    other
};

// What separates a path's folders: Windows takes both slashes.
#if defined(_WIN32)
constexpr const char* pathSeparators = "/\\";
#else
constexpr const char* pathSeparators = "/";
#endif

struct FileFacts
{
    FileKind kind = FileKind::other;
    uint64_t size = 0;
    // Together they name the file, whatever path reached it.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNanoseconds = 0;
    // Metadata change on POSIX; creation on Windows, which keeps no change time.
    int64_t changedNanoseconds = 0;
};

// The device that reads as empty.
#if defined(_WIN32)
constexpr const char* nullDevicePath = "NUL";
#else
constexpr const char* nullDevicePath = "/dev/null";
#endif

// Read-only, not inherited by child processes, without waiting for a FIFO's
// writer. -1 on failure.
int openForReading(const char* path) noexcept;
void closeFile(int descriptor) noexcept;
// Bytes read, 0 at the end, -1 on failure; interrupted calls are retried.
int64_t readSome(int descriptor, void* out, size_t bytes) noexcept;
int64_t readAt(int descriptor, void* out, size_t bytes, uint64_t offset) noexcept;
// Largest request one readAt serves.
constexpr size_t maxReadBytes = size_t{1} << 30;

bool describeOpenFile(int descriptor, FileFacts& facts) noexcept;
// Follows symbolic links when followLinks; otherwise describes the link.
bool describePath(const char* path, FileFacts& facts, bool followLinks = true) noexcept;
bool pathExists(const char* path) noexcept;
} // namespace platform
