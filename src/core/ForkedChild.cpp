#include "core/ForkedChild.h"

#include <atomic>

#include "platform/ForkHandler.h"

namespace
{
std::atomic<bool> forkedChild{false};

void markChild() noexcept
{
    forkedChild.store(true, std::memory_order_relaxed);
}

// Registered when the library loads; glibc drops the handler again when the
// library is unloaded.
const bool childHandlerRegistered = platform::runInForkedChild(markChild);
} // namespace

bool ForkedChild::isForkedChild() noexcept
{
    (void)childHandlerRegistered;
    return forkedChild.load(std::memory_order_relaxed);
}
