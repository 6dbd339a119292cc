#include "platform/ThreadName.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform
{
void nameThisThread(const char* name) noexcept
{
    // Windows 10 1607 on; looked up, so older systems just go without.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe == nullptr)
        return;
    try
    {
        describe(GetCurrentThread(), widen(name).c_str());
    }
    catch (...)
    {
    }
}
} // namespace platform
