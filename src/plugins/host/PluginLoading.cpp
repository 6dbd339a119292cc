/*
 * Loads LV2 and VST3 plug-ins into host slots. Both formats take the same path: the arguments are
 * checked, the bundle is admitted by the scanner's probe or assigned to the sandbox, a creation
 * function is run by createBounded, and the record it makes is put into the rack by installRecord.
 * The creation function may run on another thread, so it touches neither the rack nor lastError
 * and returns its record or error in a Creation. Only the calling thread then reports the error or
 * installs the record. A load that fails on the way leaves the slot's present plug-in in place,
 * since installRecord is the first step to touch it.
 */
#include "plugins/host/HostImpl.h"

#include "core/ForkedChild.h"
#include "platform/FileAccess.h"
#include "plugins/host/MessageThreadTurn.h"
#include "plugins/host/PluginCallBound.h"
#include "plugins/host/Vst3ClassChoice.h"
#include "plugins/lv2/Lv2PluginUri.h"
#include "plugins/sandbox/PluginSandbox.h"
#include "plugins/scan/Vst3Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace
{
// True (and the system's reason noted for path) when this process cannot
// open another file: the process's or the system's descriptor limit.
bool outOfDescriptors(const std::string& path)
{
    // The null device is opened rather than the plug-in's own file, so that a missing or
    // unreadable module is not mistaken for a lack of descriptors.
    const int probe = platform::openForReading(platform::nullDevicePath);
    if (probe >= 0)
    {
        // The probe descriptor is given back at once; keeping it would use up the very resource
        // being tested.
        platform::closeFile(probe);
        return false;
    }
    // errno is copied before anything else runs, since a later library call may overwrite it.
    const int error = errno;
    if (error != EMFILE && error != ENFILE)
        return false;
    // Both limits are noted in the system's own words; the caller still chooses the error message
    // itself.
    noteLoadDetail(path, std::generic_category().message(error));
    return true;
}
} // namespace

// Loads the plug-in as the track's instrument: the -1 passed on as its effect position is what
// makeRecord turns into the instrument role.
bool OrvanelVST3Host::loadLv2(int32_t slotId, const char* uri, int32_t trackId, double sampleRate,
                              int blockSize)
{
    return impl->loadLv2(*this, slotId, uri, trackId, -1, sampleRate, blockSize);
}

// A negative position is raised to 0 because it would otherwise mean an instrument: -3 loads an
// effect at the start of the chain.
bool OrvanelVST3Host::loadLv2Effect(int32_t slotId, const char* uri, int32_t trackId, int32_t position,
                                    double sampleRate, int blockSize)
{
    // Positions count from 0, the start of the chain.
    return impl->loadLv2(*this, slotId, uri, trackId, std::max(position, 0), sampleRate, blockSize);
}

// Common path of both LV2 loads; effectPosition is -1 for an instrument and 0 or more for an
// effect. Returns false with lastError set when a check or the creation fails, and turns
// exceptions into lastError too, so none of those thrown inside the try block reaches the caller.
bool OrvanelVST3Host::Impl::loadLv2(OrvanelVST3Host& host, int32_t slotId, const char* uri, int32_t trackId,
                                    int32_t effectPosition, double sampleRate, int blockSize)
{
    Impl& s = *this;
    if (uri == nullptr || *uri == '\0')
    {
        s.lastError = "LV2 plugin URI is empty.";
        return false;
    }
    try
    {
        const std::string wanted = uri;
        // The URI's form is checked before initialisation and before the LV2 data is consulted.
        // The message and the detail use the shortened text, so an overlong URI is not copied
        // whole into them.
        if (!isAcceptableLv2Uri(wanted))
        {
            const std::string shown = shortenedForMessage(wanted);
            s.lastError = "No LV2 plugin with the URI " + shown + " is known (scan its folder first).";
            noteLoadDetail(shown, wanted.size() > maximumLv2UriBytes
                                      ? "longer than " + std::to_string(maximumLv2UriBytes) +
                                            " bytes, which no LV2 plug-in's URI is"
                                      : std::string("not an absolute URI (a scheme, ':' and no spaces, "
                                                    "control characters or <>\"{}|^`\\)"));
            return false;
        }
        host.ensureInitialised();
        host.setAudioSettings(sampleRate, blockSize);
        double rate = 0.0;
        int size = 0;
        bool nonRealtime = false;
        {
            // The rate, size and render mode are read back from the host under its lock, and the
            // creation works on these copies. It may run on another thread, where reading the
            // shared fields directly would race with a change of settings.
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            rate = s.sampleRate;
            size = s.blockSize;
            nonRealtime = s.nonRealtime;
        }
        // The bundle that declares the plug-in is vetted before its code runs
        // here: LV2 data alone names it.
        const std::string bundle = s.lv2.bundleOf(wanted);
        juce::PluginDescription description;
        std::string error;
        // A URI that cannot be described is reported with the description's own error. The empty
        // bundle is checked only after this, so that message is kept for plug-ins that are known
        // but have no bundle to probe.
        if (!s.lv2.describe(wanted, description, error))
        {
            s.lastError = error;
            return false;
        }
        if (bundle.empty())
        {
            s.lastError =
                "The LV2 plug-in's bundle was not found, so it could not be probed; it is not loaded "
                "into this process.";
            noteLoadDetail(shortenedForMessage(wanted), "no bundle of the LV2 folders declares it");
            return false;
        }
        bool sandboxed = false;
        // admitBundle has already set lastError when it refuses. When it accepts, sandboxed tells
        // the creation below which of its two ways to take.
        if (!s.admitBundle(PluginScanner::Format::lv2, bundle, &sandboxed))
            return false;
        Creation made;
        const int limitMs = s.scanner.getTimeoutMs();
        // The locals are captured by value, because a creation that is given up goes on running
        // after this function has returned and its stack frame is gone. Only the Impl is held by
        // reference.
        auto create = [&s, description, rate, size, nonRealtime, slotId, trackId, effectPosition, sandboxed,
                       wanted, bundle, limitMs]()
        {
            if (sandboxed)
                return createSandboxed({"lv2", wanted, bundle, rate, size, nonRealtime, slotId, limitMs},
                                       trackId, effectPosition, false);
            Creation creation;
            // A failed instantiation leaves the record null and the reason in creation.error;
            // createBounded reads a null record as failure.
            std::unique_ptr<juce::AudioPluginInstance> instance =
                s.lv2.instantiate(description, rate, size, creation.error);
            if (instance != nullptr)
                creation.record = makeRecord(slotId, trackId, effectPosition, false, std::move(instance),
                                             description, rate, size, nonRealtime);
            return creation;
        };
        // On success made.record is not null, which installRecord relies on.
        if (!s.createBounded(bundle, create, made))
            return false;
        return s.installRecord(std::move(made.record), false, effectPosition);
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("LV2 plugin could not be loaded: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "LV2 plugin could not be loaded.";
    }
    return false;
}

bool OrvanelVST3Host::loadPlugin(int32_t slotId, const char* path, int32_t trackId, double sampleRate,
                                 int blockSize)
{
    return loadSlot(slotId, path, trackId, -1, false, sampleRate, blockSize);
}

// As with LV2 effects, the position is kept at 0 or above, since a negative one selects the
// instrument role.
bool OrvanelVST3Host::loadEffect(int32_t slotId, const char* path, int32_t trackId, int32_t position,
                                 double sampleRate, int blockSize)
{
    return loadSlot(slotId, path, trackId, std::max(position, 0), false, sampleRate, blockSize);
}

// A master effect belongs to no track, so its track id is 0 and the master flag alone decides
// which chain it enters.
bool OrvanelVST3Host::loadMasterEffect(int32_t slotId, const char* path, int32_t position, double sampleRate,
                                       int blockSize)
{
    return loadSlot(slotId, path, 0, std::max(position, 0), true, sampleRate, blockSize);
}

// Common path of the VST3 loads. A position of -1 without master means the track's instrument;
// effects come with 0 or more. It differs from the LV2 path in that a file is resolved from the
// path first, and the class to create is chosen only once the module has been opened.
bool OrvanelVST3Host::loadSlot(int32_t slotId, const char* path, int32_t trackId, int32_t position,
                               bool master, double sampleRate, int blockSize)
{
    Impl& s = *impl;
    if (path == nullptr || *path == '\0')
    {
        s.lastError = "VST3 path is empty.";
        return false;
    }
    try
    {
        // An overlong path is turned away before it reaches the file system, with the same message
        // as a path that holds no plug-in; the noted detail tells the two apart.
        if (std::strlen(path) > PATH_MAX)
        {
            s.lastError = "No VST3 plugin description was found for the requested file or package.";
            noteHostPath(path, std::generic_category().message(ENAMETOOLONG));
            return false;
        }
        ensureInitialised();
        setAudioSettings(sampleRate, blockSize);
        double rate = 0.0;
        int size = 0;
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            rate = s.sampleRate;
            size = s.blockSize;
        }

        juce::AudioPluginFormat* format = s.firstFormat();
        if (format == nullptr)
        {
            s.lastError = "No VST3 format is registered.";
            return false;
        }

        // The first candidate is the one vetted and loaded. Without a candidate the normalised
        // path goes on to JUCE, whose empty list of descriptions then produces the error.
        const auto candidates = collectVst3Candidates(path);
        const std::filesystem::path file =
            candidates.empty() ? normalisePath(std::filesystem::path(path)) : candidates.front();

        // A path JUCE cannot spell is given to it through an alias, kept as
        // long as the host: the module may look for its files beside itself.
        auto alias = std::make_unique<PluginPathAlias>(pathToUtf8(file), PluginPathAlias::Kind::vst3);
        // The spelling is copied out before the alias may be moved into the host's list. When it
        // equals the file's own path no alias is needed, and the object ends with this function.
        const std::string spelled = alias->path();
        if (spelled != pathToUtf8(file))
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            s.aliases.push_back(std::move(alias));
        }
        // A bundle is vetted before its module is loaded here; a path that
        // names none is one JUCE does not load either.
        bool sandboxed = false;
        // With no candidate the vetting is skipped and sandboxed stays false, so the path is tried
        // in this process.
        if (!candidates.empty() && !s.admitBundle(PluginScanner::Format::vst3, pathToUtf8(file), &sandboxed))
            return false;
        bool nonRealtime = false;
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            nonRealtime = s.nonRealtime;
        }
        // Loading the module, its factory and the instance are the plug-in's
        // code: bounded.
        const int limitMs = s.scanner.getTimeoutMs();
        // Captured by value for the same reason as in loadLv2: this function may return while the
        // creation still runs.
        auto create = [&s, format, spelled, file, rate, size, nonRealtime, slotId, trackId, position, master,
                       sandboxed, limitMs]()
        {
            if (sandboxed)
                return Impl::createSandboxed(
                    {"vst3", pathToUtf8(file), {}, rate, size, nonRealtime, slotId, limitMs}, trackId,
                    position, master);
            Impl::Creation creation;
            juce::OwnedArray<juce::PluginDescription> descriptions;
            // The path is decoded as UTF-8 explicitly, because juce::String's plain constructor
            // expects ASCII and would garble other characters.
            format->findAllTypesForFile(descriptions, juce::String::fromUTF8(spelled.c_str()));
            if (descriptions.isEmpty())
            {
                // JUCE does not say why; a process out of descriptors is the
                // reason a host can act on, and the module is not to blame.
                if (outOfDescriptors(pathToUtf8(file)))
                    creation.error = "The VST3 plug-in's module could not be opened.";
                else
                    creation.error =
                        "No VST3 plugin description was found for the requested file or package.";
                return creation;
            }
            // One file can describe several classes; a negative index means that none of them
            // suits.
            const int chosen = chooseDescription(descriptions);
            if (chosen < 0)
            {
                creation.error = "No compatible VST3 class was found for the requested plugin.";
                return creation;
            }
            // The reference points into the descriptions array, which is destroyed when the lambda
            // returns, so the record must copy what it keeps.
            const juce::PluginDescription& description = *descriptions.getUnchecked(chosen);
            juce::String frameworkError;
            std::unique_ptr<juce::AudioPluginInstance> instance =
                s.formatManager.createPluginInstance(description, rate, size, frameworkError);
            if (instance == nullptr)
            {
                creation.error = frameworkError.isNotEmpty()
                                     ? toUtf8(frameworkError)
                                     : "JUCE could not create the VST3 plugin instance.";
                return creation;
            }
            // Negotiating the buses and preparing the instance are plug-in code as well, so they
            // happen inside the bounded creation and not in installRecord.
            creation.record = Impl::makeRecord(slotId, trackId, position, master, std::move(instance),
                                               description, rate, size, nonRealtime);
            return creation;
        };
        Impl::Creation made;
        const bool answered = s.createBounded(pathToUtf8(file), create, made);
        ExitRelease::registerHandler(); // the module stays loaded, also when the load fails
        if (!answered)
            return false;
        return s.installRecord(std::move(made.record), master, position);
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("VST3 plugin could not be loaded: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "VST3 plugin could not be loaded.";
    }
    return false;
}

// Every plug-in enters the host here, whatever its format: it is set up for
// the track (as its instrument, or as an effect at a position of its chain)
// and prepared, then handed to the audio thread, replacing what the slot
// held.
std::unique_ptr<HostedPlugin>
OrvanelVST3Host::Impl::makeRecord(int32_t slotId, int32_t trackId, int32_t position, bool master,
                                  std::unique_ptr<juce::AudioPluginInstance> instance,
                                  const juce::PluginDescription& description, double rate, int size,
                                  bool nonRealtime)
{
    // The buses are negotiated before prepare, so that the instance is prepared with its final
    // channel counts, and before the instance is moved into the record.
    const BusLayoutResult layout = negotiateBusLayout(*instance, description, rate, size);

    auto record = std::make_unique<HostedPlugin>();
    record->slotId = slotId;
    record->trackId = trackId;
    // The role follows from two values: master gives a master effect at whatever position,
    // otherwise -1 gives an instrument and, say, 2 gives a track effect.
    record->role = master         ? PluginRole::masterEffect
                   : position < 0 ? PluginRole::instrument
                                  : PluginRole::effect;
    // Only a track effect keeps its position here. A master effect stores -1, and its place comes
    // from the position handed to installRecord.
    record->effectPosition = master || position < 0 ? -1 : position;
    record->uniqueId = description.uniqueId;
    if (description.pluginFormatName == "LV2")
        record->lv2Uri = toUtf8(description.fileOrIdentifier);
    record->name = description.name;
    record->inputChannels = layout.inputChannels;
    record->outputChannels = layout.outputChannels;
    // The play head is a member of the record and the instance keeps a pointer to it, so the
    // record must stay at its heap address while the instance lives; only the unique_ptr to it is
    // moved.
    record->instance = std::move(instance);
    record->instance->setPlayHead(&record->playHead);
    // An offline render gives plug-ins loaded meanwhile its mode too.
    record->instance->setNonRealtime(nonRealtime);
    // Prepares the instance and allocates its scratch and MIDI storage.
    record->prepare(rate, size);
    return record;
}

// Puts a finished record into its slot and chain. The record must not be null, as it is read at
// once, and an effect's position must be 0 or more. The host lock is held throughout, so others
// who take it see neither a chain without its plug-in nor the reverse.
bool OrvanelVST3Host::Impl::installRecord(std::unique_ptr<HostedPlugin> record, bool master, int32_t position)
{
    Impl& s = *this;
    // Both ids are copied now because the record is moved into the map further down.
    const int32_t slotId = record->slotId;
    const int32_t trackId = record->trackId;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    // The former plug-in is taken out first and kept in a local. Assigning over it in the map
    // would destroy it on the spot instead of leaving that to releaseOrRetire.
    std::unique_ptr<HostedPlugin> replaced = s.takeSlot(slotId);
    if (record->role != PluginRole::instrument)
    {
        std::vector<int32_t>& chain = master ? s.masterEffects : s.trackEffects[trackId];
        // A position past the end appends: with two effects in the chain, position 5 becomes 2,
        // while position 0 inserts before both.
        const size_t at = std::min(static_cast<size_t>(position), chain.size());
        chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), slotId);
    }
    record->watch(s.events);
    s.plugins[slotId] = std::move(record);
    // The rack is published once the chain and the map agree, and before the replaced plug-in is
    // released, so that the new rack is out before the old plug-in can go.
    s.publishRack();
    if (replaced != nullptr && ForkedChild::isForkedChild())
        Impl::leaveAsItIs(std::move(replaced));
    s.releaseOrRetire(std::move(replaced));
    s.reapRetired(false);
    ExitRelease::registerHandler();
    s.lastError.clear();
    return true;
}

// Decides whether a bundle may be loaded and, when sandboxed is given, whether in the sandbox. A
// null sandboxed means the caller cannot use the sandbox: the bundle is then always probed, and a
// bad verdict refuses it.
bool OrvanelVST3Host::Impl::admitBundle(PluginScanner::Format format, const std::string& bundle,
                                        bool* sandboxed)
{
    if (sandboxed != nullptr)
        *sandboxed = pluginSandbox::mode() == pluginSandbox::everyPlugin;
    if (sandboxed != nullptr && *sandboxed)
        return true; // the sandbox is the probe
    PluginScanner::Verdict verdict;
    {
        // The probe is a process of its own: nothing of this one waits on it.
        messageThreadTurn::lendTurn();
        try
        {
            // An exception is caught here so that reclaimTurn below is reached in every case;
            // otherwise the turn would stay lent.
            verdict = scanner.vet(format, bundle);
        }
        catch (...)
        {
            // found is set because a bundle that is not found passes the check below, which a
            // probe that threw must not do.
            verdict.found = true;
            verdict.reason = "failed";
            verdict.detail = "The bundle could not be probed.";
        }
        messageThreadTurn::reclaimTurn();
    }
    if (!verdict.found || verdict.admitted)
        return true;
    // This comes before the refusals, so in this mode a bundle whose probe could not even start
    // goes to the sandbox too, and no error is set.
    if (sandboxed != nullptr && pluginSandbox::mode() == pluginSandbox::suspectBundles)
    {
        *sandboxed = true;
        return true;
    }
    if (verdict.probeNotStarted)
    {
        lastError = "The plug-in probe orvanel-plugin-probe could not be started; the plug-in is not loaded "
                    "into this process.";
        noteLoadDetail(bundle, verdict.detail.empty() ? std::string("the probe could not be started")
                                                      : verdict.detail);
        return false;
    }
    // Reasons other than a crash or a timeout are worded as a plain failure; the exact reason is
    // kept in the noted detail.
    const std::string finding = verdict.reason == "crashed"   ? "crashed"
                                : verdict.reason == "timeout" ? "did not answer"
                                                              : "failed";
    lastError = "The plug-in " + finding + " when it was scanned; it is not loaded into this process.";
    noteLoadDetail(bundle, verdict.reason + (verdict.detail.empty() ? std::string() : ": " + verdict.detail));
    return false;
}

// Handed to pluginCallBound::run for creations that were given up. Releasing the pointer skips the
// record's destructor, and a null record, as when the creation never started, needs nothing.
void OrvanelVST3Host::Impl::leaveCreation(Creation& made)
{
    (void)made.record.release();
}

// Runs create and reports its result on the calling thread. True means made.record holds a
// plug-in; on false no record may be used.
bool OrvanelVST3Host::Impl::createBounded(const std::string& bundle, std::function<Creation()> create,
                                          Creation& made)
{
    const int limitMs = scanner.getTimeoutMs();
    // The detail is cleared first, so that a reason left by an earlier load is not reported for
    // this one, and travels back inside the Creation because the work may run on another thread
    // than the one that reports it.
    auto work = [create = std::move(create)]()
    {
        clearLoadDetail();
        Creation creation = create();
        creation.detail = loadDetail();
        return creation;
    };
    // A JUCE plug-in whose editor attached it to the host's run loop takes
    // its message lock through the thread that serves that loop, which
    // would have to dispatch every window message meanwhile, beside the
    // creation: with an editor open the creation runs here, unbounded.
    bool editorOpen = false;
    {
        // The lock covers only this look at the windows. It is released before any plug-in code
        // runs, so a slow creation does not keep others from the host lock.
        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        for (const auto& [slotId, record] : plugins)
            editorOpen = editorOpen || record->editorWindow != nullptr;
    }
    const char* const behindOther =
        "A plug-in's creation that was given up earlier has not returned; no plug-in is "
        "created beside it.";
    if (editorOpen)
    {
        // Only tried, not waited for: this way has no time limit, and a given-up creation may hold
        // the lock for ever. Once gained, it is held until the work has returned, which keeps
        // creations one at a time here as well.
        std::unique_lock<std::mutex> serial(pluginCallBound::callLock(), std::try_to_lock);
        if (!serial.owns_lock())
        {
            lastError = behindOther;
            noteLoadDetail(bundle, "not created");
            return false;
        }
        made = work();
    }
    else
        switch (pluginCallBound::run<Creation>(limitMs, work, made, leaveCreation))
        {
        case pluginCallBound::Outcome::returned:
            break;
        // The creation had started, so a record may still come of it later; leaveCreation receives
        // it on that thread, and made stays as it was.
        case pluginCallBound::Outcome::notAnswered:
            lastError = "The plug-in did not answer within " + std::to_string(limitMs) + " ms.";
            noteLoadDetail(bundle, "its creation was given up; the thread that runs it is left to it");
            return false;
        // The creation never started and will not start later, so the same load can be asked for
        // again without a second copy appearing.
        case pluginCallBound::Outcome::behindOther:
            lastError = behindOther;
            noteLoadDetail(bundle, "not created");
            return false;
        }
    // An empty detail is not copied, so it does not replace one already noted on this thread.
    if (!made.detail.empty())
        setLoadDetail(made.detail);
    if (made.record == nullptr)
    {
        lastError = made.error;
        return false;
    }
    return true;
}
