#pragma once
// Replaces the program's global operators new and delete to count every
// allocation and release made on the calling thread while counting is on.
// Include it in exactly one source file of a test program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter
{
inline thread_local bool counting = false;
inline thread_local size_t allocations = 0;
inline thread_local size_t releases = 0;

inline void* countedAllocate(std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

inline void* countedAllocateNothrow(std::size_t size) noexcept
{
    if (counting)
        ++allocations;
    return std::malloc(size != 0 ? size : 1);
}

inline void countedRelease(void* p) noexcept
{
    if (counting && p != nullptr)
        ++releases;
    std::free(p);
}

// Counts from zero on the calling thread for its lifetime.
struct Counting
{
    Counting()
    {
        allocations = 0;
        releases = 0;
        counting = true;
    }
    ~Counting() { counting = false; }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
};
} // namespace allocation_counter

void* operator new(std::size_t size)
{
    return allocation_counter::countedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return allocation_counter::countedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation_counter::countedAllocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation_counter::countedAllocateNothrow(size);
}
void operator delete(void* p) noexcept
{
    allocation_counter::countedRelease(p);
}
void operator delete[](void* p) noexcept
{
    allocation_counter::countedRelease(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    allocation_counter::countedRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    allocation_counter::countedRelease(p);
}
