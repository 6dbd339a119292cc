#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "devices/JackClientLink.h"
#include "engine/EngineEvents.h"

#include "core/ForkedChild.h"
#include "loaders/LoadDetail.h"
#include "loaders/SampleStreamer.h"

#include <atomic>
#include <mutex>

namespace
{
// The plug-in host's events, on whichever thread they happen (the audio
// thread too): into the events' real-time ring.
void postPluginEvent(const PluginEvent& event, void*) noexcept
{
    EngineEvents::RealtimeEvent posted;
    posted.kind = event.kind == PluginEvent::Kind::latencyChanged
                      ? EngineEvents::RealtimeKind::pluginLatencyChanged
                  : event.kind == PluginEvent::Kind::late ? EngineEvents::RealtimeKind::pluginLate
                                                          : EngineEvents::RealtimeKind::pluginCrashed;
    posted.value = event.latency;
    posted.previous = event.previousLatency;
    posted.trackId = event.trackId;
    posted.slotId = event.slotId;
    posted.hasTrack = !event.master;
    EngineEvents::instance().postRealtime(posted);
}
} // namespace

AudioEngine::AudioEngine()
{
    // Offline renders need no device: the renderer and the timeline are
    // wired from the start.
    wireRenderer();
    // The sample reader is made now, so that it outlives the engine (statics
    // end in the reverse order of their making): an offline render still
    // ending at exit may wait for it.
    sampleStreamer();
    // The engine's events exist before any device does: they are the
    // devices' event sink.
    (void)EngineEvents::instance();
    setRenderThreads(0);
}

void AudioEngine::setRenderThreads(int count)
{
    if (count < 0)
    {
        setLastError("The render thread count must be 0 or more.");
        return;
    }
    clearLastError();
    const int threads = RenderWorkerPool::resolveThreadCount(count);
    if (threads == renderThreadsInUse)
        return;
    std::unique_ptr<RenderWorkerPool> pool;
    if (threads > 1)
        pool = std::make_unique<RenderWorkerPool>(threads);
    renderThreadsInUse = pool != nullptr ? pool->threadCount() : 1;
    // The pool it let go comes back in pool and is stopped here.
    commands.postAndWait(rendercmd::SwapWorkerPool{callback.getRenderer(), pool});
}

void AudioEngine::retireRenderWorkers()
{
    if (ForkedChild::isForkedChild())
        return; // the parent's workers are not in this process
    std::unique_ptr<RenderWorkerPool> none;
    commands.postAndWait(rendercmd::SwapWorkerPool{callback.getRenderer(), none});
    none.reset();
    renderThreadsInUse = 1;
}

AudioEngine::~AudioEngine()
{
    // The device must stop calling the callback before the components it
    // reaches are destroyed; plug-ins go before JUCE's own statics do.
    try
    {
        // Only a link that was given the sink (asking the device layer for
        // one now would create its device types, and threads, at exit).
        if (midiLink != nullptr)
            midiLink->setMidiSink(nullptr);
        JackClientLink::makeRequestsInline();
        midiClipBook.clear(); // its thread has nothing left to publish
        cancelOfflineRender();
        devices.shutdown();
        commands.setRendererActive(false);
        // The workers end before the plug-ins they ran do (and before their
        // modules unload), so no thread outlives code it has run.
        retireRenderWorkers();
        pluginHost.shutdown();
        pluginHost.setCommandQueue(nullptr);
    }
    catch (...)
    {
    }
}

namespace
{
std::atomic<bool (*)() noexcept> exportRunsElsewhere{nullptr};
} // namespace

void setExportRunsElsewhereCheck(bool (*check)() noexcept) noexcept
{
    exportRunsElsewhere.store(check);
}

AudioEngine& theEngine()
{
    // JUCE keeps the list of its DeletedAtShutdown objects in a function-local
    // static made on first use. Made after the engine, the list would be
    // destroyed before it when the library unloads, and the engine's
    // destructor, which shuts JUCE's GUI layer down, would walk a destroyed
    // list. One such object made and deleted here creates the list first, so
    // the list outlives the engine.
    static const bool frameworkListFirst = []
    {
        struct First : juce::DeletedAtShutdown
        {
        };
        delete new First;
        return true;
    }();
    (void)frameworkListFirst;
    // A child forked from a host that runs the engine has copies of its
    // devices but not their threads: destroying them there would wait for
    // threads that only the parent has, so the child leaves the engine to
    // the end of its process.
    struct Instance
    {
        AudioEngine* engine = new AudioEngine();
        ~Instance()
        {
            bool (*const runsElsewhere)() noexcept = exportRunsElsewhere.load();
            if (!ForkedChild::isForkedChild() && (runsElsewhere == nullptr || !runsElsewhere()))
                delete engine;
        }
    };
    static Instance instance;
    return *instance.engine;
}

void AudioEngine::setLastError(const std::string& message, const std::string& detail)
{
    takeDeviceFailure();
    if (&message != &lastError)
        lastError = message;
    if (&detail != &lastErrorDetail)
        lastErrorDetail = detail;
}

void AudioEngine::setLoadError(const std::string& message, const char* path)
{
    std::string detail = loadDetail();
    if (detail.empty() && path != nullptr && path[0] != '\0')
        detail = std::string(path) + ": " + message;
    setLastError(message, detail);
}

void AudioEngine::resetLiveQueue() noexcept
{
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    midiQueue.reset();
}

void AudioEngine::takeDeviceFailure() const noexcept
{
    try
    {
        const std::string failure = devices.getDeviceError();
        if (failure == reportedDeviceFailure)
            return;
        reportedDeviceFailure = failure;
        if (!failure.empty())
            lastError = failure;
    }
    catch (...)
    {
    }
}

void AudioEngine::wireRenderer() noexcept
{
    BlockRenderer& renderer = callback.getRenderer();
    renderer.setMidiQueue(&midiQueue);
    renderer.setTimedMidiQueue(&timedMidi);
    renderer.setSampler(&sampler);
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setClips(&clips);
    renderer.setMidiClips(&midiClips);
    renderer.setMixer(&mixer);
    renderer.setPluginHost(&pluginHost.renderer());
    renderer.setTrackMeters(&trackMeters);
    renderer.setCommandQueue(&commands);
    pluginHost.setCommandQueue(&commands);
    pluginHost.setEventSink(postPluginEvent, nullptr);
}

void AudioEngine::followDeviceState()
{
    // A running offline render is the renderer whatever the device does.
    commands.setRendererActive(devices.isRunning() || offlineRenderer.isRunning());
}

void AudioEngine::ensureSamplerTrack(int32_t trackId)
{
    if (samplerTracks.count(trackId) != 0)
        return;
    samplerTracks.insert(trackId);
    commands.post(rendercmd::AdoptTrack{sampler, trackId, NativeSampler::makeTrackRecord()});
}

void AudioEngine::applyDeviceFormat(double sampleRate, int blockSize)
{
    settleOfflineRender();
    if (offlineSession.isEngaged())
    {
        offlineSession.setLiveFormat(sampleRate, blockSize);
        return;
    }
    transport.setSampleRate(sampleRate);
    pluginHost.setAudioSettings(sampleRate, blockSize);
}

AudioEngine::PluginFormat AudioEngine::livePluginFormat() const
{
    PluginFormat format;
    format.sampleRate = devices.getCurrentSampleRate();
    format.blockSize = devices.getCurrentBufferSize();
    return format;
}

AudioEngine::PluginFormat AudioEngine::pluginFormat()
{
    settleOfflineRender();
    if (!offlineSession.isEngaged())
        return livePluginFormat();
    PluginFormat format;
    format.sampleRate = offlineSession.getRenderSampleRate();
    format.blockSize = offlineSession.getRenderBlockSize();
    format.forOfflineRender = true;
    return format;
}

void AudioEngine::resetTimeline()
{
    transport.setPositionSamples(0);
    scheduler.clearNotes();
    pluginHost.clearScheduledParameters();
    clipIds.clear();
    commands.post(rendercmd::ClearAudioClips{clips});
    midiClipBook.clear();
    commands.post(rendercmd::ClearMidiClips{midiClips});
}

bool AudioEngine::initAudioEngine()
{
    // Notes scheduled before the first init are discarded by it (an offline
    // render before it plays them), as live notes sent before it are.
    if (!everInitialised)
    {
        scheduler.clearNotes();
        everInitialised = true;
    }
    // A device that stopped by itself and opens again is announced.
    const bool wasLost = !devices.getDeviceError().empty();
    const bool opened = devices.initialise(&callback);
    followDeviceState();
    if (!opened)
    {
        setLastError(devices.getLastError());
        return false;
    }
    if (devices.getDeviceError().empty())
        EngineEvents::instance().setDeviceLost(false);
    if (wasLost && devices.getDeviceError().empty())
        EngineEvents::instance().post("{\"type\":\"deviceRestored\"}");
    pluginHost.ensureInitialised();
    resetLiveQueue();
    const double sampleRate = devices.getCurrentSampleRate();
    const int bufferSize = devices.getCurrentBufferSize();
    callback.prepare(sampleRate, bufferSize);
    applyDeviceFormat(sampleRate, bufferSize);
    initialized = true;
    clearLastError();
    return true;
}

bool AudioEngine::startAudio()
{
    if (!initialized)
    {
        setLastError("Audio engine is not initialized.");
        return false;
    }
    sampleStreamer().ensureReader(); // a child made by fork() has none yet
    // Marked before the callback can run, so commands queue from then on.
    commands.setRendererActive(true);
    const bool started = devices.start(&callback);
    followDeviceState();
    if (started)
        return true;
    setLastError(devices.getLastError());
    return false;
}

void AudioEngine::stopAudio()
{
    devices.stop();
    followDeviceState();
    callback.audioDeviceStopped();
}

void AudioEngine::shutdownAudioEngine()
{
    EngineEvents::instance().setDeviceLost(false); // closed, not lost
    cancelOfflineRender();
    devices.stop();
    followDeviceState();
    callback.audioDeviceStopped();
    // A forked child's plug-ins and windows are the parent's (one X
    // connection for both): closing them would break the parent's.
    if (!ForkedChild::isForkedChild())
        pluginHost.shutdown();
    devices.shutdown();
    followDeviceState();
    commands.post(rendercmd::SilenceAllVoices{sampler, callback.getRenderer()});
    resetLiveQueue();
    resetTimeline();
    trackMeters.clear();
    initialized = false;
}
