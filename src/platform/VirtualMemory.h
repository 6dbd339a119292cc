#pragma once
// Address space reserved up front and filled page by page as it is touched
// (the streamed samples' regions), and aligned allocations.

#include <cstddef>

namespace platform
{
size_t pageSize() noexcept;
// Zero-filled, readable and writable; pages are given memory when first
// written. nullptr on failure (errno set).
void* reserveZeroedRegion(size_t bytes) noexcept;
void releaseRegion(void* base, size_t bytes) noexcept;
// Gives the memory of whole pages in [base, base + bytes) back; they read
// as zeros again afterwards. base is page-aligned.
void discardPages(void* base, size_t bytes) noexcept;

// alignment is a power of two; bytes a multiple of it. Free with alignedFree.
void* alignedAllocate(size_t alignment, size_t bytes) noexcept;
void alignedFree(void* p) noexcept;
} // namespace platform
