#include "engine/AudioEngine.h"

#include "engine/JsonText.h"

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine()
{
    // The device must stop calling the callback before the components it
    // reaches are destroyed; plug-ins go before JUCE's own statics do.
    try
    {
        devices.shutdown();
        pluginHost.shutdown();
    }
    catch (...)
    {
    }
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
    static AudioEngine engine;
    return engine;
}

void AudioEngine::setLastError(const std::string& message)
{
    if (&message != &lastError)
        lastError = message;
}

void AudioEngine::wireComponents() noexcept
{
    pluginHostRef = &pluginHost;
    schedulingFront.wire(&scheduler);
    BlockRenderer& renderer = callback.getRenderer();
    renderer.setMidiQueue(&midiQueue);
    renderer.setSampler(&sampler);
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setClips(&clips);
    renderer.setMixer(&mixer);
    wholeInstruments.setNext(&pluginHost);
    renderer.setPluginHost(&wholeInstruments);
}

void AudioEngine::applyDeviceFormat(double sampleRate, int blockSize)
{
    transport.setSampleRate(sampleRate);
    if (pluginHostRef != nullptr)
        pluginHostRef->setAudioSettings(sampleRate, blockSize);
}

void AudioEngine::resetTimeline()
{
    transport.setPositionSamples(0);
    scheduler.clearNotes();
    clips.clearClips();
}

bool AudioEngine::initAudioEngine()
{
    wireComponents();
    if (!devices.initialise(&callback))
    {
        setLastError(devices.getLastError());
        return false;
    }
    pluginHost.ensureInitialised();
    midiQueue.reset();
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
    if (devices.start(&callback))
        return true;
    setLastError(devices.getLastError());
    return false;
}

void AudioEngine::stopAudio()
{
    devices.stop();
    callback.audioDeviceStopped();
}

void AudioEngine::shutdownAudioEngine()
{
    devices.stop();
    callback.audioDeviceStopped();
    pluginHost.shutdown();
    devices.shutdown();
    sampler.allVoicesOff();
    wholeInstruments.allVoicesOff();
    midiQueue.reset();
    resetTimeline();
    initialized = false;
}

const char* AudioEngine::getEngineStatusJson()
{
    const double latencyMs = devices.getCurrentLatencyMs();
    const int bufferSize = devices.getCurrentBufferSize();
    const double sampleRate = devices.getCurrentSampleRate();
    const std::string outputDevice = devices.getCurrentOutputDeviceName();
    const std::string driverType = devices.getCurrentDriverType();
    return buildStatusJson(driverType.c_str(), outputDevice.c_str(), sampleRate, bufferSize, latencyMs);
}

const char* AudioEngine::buildStatusJson(const char* driverType, const char* outputDeviceName,
                                         double sampleRate, int bufferSize, double latencyMs)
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
    text += "}";
    statusJson = std::move(text);
    return statusJson.c_str();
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

bool AudioEngine::sendMidiNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity)
{
    if (midiQueue.pushNoteOn(trackId, channel, note, velocity))
        return true;
    setLastError("MIDI queue is full.");
    return false;
}

bool AudioEngine::sendMidiNoteOff(int32_t trackId, int32_t channel, int32_t note)
{
    if (midiQueue.pushNoteOff(trackId, channel, note))
        return true;
    setLastError("MIDI queue is full.");
    return false;
}

void AudioEngine::scheduleMidiNoteSamples(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                          int64_t startSample, int64_t lengthSamples)
{
    schedulingFront.addNote(trackId, channel, note, velocity, startSample < 0 ? 0 : startSample,
                            lengthSamples);
}

void AudioEngine::scheduleMidiNoteBeats(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                        double startBeat, double lengthBeats)
{
    const int64_t length = transport.beatsToSamples(lengthBeats);
    const int64_t start = transport.beatsToSamples(startBeat);
    scheduleMidiNoteSamples(trackId, channel, note, velocity, start, length);
}

void AudioEngine::clearTrackAndPlugins(int32_t trackId)
{
    sampler.clearTrack(trackId);
    wholeInstruments.clearTrack(trackId);
    pluginHost.unloadTrack(trackId);
}

bool AudioEngine::clearTrackInstrument(int32_t trackId)
{
    clearTrackAndPlugins(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::loadInstrumentToTrack(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId);
    std::string error;
    if (sampler.loadInstrumentIntoTrack(trackId, path, rootKey, error))
    {
        clearLastError();
        return true;
    }
    setLastError(error.empty() ? std::string("Instrument could not be loaded.") : error);
    return false;
}

bool AudioEngine::loadSampleToInstrument(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId);
    std::string error;
    if (sampler.loadSampleIntoTrack(trackId, path, rootKey, error))
    {
        clearLastError();
        return true;
    }
    setLastError(error);
    return false;
}

bool AudioEngine::addAudioClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample,
                               int64_t sourceOffset, int64_t lengthSamples)
{
    std::string error;
    if (clips.addClip(clipId, trackId, path, startSample, sourceOffset, lengthSamples, error))
    {
        clearLastError();
        return true;
    }
    setLastError(error.empty() ? std::string("Audio clip could not be loaded.") : error);
    return false;
}

const char* AudioEngine::getMixerMetersJson()
{
    metersResult = mixer.getMetersJson();
    return metersResult.c_str();
}

bool AudioEngine::scanVst3Path(const char* path)
{
    if (pluginHost.scanPath(path))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

const char* AudioEngine::getVst3PluginsJson()
{
    if (pluginHostRef == nullptr)
        return "{\"plugins\":[]}";
    return pluginHostRef->getCatalogueJson();
}

bool AudioEngine::loadVst3(int32_t slotId, const char* path, int32_t trackId)
{
    clearTrackAndPlugins(trackId);
    const double rate = devices.getCurrentSampleRate();
    const int size = devices.getCurrentBufferSize();
    if (pluginHostRef != nullptr && pluginHostRef->loadPlugin(slotId, path, trackId, rate, size))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::openVst3Editor(int32_t slotId)
{
    if (pluginHostRef != nullptr && pluginHostRef->openEditor(slotId))
    {
        clearLastError();
        return true;
    }
    setLastError(pluginHost.getLastError());
    return false;
}

bool AudioEngine::setVst3Parameter(int32_t slotId, int32_t parameterIndex, float value)
{
    if (pluginHostRef != nullptr && pluginHostRef->setParameter(slotId, parameterIndex, value))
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

bool AudioEngine::dispatchEditorMessages(int maxMilliseconds)
{
    return pluginHost.dispatchEditorMessages(maxMilliseconds);
}
