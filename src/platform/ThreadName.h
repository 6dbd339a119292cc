#pragma once
// Names the calling thread where the system's tools show it (ps and
// /proc on Linux, 15 bytes at most; GetThreadDescription on Windows).

namespace platform
{
void nameThisThread(const char* name) noexcept;
} // namespace platform
