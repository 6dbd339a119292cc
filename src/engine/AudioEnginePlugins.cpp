// The plug-in exports: VST3 and LV2 scans, instruments and effects loaded
// into slots, their parameters, state and editors.
#include "engine/AudioEngine.h"
#include "engine/EngineEvents.h"
#include "loaders/LoadDetail.h"
#include "plugins/sandbox/PluginSandbox.h"
#include "plugins/scan/Vst3ModuleFile.h"

// Passes plug-in calls on to pluginHost and turns their results into the engine's last error. The
// loaders share loadPluginAt, which fetches the format to prepare for, runs the given load with it
// and reports the outcome; what names the plug-in in the error detail and may be null. Loading an
// instrument clears its track first, while loading an effect leaves the track alone. Simple calls
// go through reportPluginHostCall and scans through reportScan, so the host's error text is read
// right after the call that set it.
template <class Load> bool AudioEngine::loadPluginAt(const char* what, Load&& load)
{
    clearLoadDetail();
    // Read once, so the rate and block size given to the plug-in and the offline note below come
    // from the same answer.
    const PluginFormat format = pluginFormat();
    if (load(format.sampleRate, format.blockSize))
    {
        // Prepared for the render: the live settings come back when it ends.
        if (format.forOfflineRender)
            offlineSession.notePluginLoaded();
        clearLastError();
        return true;
    }
    // The host may fail without leaving a text, so a general message stands in and the caller
    // never gets a failure with an empty error.
    const std::string& message = pluginHost.getLastError();
    setLoadError(message.empty() ? std::string("Plug-in could not be loaded.") : message, what);
    return false;
}

// The host call is the argument and has finished before this body runs, so getLastError speaks of
// that call. A success clears whatever error stood before.
bool AudioEngine::reportPluginHostCall(bool succeeded)
{
    if (succeeded)
        clearLastError();
    else
        setLastError(pluginHost.getLastError());
    return succeeded;
}

// The scan is over by the time this runs, and the event is posted for failed scans as well, so a
// host waiting for scanFinished is not left waiting. The format goes into the JSON unescaped, so
// callers must pass plain text such as VST3.
bool AudioEngine::reportScan(bool scanned, const char* format, const char* paths)
{
    EngineEvents::instance().post(std::string("{\"type\":\"scanFinished\",\"format\":\"") + format + "\"}");
    if (scanned)
        clearLastError();
    else
        setLoadError(pluginHost.getLastError(), paths);
    return scanned;
}

bool AudioEngine::scanVst3Path(const char* path)
{
    clearLoadDetail();
    return reportScan(pluginHost.scanPath(path), "VST3", path);
}

const char* AudioEngine::getVst3PluginsJson()
{
    // As specified: the catalogue reads empty until the first init (a scan
    // before it is kept).
    if (!everInitialised)
        return "{\"plugins\":[]}";
    return pluginHost.getCatalogueJson();
}

// The track is cleared before the path is looked at, so a refused or failed load leaves it without
// its former instrument.
bool AudioEngine::loadVst3(int32_t slotId, const char* path, int32_t trackId)
{
    clearTrackAndPlugins(trackId, false);
    std::string message;
    // Checks the module file before the host is asked to load it. An empty result means go on;
    // otherwise message is the short error and refusal its detail.
    const std::string refusal = vst3ModuleRefusal(path, &message);
    if (!refusal.empty())
    {
        setLastError(message, refusal);
        return false;
    }
    // The lambda can capture by reference because loadPluginAt runs it before returning and does
    // not keep it.
    return loadPluginAt(path, [&](double rate, int size)
                        { return pluginHost.loadPlugin(slotId, path, trackId, rate, size); });
}

bool AudioEngine::openVst3Editor(int32_t slotId)
{
    return reportPluginHostCall(pluginHost.openEditor(slotId));
}

bool AudioEngine::setVst3Parameter(int32_t slotId, int32_t parameterIndex, float value)
{
    return reportPluginHostCall(pluginHost.setParameter(slotId, parameterIndex, value));
}

bool AudioEngine::setVst3ParameterText(int32_t slotId, int32_t parameterIndex, const char* text)
{
    return reportPluginHostCall(pluginHost.setParameterText(slotId, parameterIndex, text));
}

// Has no failure case: it reports success whether or not the track held a plug-in.
bool AudioEngine::unloadVst3ForTrack(int32_t trackId)
{
    pluginHost.unloadTrack(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::scanLv2Plugins(const char* paths)
{
    clearLoadDetail();
    return reportScan(pluginHost.scanLv2(paths), "LV2", paths);
}

const char* AudioEngine::getLv2PluginsJson()
{
    return pluginHost.getLv2CatalogueJson();
}

bool AudioEngine::loadLv2(int32_t slotId, const char* uri, int32_t trackId)
{
    // Cleared first, as in loadVst3, but there is no module file check, since the plug-in is named
    // by a URI.
    clearTrackAndPlugins(trackId, false);
    return loadPluginAt(uri, [&](double rate, int size)
                        { return pluginHost.loadLv2(slotId, uri, trackId, rate, size); });
}

bool AudioEngine::loadLv2Effect(int32_t slotId, const char* uri, int32_t trackId, int32_t position)
{
    return loadPluginAt(uri, [&](double rate, int size)
                        { return pluginHost.loadLv2Effect(slotId, uri, trackId, position, rate, size); });
}

const char* AudioEngine::getPluginScanFailuresJson()
{
    return pluginHost.getScanFailuresJson();
}

bool AudioEngine::setPluginScanTimeoutMs(int milliseconds)
{
    // Zero is refused along with negative values; 1 is the smallest limit that gets through.
    if (milliseconds <= 0)
    {
        setLastError("Plug-in scan time limit must be at least 1 ms.");
        return false;
    }
    pluginHost.setScanTimeoutMs(milliseconds);
    clearLastError();
    return true;
}

// Hands back the host's answer as it is and does not touch the last error, unlike the calls around
// it.
bool AudioEngine::dispatchEditorMessages(int maxMilliseconds)
{
    return pluginHost.dispatchEditorMessages(maxMilliseconds);
}

bool AudioEngine::loadVst3Effect(int32_t slotId, const char* path, int32_t trackId, int32_t position)
{
    // With a null name, a failure is reported with the host's message and no path as detail.
    return loadPluginAt(nullptr, [&](double rate, int size)
                        { return pluginHost.loadEffect(slotId, path, trackId, position, rate, size); });
}

bool AudioEngine::loadMasterVst3Effect(int32_t slotId, const char* path, int32_t position)
{
    return loadPluginAt(nullptr, [&](double rate, int size)
                        { return pluginHost.loadMasterEffect(slotId, path, position, rate, size); });
}

bool AudioEngine::unloadVst3Slot(int32_t slotId)
{
    return reportPluginHostCall(pluginHost.unloadSlot(slotId));
}

// The description is stored and returned in either case; a caller learns from the last error
// whether the slot was found. The pointer holds until the next call.
const char* AudioEngine::getVst3ParametersJson(int32_t slotId)
{
    bool found = false;
    parametersResult = pluginHost.describeParameters(slotId, found);
    if (found)
        clearLastError();
    else
        setLastError(pluginHost.getLastError());
    return parametersResult.c_str();
}

const char* AudioEngine::getVst3StateBase64(int32_t slotId)
{
    // Fetched into a local string, so that a call that fails halfway cannot leave part of a state
    // in stateResult.
    std::string state;
    if (pluginHost.getState(slotId, state))
    {
        stateResult = std::move(state);
        clearLastError();
    }
    else
    {
        // After a failure the caller gets an empty string, not null and not the state of an
        // earlier slot.
        stateResult.clear();
        setLastError(pluginHost.getLastError());
    }
    return stateResult.c_str();
}

bool AudioEngine::setVst3StateBase64(int32_t slotId, const char* state)
{
    return reportPluginHostCall(pluginHost.setState(slotId, state));
}

bool AudioEngine::scheduleVst3ParameterSamples(int32_t slotId, int32_t parameterIndex, float value,
                                               int64_t sampleTime)
{
    return reportPluginHostCall(pluginHost.scheduleParameter(slotId, parameterIndex, value, sampleTime));
}

bool AudioEngine::setPluginSandbox(int mode)
{
    // The mode is set through a free function rather than on pluginHost, and setMode itself
    // decides which values are accepted.
    if (!pluginSandbox::setMode(mode))
    {
        setLastError("The plug-in sandbox mode must be 0, 1 or 2.");
        return false;
    }
    clearLastError();
    return true;
}
