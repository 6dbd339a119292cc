/*
 * Runs the host's VST3 and LV2 scans and keeps what they find as JSON text. The two entry points
 * differ mainly in the callback that chooses the folders; scanFormat() calls it, scans, and takes
 * hostLock only to store the outcome. A scan that finds nothing or cannot look leaves the earlier
 * catalogue in place, with the reason in lastError. The getters return pointers into strings the
 * host owns, so a caller should copy the text before the next scan of that format.
 */
#include "plugins/host/HostImpl.h"

#include "plugins/scan/PluginCatalogue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace
{
// True when no probe of the scan could be started (none ran but from the
// cache when false): the scan learnt nothing. Notes the places the probe was
// looked for in the load detail and gives the message.
bool probeNeverStarted(const PluginScanner::Result& result, std::string& message)
{
    // Three probes with three not started is a scan that learnt nothing; with two of three it
    // still counts. Outcomes from the cache run no probe and give false here.
    if (result.probesRun == 0 || result.probesNotStarted < result.probesRun)
        return false;
    const std::vector<std::string> candidates = PluginScanner::probeCandidates();
    std::string places;
    std::string reasons; // after the first place: "reason; place: reason; ..."
    for (const std::string& candidate : candidates)
    {
        // Has to come before the place is added: an empty list marks the first candidate, whose
        // name is passed to noteLoadDetail() separately and must not appear in the reasons.
        if (!places.empty())
            reasons += "; " + candidate + ": ";
        places += places.empty() ? "" : ", ";
        places += candidate;
        // errno is read straight after the failed access() call, before another call can change
        // it. A place that is executable gets the reason from the scan's first failed start
        // instead.
        reasons += ::access(candidate.c_str(), X_OK) != 0 ? std::generic_category().message(errno)
                   : result.probeStartFailure.empty()
                       ? std::string("found, but it could not be started")
                       : "found, but it could not be started: " + result.probeStartFailure;
    }
    noteLoadDetail(candidates.front(), reasons);
    message = "The plug-in probe orvanel-plugin-probe could not be started (looked for: " + places + ").";
    return true;
}

// True when the walk found nothing and some folder could not be read though
// it was there (no descriptor left, no permission): the scan could not look,
// which is not the same as there being no bundle. Notes the folder and the
// system's reason in the load detail.
bool foldersUnread(const PluginScanner::Result& result, const char* what, std::string& message)
{
    // One bundle found anywhere is enough to go on: with one unreadable folder and one good one
    // the scan counts, and the unread folder is not reported here.
    if (result.bundlesFound != 0 || result.unreadError == 0)
        return false;
    noteLoadDetail(result.unreadFolder, std::generic_category().message(result.unreadError));
    message = std::string("The ") + what + " could not be read.";
    return true;
}
} // namespace

bool OrvanelVST3Host::Impl::scanFormat(PluginScanner::Format format, const char* hostPath,
                                       const std::function<bool(std::vector<std::string>&)>& folders)
{
    const bool vst3 = format == PluginScanner::Format::vst3;
    try
    {
        std::vector<std::string> searched;
        // The callback sets lastError itself before it gives false.
        if (!folders(searched))
            return false;
        // Each bundle is probed in a process of its own: nothing of a plug-in
        // runs here during a scan.
        const PluginScanner::Result result = scanner.scan(format, searched);
        // Asked before the test for an empty result, because both cases have no bundles and the
        // unread folder is the more exact reason.
        if (foldersUnread(result, vst3 ? "requested VST3 path" : "requested LV2 folders", lastError))
            return false;
        if (result.bundlesFound == 0)
        {
            lastError = vst3 ? "No VST3 files or packages were found at the requested path."
                             : "No LV2 bundles were found in the requested folders.";
            // For LV2 the path may be null or empty, which means the default folders; there is
            // then no path to note.
            if (hostPath != nullptr && *hostPath != '\0')
                noteHostPath(hostPath, lastError);
            return false;
        }
        // Only the list of the scanned format is replaced; the other format's failures stay.
        std::vector<PluginScanner::Failure>& failures = vst3 ? vst3Failures : lv2Failures;
        if (probeNeverStarted(result, lastError))
        {
            const std::lock_guard<std::recursive_mutex> lock(hostLock);
            failures = result.failures; // the catalogue stays
            return false;
        }
        // Built before the lock is taken, so the host is not held up by it, and a throw here
        // leaves the stored catalogue as it was.
        std::string text = buildCatalogueJson(format, result);
        std::vector<std::string> good;
        if (!vst3)
            for (const auto& bundle : result.bundles)
                good.push_back(bundle.path);

        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        if (!vst3)
        {
            // Bundles whose probe failed are not in this list, so a scan does not hand them to the
            // LV2 side.
            lv2.addBundles(good);
            for (const auto& bundle : result.bundles)
                for (const juce::PluginDescription& description : readFindings(bundle.findings))
                    lv2.rememberKind(description);
        }
        (vst3 ? catalogueJson : lv2CatalogueJson) = std::move(text);
        failures = result.failures;
        lastError.clear();
        return true;
    }
    catch (const std::exception& e)
    {
        lastError = std::string(vst3 ? "VST3" : "LV2") + " scan failed: " + e.what() + ".";
    }
    catch (...)
    {
        lastError = vst3 ? "VST3 scan failed." : "LV2 scan failed.";
    }
    return false;
}

bool OrvanelVST3Host::scanPath(const char* path)
{
    Impl& s = *impl;
    if (path == nullptr || *path == '\0')
    {
        s.lastError = "VST3 scan path is empty.";
        return false;
    }
    return s.scanFormat(PluginScanner::Format::vst3, path,
                        [this, &s, path](std::vector<std::string>& folders)
                        {
                            // Runs inside scanFormat()'s try block, so an exception from here ends
                            // as a message in lastError and a false result.
                            ensureInitialised();
                            if (s.firstFormat() == nullptr)
                            {
                                s.lastError = "No VST3 format is registered.";
                                return false;
                            }
                            // The path is taken as one root and is not split at ':', unlike the
                            // LV2 paths.
                            folders = {path};
                            return true;
                        });
}

const char* OrvanelVST3Host::getCatalogueJson()
{
    // The lock covers only the fetching of the pointer, not its later use; the next successful
    // VST3 scan replaces the string behind it.
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->catalogueJson.c_str();
}

bool OrvanelVST3Host::scanLv2(const char* paths)
{
    return impl->scanFormat(PluginScanner::Format::lv2, paths,
                            [paths](std::vector<std::string>& folders)
                            {
                                // Given folders replace the defaults altogether. Null, an empty
                                // text or just ":" yields none, and the defaults are used.
                                folders = splitSearchPath(paths != nullptr ? paths : "");
                                if (!folders.empty())
                                    return true;
                                const char* lv2Path = std::getenv("LV2_PATH");
                                folders = splitSearchPath(lv2Path != nullptr ? lv2Path : "");
                                // Folders from LV2_PATH go first, and a standard folder is added
                                // only if its text is not there yet: "/a:/b" with standard folders
                                // /b and /c gives /a, /b, /c.
                                for (const auto& folder : Lv2Instances::standardFolders())
                                    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                                        folders.push_back(folder);
                                return true;
                            });
}

const char* OrvanelVST3Host::getLv2CatalogueJson()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->lv2CatalogueJson.c_str();
}

const char* OrvanelVST3Host::getScanFailuresJson()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    // VST3 failures come first, then LV2. The joined text is built anew at each call, so a pointer
    // from an earlier call must not be used after it.
    std::vector<PluginScanner::Failure> all = impl->vst3Failures;
    all.insert(all.end(), impl->lv2Failures.begin(), impl->lv2Failures.end());
    impl->failuresJson = buildFailuresJson(all);
    return impl->failuresJson.c_str();
}

void OrvanelVST3Host::setScanTimeoutMs(int milliseconds)
{
    impl->scanner.setTimeoutMs(milliseconds);
}

int OrvanelVST3Host::getScanTimeoutMs() const
{
    return impl->scanner.getTimeoutMs();
}

void OrvanelVST3Host::setProbeProgram(const std::string& path)
{
    // An empty path brings back the default lookup at the next scan.
    impl->scanner.setProbeProgram(path);
}
