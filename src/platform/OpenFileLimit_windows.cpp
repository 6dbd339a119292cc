#include "platform/OpenFileLimit.h"

namespace platform
{
OpenFileLimit raiseOpenFileLimit() noexcept
{
    // Kernel handles are plentiful; the C runtime's descriptor table
    // (msvcrt: 2048 entries) is what bounds the descriptors, and it is fixed.
    OpenFileLimit result;
    result.current = 2048;
    return result;
}
} // namespace platform
