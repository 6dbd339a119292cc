#include "plugins/scan/Vst3ModuleFile.h"

#include "loaders/FileBytes.h"
#include "loaders/LoadDetail.h"
#include "plugins/scan/Vst3Paths.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

fs::path vst3ModuleFile(const fs::path& bundle) noexcept
{
    try
    {
        struct utsname machine = {};
        const std::string name = uname(&machine) == 0 ? machine.machine : "";
        fs::path stem = bundle.filename().stem();
        return bundle / "Contents" / (name + "-linux") / stem.concat(".so");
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
        const fs::path bundle = candidates.empty() ? normalisePath(fs::path(path)) : candidates.front();
        const fs::path module = vst3ModuleFile(bundle);
        if (module.empty())
            return std::string();
        // stat alone does not open: an absent module is JUCE's to report.
        struct stat info = {};
        if (::stat(module.c_str(), &info) != 0)
            return std::string();
        clearLoadDetail();
        uint64_t size = 0;
        const int fd = openRegularFile(module.c_str(), size);
        if (fd >= 0)
        {
            ::close(fd);
            return std::string();
        }
        const std::string reason = loadDetail();
        clearLoadDetail();
        if (message != nullptr)
            *message = S_ISREG(info.st_mode)
                           ? "The VST3 plug-in's module could not be opened."
                           : "No VST3 plugin description was found for the requested file or package.";
        return reason.empty() ? pathToUtf8(module) + ": is not a regular file" : reason;
    }
    catch (...)
    {
        return std::string();
    }
}
