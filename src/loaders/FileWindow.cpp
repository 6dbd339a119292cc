/*
 * Small lookups go through bytesAt, which reads from disk only when the wanted range leaves the
 * window, while read fills the caller's buffer directly; both end in the loop in readAt. Nothing
 * can be read until open succeeds. A failed read sets readFailed for good, and bytesAt then
 * returns null even for bytes it still holds.
 */
#include "loaders/FileWindow.h"

#include "loaders/FileBytes.h"
#include "platform/FileAccess.h"

#include <cerrno>
#include <cstring>
#include <new>

FileWindow::~FileWindow()
{
    platform::closeFile(fd);
}

bool FileWindow::open(const char* path, uint64_t limit)
{
    if (path == nullptr || fd >= 0)
        return false;
    uint64_t fileSize = 0;
    const int opened = openRegularFile(path, fileSize);
    if (opened < 0)
        return false;
    if (fileSize == 0 || fileSize > limit)
    {
        platform::closeFile(opened);
        return false;
    }
    try
    {
        // Allocated before fd and size are set, so running out of memory leaves the object
        // unopened.
        window.resize(windowSize);
    }
    catch (const std::bad_alloc&)
    {
        platform::closeFile(opened);
        return false;
    }
    fd = opened;
    size = fileSize;
    return true;
}

bool FileWindow::read(uint64_t offset, uint64_t length, uint8_t* out) noexcept
{
    if (!readAt(offset, length, out))
    {
        readFailed = true;
        return false;
    }
    return true;
}

bool FileWindow::readAt(uint64_t offset, uint64_t length, uint8_t* out) const noexcept
{
    if (fd < 0 || !contains(offset, length))
        return false;
    while (length > 0)
    {
        const size_t piece =
            length < platform::maxReadBytes ? static_cast<size_t>(length) : platform::maxReadBytes;
        const int64_t got = platform::readAt(fd, out, piece, offset);
        // Zero means the file now ends early; going on would loop forever.
        if (got <= 0)
            return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return true;
}

const uint8_t* FileWindow::bytesAt(uint64_t offset, uint64_t length) noexcept
{
    // A range outside the file gives null without setting readFailed, so probing past the end does
    // not fail the load.
    if (fd < 0 || readFailed || !contains(offset, length))
        return nullptr;
    // With bytes 0 to 65535 held, u32(65534) needs bytes up to 65537, so the window restarts at
    // 65534.
    if (offset < windowStart || offset + length > windowStart + windowLength)
    {
        // Refill from offset on, as far as the window and the file go.
        const uint64_t available = size - offset;
        const uint64_t wanted = available < windowSize ? available : windowSize;
        if (!read(offset, wanted, window.data()))
        {
            windowLength = 0;
            return nullptr;
        }
        windowStart = offset;
        windowLength = wanted;
    }
    return window.data() + (offset - windowStart);
}

bool FileWindow::matches(uint64_t offset, const char* text, size_t length) noexcept
{
    const uint8_t* p = bytesAt(offset, length);
    return p != nullptr && std::memcmp(p, text, length) == 0;
}
