/*
 * Asks the Windows wide-character calls and turns their answers into UTF-8. Paths coming in go
 * through widen, texts going out through narrow. A failed call gives an empty result or false, and
 * nothing is kept between calls.
 */
#include "platform/ProcessContext.h"

#include "platform/WideText.h"

#include <windows.h>

#include <cwchar>

namespace platform
{
std::string thisModuleFile()
{
    HMODULE module = nullptr;
    // The function's own address picks the module, and its reference count is left alone, so there
    // is nothing to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&thisModuleFile), &module))
        return std::string();
    std::wstring name(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return std::string();
        // A name that does not fit fills the buffer and returns its full size, so only a smaller
        // length proves the name whole. The buffer doubles from 260 to 520 and on to 33280, where
        // the loop gives up.
        if (length < name.size())
        {
            name.resize(length);
            return narrow(name.c_str());
        }
        if (name.size() >= 32768)
            return std::string();
        name.resize(name.size() * 2);
    }
}

bool isRunnable(const char* path) noexcept
{
    if (path == nullptr || *path == '\0')
        return false;
    try
    {
        const DWORD attributes = GetFileAttributesW(widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    catch (...)
    {
        return false;
    }
}

std::string userCacheFolder()
{
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
    // When the buffer is too small the call returns the size it needs, so such a length means
    // value holds no usable text.
    if (length == 0 || length >= 32768)
        return std::string();
    return narrow(value);
}

std::vector<std::string> environmentEntries()
{
    std::vector<std::string> entries;
    if (wchar_t* block = GetEnvironmentStringsW())
    {
        // Entries lie end to end, each with its own terminator, and an empty one ends the block:
        // "A=1", "B=2", "".
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            if (entry[0] != L'=') // the per-drive folders of cmd.exe
                entries.push_back(narrow(entry));
        FreeEnvironmentStringsW(block);
    }
    return entries;
}
} // namespace platform
