/*
 * Answers from the dynamic loader, the file permissions, the environment and the user database;
 * what cannot be found comes back as an empty text or false.
 */
#include "platform/ProcessContext.h"

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace platform
{
std::string thisModuleFile()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&thisModuleFile), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char resolved[PATH_MAX];
    // The loader may give a relative name or one through links, so it is resolved; if that fails,
    // the loader's own name is returned.
    return ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

bool isRunnable(const char* path) noexcept
{
    return path != nullptr && ::access(path, X_OK) == 0;
}

std::string userCacheFolder()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored, as if unset.
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    // Without an absolute HOME, the home folder in the user database is used, and checked in the
    // same way below.
    if (home == nullptr || home[0] != '/')
    {
        const passwd* user = ::getpwuid(::getuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return std::string();
    return std::string(home) + "/.cache";
}

std::vector<std::string> environmentEntries()
{
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        entries.emplace_back(*e);
    return entries;
}
} // namespace platform
