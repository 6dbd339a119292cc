#pragma once
// UTF-8 to and from the UTF-16 of the Windows system calls.
#if defined(_WIN32)
#include <string>

namespace platform
{
// An empty text for invalid UTF-8 is avoided: invalid bytes become U+FFFD.
std::wstring widen(const char* utf8);
std::string narrow(const wchar_t* wide);
} // namespace platform
#endif
