#include "plugins/host/ExitRelease.h"

#include "core/ForkedChild.h"
#include "plugins/host/HostImpl.h"

void ExitRelease::releaseAll()
{
    // A forked child shares the parent's X connection and plug-in threads.
    if (!isMessageThread() || ForkedChild::isForkedChild())
        return;
    // An exit from inside the release (a library that exits on an error
    // it meets there) finds it running: the first one finishes it.
    if (releasing.exchange(true))
        return;
    const std::lock_guard<std::mutex> lock(registryLock);
    for (auto* host : hosts)
        if (host != nullptr)
            host->releaseAtExit();
}
