#pragma once
// How many files the process may hold open at once, raised to the most the
// system allows.

#include <cstdint>

namespace platform
{
struct OpenFileLimit
{
    uint64_t current = 0;    // after any raise; 0 when unknown
    uint64_t raisedFrom = 0; // 0 when nothing was raised
};

OpenFileLimit raiseOpenFileLimit() noexcept;
} // namespace platform
