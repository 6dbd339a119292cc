/*
 * Allocates big float arrays in a way that lowers the cost of their first touch. Resizing goes
 * through the reserve step first, because the huge page advice has to reach the kernel before the
 * zero fill touches the pages. Prefaulting is a separate step on storage that already exists.
 * Outside Linux it all falls back to plain vector calls and a false result.
 */
#include "loaders/LargeArrays.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace
{
constexpr size_t hugePage = size_t{1} << 21;
// Below this the array is cheap to fault in anyway.
constexpr size_t adviseFromBytes = size_t{8} << 20;
} // namespace

void reserveLargeArray(std::vector<float>& values, size_t count)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (values.capacity() < count && count * sizeof(float) >= adviseFromBytes)
    {
        // Frees the old storage first, so old and new never coexist; any elements held are
        // dropped, not copied.
        std::vector<float>().swap(values);
        values.reserve(count); // allocated, not yet touched
        const uintptr_t begin = reinterpret_cast<uintptr_t>(values.data());
        const uintptr_t end = begin + count * sizeof(float);
        const uintptr_t first = (begin + hugePage - 1) & ~(uintptr_t{hugePage} - 1);
        const uintptr_t last = end & ~(uintptr_t{hugePage} - 1);
        // Only advice: where the system declines, nothing changes.
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        return;
    }
#endif
    values.reserve(count);
}

void resizeLargeArray(std::vector<float>& values, size_t count)
{
    reserveLargeArray(values, count);
    values.resize(count);
}

bool prefaultFloats(float* begin, size_t count) noexcept
{
    return prefaultBytes(begin, count * sizeof(float));
}

bool prefaultBytes(void* begin, size_t count) noexcept
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t page = 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    // Rounds inwards to whole pages: start 4000 with count 5000 gives 4096 to 8192, one page. A
    // range without a whole page counts as success.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + count) & ~(page - 1);
    if (last <= first)
        return true;
    return madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)begin;
    (void)count;
    return false;
#endif
}
