/*
 * Finds plug-in bundles under the given roots, reuses earlier outcomes for unchanged ones and runs
 * the probe program on the rest. scan() works in fixed phases: walk and drop duplicates, look each
 * bundle up in memory and then in the cache file, probe what is left on several threads, and, once
 * these are joined, store the outcomes and sort them into bundles and failures. The vector of jobs
 * carries the state between phases, and its order is the walk order of the results. vet() is the
 * same scan with one path as its root, reduced to a verdict.
 */
#include "plugins/scan/PluginScanner.h"

#include "core/Utf8.h"
#include "plugins/scan/BundleWalk.h"
#include "plugins/scan/ProbeRunner.h"
#include "plugins/scan/ScanCache.h"
#include "plugins/scan/Vst3Paths.h"

#include "platform/FileAccess.h"
#include "platform/ProcessContext.h"
#include "platform/WritableFiles.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

extern char** environ;

namespace
{
// Probes at once: each is a process of its own that mostly waits for the
// disk and the dynamic loader.
constexpr unsigned maximumParallelProbes = 4;
// A bundle's fingerprint reads at most this many of its entries.
constexpr uint64_t maximumFingerprintEntries = 4096;
const char* const probeName = "orvanel-plugin-probe";

// The word is used twice, as the probe's format argument and as the prefix of the cache keys, so
// changing it also makes every stored entry unfindable.
const char* formatKey(PluginScanner::Format format)
{
    return format == PluginScanner::Format::vst3 ? "vst3" : "lv2";
}

const char* formatExtension(PluginScanner::Format format)
{
    return format == PluginScanner::Format::vst3 ? ".vst3" : ".lv2";
}

// Complete findings are one <PROBE> element, closed.
bool findingsComplete(const std::string& findings)
{
    size_t end = findings.size();
    // Findings that end in a line break must still match the closing tag at the very end of the
    // text.
    while (end > 0 && (findings[end - 1] == '\n' || findings[end - 1] == ' '))
        --end;
    const std::string text = findings.substr(0, end);
    if (text.compare(0, 6, "<PROBE") != 0)
        return false;
    // The short form counts only when its '>' is the first in the text: <PROBE error="x"/> is
    // complete, while <PROBE><A/> ends in "/>" too but has an earlier '>' and is taken as cut off.
    return (text.size() >= 8 && text.compare(text.size() - 8, 8, "</PROBE>") == 0) ||
           (text.size() >= 2 && text.compare(text.size() - 2, 2, "/>") == 0 &&
            text.find('>') == text.size() - 1);
}

// The probe's error attribute, if its findings say it could not read the
// bundle (XML attribute escapes of JUCE's writer undone).
bool findingsError(const std::string& findings, std::string& error)
{
    // A match after the first '>' belongs to an inner element or to text, not to the probe element
    // itself, and is no probe error.
    const size_t at = findings.find(" error=\"");
    if (at == std::string::npos || at > findings.find('>'))
        return false;
    const size_t start = at + 8;
    const size_t end = findings.find('"', start);
    std::string raw = findings.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The ampersand comes last: "&amp;lt;" stands for the text "&lt;" and must stay so, whereas
    // undoing "&amp;" first would turn it into "<". Stepping past each replacement keeps
    // "&amp;amp;" at "&amp;" for the same reason.
    const std::pair<const char*, const char*> escapes[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : escapes)
        for (size_t p = 0; (p = raw.find(from, p)) != std::string::npos;
             p += std::char_traits<char>::length(to))
            raw.replace(p, std::char_traits<char>::length(from), to);
    error = raw;
    return true;
}

// The end of what the probe printed, as one line of plain UTF-8 text for a
// JSON string: control characters become spaces, bytes that are not UTF-8
// become '?'.
std::string tail(const std::string& text, size_t bytes)
{
    // The cut counts bytes and may fall inside a character; the leftover bytes at the front then
    // become '?' in the loop below.
    std::string cut = text.size() <= bytes ? text : text.substr(text.size() - bytes);
    for (char& c : cut)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    std::string clean;
    for (size_t i = 0; i < cut.size();)
    {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(cut[i]);
        if (lead >= 0xf0)
            length = 4;
        else if (lead >= 0xe0)
            length = 3;
        else if (lead >= 0xc0)
            length = 2;
        const std::string piece = cut.substr(i, length);
        clean += (lead < 0x80 || isValidUtf8(piece)) && piece.size() == length ? piece : std::string("?");
        i += lead < 0x80 || (isValidUtf8(piece) && piece.size() == length) ? length : 1;
    }
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    return clean;
}

// Where a process looks for its temporary folder.
#if defined(_WIN32)
const char* const temporaryFolderVariables[] = {"TMP", "TEMP", "TMPDIR"};
#else
const char* const temporaryFolderVariables[] = {"TMPDIR"};
#endif

bool isTemporaryFolderEntry(const std::string& entry)
{
    for (const char* name : temporaryFolderVariables)
    {
        // The '=' has to follow the name directly, so "TMPDIR=/x" matches and "TMPDIRS=/x" does
        // not.
        const size_t length = std::strlen(name);
        if (entry.size() <= length || entry[length] != '=')
            continue;
        bool same = true;
        // Windows' names ignore case; these are ASCII.
        for (size_t i = 0; i < length && same; ++i)
            same = std::toupper(static_cast<unsigned char>(entry[i])) == name[i];
        if (same)
            return true;
    }
    return false;
}

// The probes' environment: the process's own, with a temporary folder of
// the scan's (what a probe that crashed leaves there goes with it), and with
// the sanitizers' signal handlers off, so that a plug-in that crashes a probe
// built with one is seen to crash rather than to fail.
std::vector<std::string> probeEnvironment(const std::string& temporaryFolder)
{
    std::vector<std::string> entries;
    const char* const signalOptions =
        "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
    bool asan = false;
    bool tsan = false;
    for (std::string& entry : platform::environmentEntries())
    {
        // Inherited entries are left out, not just followed by the new ones, since a lookup of a
        // name that occurs twice may give the first. Without a scan folder they stay as they are.
        if (!temporaryFolder.empty() && isTemporaryFolderEntry(entry))
            continue;
        if (entry.compare(0, 13, "ASAN_OPTIONS=") == 0)
        {
            // Added at the end, so the user's other options are kept and these values win over
            // earlier ones for the same options.
            entry += std::string(":") + signalOptions;
            asan = true;
        }
        else if (entry.compare(0, 13, "TSAN_OPTIONS=") == 0)
        {
            entry += std::string(":") + signalOptions;
            tsan = true;
        }
        entries.push_back(std::move(entry));
    }
    if (!asan)
        entries.push_back(std::string("ASAN_OPTIONS=") + signalOptions);
    if (!tsan)
        entries.push_back(std::string("TSAN_OPTIONS=") + signalOptions);
    if (!temporaryFolder.empty())
        for (const char* name : temporaryFolderVariables)
            entries.push_back(std::string(name) + "=" + temporaryFolder);
    return entries;
}

std::string makeScanFolder()
{
    std::string folder;
    return platform::createUniqueFolder(platform::temporaryFolder() + "/orvanel-scan-", folder)
               ? folder
               : std::string();
}

// One bundle on its way through a scan. The lookup phase either fills the entry from an earlier
// outcome or leaves it to the one worker that takes the job; the last phase reads it.
struct Job
{
    std::string path;
    PluginScanner::Fingerprint fingerprint;
    // False when the bundle could not be described. It is then probed every time, and its outcome
    // is neither cached nor remembered.
    bool fingerprinted = false;
    bool cached = false;
    // Set by the worker once the probe has started, so that a missing probe program is reported
    // for this scan but not kept as the bundle's fault.
    bool cacheable = false;
    ScanCacheEntry entry;
};
} // namespace

std::vector<std::string> splitSearchPath(const std::string& paths)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The end itself is a valid start: after "a:" the last part is the empty text at position 2,
    // which is dropped. "a::b:" gives "a" and "b".
    while (start <= paths.size())
    {
        const size_t colon = paths.find(':', start);
        const std::string part =
            paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty())
            parts.push_back(part);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return parts;
}

PluginScanner::PluginScanner() = default;

void PluginScanner::setTimeoutMs(int milliseconds) noexcept
{
    // Zero and negative values become 1 ms; they do not switch the limit off.
    timeoutMs = std::clamp(milliseconds, 1, maximumTimeoutMs);
}

std::vector<std::string> PluginScanner::probeCandidates()
{
    // Relative to the file that holds this code: the shared library when the
    // engine is used as one, the program itself when it is linked in.
    const char* chosen = std::getenv("ORVANEL_PLUGIN_PROBE");
    // A variable that is set but empty counts as unset.
    if (chosen != nullptr && *chosen != '\0')
        return {chosen};
    const std::string program = std::string(probeName) + platform::programSuffix;
    const std::string self = platform::thisModuleFile();
    // Without the module's place there is no folder to build on, so the bare program name is the
    // only candidate. The list is never empty, which findProbeProgram() relies on.
    if (self.empty())
        return {program};
    const fs::path folder = pathFromUtf8(self).parent_path();
    // For code in /opt/app/lib/engine.so the folders tried are /opt/app/lib,
    // /opt/app/lib/orvanel-audio-engine and /opt/app, in that order.
    return {pathToUtf8(folder / program), pathToUtf8(folder / "orvanel-audio-engine" / program),
            pathToUtf8(folder.parent_path() / program)};
}

std::string PluginScanner::findProbeProgram()
{
    const std::vector<std::string> candidates = probeCandidates();
    for (const std::string& candidate : candidates)
        if (platform::isRunnable(candidate.c_str()))
            return candidate;
    // With nothing runnable the first candidate is returned all the same, so a path alone does not
    // mean that the probe exists; the scan learns that when it tries to start it.
    return candidates.front();
}

std::string PluginScanner::defaultCacheFile()
{
    const std::string base = platform::userCacheFolder();
    if (base.empty())
        return {};
    return base + "/OrvanelAudioEngine/plugin-scan-cache";
}

// Sums up a bundle as total size, newest modification time and number of entries, the bundle
// itself included. A single file has one entry; a folder holding two files of 100 and 50 bytes has
// three, and 150 bytes on top of the folder's own size. The three values are compared together, so
// replacing a file by an older one still shows if the total size differs.
bool PluginScanner::fingerprintOf(const std::string& bundle, Fingerprint& fingerprint) noexcept
{
    try
    {
        fingerprint = Fingerprint{};
        platform::FileFacts facts;
        if (!platform::describePath(bundle.c_str(), facts))
            return false;
        fingerprint.size = facts.size;
        fingerprint.modifiedNs = facts.modifiedNanoseconds;
        fingerprint.entries = 1;
        if (facts.kind != platform::FileKind::folder)
            return true;
        std::error_code ec;
        for (fs::recursive_directory_iterator
                 it(pathFromUtf8(bundle), fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec))
        {
            // The bundle itself is entry 1, so up to 4095 entries below it are read. A larger
            // bundle stops with a count of 4097 and is compared by the part the walk reached.
            if (++fingerprint.entries > maximumFingerprintEntries)
                break;
            // An entry that cannot be described still counts, but adds neither size nor time.
            if (!platform::describePath(pathToUtf8(it->path()).c_str(), facts))
                continue;
            fingerprint.size += facts.size;
            fingerprint.modifiedNs = std::max(fingerprint.modifiedNs, facts.modifiedNanoseconds);
        }
        return true;
    }
    catch (...)
    {
        // Path conversion and allocation can throw, which must not leave a noexcept function; the
        // caller then treats the bundle as one without a fingerprint.
        return false;
    }
}

PluginScanner::Result PluginScanner::scan(Format format, const std::vector<std::string>& roots)
{
    Result result;
    // Filled before the first worker starts and not resized afterwards: the workers hold
    // references to its elements.
    std::vector<Job> jobs;
    std::set<std::string> seen;
    for (const std::string& root : roots)
    {
        BundleWalkResult walked = walkForBundles(root.c_str(), formatExtension(format));
        // Counted before duplicates are dropped: the same root given twice with three bundles
        // counts six here but makes three jobs.
        result.bundlesFound += walked.bundles.size() + walked.unreachable.size();
        // Only the first unreadable folder over all roots is kept, together with its own error
        // value.
        if (result.unreadError == 0 && walked.unreadError != 0)
        {
            result.unreadError = walked.unreadError;
            result.unreadFolder = pathToUtf8(fs::path(walked.unreadFolder));
        }
        for (const auto& bundle : walked.bundles)
        {
            std::string path = pathToUtf8(bundle);
            if (seen.insert(path).second)
                jobs.push_back(Job{std::move(path), {}, false, false, false, {}});
        }
        // These get no job, so they are neither probed nor cached, and they come before the
        // probes' failures in the result.
        for (auto& path : walked.unreachable)
            result.failures.push_back({std::move(path), "failed",
                                       "The bundle's path is longer than the system's path limit (" +
                                           std::to_string(PATH_MAX) + " bytes)."});
    }

    ScanCache cache(cacheFile.empty() ? defaultCacheFile() : cacheFile);
    cache.load();
    // Keeps the outcomes of the two formats apart, even for the same path.
    const std::string prefix = std::string(formatKey(format)) + ":";
    std::vector<size_t> toProbe;
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        Job& job = jobs[i];
        job.fingerprinted = fingerprintOf(job.path, job.fingerprint);
        const ScanCacheEntry* entry = nullptr;
        ScanCacheEntry recalled;
        if (job.fingerprinted)
        {
            const std::lock_guard<std::mutex> lock(rememberedLock);
            const auto found = remembered.find(prefix + job.path);
            if (found != remembered.end() && found->second.size == job.fingerprint.size &&
                found->second.modifiedNs == job.fingerprint.modifiedNs &&
                found->second.entries == job.fingerprint.entries)
            {
                // Copied while the lock is held, because the entry is read after it is released.
                recalled = found->second;
                entry = &recalled;
            }
        }
        // The cache file is asked when memory holds nothing for the bundle or only an outcome for
        // other fingerprint values.
        if (entry == nullptr && job.fingerprinted)
            entry = cache.find(prefix + job.path);
        // A bundle that timed out is tried again with a longer time limit.
        if (entry != nullptr && entry->size == job.fingerprint.size &&
            entry->modifiedNs == job.fingerprint.modifiedNs && entry->entries == job.fingerprint.entries &&
            (entry->reason != "timeout" || entry->timeoutMs >= timeoutMs))
        {
            // A timeout stored at 10000 ms is reused while the limit is 10000 or less; at 20000
            // the bundle is probed again. Other outcomes do not depend on the limit.
            job.cached = true;
            job.entry = *entry;
        }
        else
            toProbe.push_back(i);
    }

    const std::string program = probeProgram.empty() ? findProbeProgram() : probeProgram;
    // Made only when something has to be probed. If it cannot be made the name is empty, and the
    // probes keep the process's own temporary folder.
    const std::string scanFolder = toProbe.empty() ? std::string() : makeScanFolder();
    const std::vector<std::string> environment = probeEnvironment(scanFolder);
    // The probes, a few at a time; each thread waits for its own children.
    std::atomic<size_t> next{0};
    std::atomic<size_t> notStarted{0};
    result.probeProgram = program;
    auto worker = [&]()
    {
        for (;;)
        {
            // Each index is handed out once, so no two workers touch the same job and the jobs
            // need no lock.
            const size_t index = next.fetch_add(1);
            if (index >= toProbe.size())
                return;
            Job& job = jobs[toProbe[index]];
            ProbeLimits limits;
            limits.timeoutMs = timeoutMs;
            const ProbeOutcome outcome =
                runProbe({program, formatKey(format), job.path}, limits, environment);
            // A probe that never started says nothing about the bundle.
            job.cacheable = outcome.started;
            // Only the first writes it; the joins publish it.
            if (!outcome.started && notStarted.fetch_add(1) == 0)
                result.probeStartFailure = outcome.detail;
            // Filled whatever the outcome. An empty reason is what marks success later on, so each
            // failing branch below has to set one.
            ScanCacheEntry& entry = job.entry;
            entry.size = job.fingerprint.size;
            entry.modifiedNs = job.fingerprint.modifiedNs;
            entry.entries = job.fingerprint.entries;
            entry.timeoutMs = timeoutMs;
            const std::string output = tail(outcome.output, 600);
            std::string error;
            switch (outcome.status)
            {
            case ProbeOutcome::Status::timedOut:
                entry.reason = "timeout";
                entry.detail = outcome.detail;
                break;
            case ProbeOutcome::Status::crashed:
                entry.reason = "crashed";
                entry.detail = outcome.detail + (output.empty() ? "" : " Output: " + output);
                break;
            case ProbeOutcome::Status::failed:
                entry.reason = "failed";
                entry.detail = outcome.detail + (output.empty() ? "" : " Output: " + output);
                break;
            case ProbeOutcome::Status::finished:
                // A probe that ended normally can still fail the bundle. Completeness is checked
                // first, so the error attribute is read only from a whole document.
                if (outcome.findingsTruncated || !findingsComplete(outcome.findings))
                {
                    entry.reason = "failed";
                    entry.detail = outcome.findingsTruncated
                                       ? "The probe's findings were larger than the limit."
                                       : "The probe ended without complete findings." +
                                             (output.empty() ? std::string() : " Output: " + output);
                }
                else if (findingsError(outcome.findings, error))
                {
                    entry.reason = "failed";
                    entry.detail = error;
                }
                else
                    entry.findings = outcome.findings;
                break;
            }
        }
    };
    // hardware_concurrency() may be 0 when unknown, hence the lower bound of 1. Ten bundles on
    // eight cores give 4, on two cores 2.
    const unsigned parallel =
        std::max(1u, std::min({maximumParallelProbes, std::thread::hardware_concurrency(),
                               static_cast<unsigned>(toProbe.size())}));
    std::vector<std::thread> threads;
    try
    {
        // Counts from 1 because the calling thread is a worker too; it finishes the list even if
        // no other thread could be started.
        for (unsigned i = 1; i < parallel; ++i)
            threads.emplace_back(worker);
    }
    catch (...)
    {
        // Fewer threads: this one does the rest.
    }
    worker();
    // The workers use this function's locals by reference, so they must all end before anything
    // below reads the jobs or the function returns.
    for (auto& thread : threads)
        thread.join();
    result.probesRun = toProbe.size();
    result.probesNotStarted = notStarted.load();
    if (!scanFolder.empty())
    {
        std::error_code ec;
        fs::remove_all(scanFolder, ec); // links in it are removed, never followed
    }

    for (Job& job : jobs)
    {
        if (!job.cached && job.fingerprinted && job.cacheable)
            cache.put(prefix + job.path, job.entry);
        // Entries recalled from the cache file are remembered as well, so the next scan finds them
        // in memory.
        if (job.fingerprinted && (job.cached || job.cacheable))
        {
            const std::lock_guard<std::mutex> lock(rememberedLock);
            remembered[prefix + job.path] = job.entry;
        }
        if (job.entry.reason.empty())
            result.bundles.push_back({job.path, job.entry.findings});
        else
            result.failures.push_back({job.path, job.entry.reason, job.entry.detail});
    }
    // A scan answered wholly from earlier outcomes leaves the cache file untouched.
    if (!toProbe.empty())
        cache.save();
    return result;
}

PluginScanner::Verdict PluginScanner::vet(Format format, const std::string& bundle)
{
    Verdict verdict;
    const Result result = scan(format, {bundle});
    if (result.bundlesFound == 0)
        return verdict;
    verdict.found = true;
    // A probe that could not start found nothing about the bundle.
    if (result.probesRun > 0 && result.probesNotStarted == result.probesRun)
    {
        verdict.probeNotStarted = true;
        verdict.detail = result.probeStartFailure;
        return verdict;
    }
    // One failure refuses the path, even if other bundles found under it were probed well.
    if (!result.failures.empty())
    {
        verdict.reason = result.failures.front().reason;
        verdict.detail = result.failures.front().detail;
        return verdict;
    }
    verdict.admitted = !result.bundles.empty();
    return verdict;
}
