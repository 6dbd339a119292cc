/*
 * Registers only the child's hook; the prepare and parent hooks stay null.
 */
#include "platform/ForkHandler.h"

#include <pthread.h>

namespace platform
{
bool runInForkedChild(void (*handler)()) noexcept
{
    return pthread_atfork(nullptr, nullptr, handler) == 0;
}
} // namespace platform
