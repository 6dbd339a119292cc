/*
 * Reports success without keeping the handler, which would never be called.
 */
#include "platform/ForkHandler.h"

namespace platform
{
bool runInForkedChild(void (*)()) noexcept
{
    return true;
}
} // namespace platform
