/*
 * Walks a folder tree with an explicit stack instead of recursion. run takes the last path from
 * pending, and enter identifies that folder, lists it, hands bundles to found and pushes plain
 * subfolders back onto the stack. Two sets live as long as the walk: entered stops a folder from
 * being listed twice, seen stops a bundle from being reported twice. A folder that cannot be read
 * goes to noteUnread and the walk carries on with the rest.
 */
#include "plugins/scan/BundleWalk.h"

#include "plugins/scan/Vst3Paths.h"

#include "platform/WideText.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace
{
// Key for the entered set. Volume decides first and index only breaks ties, since the same file
// index can occur on two volumes.
struct FolderId
{
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator<(const FolderId& other) const noexcept
    {
        return volume != other.volume ? volume < other.volume : index < other.index;
    }
};

// The folder a path reaches, links and junctions followed.
bool identify(const std::wstring& folder, FolderId& id) noexcept
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. Without
    // FILE_FLAG_OPEN_REPARSE_POINT the handle is that of a link's target, so a link and its target
    // get the same id.
    const HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0 &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(handle);
    // The two 32-bit halves join into one number: high 1 and low 2 give 0x100000002. Widening
    // before the shift keeps the high half from being lost.
    id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return known;
}

// Brings system errors to the errno values that BundleWalkResult reports. Codes without a case of
// their own become EIO, so an unfamiliar failure is still reported.
int errnoOf(DWORD error) noexcept
{
    switch (error)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

class Walk
{
public:
    Walk(const std::string& top, std::string bundleExtension) : extension(std::move(bundleExtension))
    {
        pending.push_back(top);
    }

    void run(BundleWalkResult& result)
    {
        while (!pending.empty())
        {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            enter(folder, result);
        }
    }

private:
    // Lists a folder not entered before: its bundles in listing order, its
    // subfolders onto the stack (the last found is walked next).
    void enter(const std::string& folder, BundleWalkResult& result)
    {
        const std::wstring wide = platform::widen(folder.c_str());
        FolderId id;
        if (!identify(wide, id))
        {
            noteUnread(folder, GetLastError(), result);
            return;
        }
        // The id is recorded before the listing, so a junction that leads back to a folder above
        // ends here on its second arrival.
        if (!entered.insert(id).second)
            return;
        std::wstring pattern = wide;
        if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
            pattern += L'\\';
        pattern += L'*';
        WIN32_FIND_DATAW entry{};
        const HANDLE listing =
            FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
        if (listing == INVALID_HANDLE_VALUE)
        {
            noteUnread(folder, GetLastError(), result);
            return;
        }
        const std::string prefix =
            folder + (folder.empty() || folder.back() == '\\' || folder.back() == '/' ? "" : "\\");
        std::vector<std::string> subfolders;
        do
        {
            const wchar_t* name = entry.cFileName;
            if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
                continue;
            const std::string entryName = platform::narrow(name);
            if (hasBundleExtension(entryName, extension))
                found(prefix + entryName, result);
            else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                subfolders.push_back(prefix + entryName);
        } while (FindNextFileW(listing, &entry));
        FindClose(listing);
        // Pushed only after the whole listing, in its order: with a, b and c found, run takes c
        // next, then everything under c, and only then b.
        for (std::string& subfolder : subfolders)
            pending.push_back(std::move(subfolder));
    }

    void found(const std::string& path, BundleWalkResult& result)
    {
        // Measured in UTF-8 bytes on the path as walked, before normalising. Such a path skips the
        // duplicate check too.
        if (path.size() >= PATH_MAX)
        {
            result.unreachable.push_back(path);
            return;
        }
        fs::path normalised = normalisePath(pathFromUtf8(path));
        std::string key = pathToUtf8(normalised);
        // Only the key is lowered; the stored path keeps its case. "C:\P\A.vst3" and "C:\p\a.vst3"
        // share one key, and the spelling found first stays.
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (seen.insert(std::move(key)).second)
            result.bundles.push_back(std::move(normalised));
    }

    // A folder gone meanwhile is no failure to report.
    static void noteUnread(const std::string& folder, DWORD error, BundleWalkResult& result)
    {
        const int code = errnoOf(error);
        // The first reportable error wins, and later ones leave both fields untouched.
        if (result.unreadError != 0 || code == ENOENT || code == ENOTDIR || error == ERROR_SUCCESS)
            return;
        result.unreadError = code;
        result.unreadFolder = folder;
    }

    const std::string extension;
    std::vector<std::string> pending;
    std::set<FolderId> entered;
    std::set<std::string> seen;
};
} // namespace

void walkBundleFolder(const std::string& top, const std::string& extension, BundleWalkResult& result)
{
    Walk(top, extension).run(result);
}
