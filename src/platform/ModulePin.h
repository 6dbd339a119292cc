#pragma once
// Marks the shared library holding this code never to be unloaded.

namespace platform
{
void pinThisModule() noexcept;
} // namespace platform
