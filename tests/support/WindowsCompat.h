#pragma once
// Included first in the Windows builds of the tests: the few POSIX calls
// they use, in the C runtime's terms.

#if defined(_WIN32)
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (overwrite == 0 && std::getenv(name) != nullptr)
        return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name)
{
    return _putenv_s(name, "");
}
#endif
