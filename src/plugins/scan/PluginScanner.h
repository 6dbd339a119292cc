#pragma once
// Scanning plug-in bundles out of process. The walk (BundleWalk) finds the
// bundles; each one is probed by the probe program (orvanel-plugin-probe) in
// a child process of its own with a time limit, a few at a time, and its
// findings come back over a pipe. Findings and failures are cached by bundle
// path, size and modification time in $XDG_CACHE_HOME (default ~/.cache), so
// an unchanged bundle is not probed again; a bundle whose files changed is.
// No plug-in code runs in the calling process. Plain C++17 and POSIX, no JUCE:
// the findings stay text for the plug-in host to read.
//
// Threads: host thread; one scan at a time per scanner (probes run on
// threads of the scan's own, joined before it returns).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/scan/ScanCache.h"

class PluginScanner
{
public:
    enum class Format
    {
        vst3,
        lv2
    };

    struct Failure
    {
        std::string path;
        std::string reason; // "crashed", "timeout" or "failed"
        std::string detail;
    };

    struct Bundle
    {
        std::string path;     // normalised, as the walk gave it
        std::string findings; // the probe's XML document
    };

    struct Result
    {
        size_t bundlesFound = 0;     // bundles the walk found, reachable or not
        std::vector<Bundle> bundles; // probed (or cached) with findings, in walk order
        std::vector<Failure> failures;
        size_t probesRun = 0;          // bundles probed this time (the others came from the cache)
        size_t probesNotStarted = 0;   // of those, probes whose program could not be started
        std::string probeProgram;      // the program the probes ran
        std::string probeStartFailure; // why the first probe that could not be started was not
        // The first folder the walk could not open or list though it was
        // there, and the errno value why (0: none).
        std::string unreadFolder;
        int unreadError = 0;
    };

    static constexpr int defaultTimeoutMs = 10000;
    static constexpr int maximumTimeoutMs = 600000;

    PluginScanner();

    // At least 1 ms and at most maximumTimeoutMs per bundle.
    void setTimeoutMs(int milliseconds) noexcept;
    int getTimeoutMs() const noexcept { return timeoutMs; }

    // The probe program; by default (empty) the one named by the environment
    // variable ORVANEL_PLUGIN_PROBE, else the one beside the library (or
    // program) that holds this code, or in its orvanel-audio-engine folder,
    // looked up at each scan.
    void setProbeProgram(const std::string& path) { probeProgram = path; }
    const std::string& getProbeProgram() const noexcept { return probeProgram; }
    static std::string findProbeProgram();
    // Where findProbeProgram looks, in order (the environment's choice alone
    // when it names one).
    static std::vector<std::string> probeCandidates();

    // The cache file; by default (empty) $XDG_CACHE_HOME (or
    // ~/.cache)/OrvanelAudioEngine/plugin-scan-cache, looked up at each scan.
    void setCacheFile(const std::string& path) { cacheFile = path; }
    const std::string& getCacheFile() const noexcept { return cacheFile; }
    static std::string defaultCacheFile();

    // Walks each root and probes every bundle found (duplicates across the
    // roots once). Bundles beyond the path limit are failures; a probe that
    // finished but wrote no complete findings is one too ("failed").
    Result scan(Format format, const std::vector<std::string>& roots);

    // Whether the bundle at path may run in this process: what a scan found
    // for it while its files are unchanged (this scanner's own scans, then
    // the cache), else what a probe finds now (which the cache keeps). A
    // bundle that changed on disk is probed again, as a scan would.
    struct Verdict
    {
        bool found = false;           // the path is a bundle (else nothing is vetted)
        bool admitted = false;        // found and probed well
        bool probeNotStarted = false; // found, but its probe could not be started
        std::string reason;           // when refused: "crashed", "timeout" or "failed"
        std::string detail;           // the finding, or why the probe could not start
    };
    Verdict vet(Format format, const std::string& bundle);

    // The bundle's files as the cache compares them.
    struct Fingerprint
    {
        uint64_t size = 0;
        int64_t modifiedNs = 0;
        uint64_t entries = 0;
        bool operator==(const Fingerprint& other) const noexcept
        {
            return size == other.size && modifiedNs == other.modifiedNs && entries == other.entries;
        }
    };
    static bool fingerprintOf(const std::string& bundle, Fingerprint& fingerprint) noexcept;

private:
    int timeoutMs = defaultTimeoutMs;
    std::string probeProgram;
    std::string cacheFile;
    // What this scanner's scans found, by format and bundle: a cache that
    // holds also when the cache file cannot be written.
    std::mutex rememberedLock;
    std::map<std::string, ScanCacheEntry> remembered;
};

// "a:b" split at ':', empty parts dropped.
std::vector<std::string> splitSearchPath(const std::string& paths);
