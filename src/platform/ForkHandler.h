#pragma once
// Code the child of a fork runs before it goes on, to mend what the fork
// left half done (locks held by threads the child does not have). Windows
// makes no forks: nothing is registered there.

namespace platform
{
// Registers handler for every later fork; false when it could not be.
bool runInForkedChild(void (*handler)()) noexcept;
} // namespace platform
