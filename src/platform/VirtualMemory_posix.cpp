/*
 * Maps anonymous private memory for the regions and uses the C library for aligned blocks. The two
 * kinds have separate release calls: releaseRegion unmaps, alignedFree frees.
 */
#include "platform/VirtualMemory.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace platform
{
size_t pageSize() noexcept
{
    static const size_t size = []
    {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<size_t>(value) : size_t{4096};
    }();
    return size;
}

void* reserveZeroedRegion(size_t bytes) noexcept
{
    // No swap is reserved for the mapping, so a large region costs little until its pages are
    // written.
    void* mapped =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers.
    return mapped == MAP_FAILED ? nullptr : mapped;
}

void releaseRegion(void* base, size_t bytes) noexcept
{
    if (base != nullptr)
        munmap(base, bytes);
}

void discardPages(void* base, size_t bytes) noexcept
{
    // On Linux, private anonymous pages dropped this way stay mapped and read as zeros at the next
    // touch.
    madvise(base, bytes, MADV_DONTNEED);
}

void* alignedAllocate(size_t alignment, size_t bytes) noexcept
{
    return std::aligned_alloc(alignment, bytes);
}

void alignedFree(void* p) noexcept
{
    std::free(p);
}
} // namespace platform
