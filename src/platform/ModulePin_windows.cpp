/*
 * Finds the module through this function's own address and pins it until the process ends.
 */
#include "platform/ModulePin.h"

#include <windows.h>

namespace platform
{
void pinThisModule() noexcept
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinThisModule), &module);
}
} // namespace platform
