#include "plugins/scan/Vst3Paths.h"

#include "plugins/scan/BundleWalk.h"

#include <cctype>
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

bool isVst3Candidate(const fs::path& p) noexcept
{
    try
    {
        // std::filesystem already gives no extension for "." and "..", for a
        // name without a dot, and for a name whose only dot is its first byte.
        std::string extension = p.filename().extension().string();
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return extension == ".vst3";
    }
    catch (...)
    {
        return false;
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

std::vector<fs::path> collectVst3Candidates(const char* path) noexcept
{
    return walkForBundles(path, ".vst3").bundles;
}
