#pragma once
// A fresh folder for tests that need real paths, removed with all it holds.

#include "Bytes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <filesystem>
#include <random>
#else
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fixtures
{

// A folder under the system's temporary folder, removed with its content.
class TempDir
{
public:
#if defined(_WIN32)
    TempDir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt)
        {
            const fs::path candidate = base / ("orvanel-test-" + std::to_string(random()));
            // Forward slashes: the paths tests build and compare read the
            // same as on POSIX (Windows takes both).
            if (fs::create_directory(candidate, ec))
                path_ = candidate.generic_u8string();
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
    }
#else
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanel-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr)
            path_ = name.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
#endif
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const
    {
        return path_;
    }
    std::string file(const std::string& name) const
    {
        return path_ + "/" + name;
    }

    // Writes bytes to name (folders must exist); returns the full path.
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string full = file(name);
        if (std::FILE* f = std::fopen(full.c_str(), "wb"))
        {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return full;
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        return write(name, Bytes(text.begin(), text.end()));
    }
    std::string makeDir(const std::string& name) const
    {
        const std::string full = file(name);
#if defined(_WIN32)
        std::error_code ec;
        std::filesystem::create_directory(std::filesystem::u8path(full), ec);
#else
        mkdir(full.c_str(), 0700);
#endif
        return full;
    }

private:
    std::string path_;
};

} // namespace fixtures
