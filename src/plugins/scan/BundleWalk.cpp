/*
 * Tests names for a bundle extension and starts the search for bundles from one path.
 * walkForBundles normalises the path and settles what needs no walk: an empty or absent path, or
 * one that is itself a bundle. Only a plain folder goes on to walkBundleFolder, which fills the
 * same result.
 */
#include "plugins/scan/BundleWalk.h"

#include "plugins/scan/PathForms.h"

#include "platform/FileAccess.h"

#include <cctype>

namespace fs = std::filesystem;

bool hasBundleExtension(const std::string& name, const std::string& extension) noexcept
{
    const size_t slash = name.find_last_of(platform::pathSeparators);
    // The stem is measured after the last separator, so a folder name cannot serve as one:
    // "/a/.vst3" gives start 3 and length 5, no longer than ".vst3", and is refused.
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t length = name.size() - start;
    if (extension.empty() || length <= extension.size())
        return false;
    const size_t tail = name.size() - extension.size();
    for (size_t i = 0; i < extension.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[tail + i])) !=
            std::tolower(static_cast<unsigned char>(extension[i])))
            return false;
    return true;
}

BundleWalkResult walkForBundles(const char* path, const std::string& extension) noexcept
{
    BundleWalkResult result;
    try
    {
        const fs::path top = normalisePath(pathFromUtf8(path != nullptr ? path : ""));
        if (top.empty())
            return result;
        std::error_code ec;
        const fs::file_status status = fs::status(top, ec);
        if (ec || !fs::exists(status))
            return result;
        if (hasBundleExtension(pathToUtf8(top), extension))
        {
            result.bundles.push_back(top);
            return result;
        }
        if (fs::is_directory(status))
            walkBundleFolder(pathToUtf8(top), extension, result);
    }
    catch (...)
    {
        // Out of memory: keep what was found so far.
    }
    return result;
}
