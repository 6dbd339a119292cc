// The C interface: every export is one forward to the engine through
// engineCall (capi/ExportGuard.h), which serializes host calls, keeps
// exceptions inside and converts results. The definitions take their C
// linkage from the declarations in the header.

#include "OrvanelAudioEngine.h"

#include "capi/ExportGuard.h"
#include "core/SysexFragments.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using capi::engineCall;
using capi::OnThrow;
using capi::Turn;

// Returns 1 only when addAudioClip returns true. A false from the engine and a throw both come
// back as 0; the throw also puts "Unexpected engine failure" into the last error, because this
// export asks for setLastError. The many exports below with the same two template arguments follow
// this pattern.
ORVANEL_API OrvanelBool AddAudioClip(int clipId, int trackId, const char* path, int64_t startSample,
                                     int64_t sourceOffset, int64_t lengthSamples)
{
    // Capturing by reference is enough, since engineCall runs the body on this thread and is done
    // with it before it returns. That no longer holds if a body is ever stored or handed to
    // another thread: it would then refer to arguments of a call that has ended.
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.addAudioClip(clipId, trackId, path, startSample, sourceOffset, lengthSamples); });
}

// Returns nothing and leaves the last error alone on a throw, so the caller gets no sign of one.
// The return with a void expression compiles because both engineCall and the engine method yield
// void here.
ORVANEL_API void CancelOfflineRender(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.cancelOfflineRender(); });
}

ORVANEL_API OrvanelBool ClearTrackInstrument(int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.clearTrackInstrument(trackId); });
}

ORVANEL_API OrvanelBool CreateSamplerInstrument(int trackId)
{
    // The comma operator drops whatever createSamplerTrack yields and makes the body a bool, so
    // engineCall picks its boolean conversion. The export therefore returns 1 whenever the call
    // comes back, and 0 only after a throw.
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.createSamplerTrack(trackId), true; });
}

// The engine's text is copied into the calling thread's slot while the turn is still held, because
// engineCall evaluates threadTextCopy before its HostTurn is destroyed. Copying after the turn
// would let another thread's export change the engine's text while it is being read.
ORVANEL_API const char* GetAvailableDevicesJson(void)
{
    // Each text export needs a lambda written in its own body. If two exports passed the same
    // functor type, they would share one engineCall instantiation and so one slot, and calling the
    // second would overwrite the text the first returned to that thread.
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getAvailableDevicesJson(); });
}

ORVANEL_API const char* GetAvailableDriverTypesJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getAvailableDriverTypesJson(); });
}

// A throw gives 0.0, the value-initialized double of CResult, and leaves the last error as it was.
// The other numeric getters fail the same way with a zero of their own type.
ORVANEL_API double GetBpm(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e) { return e.getBpm(); });
}

ORVANEL_API int GetCurrentBufferSize(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getCurrentBufferSize(); });
}

ORVANEL_API const char* GetCurrentDriverType(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getCurrentDriverType(); });
}

ORVANEL_API double GetCurrentLatencyMs(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getCurrentLatencyMs(); });
}

ORVANEL_API const char* GetCurrentOutputDeviceName(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getCurrentOutputDeviceName(); });
}

ORVANEL_API double GetCurrentSampleRate(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getCurrentSampleRate(); });
}

// A literal compiled in: no engine, no lock, nothing that could fail.
ORVANEL_API const char* GetEngineVersion(void)
{
    // Handed out without threadTextCopy: the literal has static storage, so the pointer may be
    // shared between threads and no later call changes the text.
    return ORVANEL_VERSION_TEXT;
}

namespace
{
// The status last composed, given again to a query that finds another export
// holding the engine for longer than statusTurnMs (one that waits for a
// server that stopped answering, say): a status query never waits that long.
// Taken without waiting, so a child forked while another thread held it is
// not held either.
std::mutex recentStatusLock;
// Read and written only under recentStatusLock. Empty means that no status was stored so far;
// GetEngineStatusJson stores only non-empty texts, so the meaning holds once the first one is in.
std::string recentStatus;
// Serves twice: as the budget for the engine's turn and as the longest poll for recentStatusLock.
// A query that finds both taken has spent about 100 + 100 = 200 ms before it goes on to wait
// without a limit.
constexpr int statusTurnMs = 100;

// Copies the stored status into copy, trying the lock about once a millisecond. False means either
// that nothing is stored yet, which is known at once, or that the lock stayed taken until the
// deadline; the caller treats both alike and composes a status itself. On the timeout copy is left
// untouched.
bool recentStatusCopy(std::string& copy)
{
    // The steady clock only moves forward, so a change of the system time can neither stretch the
    // wait nor cut it short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(statusTurnMs);
    for (;;)
    {
        // Tried before the deadline is looked at, so at least one attempt is made however late the
        // thread gets to run. The standard lets try_lock fail even on a free mutex; the loop takes
        // that as busy and tries again.
        if (recentStatusLock.try_lock())
        {
            copy = recentStatus;
            recentStatusLock.unlock();
            // Looks at the caller's copy and not at recentStatus, because the lock has been given
            // up by now and another query may be storing a new text.
            return !copy.empty();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Gives the processor away between attempts. The lock is held only for a string
        // assignment, so one or two rounds normally do.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
} // namespace

// Does by hand what engineCall does for other exports, because it needs a time limit together with
// the lent turn, and engineCall passes -1, no limit, for besidePluginCalls. It tries three sources
// in order: a fresh status if the turn comes within statusTurnMs, then the stored one, and only if
// there is none a fresh one after an unlimited wait. With the engine busy for 5 seconds and a
// status stored, the caller gets the stored text after roughly 100 ms.
ORVANEL_API const char* GetEngineStatusJson(void)
{
    // Stands in for the slot engineCall would make. A local static is initialized once even when
    // several threads make the first call together, so they all use the same number, each with its
    // own text behind it. It sits outside the try because newTextSlot is noexcept.
    static const int slot = capi::newTextSlot();
    try
    {
        AudioEngine& engine = theEngine();
        std::string status;
        {
            // The inner scope gives the turn back before recentStatusLock is touched. Without it,
            // a query sleeping in recentStatusCopy or storing its text would keep other exports
            // from running meanwhile.
            const capi::HostTurn held(engine, statusTurnMs, true);
            // Without the turn the engine must not be asked: status then stays empty, and that is
            // what sends the code below to the stored text.
            if (held.held())
                status = engine.getEngineStatusJson();
        }
        // The order of the two tests matters. recentStatusCopy runs only when no fresh text was
        // composed, and it fills status as a side effect; put first, it would replace a fresh
        // status with the stored one. When it succeeds, the stored text goes on to the return
        // below.
        if (status.empty() && !recentStatusCopy(status))
        {
            // Nothing composed yet: this one waits for its turn.
            const capi::HostTurn held(engine, -1, true);
            // held() needs no test here, since a negative budget waits as long as it takes. The
            // text composed on this path goes to the caller only; recentStatus is filled by a call
            // that takes the other branch.
            status = engine.getEngineStatusJson();
        }
        else if (recentStatusLock.try_lock())
        {
            // Stored only if the lock is free at this moment, so keeping the text never delays the
            // query that composed it. If another thread has the lock, the earlier text simply
            // stays until a later query replaces it.
            recentStatus = status;
            recentStatusLock.unlock();
        }
        // status is a local string, so its characters are gone when the function returns; the
        // thread's copy is what the caller may keep reading.
        return capi::threadTextCopy(slot, status.c_str());
    }
    catch (...)
    {
        // Leaves the last error alone, as leaveLastError does in engineCall, so that a host
        // polling the status does not lose the text of an earlier failure. The empty literal has
        // static storage and needs no slot.
        return "";
    }
}

// Also delivers refusals that could not be set at once: taking the turn first applies what a
// lock-free call or the audio thread left behind, and only then is the text read. A refused
// RenderAudioBlock can thus be seen here without any other export in between.
ORVANEL_API const char* GetLastAudioEngineError(void)
{
    // leaveLastError matters in this export: a throw while reading must not replace the error the
    // host is asking for.
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getLastError(); });
}

// Runs in a turn of its own. Between GetLastAudioEngineError and this call another thread's export
// may run and change the error, so the two texts surely belong together only when no other thread
// calls in between. They have separate slots, so reading the second leaves the first intact.
ORVANEL_API const char* GetLastAudioEngineErrorDetail(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getLastErrorDetail(); });
}

ORVANEL_API const char* GetLV2PluginsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getLv2PluginsJson(); });
}

// May run while the exclusive export that holds the turn waits for plug-in code on another thread.
// For that reason getMixerMetersJson must stay free of anything that enters a plug-in or needs the
// message thread, which is not this thread when the turn is a lent one.
ORVANEL_API const char* GetMixerMetersJson(void)
{
    return engineCall<Turn::besidePluginCalls, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                        { return e.getMixerMetersJson(); });
}

ORVANEL_API const char* GetPluginScanFailuresJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getPluginScanFailuresJson(); });
}

ORVANEL_API const char* GetOfflineRenderStatusJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getOfflineRenderStatusJson(); });
}

// Takes the exclusive turn, so it waits for a slow export on another thread, where
// GetMixerMetersJson may get in beside it. A throw gives 0, which reads the same as the start of
// the timeline.
ORVANEL_API int64_t GetTimelinePositionSamples(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getTimelinePositionSamples(); });
}

ORVANEL_API const char* GetVST3PluginsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getVst3PluginsJson(); });
}

// The AudioEngine object comes from theEngine(), as in each engineCall, and not from this export;
// a call made before it therefore still has an object to reach.
ORVANEL_API OrvanelBool InitAudioEngine(void)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.initAudioEngine(); });
}

ORVANEL_API OrvanelBool IsTransportPlaying(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.isTransportPlaying(); });
}

ORVANEL_API OrvanelBool LoadInstrumentToTrack(int trackId, const char* path, int rootKey)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadInstrumentToTrack(trackId, path, rootKey); });
}

// A throw returns "" and sets the last error, so a host that gets an empty text can look there for
// the reason. The text getters with leaveLastError return the same "" without that hint.
ORVANEL_API const char* GetInstrumentPresetsJson(const char* path)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.getInstrumentPresetsJson(path); });
}

ORVANEL_API OrvanelBool LoadInstrumentPresetToTrack(int trackId, const char* path, int bank, int program)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadInstrumentPresetToTrack(trackId, path, bank, program); });
}

ORVANEL_API OrvanelBool LoadLV2(int slotId, const char* uri, int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.loadLv2(slotId, uri, trackId); });
}

ORVANEL_API OrvanelBool LoadLV2Effect(int slotId, const char* uri, int trackId, int position)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadLv2Effect(slotId, uri, trackId, position); });
}

ORVANEL_API OrvanelBool LoadSampleToInstrument(int trackId, const char* path, int rootKey)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadSampleToInstrument(trackId, path, rootKey); });
}

// Has no return value, so the last error is the only sign of a throw. SetRenderThreads works the
// same way.
ORVANEL_API void SetSamplePreloadFrames(int frames)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setSamplePreloadFrames(frames); });
}

ORVANEL_API OrvanelBool LoadVST3(int slotId, const char* path, int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.loadVst3(slotId, path, trackId); });
}

// engineCall takes the turn first and checks the thread after it. A call from another thread then
// sets its message while it holds the turn and returns 0, without reaching openVst3Editor.
ORVANEL_API OrvanelBool OpenVST3Editor(int slotId)
{
    return engineCall<Turn::homeThread, OnThrow::setLastError>([&](AudioEngine& e)
                                                               { return e.openVst3Editor(slotId); });
}

ORVANEL_API OrvanelBool PlayTestTone(float frequencyHz, float level)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.playTestTone(frequencyHz, level); });
}

ORVANEL_API void PlayTransport(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.playTransport(); });
}

ORVANEL_API OrvanelBool RemoveAudioClip(int clipId)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.removeAudioClip(clipId); });
}

ORVANEL_API OrvanelBool ScanLV2Plugins(const char* path)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.scanLv2Plugins(path); });
}

// The turn is held until scanVst3Path returns, so other exclusive exports wait for the whole scan.
// Live notes and RenderAudioBlock take no turn and go on meanwhile.
ORVANEL_API OrvanelBool ScanVST3Path(const char* path)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.scanVst3Path(path); });
}

// Unlike SendMidiMessage, this waits for the exclusive turn and makes no check of the bytes before
// it; they reach the engine as given, and a refusal is the engine's false.
ORVANEL_API OrvanelBool ScheduleMidiMessageSamples(int trackId, int status, int data1, int data2,
                                                   int64_t sampleTime)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.scheduleMidiMessageSamples(trackId, status, data1, data2, sampleTime); });
}

// Neither a return value nor the last error tells of a throw here. ScheduleMidiMessageSamples, by
// contrast, returns a result and sets the last error on a throw.
ORVANEL_API void ScheduleMidiNoteBeats(int trackId, int channel, int note, float velocity, double startBeat,
                                       double lengthBeats)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e)
        { return e.scheduleMidiNoteBeats(trackId, channel, note, velocity, startBeat, lengthBeats); });
}

ORVANEL_API void ScheduleMidiNoteSamples(int trackId, int channel, int note, float velocity,
                                         int64_t startSample, int64_t lengthSamples)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e)
        { return e.scheduleMidiNoteSamples(trackId, channel, note, velocity, startSample, lengthSamples); });
}

ORVANEL_API OrvanelBool ScheduleMidiSysexSamples(int trackId, const unsigned char* data, int length,
                                                 int64_t sampleTime)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.scheduleMidiSysexSamples(trackId, data, length, sampleTime); });
}

// Two ways lead to 0. Bad bytes are turned away before engineCall, with a message of their own;
// valid ones go to the engine on the lock-free path, where a false takes its text from
// takeLiveRefusal. Neither way waits for the host turn.
ORVANEL_API OrvanelBool SendMidiMessage(int trackId, int status, int data1, int data2)
{
    // Invalid bytes are refused with their own message, the way a full queue
    // is: without waiting for another thread's call.
    if (!isValidChannelMessage(status, data1, data2))
    {
        // The try is there for theEngine(), as noteLiveNoteRefused is noexcept itself. If it
        // throws, only the message is lost; the caller still gets 0 and no exception crosses the C
        // interface.
        try
        {
            capi::noteLiveNoteRefused(theEngine(), "Invalid MIDI message.");
        }
        catch (...)
        {
        }
        return 0;
    }
    return engineCall<Turn::lockFree, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.sendMidiMessage(trackId, status, data1, data2); });
}

namespace
{
// A note or channel outside MIDI's range has no message to become (plug-ins
// would get another note): refused as SendMidiMessage refuses bad bytes.
bool refusedAsInvalidNote(int channel, int note) noexcept
{
    // A valid note leaves before theEngine() is asked for, so the usual case costs no more than
    // the range check.
    if (isValidNote(channel, note))
        return false;
    try
    {
        capi::noteLiveNoteRefused(theEngine(), "Invalid MIDI message.");
    }
    catch (...)
    {
    }
    // Returned even when the message could not be set: whether a note is refused depends on the
    // range check alone.
    return true;
}
} // namespace

ORVANEL_API OrvanelBool SendMidiNoteOff(int trackId, int channel, int note)
{
    // The check comes first because the engine call below could no longer tell an invalid note
    // from a queue refusal by its false alone.
    if (refusedAsInvalidNote(channel, note))
        return 0;
    return engineCall<Turn::lockFree, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.sendMidiNoteOff(trackId, channel, note); });
}

ORVANEL_API OrvanelBool SendMidiNoteOn(int trackId, int channel, int note, float velocity)
{
    if (refusedAsInvalidNote(channel, note))
        return 0;
    return engineCall<Turn::lockFree, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.sendMidiNoteOn(trackId, channel, note, velocity); });
}

// The length and the data are checked together before anything is queued. The message must be a
// literal or other static text, since noteLiveNoteRefused may leave the pointer for a later export
// to set as the last error, after this call has returned.
ORVANEL_API OrvanelBool SendMidiSysex(int trackId, const unsigned char* data, int length)
{
    // Refused as SendMidiMessage refuses bad bytes: without waiting for
    // another thread's call.
    if (!isValidSysex(data, length))
    {
        try
        {
            capi::noteLiveNoteRefused(theEngine(), "Invalid system exclusive message.");
        }
        catch (...)
        {
        }
        return 0;
    }
    return engineCall<Turn::lockFree, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.sendMidiSysex(trackId, data, length); });
}

ORVANEL_API OrvanelBool SetAudioClipGain(int clipId, float gain)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setAudioClipGain(clipId, gain); });
}

ORVANEL_API void SetBpm(double bpm)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setBpm(bpm); });
}

ORVANEL_API OrvanelBool SetBufferSize(int bufferSize)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setBufferSize(bufferSize); });
}

// Returns 0 on a throw but leaves the last error as it was, and so do SetInputDevice and
// SetOutputDevice; SetBufferSize and SetSampleRate set it. The choice concerns throws only: an
// error text the engine sets by itself is not touched by engineCall.
ORVANEL_API OrvanelBool SetDriverType(const char* driverType)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setDriverType(driverType); });
}

ORVANEL_API OrvanelBool SetInputDevice(const char* deviceName)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setInputDevice(deviceName); });
}

ORVANEL_API void SetMasterGain(float gain)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setMasterGain(gain); });
}

ORVANEL_API void SetRenderThreads(int count)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setRenderThreads(count); });
}

ORVANEL_API void SetMasterLimiter(OrvanelBool enabled)
{
    // Any non-zero value from C counts as true: 2 or -1 enables the limiter just as 1 does. The
    // other exports with an OrvanelBool argument convert it with the same comparison.
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setMasterLimiter(enabled != 0); });
}

ORVANEL_API OrvanelBool SetTrackSends(int trackId, float reverb, float chorus)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setTrackSends(trackId, reverb, chorus); });
}

ORVANEL_API OrvanelBool SetMasterEffectsJson(const char* json)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setMasterEffectsJson(json); });
}

ORVANEL_API const char* GetMasterEffectsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getMasterEffectsJson(); });
}

// Hands all four values over in a single turn. Setting them through separate exports would take a
// turn for each and let another thread's call run in between.
ORVANEL_API void SetMixerChannel(int channelId, float gain, float pan, OrvanelBool mute, OrvanelBool solo)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setMixerChannel(channelId, gain, pan, mute != 0, solo != 0); });
}

ORVANEL_API OrvanelBool SetOutputDevice(const char* deviceName)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setOutputDevice(deviceName); });
}

// Needs the same exclusive turn as the scans. Called from another thread during a scan, it waits
// until that scan has returned, so the timeout has to be set before the scan it is meant for.
ORVANEL_API OrvanelBool SetPluginScanTimeoutMs(int milliseconds)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setPluginScanTimeoutMs(milliseconds); });
}

ORVANEL_API OrvanelBool SetPluginSandbox(int mode)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setPluginSandbox(mode); });
}

ORVANEL_API OrvanelBool SetSampleRate(double sampleRate)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.setSampleRate(sampleRate); });
}

ORVANEL_API void SetTimelinePositionSamples(int64_t positionSamples)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setTimelinePositionSamples(positionSamples); });
}

ORVANEL_API void SetTrackMute(int trackId, OrvanelBool mute)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setTrackMute(trackId, mute != 0); });
}

ORVANEL_API void SetTrackPan(int trackId, float pan)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.setTrackPan(trackId, pan); });
}

ORVANEL_API void SetTrackSolo(int trackId, OrvanelBool solo)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setTrackSolo(trackId, solo != 0); });
}

ORVANEL_API OrvanelBool SetTrackInterpolation(int trackId, int quality)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setTrackInterpolation(trackId, quality); });
}

ORVANEL_API void SetTrackVolume(int trackId, float volume)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setTrackVolume(trackId, volume); });
}

ORVANEL_API OrvanelBool SetVST3Parameter(int slotId, int parameterIndex, float value)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setVst3Parameter(slotId, parameterIndex, value); });
}

ORVANEL_API OrvanelBool SetVST3ParameterText(int slotId, int parameterIndex, const char* text)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setVst3ParameterText(slotId, parameterIndex, text); });
}

// The exclusive turn keeps out only the exports that take a turn. Live notes, RenderAudioBlock and
// SetEngineEventCallback can still arrive from other threads while this runs, so the engine's
// shutdown has to allow for them. The same goes for ResetAudioEngine.
ORVANEL_API void ShutdownAudioEngine(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.shutdownAudioEngine(); });
}

ORVANEL_API OrvanelBool ResetAudioEngine(void)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.resetAudioEngine(); });
}

// GetOfflineRenderStatusJson and CancelOfflineRender take the same exclusive turn, so from another
// thread they get to run only after this call has returned.
ORVANEL_API OrvanelBool StartOfflineRender(const char* wavPath, int64_t startSample, int64_t lengthSamples,
                                           double sampleRate, int bitsPerSample)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.startOfflineRender(wavPath, startSample, lengthSamples, sampleRate, bitsPerSample); });
}

ORVANEL_API OrvanelBool StartAudio(void)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e) { return e.startAudio(); });
}

ORVANEL_API void StopAudio(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.stopAudio(); });
}

ORVANEL_API void StopTestTone(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.stopTestTone(); });
}

ORVANEL_API void StopTransport(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.stopTransport(); });
}

ORVANEL_API OrvanelBool UnloadVST3ForTrack(int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.unloadVst3ForTrack(trackId); });
}

ORVANEL_API OrvanelBool LoadVST3Effect(int slotId, const char* path, int trackId, int position)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadVst3Effect(slotId, path, trackId, position); });
}

ORVANEL_API OrvanelBool LoadMasterVST3Effect(int slotId, const char* path, int position)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadMasterVst3Effect(slotId, path, position); });
}

// A throw here sets the last error, which UnloadVST3ForTrack leaves as it was.
ORVANEL_API OrvanelBool UnloadVST3Slot(int slotId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.unloadVst3Slot(slotId); });
}

ORVANEL_API const char* GetVST3ParametersJson(int slotId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.getVst3ParametersJson(slotId); });
}

// Bound to the home thread, unlike GetVST3ParametersJson, which runs on whichever thread calls it.
// From another thread it returns "" and sets the last error, so an empty text must not be saved as
// a plug-in's state without a look at that error.
ORVANEL_API const char* GetVST3StateBase64(int slotId)
{
    return engineCall<Turn::homeThread, OnThrow::setLastError>([&](AudioEngine& e)
                                                               { return e.getVst3StateBase64(slotId); });
}

ORVANEL_API OrvanelBool SetVST3StateBase64(int slotId, const char* state)
{
    return engineCall<Turn::homeThread, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setVst3StateBase64(slotId, state); });
}

ORVANEL_API OrvanelBool ScheduleVST3ParameterSamples(int slotId, int parameterIndex, float value,
                                                     int64_t sampleTime)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.scheduleVst3ParameterSamples(slotId, parameterIndex, value, sampleTime); });
}

ORVANEL_API OrvanelBool DispatchEditorMessages(int maxMilliseconds)
{
    // maxMilliseconds is used twice: as the longest wait for the turn and, unchanged, as the
    // engine's argument. For the wait, engineCall turns zero and negative values into 0, because a
    // negative budget would mean waiting without end: -5 gives up at once if the turn is taken, 20
    // waits up to 20 ms. A missed turn, a wrong thread and a throw all return 0 without setting
    // the last error.
    return engineCall<Turn::homeThreadWithinBudget, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.dispatchEditorMessages(maxMilliseconds); }, maxMilliseconds);
}

ORVANEL_API OrvanelBool AddMidiClip(int clipId, int trackId, int64_t startSample, int64_t lengthSamples)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.addMidiClip(clipId, trackId, startSample, lengthSamples); });
}

// Each note is a call with a turn of its own, so another thread's RemoveMidiClip or MoveMidiClip
// can run between two notes of the same clip. The result of one call says nothing about the next;
// check each.
ORVANEL_API OrvanelBool AddMidiClipNote(int clipId, int channel, int note, float velocity,
                                        int64_t offsetSamples, int64_t lengthSamples)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.addMidiClipNote(clipId, channel, note, velocity, offsetSamples, lengthSamples); });
}

ORVANEL_API OrvanelBool AddMidiClipMessage(int clipId, int status, int data1, int data2,
                                           int64_t offsetSamples)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.addMidiClipMessage(clipId, status, data1, data2, offsetSamples); });
}

ORVANEL_API OrvanelBool MoveMidiClip(int clipId, int trackId, int64_t startSample)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.moveMidiClip(clipId, trackId, startSample); });
}

ORVANEL_API OrvanelBool RemoveMidiClip(int clipId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.removeMidiClip(clipId); });
}

ORVANEL_API const char* GetMidiClipsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getMidiClipsJson(); });
}

ORVANEL_API OrvanelBool SetTransportLoop(int64_t startSample, int64_t endSample, OrvanelBool enabled)
{
    // Start, end and the switch go over in one turn, so two threads setting the loop cannot mix
    // the start of one with the end of the other.
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setTransportLoop(startSample, endSample, enabled != 0); });
}

ORVANEL_API OrvanelBool ClearScheduledEvents(int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.clearScheduledEvents(trackId); });
}

ORVANEL_API OrvanelBool LoadMidiFileClip(int clipId, int trackId, const char* path, int64_t startSample)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.loadMidiFileClip(clipId, trackId, path, startSample); });
}

ORVANEL_API OrvanelBool SetAudioClipLoop(int clipId, int64_t loopStartFrame, int64_t loopEndFrame,
                                         OrvanelBool enabled)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e)
        { return e.setAudioClipLoop(clipId, loopStartFrame, loopEndFrame, enabled != 0); });
}

ORVANEL_API OrvanelBool SetAudioClipFades(int clipId, int64_t fadeInSamples, int64_t fadeOutSamples)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setAudioClipFades(clipId, fadeInSamples, fadeOutSamples); });
}

// Host driver.

ORVANEL_API OrvanelBool RenderAudioBlock(float* const* outputs, int numChannels, int numFrames)
{
    // The lambda is noexcept, so a throw in renderHostBlock ends the process and never reaches
    // engineCall's catch. A false return is a normal refusal: its text is left by an atomic store
    // for the next export to set, and the host gets 0 for this block.
    return engineCall<Turn::audioThread, OnThrow::leaveLastError>(
        [&](AudioEngine& e) noexcept { return e.renderHostBlock(outputs, numChannels, numFrames); });
}

// Events.

ORVANEL_API void SetEngineEventCallback(OrvanelEventCallback callback, void* userData)
{
    // Taking the turn here could lock up for good: this thread would hold it while waiting for a
    // running callback, and that callback could be waiting for the turn. The engine method must
    // therefore do its own locking against the other exports.
    return engineCall<Turn::unserialized, OnThrow::leaveLastError>(
        [&](AudioEngine& e) { return e.setEngineEventCallback(callback, userData); });
}

// Another thread that polls gets a copy of its own, so the text stays readable on this thread
// until it polls again.
ORVANEL_API const char* PollEngineEventsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.pollEngineEventsJson(); });
}

// Live notes at a timeline sample.

ORVANEL_API OrvanelBool SendMidiMessageAt(int trackId, int status, int data1, int data2,
                                          int64_t timelineSample)
{
    // Makes no check of its own before the engine, unlike SendMidiMessage. A refusal is the
    // engine's false, with the text from takeLiveRefusal or, when that is null, "MIDI queue is
    // full."
    return engineCall<Turn::lockFree, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.sendMidiMessageAt(trackId, status, data1, data2, timelineSample); });
}

// MIDI inputs.

ORVANEL_API const char* GetMidiInputsJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getMidiInputsJson(); });
}

ORVANEL_API OrvanelBool OpenMidiInput(const char* name, int trackId)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.openMidiInput(name, trackId); });
}

ORVANEL_API OrvanelBool CloseMidiInput(const char* name)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>([&](AudioEngine& e)
                                                              { return e.closeMidiInput(name); });
}

// Recording.

ORVANEL_API OrvanelBool ArmTrackRecording(int trackId, int inputChannel, const char* wavPath)
{
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.armTrackRecording(trackId, inputChannel, wavPath); });
}

ORVANEL_API OrvanelBool SetTrackInputMonitoring(int trackId, OrvanelBool enabled)
{
    // The comparison makes a real bool of the C value before it reaches the engine.
    return engineCall<Turn::exclusive, OnThrow::setLastError>(
        [&](AudioEngine& e) { return e.setTrackInputMonitoring(trackId, enabled != 0); });
}

// Waits for the turn without a limit and has no stored text to fall back on as GetEngineStatusJson
// has, so a host that polls it waits out a slow export on another thread.
ORVANEL_API const char* GetRecordingStatusJson(void)
{
    return engineCall<Turn::exclusive, OnThrow::leaveLastError>([&](AudioEngine& e)
                                                                { return e.getRecordingStatusJson(); });
}
