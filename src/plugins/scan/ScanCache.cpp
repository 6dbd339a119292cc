/*
 * Keeps probe results in a map and turns it to and from a text file: a header line, then one
 * record of eight tab-separated fields per bundle. load() replaces the map with the file's
 * records, find() and put() touch the map alone, and nothing reaches the disk until save() writes
 * the whole map. Keys and text fields are stored as hex, so a tab or newline inside them cannot
 * break a record.
 */
#include "plugins/scan/ScanCache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace
{
// Raised when the findings a probe writes change, so that earlier ones are
// probed again.
const char* const header = "orvanel-plugin-scan-cache 2";
// A cache that grew past this many bundles starts again.
constexpr size_t maximumEntries = 50000;

std::string toHex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Accepts just the lower-case digits toHex writes: "4a" gives 4 * 16 + 10 = 74, "4A" is refused.
// On false, out may hold the bytes decoded so far.
bool fromHex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    auto value = [](char c) -> int
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Empty fields are kept, which the count of eight in load() relies on: an empty reason leaves two
// tabs in a row.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}
} // namespace

ScanCache::ScanCache(std::string path) : file(std::move(path)) {}

void ScanCache::load()
{
    entries.clear();
    if (file.empty())
        return;
    try
    {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        if (!std::getline(in, line) || line != header)
            return;
        while (std::getline(in, line))
        {
            const auto fields = splitTabs(line);
            if (fields.size() != 8)
                continue;
            std::string key;
            ScanCacheEntry entry;
            if (!fromHex(fields[0], key) || !fromHex(fields[4], entry.reason) ||
                !fromHex(fields[5], entry.detail) || !fromHex(fields[6], entry.findings))
                continue;
            // A number that does not parse throws, and the handler below then drops the records
            // already read too; bad hex or a wrong field count skips just its own line.
            entry.size = std::stoull(fields[1]);
            entry.modifiedNs = std::stoll(fields[2]);
            entry.entries = std::stoull(fields[3]);
            entry.timeoutMs = std::stoi(fields[7]);
            entries[key] = std::move(entry);
        }
    }
    catch (...)
    {
        entries.clear();
    }
}

bool ScanCache::save() const
{
    if (file.empty())
        return false;
    try
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(fs::path(file).parent_path(), ec);
        // The process id keeps two processes off the same temporary file, and staying in the
        // target's directory lets rename replace the old cache in one step.
        const std::string temporary = file + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << header << '\n';
            for (const auto& [key, entry] : entries)
                out << toHex(key) << '\t' << entry.size << '\t' << entry.modifiedNs << '\t' << entry.entries
                    << '\t' << toHex(entry.reason) << '\t' << toHex(entry.detail) << '\t'
                    << toHex(entry.findings) << '\t' << entry.timeoutMs << '\n';
            // Pushes buffered bytes out first, so the test below also sees a late write error such
            // as a full disk.
            out.flush();
            if (!out)
            {
                out.close();
                std::remove(temporary.c_str());
                return false;
            }
        }
        return std::rename(temporary.c_str(), file.c_str()) == 0;
    }
    catch (...)
    {
        return false;
    }
}

// The pointer leads into the map and stays valid until load() or a put() that empties a full map.
const ScanCacheEntry* ScanCache::find(const std::string& key) const
{
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

void ScanCache::put(const std::string& key, ScanCacheEntry entry)
{
    // Replacing a known key never empties the map; a new key arriving at 50000 entries ends up as
    // the only one.
    if (entries.size() >= maximumEntries && entries.count(key) == 0)
        entries.clear();
    entries[key] = std::move(entry);
}
