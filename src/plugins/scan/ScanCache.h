#pragma once
// What earlier scans learnt about bundles, kept in one file: for each format
// and bundle path, the bundle's fingerprint when it was probed and what the
// probe gave (findings, or the failure). Written whole to a temporary file
// and renamed, so a reader never sees half of it; an unreadable or foreign
// file counts as empty. Plain C++17, no JUCE.
//
// Threads: host thread; one scan uses it at a time.

#include <cstdint>
#include <map>
#include <string>

struct ScanCacheEntry
{
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    uint64_t entries = 0;
    std::string reason;   // empty: probed well, `findings` hold the result
    std::string detail;   // for a failure
    std::string findings; // for a good bundle
    int timeoutMs = 0;    // the time limit of the probe that gave this
};

class ScanCache
{
public:
    explicit ScanCache(std::string file);
    void load();
    bool save() const;

    const ScanCacheEntry* find(const std::string& key) const;
    void put(const std::string& key, ScanCacheEntry entry);

private:
    std::string file;
    std::map<std::string, ScanCacheEntry> entries;
};
