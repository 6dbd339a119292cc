/*
 * Raises the soft limit on open descriptors to the hard limit and reports the limit in force; if
 * the limit cannot be read, the result stays at its defaults.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

namespace platform
{
namespace
{
// An unlimited value is reported as 1048576, so the result is a finite count.
uint64_t countOf(rlim_t value) noexcept
{
    return value == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(value);
}
} // namespace

OpenFileLimit raiseOpenFileLimit() noexcept
{
    OpenFileLimit result;
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result;
    if (limit.rlim_cur < limit.rlim_max)
    {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            result.raisedFrom = countOf(limit.rlim_cur);
            limit = raised;
        }
    }
    result.current = countOf(limit.rlim_cur);
    return result;
}
} // namespace platform
