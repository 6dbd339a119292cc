/*
 * Works out which file inside a VST3 bundle is its module and tries to open it ahead of the load.
 * vst3ModuleRefusal picks the bundle, gets the module path from vst3ModuleFile, checks that
 * something is there, then opens and closes it. An exception on the way counts as no refusal.
 */
#include "plugins/scan/Vst3ModuleFile.h"

#include "loaders/FileBytes.h"
#include "loaders/LoadDetail.h"
#include "plugins/scan/Vst3Paths.h"

#include "platform/FileAccess.h"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace fs = std::filesystem;

// On an x86_64 Linux machine /p/Foo.vst3 gives /p/Foo.vst3/Contents/x86_64-linux/Foo.so. An
// exception gives an empty path, which the caller takes as nothing to check.
fs::path vst3ModuleFile(const fs::path& bundle) noexcept
{
    try
    {
        fs::path stem = bundle.filename().stem();
#if defined(_WIN32)
        // The only Windows build there is is 64-bit x86.
        return bundle / "Contents" / "x86_64-win" / stem.concat(".vst3");
#else
        struct utsname machine = {};
        const std::string name = uname(&machine) == 0 ? machine.machine : "";
        return bundle / "Contents" / (name + "-linux") / stem.concat(".so");
#endif
    }
    catch (...)
    {
        return fs::path();
    }
}

std::string vst3ModuleRefusal(const char* path, std::string* message) noexcept
{
    try
    {
        if (path == nullptr || path[0] == '\0')
            return std::string();
        const auto candidates = collectVst3Candidates(path);
        // With no candidate found, the given path itself is treated as the bundle.
        const fs::path bundle = candidates.empty() ? normalisePath(pathFromUtf8(path)) : candidates.front();
        const fs::path module = vst3ModuleFile(bundle);
        if (module.empty())
            return std::string();
        // stat alone does not open: an absent module is JUCE's to report.
        const std::string moduleText = pathToUtf8(module);
        platform::FileFacts facts;
        if (!platform::describePath(moduleText.c_str(), facts))
            return std::string();
        // Drops any detail left from earlier, so that the text read after a failed open belongs to
        // this attempt.
        clearLoadDetail();
        uint64_t size = 0;
        const int fd = openRegularFile(moduleText.c_str(), size);
        if (fd >= 0)
        {
            platform::closeFile(fd);
            return std::string();
        }
        const std::string reason = loadDetail();
        clearLoadDetail();
        if (message != nullptr)
            *message = facts.kind == platform::FileKind::regular
                           ? "The VST3 plug-in's module could not be opened."
                           : "No VST3 plugin description was found for the requested file or package.";
        return reason.empty() ? moduleText + ": is not a regular file" : reason;
    }
    catch (...)
    {
        return std::string();
    }
}
