// The engine's status report and its event queue: the status JSON gathers
// the device, the renderer's counters and the loaders' limits.
#include "core/JsonText.h"
#include "devices/JackClientLink.h"
#include "engine/AudioEngine.h"
#include "engine/EngineEvents.h"
#include "loaders/SampleStreamer.h"
#include "loaders/StreamFile.h"

// Reads the device's values and the plug-in latency, then has buildStatusJson add the transport,
// streaming and loader figures and write one JSON object. Keys that apply only in some situations,
// such as a loop or a device error, are left out otherwise. The reports are kept in members, so
// each returned pointer holds until the next call of the same kind.
const char* AudioEngine::getEngineStatusJson()
{
    const double latencyMs = devices.getCurrentLatencyMs();
    const int bufferSize = devices.getCurrentBufferSize();
    const double sampleRate = devices.getCurrentSampleRate();
    // These strings are local copies that must outlive the call below, which receives only their
    // character pointers.
    const std::string outputDevice = devices.getCurrentOutputDeviceName();
    const std::string driverType = devices.getCurrentDriverType();
    const int pluginLatency = pluginHost.getLatencySamples();
    return buildStatusJson(driverType.c_str(), outputDevice.c_str(), sampleRate, bufferSize, latencyMs,
                           pluginLatency);
}

// The first key is always written, so each later part can begin with its own comma, whether or not
// the optional parts before it appeared.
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
    // Adds only the escaped characters; the quotes around the value are part of the literals
    // before and after. A null name is written as an empty string.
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
    // The streamer's count is not set back by an engine reset, so the value noted then is
    // subtracted: 12 now and 10 at the reset are reported as 2.
    appendJsonInt(text, static_cast<int64_t>(sampleStreamer().underrunCount() - streamUnderrunsAtReset));
    text += ",\"midiInputSysexDropped\":";
    // No link is known until openMidiInput has stored one, and the count reads 0 until then.
    appendJsonInt(text, midiLink != nullptr ? static_cast<int64_t>(midiLink->droppedSysexCount()) : 0);
    text += ",\"renderThreads\":";
    appendJsonInt(text, renderThreadsInUse);
    // Both start at 0, so a loop that was never set fails the end-after-start test and is left
    // out. One that was set but switched off is still reported, with enabled false.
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
    // Two counts under their keys, written only when shown is true.
    const auto appendCountsWhen =
        [&text](bool shown, const char* firstKey, int64_t first, const char* secondKey, int64_t second)
    {
        if (!shown)
            return;
        ((text += ",\"") += firstKey) += "\":";
        appendJsonInt(text, first);
        ((text += ",\"") += secondKey) += "\":";
        appendJsonInt(text, second);
    };
    // Only once a render gave up on a plug-in inside its processing: how
    // many track jobs it gave up, and how many have not returned yet.
    const uint64_t late = pluginHost.getPluginJobsGivenUp();
    // The arguments are worked out before the lambda tests shown, so the held count has its own
    // condition and is asked for only when some job was given up.
    appendCountsWhen(late != 0, "pluginsLate", static_cast<int64_t>(late), "pluginsHeld",
                     late != 0 ? pluginHost.getPluginJobsHeld() : 0);
    // Only once the engine changed the host process's limit.
    const uint64_t raisedTo = StreamFile::openFileLimitRaisedTo();
    appendCountsWhen(raisedTo != 0, "openFileLimitRaisedFrom",
                     static_cast<int64_t>(StreamFile::openFileLimitRaisedFrom()), "openFileLimitRaisedTo",
                     static_cast<int64_t>(raisedTo));
    const std::string deviceError = devices.getDeviceError();
    if (!deviceError.empty())
    {
        text += ",\"deviceError\":\"";
        appendJsonEscaped(text, deviceError);
        text += "\"";
    }
    text += "}";
    // Replaced only once the text is complete; from here on a pointer from an earlier call is no
    // longer valid.
    statusJson = std::move(text);
    return statusJson.c_str();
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
