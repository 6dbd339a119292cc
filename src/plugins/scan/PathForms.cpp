#include "plugins/scan/PathForms.h"

#include <system_error>

namespace fs = std::filesystem;

fs::path normalisePath(const fs::path& p) noexcept
{
    try
    {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(p, ec);
        if (!ec)
            return canonical;
        fs::path absolute = fs::absolute(p, ec);
        if (!ec)
            return absolute;
        return p;
    }
    catch (...)
    {
        return p;
    }
}

std::string pathToUtf8(const fs::path& p)
{
#if defined(_WIN32)
    return p.u8string();
#else
    // Narrow paths on Linux are the file system's bytes, which the engine
    // takes and gives as UTF-8.
    return p.string();
#endif
}

fs::path pathFromUtf8(const std::string& text)
{
#if defined(_WIN32)
    return fs::u8path(text);
#else
    return fs::path(text);
#endif
}
