// The C interface: each export forwards to the engine and makes sure that no
// exception crosses into the host. Booleans arrive as one byte (0 is false,
// anything else true) and leave as exactly 0 or 1.

#include "OrvanelAudioEngine.h"

#include "engine/AudioEngine.h"

#include <exception>

namespace
{
// What a call reports when something below it threw: the failure result, and
// for the calls that report failures, a last error saying what happened.
void noteUnexpectedFailure(bool setsError) noexcept
{
    // Calls that pass false keep the last error as it was, so after their failure result it may
    // still describe an earlier call.
    if (!setsError)
        return;
    // The outer try matters because building the message or reaching the engine may throw in turn,
    // and an exception leaving a noexcept function ends the process.
    try
    {
        try
        {
            // Rethrows the exception being handled, so that one place can sort it by type. This
            // function may therefore only be called from inside a catch block; with no exception
            // in flight, this statement ends the process.
            throw;
        }
        catch (const std::exception& e)
        {
            theEngine().setLastError(std::string("Unexpected engine failure: ") + e.what() + ".");
        }
        catch (...)
        {
            theEngine().setLastError("Unexpected engine failure.");
        }
    }
    catch (...)
    {
    }
}

// Gives the host exactly 0 or 1, whatever the width or signedness of OrvanelBool.
OrvanelBool toResult(bool value) noexcept
{
    return value ? 1 : 0;
}
} // namespace

// The definitions take their C linkage from the declarations in the header.

ORVANEL_API OrvanelBool AddAudioClip(int clipId, int trackId, const char* path, int64_t startSample,
                                     int64_t sourceOffset, int64_t lengthSamples)
{
    try
    {
        // The engine is fetched inside the try, so that a throw from theEngine() is caught too.
        // The exports below keep to this form.
        AudioEngine& e = theEngine();
        return toResult(e.addAudioClip(clipId, trackId, path, startSample, sourceOffset, lengthSamples));
    }
    catch (...)
    {
        // True is passed where the host may ask for the reason of a 0 result, as with an
        // unreadable file here. An expected failure has its error set by the engine; this covers
        // only what was thrown.
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Returns 1 also for a track with nothing loaded, so 0 here means that something threw.
ORVANEL_API OrvanelBool ClearTrackInstrument(int trackId)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.clearTrackInstrument(trackId));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API OrvanelBool CreateSamplerInstrument(int trackId)
{
    try
    {
        AudioEngine& e = theEngine();
        // The comma drops the method's own result: the export reports 1 whenever the call returns
        // at all.
        return toResult((e.createSamplerTrack(trackId), true));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

// Rebuilds the device list on each call, so the host sees the present state and pays for a new
// listing each time.
ORVANEL_API const char* GetAvailableDevicesJson(void)
{
    try
    {
        AudioEngine& e = theEngine();
        // The comma orders the two steps: the list is rebuilt first, then its text is read.
        return (e.devices.rebuildDevicesJson(), e.devices.getDevicesJson().c_str());
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        // A literal, so the pointer stays valid and is never null. It is empty text, not an empty
        // JSON document, so the host must test for it before parsing.
        return "";
    }
}

ORVANEL_API const char* GetAvailableDriverTypesJson(void)
{
    try
    {
        AudioEngine& e = theEngine();
        // Same order as for the devices: rebuild, then read.
        return (e.devices.rebuildDriversJson(), e.devices.getDriversJson().c_str());
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

// Reads the tempo from the transport; 0.0 stands for a failed call.
ORVANEL_API double GetBpm(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.transport.getBpm();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0.0;
    }
}

// Asks the devices directly, while SetBufferSize goes through the engine.
ORVANEL_API int GetCurrentBufferSize(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.devices.getCurrentBufferSize();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

// Unlike the two listing calls above, this rebuilds nothing and only reads the current value.
ORVANEL_API const char* GetCurrentDriverType(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.devices.getCurrentDriverType().c_str();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

ORVANEL_API double GetCurrentLatencyMs(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.devices.getCurrentLatencyMs();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0.0;
    }
}

ORVANEL_API const char* GetCurrentOutputDeviceName(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.devices.getCurrentOutputDeviceName().c_str();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

// Read from the devices; 0.0 stands for a failed call, so a host that divides by the rate must
// test it first.
ORVANEL_API double GetCurrentSampleRate(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.devices.getCurrentSampleRate();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0.0;
    }
}

ORVANEL_API const char* GetEngineStatusJson(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.getEngineStatusJson();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

// Passing false matters most here: noting a failure of this call would overwrite the very error
// the host is asking for.
ORVANEL_API const char* GetLastAudioEngineError(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.getLastError();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

// The text belongs to the engine and lasts until the next call of this export, so the host copies
// what it wants to keep.
ORVANEL_API const char* GetMixerMetersJson(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.getMixerMetersJson();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

ORVANEL_API int64_t GetTimelinePositionSamples(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.transport.getPositionSamples();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API const char* GetVST3PluginsJson(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return e.getVst3PluginsJson();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return "";
    }
}

// If something throws during start-up the host gets 0 and can read the exception's message through
// GetLastAudioEngineError.
ORVANEL_API OrvanelBool InitAudioEngine(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.initAudioEngine());
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API OrvanelBool IsTransportPlaying(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.transport.isPlaying());
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

// Goes through the instrument loader, whose result decides the root key installed; rootKey is only
// an input to it. On 0 the track has already been cleared of its former instrument.
ORVANEL_API OrvanelBool LoadInstrumentToTrack(int trackId, const char* path, int rootKey)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.loadInstrumentToTrack(trackId, path, rootKey));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Reads the path as a WAV file and installs rootKey unchanged. As with LoadInstrumentToTrack, the
// former instrument is cleared before the file is read.
ORVANEL_API OrvanelBool LoadSampleToInstrument(int trackId, const char* path, int rootKey)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.loadSampleToInstrument(trackId, path, rootKey));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// The track comes last in the argument list, after the path. Slot and track are both plain ints,
// so swapping them compiles without complaint.
ORVANEL_API OrvanelBool LoadVST3(int slotId, const char* path, int trackId)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.loadVst3(slotId, path, trackId));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API OrvanelBool OpenVST3Editor(int slotId)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.openVst3Editor(slotId));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API OrvanelBool PlayTestTone(float frequencyHz, float level)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.playTestTone(frequencyHz, level));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Has no result: an exception is swallowed and the host sees no sign of it. The same holds for the
// other void exports.
ORVANEL_API void PlayTransport(void)
{
    try
    {
        AudioEngine& e = theEngine();
        e.transport.play();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Returns 0 for an id that has no clip, and for a second removal of the same id. Neither sets a
// last error, so the result alone is the answer.
ORVANEL_API OrvanelBool RemoveAudioClip(int clipId)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.removeAudioClip(clipId));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API OrvanelBool ScanVST3Path(const char* path)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.scanVst3Path(path));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Takes the start and length in beats; ScheduleMidiNoteSamples below takes them in samples. Both
// return nothing, so a note that could not be scheduled because of an exception goes unreported.
ORVANEL_API void ScheduleMidiNoteBeats(int trackId, int channel, int note, float velocity, double startBeat,
                                       double lengthBeats)
{
    try
    {
        AudioEngine& e = theEngine();
        e.scheduleMidiNoteBeats(trackId, channel, note, velocity, startBeat, lengthBeats);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void ScheduleMidiNoteSamples(int trackId, int channel, int note, float velocity,
                                         int64_t startSample, int64_t lengthSamples)
{
    try
    {
        AudioEngine& e = theEngine();
        e.scheduleMidiNoteSamples(trackId, channel, note, velocity, startSample, lengthSamples);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Unlike the scheduling calls, the live note calls return a result and leave a last error when
// something throws.
ORVANEL_API OrvanelBool SendMidiNoteOff(int trackId, int channel, int note)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.sendMidiNoteOff(trackId, channel, note));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API OrvanelBool SendMidiNoteOn(int trackId, int channel, int note, float velocity)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.sendMidiNoteOn(trackId, channel, note, velocity));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Returns 0 without a last error if no clip has this id, so the clip must be added first. The gain
// is passed on as given.
ORVANEL_API OrvanelBool SetAudioClipGain(int clipId, float gain)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.setAudioClipGain(clipId, gain));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API void SetBpm(double bpm)
{
    try
    {
        AudioEngine& e = theEngine();
        e.transport.setBpm(bpm);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Goes through the engine rather than straight to the devices, as does SetSampleRate, and an
// exception leaves a last error.
ORVANEL_API OrvanelBool SetBufferSize(int bufferSize)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.setBufferSize(bufferSize));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Goes straight to the devices, as do the calls choosing the input and output device. For these
// three an exception gives 0 and leaves the last error alone.
ORVANEL_API OrvanelBool SetDriverType(const char* driverType)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.devices.setDriverType(driverType));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API OrvanelBool SetInputDevice(const char* deviceName)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.devices.setInputDevice(deviceName));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

// Set on the mixer directly, whereas the track settings further down pass through engine methods
// that post commands.
ORVANEL_API void SetMasterGain(float gain)
{
    try
    {
        AudioEngine& e = theEngine();
        e.mixer.setMasterGain(gain);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Replaces all four settings in one call, so to change one the host must send the current values
// of the other three. The SetTrack calls each change a single setting.
ORVANEL_API void SetMixerChannel(int channelId, float gain, float pan, OrvanelBool mute, OrvanelBool solo)
{
    try
    {
        AudioEngine& e = theEngine();
        e.mixer.setChannel(channelId, gain, pan, mute != 0, solo != 0);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API OrvanelBool SetOutputDevice(const char* deviceName)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.devices.setOutputDevice(deviceName));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API OrvanelBool SetSampleRate(double sampleRate)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.setSampleRate(sampleRate));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API void SetTimelinePositionSamples(int64_t positionSamples)
{
    try
    {
        AudioEngine& e = theEngine();
        e.transport.setPositionSamples(positionSamples);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// May come before anything is loaded: the engine ensures the track exists and then posts the
// change as a command. Pan, solo and volume below work the same way.
ORVANEL_API void SetTrackMute(int trackId, OrvanelBool mute)
{
    try
    {
        AudioEngine& e = theEngine();
        e.setTrackMute(trackId, mute != 0);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void SetTrackPan(int trackId, float pan)
{
    try
    {
        AudioEngine& e = theEngine();
        e.setTrackPan(trackId, pan);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void SetTrackSolo(int trackId, OrvanelBool solo)
{
    try
    {
        AudioEngine& e = theEngine();
        e.setTrackSolo(trackId, solo != 0);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void SetTrackVolume(int trackId, float volume)
{
    try
    {
        AudioEngine& e = theEngine();
        e.setTrackVolume(trackId, volume);
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Carries no time; ScheduleVST3ParameterSamples is the call that ties a value to a sample
// position.
ORVANEL_API OrvanelBool SetVST3Parameter(int slotId, int parameterIndex, float value)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.setVst3Parameter(slotId, parameterIndex, value));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API void ShutdownAudioEngine(void)
{
    try
    {
        AudioEngine& e = theEngine();
        e.shutdownAudioEngine();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Returns a result and leaves a last error if something throws, while its counterpart StopAudio
// returns nothing.
ORVANEL_API OrvanelBool StartAudio(void)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.startAudio());
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API void StopAudio(void)
{
    try
    {
        AudioEngine& e = theEngine();
        e.stopAudio();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void StopTestTone(void)
{
    try
    {
        AudioEngine& e = theEngine();
        e.stopTestTone();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

ORVANEL_API void StopTransport(void)
{
    try
    {
        AudioEngine& e = theEngine();
        e.transport.stop();
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
    }
}

// Addresses plug-ins by track, while UnloadVST3Slot below addresses one by its slot. Only the slot
// call leaves a last error when something throws.
ORVANEL_API OrvanelBool UnloadVST3ForTrack(int trackId)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.unloadVst3ForTrack(trackId));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

ORVANEL_API OrvanelBool DispatchEditorMessages(int maxMilliseconds)
{
    try
    {
        AudioEngine& e = theEngine();
        return toResult(e.dispatchEditorMessages(maxMilliseconds));
    }
    catch (...)
    {
        noteUnexpectedFailure(false);
        return 0;
    }
}

// Like LoadVST3, with a position added; slot, track and position are all ints, so their order
// needs care at the call.
ORVANEL_API OrvanelBool LoadVST3Effect(int slotId, const char* path, int trackId, int position)
{
    try
    {
        return toResult(theEngine().loadVst3Effect(slotId, path, trackId, position));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// Takes no track, since the effect goes on the master bus. In the same way, events about a master
// insert carry a slotId but no trackId.
ORVANEL_API OrvanelBool LoadMasterVST3Effect(int slotId, const char* path, int position)
{
    try
    {
        return toResult(theEngine().loadMasterVst3Effect(slotId, path, position));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API OrvanelBool UnloadVST3Slot(int slotId)
{
    try
    {
        return toResult(theEngine().unloadVst3Slot(slotId));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

ORVANEL_API const char* GetVST3ParametersJson(int slotId)
{
    try
    {
        return theEngine().getVst3ParametersJson(slotId);
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        // A complete document of no parameters and zero latency, so a host that parses the answer
        // without testing it still succeeds. The last error tells this apart from a plug-in that
        // really has no parameters.
        return "{\"parameters\":[],\"latencySamples\":0}";
    }
}

// Empty text stands for a failure that threw, with the reason in the last error. A host saving a
// project should check for it, so as not to store it over a good state.
ORVANEL_API const char* GetVST3StateBase64(int slotId)
{
    try
    {
        return theEngine().getVst3StateBase64(slotId);
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return "";
    }
}

ORVANEL_API OrvanelBool SetVST3StateBase64(int slotId, const char* state)
{
    try
    {
        return toResult(theEngine().setVst3StateBase64(slotId, state));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}

// The value takes its place by sampleTime, in samples like the times of ScheduleMidiNoteSamples.
// Unlike that call, this one returns a result and leaves a last error if something throws.
ORVANEL_API OrvanelBool ScheduleVST3ParameterSamples(int slotId, int parameterIndex, float value,
                                                     int64_t sampleTime)
{
    try
    {
        return toResult(theEngine().scheduleVst3ParameterSamples(slotId, parameterIndex, value, sampleTime));
    }
    catch (...)
    {
        noteUnexpectedFailure(true);
        return 0;
    }
}
