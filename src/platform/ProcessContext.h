#pragma once
// What a process knows of itself and its user, the same on every system:
// texts are UTF-8 (wide strings at the Windows calls).

#include <string>
#include <vector>

namespace platform
{
// The name programs end in: ".exe" on Windows, nothing elsewhere.
#if defined(_WIN32)
constexpr const char* programSuffix = ".exe";
#else
constexpr const char* programSuffix = "";
#endif

// The resolved file of the module that holds this code: the shared library
// when the engine is used as one, the program when it is linked in. Empty
// when the system does not say.
std::string thisModuleFile();

// True when path names a file this process may start as a program.
bool isRunnable(const char* path) noexcept;

// The user's folder for caches: $XDG_CACHE_HOME or ~/.cache on POSIX,
// %LOCALAPPDATA% on Windows. Empty when there is none.
std::string userCacheFolder();

// The process's environment, "NAME=value" entries.
std::vector<std::string> environmentEntries();
} // namespace platform
