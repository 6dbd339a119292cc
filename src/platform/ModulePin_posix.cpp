#include "platform/ModulePin.h"

#include <dlfcn.h>

namespace platform
{
void pinThisModule() noexcept
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&pinThisModule), &info) == 0 || info.dli_fname == nullptr)
        return;
    // Already loaded: this only adds the mark (the handle is kept for ever).
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
} // namespace platform
