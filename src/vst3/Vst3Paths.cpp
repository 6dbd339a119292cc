#include "vst3/Vst3Paths.h"

#include <cctype>
#include <set>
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
    // Narrow paths on Linux are the file system's bytes, which the engine
    // takes and gives as UTF-8.
    return p.string();
}

namespace
{
class CandidateList
{
public:
    void add(const fs::path& p)
    {
        fs::path normalised = normalisePath(p);
        std::string key = pathToUtf8(normalised);
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (seen.insert(key).second)
            list.push_back(std::move(normalised));
    }

    std::vector<fs::path> list;

private:
    std::set<std::string> seen;
};

bool isFolder(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status status = fs::status(p, ec);
    return !ec && fs::is_directory(status);
}

void walk(const fs::path& root, CandidateList& candidates)
{
    // Folders reached twice through links are entered once; their candidates
    // would only repeat ones already found, and a link cycle ends here.
    std::set<fs::path> entered;
    std::vector<fs::path> stack{root};
    while (!stack.empty())
    {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        if (!entered.insert(normalisePath(folder)).second)
            continue;

        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec))
        {
            if (ec)
                break;
            const fs::path entry = it->path();
            if (isVst3Candidate(entry))
                candidates.add(entry);
            else if (isFolder(entry))
                stack.push_back(entry);
        }
    }
}
} // namespace

std::vector<fs::path> collectVst3Candidates(const char* path) noexcept
{
    CandidateList candidates;
    try
    {
        const fs::path root = normalisePath(fs::path(path != nullptr ? path : ""));
        std::error_code ec;
        const fs::file_status status = fs::status(root, ec);
        if (ec || !fs::exists(status))
            return {};
        if (isVst3Candidate(root))
            candidates.add(root);
        else if (fs::is_directory(status))
            walk(root, candidates);
    }
    catch (...)
    {
        // Out of memory or an unexpected file-system exception: keep what
        // was found so far.
    }
    return std::move(candidates.list);
}
