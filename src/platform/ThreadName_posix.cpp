/*
 * Names the calling thread through pthreads and ignores the result.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

namespace platform
{
void nameThisThread(const char* name) noexcept
{
    pthread_setname_np(pthread_self(), name);
}
} // namespace platform
