#include "platform/VirtualMemory.h"

#include <cerrno>
#include <malloc.h>
#include <windows.h>

namespace platform
{
size_t pageSize() noexcept
{
    static const size_t size = []
    {
        SYSTEM_INFO info = {};
        GetSystemInfo(&info);
        return info.dwPageSize > 0 ? static_cast<size_t>(info.dwPageSize) : size_t{4096};
    }();
    return size;
}

void* reserveZeroedRegion(size_t bytes) noexcept
{
    // Committed pages are backed only when first touched; the commit charge
    // is what POSIX's overcommit leaves uncounted.
    void* region = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (region == nullptr)
        errno = ENOMEM;
    return region;
}

void releaseRegion(void* base, size_t) noexcept
{
    if (base != nullptr)
        VirtualFree(base, 0, MEM_RELEASE);
}

void discardPages(void* base, size_t bytes) noexcept
{
    // Decommitted and committed again: zero pages, no memory until touched
    // (both round to whole pages as madvise does).
    if (bytes > 0 && VirtualFree(base, bytes, MEM_DECOMMIT))
        VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE);
}

void* alignedAllocate(size_t alignment, size_t bytes) noexcept
{
    return _aligned_malloc(bytes, alignment);
}

void alignedFree(void* p) noexcept
{
    _aligned_free(p);
}
} // namespace platform
