// ResetAudioEngine: the engine as a freshly loaded library has it, so that
// one process can run independent sessions one after another.

#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "loaders/LoadDetail.h"
#include "loaders/SampleStreamer.h"

bool AudioEngine::resetAudioEngine()
{
    shutdownAudioEngine();
    // Nothing renders from here on, so the components are changed directly.
    std::string failure;
    if (!offlineRenderer.forgetOutcome())
        failure = "The offline render could not be stopped.";
    // A forked child leaves the parent's plug-ins alone (see shutdown).
    if (pluginHost.hasPlugins() && failure.empty())
        failure = "The plug-ins of the parent process stay loaded in a forked child.";

    // Track records go with their samples, instruments and channel states;
    // they are freed here, after the command that took them.
    commands.post(rendercmd::TakeAllTracks{sampler});
    samplerTracks.clear();
    commands.runExclusive([this] { mixer.resetToDefaults(); });
    resetMasterEffects();
    trackMeters.clear();

    transport.stop();
    transport.setBpm(120.0);
    transport.setSampleRate(44100.0);
    transport.setPositionSamples(0);
    transport.clearLoop();

    devices.resetRequests();
    reportedDeviceFailure.clear();
    callback.prepare(44100.0, 512);
    callback.setTestTone(false, 440.0f, 0.1f);

    pluginHost.forgetScans();
    pluginHost.resetCounts();

    setRenderThreads(0);
    ::setSamplePreloadFrames(defaultSamplePreloadFrames);
    streamUnderrunsAtReset = sampleStreamer().underrunCount();
    // Notes scheduled before the next InitAudioEngine are discarded by it, as
    // after loading.
    everInitialised = false;

    clearLoadDetail();
    if (!failure.empty())
    {
        setLastError(failure);
        return false;
    }
    clearLastError();
    return true;
}
