#pragma once
// Sizing the large float arrays that decoded audio lives in. Host thread.
//
// A freshly allocated array of hundreds of megabytes costs one page fault
// per 4 KiB page on first touch, and on virtual machines such faults are
// expensive: they can cost more than decoding itself. Where the system
// offers transparent huge pages on request, the array is asked to use them
// (one fault per 2 MiB) before it is first written.

#include <cstddef>
#include <vector>

// values.reserve(count) for an empty array, with the storage advised for
// huge pages when it is large. Throws std::bad_alloc as reserve does.
void reserveLargeArray(std::vector<float>& values, size_t count);

// values.resize(count) after reserveLargeArray.
void resizeLargeArray(std::vector<float>& values, size_t count);

// Has the system fault in, ready for writing, the whole pages that lie inside
// [begin, begin + count): storage already allocated (reserved) but not yet
// touched. Several threads may do this for parts of one array at once, which
// spreads the cost of the faults over them. Only advice: returns false where
// the system cannot do it, and the pages are then faulted in on first write
// as usual. No allocation, no throw.
bool prefaultFloats(float* begin, size_t count) noexcept;

// prefaultFloats for bytes.
bool prefaultBytes(void* begin, size_t count) noexcept;
