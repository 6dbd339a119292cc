#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "devices/JackClientLink.h"
#include "engine/EngineEvents.h"

#include "core/ForkedChild.h"
#include "core/JsonText.h"
#include "core/SysexFragments.h"
#include "devices/JackClientLink.h"
#include "loaders/InstrumentLoader.h"
#include "loaders/LoadDetail.h"
#include "loaders/SampleFileCache.h"
#include "loaders/SampleStreamer.h"
#include "loaders/StreamFile.h"
#include "loaders/WavReader.h"
#include "plugins/scan/Vst3ModuleFile.h"
#include "render/PresetLoader.h"
#include "render/TimelineScale.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace
{
// A WAV file's frames as samples and clips play them, shared with every other
// track or clip that plays the same file.
bool readSharedWav(const char* path, SampleBufferPtr& buffer, std::string& error)
{
    LoadedInstrument loaded;
    const bool read = loadSharedSampleFile(path, SampleFileUse::WavFrames, 0, loaded, error,
                                           [path](LoadedInstrument& fresh, std::string& readError)
                                           {
                                               fresh.sample = std::make_shared<OrvanelSampleBuffer>();
                                               return readWavFile(*fresh.sample, path, readError,
                                                                  streamingWavReadOptions());
                                           });
    buffer = read ? std::move(loaded.sample) : nullptr;
    return read;
}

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
const char* const deviceStoppedRefusal = "The audio device has stopped: live notes are not played.";
const char* const invalidSysexMessage = "Invalid system exclusive message.";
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

template <class Load> bool AudioEngine::loadPluginAt(const char* what, Load&& load)
{
    clearLoadDetail();
    const PluginFormat format = pluginFormat();
    if (load(format.sampleRate, format.blockSize))
    {
        // Prepared for the render: the live settings come back when it ends.
        if (format.forOfflineRender)
            offlineSession.notePluginLoaded();
        clearLastError();
        return true;
    }
    const std::string& message = pluginHost.getLastError();
    setLoadError(message.empty() ? std::string("Plug-in could not be loaded.") : message, what);
    return false;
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

const char* AudioEngine::getEngineStatusJson()
{
    const double latencyMs = devices.getCurrentLatencyMs();
    const int bufferSize = devices.getCurrentBufferSize();
    const double sampleRate = devices.getCurrentSampleRate();
    const std::string outputDevice = devices.getCurrentOutputDeviceName();
    const std::string driverType = devices.getCurrentDriverType();
    const int pluginLatency = pluginHost.getLatencySamples();
    return buildStatusJson(driverType.c_str(), outputDevice.c_str(), sampleRate, bufferSize, latencyMs,
                           pluginLatency);
}

const char* AudioEngine::buildStatusJson(const char* driverType, const char* outputDeviceName,
                                         double sampleRate, int bufferSize, double latencyMs,
                                         int pluginLatencySamples)
{
    std::string text;
    text.reserve(192);
    text += "{\"playing\":";
    appendJsonBool(text, transport.isPlaying());
    text += ",\"bpm\":";
    appendJsonNumber(text, transport.getBpm());
    text += ",\"positionSamples\":";
    appendJsonInt(text, transport.getPositionSamples());
    text += ",\"driver\":\"";
    appendJsonEscaped(text, driverType != nullptr ? driverType : "");
    text += "\",\"outputDevice\":\"";
    appendJsonEscaped(text, outputDeviceName != nullptr ? outputDeviceName : "");
    text += "\",\"sampleRate\":";
    appendJsonNumber(text, sampleRate);
    text += ",\"bufferSize\":";
    appendJsonInt(text, bufferSize);
    text += ",\"latencyMs\":";
    appendJsonNumber(text, latencyMs);
    text += ",\"pluginLatencySamples\":";
    appendJsonInt(text, pluginLatencySamples);
    text += ",\"streamUnderruns\":";
    appendJsonInt(text, static_cast<int64_t>(sampleStreamer().underrunCount() - streamUnderrunsAtReset));
    text += ",\"midiInputSysexDropped\":";
    appendJsonInt(text, midiLink != nullptr ? static_cast<int64_t>(midiLink->droppedSysexCount()) : 0);
    text += ",\"renderThreads\":";
    appendJsonInt(text, renderThreadsInUse);
    int64_t loopStart = 0;
    int64_t loopEnd = 0;
    // Once a loop has been set (its end is then after its start).
    if (const bool looping = transport.getLoop(loopStart, loopEnd); loopEnd > loopStart)
    {
        text += ",\"loop\":{\"enabled\":";
        appendJsonBool(text, looping);
        text += ",\"startSample\":";
        appendJsonInt(text, loopStart);
        text += ",\"endSample\":";
        appendJsonInt(text, loopEnd);
        text += "}";
    }
    // Only once a render gave up on a plug-in inside its processing: how
    // many track jobs it gave up, and how many have not returned yet.
    if (const uint64_t late = pluginHost.getPluginJobsGivenUp(); late != 0)
    {
        text += ",\"pluginsLate\":";
        appendJsonInt(text, static_cast<int64_t>(late));
        text += ",\"pluginsHeld\":";
        appendJsonInt(text, pluginHost.getPluginJobsHeld());
    }
    // Only once the engine changed the host process's limit.
    if (const uint64_t raisedTo = StreamFile::openFileLimitRaisedTo(); raisedTo != 0)
    {
        text += ",\"openFileLimitRaisedFrom\":";
        appendJsonInt(text, static_cast<int64_t>(StreamFile::openFileLimitRaisedFrom()));
        text += ",\"openFileLimitRaisedTo\":";
        appendJsonInt(text, static_cast<int64_t>(raisedTo));
    }
    const std::string deviceError = devices.getDeviceError();
    if (!deviceError.empty())
    {
        text += ",\"deviceError\":\"";
        appendJsonEscaped(text, deviceError);
        text += "\"";
    }
    text += "}";
    statusJson = std::move(text);
    return statusJson.c_str();
}

void AudioEngine::setSamplePreloadFrames(int frames)
{
    if (frames < 0)
    {
        setLastError("Sample preload must be 0 frames or more.");
        return;
    }
    ::setSamplePreloadFrames(frames);
}

bool AudioEngine::setSampleRate(double sampleRate)
{
    if (!devices.setSampleRate(sampleRate))
    {
        setLastError("Unsupported sample rate.");
        return false;
    }
    const double rate = devices.getCurrentSampleRate();
    const int size = devices.getCurrentBufferSize();
    callback.prepare(rate, size);
    applyDeviceFormat(rate, size);
    return true;
}

bool AudioEngine::setBufferSize(int bufferSize)
{
    if (!devices.setBufferSize(bufferSize))
    {
        setLastError("Unsupported buffer size.");
        return false;
    }
    const double rate = devices.getCurrentSampleRate();
    const int size = devices.getCurrentBufferSize();
    callback.prepare(rate, size);
    applyDeviceFormat(rate, size);
    return true;
}

bool AudioEngine::playTestTone(float frequencyHz, float level)
{
    if (!initialized)
    {
        setLastError("Audio engine is not initialized.");
        return false;
    }
    callback.setTestTone(true, frequencyHz, level);
    return true;
}

void AudioEngine::stopTestTone()
{
    callback.setTestTone(false, 440.0f, 0.0f);
}

bool AudioEngine::deviceTakesNotes() noexcept
{
    if (!EngineEvents::instance().isDeviceLost())
        return true;
    liveRefusal.store(deviceStoppedRefusal, std::memory_order_release);
    EngineEvents::instance().postRealtime(EngineEvents::RealtimeKind::deviceLost, 0);
    return false;
}

bool AudioEngine::sendMidiMessageAt(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                                    int64_t timelineSample) noexcept
{
    if (!isValidChannelMessage(status, data1, data2))
    {
        liveRefusal.store("Invalid MIDI message.", std::memory_order_release);
        return false;
    }
    if (!deviceTakesNotes())
        return false;
    TimedMidiMessage message;
    message.timelineSample = timelineSample;
    message.trackId = trackId;
    message.status = static_cast<uint8_t>(status);
    message.data1 = static_cast<uint8_t>(data1);
    message.data2 = static_cast<uint8_t>(data2);
    return timedMidi.push(message);
}

bool AudioEngine::sendMidiNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity)
{
    // The export refuses notes outside MIDI's range with their message first.
    if (!isValidNote(channel, note) || !deviceTakesNotes())
        return false;
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushNoteOn(trackId, channel, note, velocity);
}

bool AudioEngine::sendMidiNoteOff(int32_t trackId, int32_t channel, int32_t note)
{
    // The export refuses notes outside MIDI's range with their message first.
    if (!isValidNote(channel, note) || !deviceTakesNotes())
        return false;
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushNoteOff(trackId, channel, note);
}

bool AudioEngine::sendMidiMessage(int32_t trackId, int32_t status, int32_t data1, int32_t data2)
{
    // The export refuses invalid bytes with their message before this.
    if (!isValidChannelMessage(status, data1, data2))
        return false;
    if (!deviceTakesNotes())
        return false;
    const ScheduledNote event = channelMessageEvent(0, trackId, status, data1, data2);
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    if (!isNoteEvent(event))
        return midiQueue.pushMessage(trackId, status, data1, data2);
    if (event.isNoteOn)
        return midiQueue.pushNoteOn(trackId, event.channel, event.note, event.velocity);
    return midiQueue.pushNoteOff(trackId, event.channel, event.note);
}

void AudioEngine::wantScheduledPreset(int32_t trackId, int32_t status, int32_t data1, int32_t data2)
{
    // A program change scheduled ahead: its preset is built before it plays.
    const int channel = status & 0x0F;
    if ((status & 0xF0) == 0xB0 && data1 == 0)
        scheduledBankMsb[channel] = data2;
    if ((status & 0xF0) != 0xC0)
        return;
    const auto found = trackPresets.find(trackId);
    if (found == trackPresets.end())
        return;
    if (std::shared_ptr<PresetEntries> entries = found->second.lock())
    {
        const MidiClipEvent change = messageEvent(status, data1, data2, 0);
        MidiClipEvent bankSelect = messageEvent(0xB0 | channel, 0, scheduledBankMsb[channel], 0);
        PresetLoader::instance().wantProgramChanges(*entries, {bankSelect, change});
    }
}

bool AudioEngine::sendMidiSysex(int32_t trackId, const unsigned char* data, int length)
{
    if (!isValidSysex(data, length))
    {
        liveRefusal.store(invalidSysexMessage, std::memory_order_release);
        return false;
    }
    if (!deviceTakesNotes())
        return false;
    NoteEvent fragments[maxSysexFragments];
    const int count = sysexFragmentCount(length);
    for (int i = 0; i < count; ++i)
    {
        const ScheduledNote f = sysexFragment(0, trackId, data, length, i);
        fragments[i] = {trackId, 0, f.note, 0.0f, NoteEvent::messageKind(f.status, f.data1, f.data2)};
    }
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushAll(fragments, static_cast<size_t>(count));
}

bool AudioEngine::scheduleMidiSysexSamples(int32_t trackId, const unsigned char* data, int length,
                                           int64_t sampleTime)
{
    if (!isValidSysex(data, length))
    {
        setLastError(invalidSysexMessage);
        return false;
    }
    const int count = sysexFragmentCount(length);
    for (int i = 0; i < count; ++i)
        if (!scheduler.addEvent(sysexFragment(sampleTime < 0 ? 0 : sampleTime, trackId, data, length, i)))
        {
            // The fragments stored so far make a broken run, which every
            // receiver drops.
            setLastError("Scheduled event could not be stored.");
            return false;
        }
    return true;
}

bool AudioEngine::scheduleMidiMessageSamples(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                                             int64_t sampleTime)
{
    if (!isValidChannelMessage(status, data1, data2))
    {
        setLastError("Invalid MIDI message.");
        return false;
    }
    if (scheduler.addEvent(
            channelMessageEvent(sampleTime < 0 ? 0 : sampleTime, trackId, status, data1, data2)))
    {
        wantScheduledPreset(trackId, status, data1, data2);
        return true;
    }
    setLastError("Scheduled event could not be stored.");
    return false;
}

void AudioEngine::scheduleMidiNoteSamples(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                          int64_t startSample, int64_t lengthSamples)
{
    // A note outside MIDI's range has no message to become: not scheduled.
    if (isValidNote(channel, note) && !scheduler.addNote(trackId, channel, note, velocity,
                                                         startSample < 0 ? 0 : startSample, lengthSamples))
        setLastError("Scheduled event could not be stored.");
}

void AudioEngine::scheduleMidiNoteBeats(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                        double startBeat, double lengthBeats)
{
    const int64_t length = transport.beatsToSamples(lengthBeats);
    const int64_t start = transport.beatsToSamples(startBeat);
    scheduleMidiNoteSamples(trackId, channel, note, velocity, start, length);
}

bool AudioEngine::createSamplerTrack(int32_t trackId)
{
    ensureSamplerTrack(trackId);
    return true;
}

void AudioEngine::setTrackVolume(int32_t trackId, float volume)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackVolume{sampler, trackId, volume});
}

void AudioEngine::setTrackPan(int32_t trackId, float pan)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackPan{sampler, trackId, pan});
}

bool AudioEngine::setTrackInterpolation(int32_t trackId, int quality)
{
    if (quality < 0 || quality > 2)
    {
        setLastError("Interpolation quality must be 0 (linear), 1 (cubic) or 2 (sinc).");
        return false;
    }
    clearLastError();
    ensureSamplerTrack(trackId);
    commands.post([this, trackId, quality]() noexcept
                  { sampler.setTrackInterpolation(trackId, static_cast<Interpolation>(quality)); });
    return true;
}

void AudioEngine::setTrackMute(int32_t trackId, bool mute)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackMute{sampler, trackId, mute});
}

void AudioEngine::setTrackSolo(int32_t trackId, bool solo)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackSolo{sampler, trackId, solo});
}

void AudioEngine::clearTrackAndPlugins(int32_t trackId, bool withEffects)
{
    if (samplerTracks.count(trackId) != 0)
        commands.post(rendercmd::ClearTrack{sampler, trackId});
    if (withEffects)
        pluginHost.unloadTrack(trackId);
    else
        pluginHost.unloadInstrument(trackId);
}

void AudioEngine::installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                                double pitchCorrectionCents)
{
    ensureSamplerTrack(trackId);
    // The command keeps the buffer it swaps out, to be freed on this side.
    commands.post(
        rendercmd::InstallSample{sampler, trackId, std::move(sample), rootKey, pitchCorrectionCents});
}

bool AudioEngine::clearTrackInstrument(int32_t trackId)
{
    clearTrackAndPlugins(trackId, true);
    clearLastError();
    return true;
}

bool AudioEngine::loadInstrumentToTrack(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId, false);
    std::string error;
    LoadedInstrument loaded;
    clearLoadDetail();
    if (!loadSharedSampleFile(path, SampleFileUse::Instrument, rootKey, loaded, error,
                              [&](LoadedInstrument& read, std::string& readError)
                              { return loadInstrumentFile(path, rootKey, read, readError); }))
    {
        setLoadError(error.empty() ? std::string("Instrument could not be loaded.") : error, path);
        return false;
    }
    if (!loaded.sample || !loaded.sample->isValid())
    {
        setLastError("Instrument loader returned no valid sample data.");
        return false;
    }
    installSample(trackId, std::move(loaded.sample), loaded.rootKey, loaded.pitchCorrectionCents);
    clearLastError();
    return true;
}

bool AudioEngine::loadSampleToInstrument(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId, false);
    std::string error;
    SampleBufferPtr buffer;
    clearLoadDetail();
    if (!readSharedWav(path, buffer, error))
    {
        setLoadError(error, path);
        return false;
    }
    installSample(trackId, std::move(buffer), rootKey);
    clearLastError();
    return true;
}

bool AudioEngine::addAudioClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample,
                               int64_t sourceOffset, int64_t lengthSamples)
{
    std::string error;
    // A failure leaves any clip stored under clipId as it was.
    SampleBufferPtr buffer;
    clearLoadDetail();
    if (!readSharedWav(path, buffer, error))
    {
        setLoadError(error.empty() ? std::string("Audio clip could not be loaded.") : error, path);
        return false;
    }
    clipIds.insert(clipId);
    commands.post(rendercmd::InsertAudioClip{
        clips, AudioClipStore::makeClipRecord(clipId, trackId, std::move(buffer), startSample, sourceOffset,
                                              lengthSamples)});
    clearLastError();
    return true;
}

bool AudioEngine::removeAudioClip(int32_t clipId)
{
    if (clipIds.erase(clipId) == 0)
        return false;
    commands.post(rendercmd::RemoveAudioClip{clips, clipId});
    return true;
}

bool AudioEngine::setAudioClipGain(int32_t clipId, float gain)
{
    if (clipIds.count(clipId) == 0)
        return false;
    commands.post(rendercmd::SetAudioClipGain{clips, clipId, gain});
    return true;
}

const char* AudioEngine::getMixerMetersJson()
{
    std::string text = mixer.takeMetersJson();
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    text += ",\"tracks\":[";
    bool first = true;
    for (const TrackMeters::Peak& peak : trackMeters.takeSnapshot())
    {
        if (!first)
            text += ',';
        first = false;
        text += "{\"id\":";
        appendJsonInt(text, peak.trackId);
        text += ",\"left\":";
        appendJsonNumber(text, peak.left);
        text += ",\"right\":";
        appendJsonNumber(text, peak.right);
        text += ",\"peakLeft\":";
        appendJsonNumber(text, peak.heldLeft);
        text += ",\"peakRight\":";
        appendJsonNumber(text, peak.heldRight);
        text += '}';
    }
    text += "]}";
    metersResult = std::move(text);
    return metersResult.c_str();
}

bool AudioEngine::scanVst3Path(const char* path)
{
    clearLoadDetail();
    const bool scanned = pluginHost.scanPath(path);
    EngineEvents::instance().post("{\"type\":\"scanFinished\",\"format\":\"VST3\"}");
    if (scanned)
    {
        clearLastError();
        return true;
    }
    setLoadError(pluginHost.getLastError(), path);
    return false;
}

const char* AudioEngine::getVst3PluginsJson()
{
    // As specified: the catalogue reads empty until the first init (a scan
    // before it is kept).
    if (!everInitialised)
        return "{\"plugins\":[]}";
    return pluginHost.getCatalogueJson();
}

bool AudioEngine::loadVst3(int32_t slotId, const char* path, int32_t trackId)
{
    clearTrackAndPlugins(trackId, false);
    std::string message;
    const std::string refusal = vst3ModuleRefusal(path, &message);
    if (!refusal.empty())
    {
        setLastError(message, refusal);
        return false;
    }
    return loadPluginAt(path, [&](double rate, int size)
                        { return pluginHost.loadPlugin(slotId, path, trackId, rate, size); });
}

bool AudioEngine::openVst3Editor(int32_t slotId)
{
    if (pluginHost.openEditor(slotId))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::setVst3Parameter(int32_t slotId, int32_t parameterIndex, float value)
{
    if (pluginHost.setParameter(slotId, parameterIndex, value))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::setVst3ParameterText(int32_t slotId, int32_t parameterIndex, const char* text)
{
    if (pluginHost.setParameterText(slotId, parameterIndex, text))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::unloadVst3ForTrack(int32_t trackId)
{
    pluginHost.unloadTrack(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::scanLv2Plugins(const char* paths)
{
    clearLoadDetail();
    const bool scanned = pluginHost.scanLv2(paths);
    EngineEvents::instance().post("{\"type\":\"scanFinished\",\"format\":\"LV2\"}");
    if (scanned)
    {
        clearLastError();
        return true;
    }
    setLoadError(pluginHost.getLastError(), paths);
    return false;
}

const char* AudioEngine::getLv2PluginsJson()
{
    return pluginHost.getLv2CatalogueJson();
}

bool AudioEngine::loadLv2(int32_t slotId, const char* uri, int32_t trackId)
{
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
    if (milliseconds <= 0)
    {
        setLastError("Plug-in scan time limit must be at least 1 ms.");
        return false;
    }
    pluginHost.setScanTimeoutMs(milliseconds);
    clearLastError();
    return true;
}

bool AudioEngine::dispatchEditorMessages(int maxMilliseconds)
{
    return pluginHost.dispatchEditorMessages(maxMilliseconds);
}

bool AudioEngine::loadVst3Effect(int32_t slotId, const char* path, int32_t trackId, int32_t position)
{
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
    if (pluginHost.unloadSlot(slotId))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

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
    std::string state;
    if (pluginHost.getState(slotId, state))
    {
        stateResult = std::move(state);
        clearLastError();
    }
    else
    {
        stateResult.clear();
        setLastError(pluginHost.getLastError());
    }
    return stateResult.c_str();
}

bool AudioEngine::setVst3StateBase64(int32_t slotId, const char* state)
{
    if (pluginHost.setState(slotId, state))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::scheduleVst3ParameterSamples(int32_t slotId, int32_t parameterIndex, float value,
                                               int64_t sampleTime)
{
    if (pluginHost.scheduleParameter(slotId, parameterIndex, value, sampleTime))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

void AudioEngine::settleOfflineRender()
{
    offlineRenderer.settle();
    if (offlineSession.isEngaged() && !offlineRenderer.isRunning())
        offlineSession.settle();
}

bool AudioEngine::startOfflineRender(const char* wavPath, int64_t startSample, int64_t lengthSamples,
                                     double sampleRate, int bitsPerSample)
{
    settleOfflineRender();
    if (offlineRenderer.isRunning())
    {
        setLastError("An offline render is already running.");
        return false;
    }
    midiClipBook.publishNow(); // the render plays every edit made before it
    OfflineRenderRequest request;
    request.path = wavPath != nullptr ? wavPath : "";
    request.startSample = startSample < 0 ? 0 : startSample;
    request.lengthSamples = lengthSamples;
    request.sampleRate = sampleRate;
    request.bitsPerSample = bitsPerSample;
    const std::string refusal = OfflineRenderer::refusalFor(request);
    if (!refusal.empty())
    {
        setLastError(refusal);
        return false;
    }
    // Start and length are timeline samples: the render covers the same
    // stretch in seconds at its own rate.
    const TimelineScale scale{sampleRate, transport.getSampleRate()};
    request.startSample = scale.toRender(request.startSample);
    if (request.lengthSamples > 0)
        request.lengthSamples = std::max<int64_t>(1, scale.lengthToRender(request.lengthSamples));
    // The device's block size (or the requested one without a device), so
    // that a render at the device's rate cuts the blocks as the device does.
    const int blockSize = devices.getCurrentBufferSize();
    request.blockSize = blockSize >= 16 && blockSize <= DeviceController::maxBufferSize ? blockSize : 512;
    const PluginFormat live = livePluginFormat();
    offlineSession.setLiveFormat(live.sampleRate, live.blockSize);
    // A file that cannot be written ends the render as "failed" at once; the
    // status says why.
    offlineRenderer.start(request);
    settleOfflineRender();
    clearLastError();
    return true;
}

const char* AudioEngine::getOfflineRenderStatusJson()
{
    settleOfflineRender();
    return offlineRenderer.getStatusJson();
}

void AudioEngine::cancelOfflineRender()
{
    if (offlineRenderer.isRunning())
        offlineRenderer.cancel();
    settleOfflineRender();
}

const char* AudioEngine::getAvailableDevicesJson()
{
    devices.rebuildDevicesJson();
    return devices.getDevicesJson().c_str();
}

const char* AudioEngine::getAvailableDriverTypesJson()
{
    devices.rebuildDriversJson();
    return devices.getDriversJson().c_str();
}

bool AudioEngine::setDriverType(const char* driverType)
{
    return devices.setDriverType(driverType);
}

bool AudioEngine::setInputDevice(const char* deviceName)
{
    return devices.setInputDevice(deviceName);
}

bool AudioEngine::setOutputDevice(const char* deviceName)
{
    return devices.setOutputDevice(deviceName);
}

const char* AudioEngine::getCurrentDriverType()
{
    driverText = devices.getCurrentDriverType();
    return driverText.c_str();
}

const char* AudioEngine::getCurrentOutputDeviceName()
{
    deviceText = devices.getCurrentOutputDeviceName();
    return deviceText.c_str();
}

double AudioEngine::getCurrentSampleRate() const
{
    return devices.getCurrentSampleRate();
}

int AudioEngine::getCurrentBufferSize() const
{
    return devices.getCurrentBufferSize();
}

double AudioEngine::getCurrentLatencyMs() const
{
    return devices.getCurrentLatencyMs();
}

void AudioEngine::setEngineEventCallback(void (*eventCallback)(const char*, void*), void* userData)
{
    EngineEvents::instance().setCallback(eventCallback, userData);
}

const char* AudioEngine::pollEngineEventsJson()
{
    eventsResult = EngineEvents::instance().pollJson();
    return eventsResult.c_str();
}

const char* AudioEngine::getMidiInputsJson()
{
    std::string text = "{\"inputs\":[";
    bool first = true;
    std::string error;
    if (auto link = devices.jackLink())
        for (const std::string& port : link->midiSources(&error))
        {
            if (!first)
                text += ',';
            first = false;
            text += "{\"name\":";
            appendJsonString(text, port);
            text += ",\"api\":\"JACK\",\"port\":";
            appendJsonString(text, port);
            text += '}';
        }
    text += ']';
    // A server that did not answer lists nothing and says so.
    if (!error.empty())
    {
        text += ",\"error\":";
        appendJsonString(text, error);
    }
    text += '}';
    midiInputsResult = std::move(text);
    return midiInputsResult.c_str();
}

bool AudioEngine::openMidiInput(const char* name, int32_t trackId)
{
    const std::string source = name != nullptr ? name : "";
    auto link = devices.jackLink();
    if (source.empty() || link == nullptr)
    {
        setLastError("No such MIDI input: " + source);
        return false;
    }
    link->setMidiSink(&timedMidi);
    midiLink = link;
    const juce::String error = link->openMidiInput(source, trackId);
    if (error.isNotEmpty())
    {
        setLastError(error.toStdString());
        return false;
    }
    clearLastError();
    return true;
}

bool AudioEngine::closeMidiInput(const char* name)
{
    const std::string source = name != nullptr ? name : "";
    auto link = devices.jackLink();
    std::string error;
    if (link == nullptr || !link->closeMidiInput(source, error))
    {
        setLastError("MIDI input is not open: " + source);
        return false;
    }
    if (!error.empty())
    {
        // Closed all the same: none of its events plays from now on.
        setLastError(error + " The input is closed.");
        return false;
    }
    clearLastError();
    return true;
}

bool AudioEngine::armTrackRecording(int32_t trackId, int inputChannel, const char* wavPath)
{
    TrackRecorder& recorder = callback.getRecorder();
    std::string error;
    const bool done =
        inputChannel == -1
            ? recorder.disarm(trackId, error)
            : recorder.arm(trackId, inputChannel, wavPath != nullptr ? wavPath : "",
                           devices.getCurrentSampleRate(), devices.getRoundTripLatencySamples(), error);
    if (!done)
    {
        setLastError(error);
        return false;
    }
    clearLastError();
    return true;
}

bool AudioEngine::setTrackInputMonitoring(int32_t trackId, bool enabled)
{
    std::string error;
    if (!callback.getRecorder().setMonitoring(trackId, enabled, error))
    {
        setLastError(error);
        return false;
    }
    clearLastError();
    return true;
}

const char* AudioEngine::getRecordingStatusJson()
{
    recordingStatusResult = callback.getRecorder().statusJson();
    return recordingStatusResult.c_str();
}
