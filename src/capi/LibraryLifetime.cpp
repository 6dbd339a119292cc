// Windows: once loaded, the library stays loaded, and it runs none of its
// exit code when the process ends.
//
// FreeLibrary would run that code under the loader lock, where the engine's
// threads (which take that lock to end) could never be joined. At process
// exit the system has already ended every other thread, mid-wait: the
// destructor of a condition variable a thread waited on then waits for ever
// (winpthreads), and nothing left to release needs releasing. So the
// library's entry point leaves out the C runtime's exit work then.
#if defined(_WIN32)
#include "core/LibraryPin.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI OrvanelDllEntry(HANDLE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        return TRUE;
    return DllMainCRTStartup(module, reason, reserved);
}

namespace
{
const bool pinnedAtLoad = (keepLibraryLoaded(), true);
} // namespace
#endif
