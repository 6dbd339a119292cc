#include "plugins/scan/PluginPathAlias.h"
#include "core/Utf8.h"

#include "platform/WritableFiles.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
std::string makeTemporaryFolder()
{
    std::string folder;
    if (!platform::createUniqueFolder(platform::temporaryFolder() + "/orvanel-alias-", folder))
        return {};
    return folder;
}

// A link for every entry of `from` in `to`, but the module file of a VST3
// bundle (Contents/<arch>/<stem>.so), which is linked as <newStem>.so, and the
// folders on the way to it, which are made for real.
void mirrorVst3Folder(const fs::path& from, const fs::path& to, const std::string& stem,
                      const std::string& newStem, int level)
{
    std::error_code ec;
    fs::create_directory(to, ec);
    for (const auto& entry : fs::directory_iterator(from, ec))
    {
        const fs::path name = entry.path().filename();
        const std::string text = name.string();
        const bool onTheWay =
            (level == 0 && text == "Contents") || (level == 1 && entry.is_directory(ec) && text.size() > 6 &&
                                                   text.compare(text.size() - 6, 6, "-linux") == 0);
        if (onTheWay)
            mirrorVst3Folder(entry.path(), to / name, stem, newStem, level + 1);
        else if (level == 2 && text == stem + ".so")
            fs::create_symlink(entry.path(), to / (newStem + ".so"), ec);
        else
            fs::create_symlink(entry.path(), to / name, ec);
    }
}
} // namespace

#if defined(_WIN32)
namespace
{
// JUCE loads a Windows VST3 path as the module itself: a bundle folder is
// given as its Contents/x86_64-win/<name>.vst3.
std::string windowsModuleOf(const std::string& bundle)
{
    std::error_code ec;
    const fs::path folder = fs::u8path(bundle);
    if (!fs::is_directory(folder, ec))
        return bundle;
    fs::path stem = folder.filename().stem();
    const fs::path module = folder / "Contents" / "x86_64-win" / stem.concat(".vst3");
    return fs::is_regular_file(module, ec) ? module.u8string() : bundle;
}
} // namespace
#endif

PluginPathAlias::PluginPathAlias(const std::string& bundle, Kind kind) noexcept : aliasPath(bundle)
{
    try
    {
#if defined(_WIN32)
        // Paths reach the system as wide text: any valid UTF-8 is spelled.
        if (kind == Kind::vst3)
        {
            aliasPath = windowsModuleOf(bundle);
            return;
        }
#endif
        if (bundle.empty() || (kind == Kind::vst3 && isValidUtf8(bundle)))
            return;
        temporaryFolder = makeTemporaryFolder();
        if (temporaryFolder.empty())
            return;
        const fs::path real = fs::absolute(fs::path(bundle));
        std::error_code ec;
        if (kind == Kind::lv2Folder)
        {
            fs::create_directory_symlink(real, fs::path(temporaryFolder) / "bundle.lv2", ec);
            if (!ec)
                aliasPath = temporaryFolder;
            return;
        }
        const std::string name = real.filename().string();
        const fs::path alias =
            fs::path(temporaryFolder) / (isValidUtf8(name) ? name : std::string("bundle.vst3"));
        if (isValidUtf8(name) || !fs::is_directory(real, ec))
            fs::create_symlink(real, alias, ec);
        else
            mirrorVst3Folder(real, alias, real.stem().string(), "bundle", 0);
        if (!ec)
            aliasPath = alias.string();
    }
    catch (...)
    {
        aliasPath = bundle;
    }
}

PluginPathAlias::~PluginPathAlias()
{
    if (temporaryFolder.empty())
        return;
    std::error_code ec;
    // Links are removed, never followed.
    fs::remove_all(temporaryFolder, ec);
}
