#include "plugins/scan/Vst3Paths.h"

#include "plugins/scan/BundleWalk.h"

#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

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

std::vector<fs::path> collectVst3Candidates(const char* path) noexcept
{
    return walkForBundles(path, ".vst3").bundles;
}
