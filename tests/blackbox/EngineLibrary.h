/*
 * Turns one list of export names into a struct of typed function pointers and fills them when the
 * struct is built. EngineLibrary expands the list macro twice: once to declare a member per name,
 * once to look that name up in the loaded library, so the two can't drift apart. Loading or lookup
 * that fails throws out of the constructor, and a caller that gets an object can use each listed
 * pointer without a null check. Test code reaches the struct through engineLibrary(), which hands
 * out one shared object, so engine state carries over from one test to the next within a process.
 */
#pragma once
// Loads the built engine library with dlopen, as a host application would,
// and resolves every export of the public header into function pointers.
// Tests use only these pointers: nothing of the engine's internals.

#include "OrvanelAudioEngine.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#ifndef ORVANEL_LIBRARY_PATH
#error "ORVANEL_LIBRARY_PATH must name the built shared library"
#endif

// X(name) for every export, in alphabetical order; the test
// exported_symbols_match_header checks the list against the header.
#define ORVANEL_FOR_EACH_EXPORT(X)                                                                           \
    X(AddAudioClip)                                                                                          \
    X(AddMidiClip)                                                                                           \
    X(AddMidiClipMessage)                                                                                    \
    X(AddMidiClipNote)                                                                                       \
    X(ArmTrackRecording)                                                                                     \
    X(CancelOfflineRender)                                                                                   \
    X(ClearScheduledEvents)                                                                                  \
    X(ClearTrackInstrument)                                                                                  \
    X(CloseMidiInput)                                                                                        \
    X(CreateSamplerInstrument)                                                                               \
    X(DispatchEditorMessages)                                                                                \
    X(GetAvailableDevicesJson)                                                                               \
    X(GetAvailableDriverTypesJson)                                                                           \
    X(GetBpm)                                                                                                \
    X(GetCurrentBufferSize)                                                                                  \
    X(GetCurrentDriverType)                                                                                  \
    X(GetCurrentLatencyMs)                                                                                   \
    X(GetCurrentOutputDeviceName)                                                                            \
    X(GetCurrentSampleRate)                                                                                  \
    X(GetEngineStatusJson)                                                                                   \
    X(GetEngineVersion)                                                                                      \
    X(GetInstrumentPresetsJson)                                                                              \
    X(GetLV2PluginsJson)                                                                                     \
    X(GetLastAudioEngineError)                                                                               \
    X(GetLastAudioEngineErrorDetail)                                                                         \
    X(GetMasterEffectsJson)                                                                                  \
    X(GetMidiClipsJson)                                                                                      \
    X(GetMidiInputsJson)                                                                                     \
    X(GetMixerMetersJson)                                                                                    \
    X(GetOfflineRenderStatusJson)                                                                            \
    X(GetPluginScanFailuresJson)                                                                             \
    X(GetRecordingStatusJson)                                                                                \
    X(GetTimelinePositionSamples)                                                                            \
    X(GetVST3ParametersJson)                                                                                 \
    X(GetVST3PluginsJson)                                                                                    \
    X(GetVST3StateBase64)                                                                                    \
    X(InitAudioEngine)                                                                                       \
    X(IsTransportPlaying)                                                                                    \
    X(LoadInstrumentPresetToTrack)                                                                           \
    X(LoadInstrumentToTrack)                                                                                 \
    X(LoadLV2)                                                                                               \
    X(LoadLV2Effect)                                                                                         \
    X(LoadMasterVST3Effect)                                                                                  \
    X(LoadMidiFileClip)                                                                                      \
    X(LoadSampleToInstrument)                                                                                \
    X(LoadVST3)                                                                                              \
    X(LoadVST3Effect)                                                                                        \
    X(MoveMidiClip)                                                                                          \
    X(OpenMidiInput)                                                                                         \
    X(OpenVST3Editor)                                                                                        \
    X(PlayTestTone)                                                                                          \
    X(PlayTransport)                                                                                         \
    X(PollEngineEventsJson)                                                                                  \
    X(RemoveAudioClip)                                                                                       \
    X(RemoveMidiClip)                                                                                        \
    X(RenderAudioBlock)                                                                                      \
    X(ResetAudioEngine)                                                                                      \
    X(ScanLV2Plugins)                                                                                        \
    X(ScanVST3Path)                                                                                          \
    X(ScheduleMidiMessageSamples)                                                                            \
    X(ScheduleMidiNoteBeats)                                                                                 \
    X(ScheduleMidiNoteSamples)                                                                               \
    X(ScheduleVST3ParameterSamples)                                                                          \
    X(SendMidiMessage)                                                                                       \
    X(SendMidiMessageAt)                                                                                     \
    X(SendMidiNoteOff)                                                                                       \
    X(SendMidiNoteOn)                                                                                        \
    X(SetAudioClipFades)                                                                                     \
    X(SetAudioClipGain)                                                                                      \
    X(SetAudioClipLoop)                                                                                      \
    X(SetBpm)                                                                                                \
    X(SetBufferSize)                                                                                         \
    X(SetDriverType)                                                                                         \
    X(SetEngineEventCallback)                                                                                \
    X(SetInputDevice)                                                                                        \
    X(SetMasterEffectsJson)                                                                                  \
    X(SetMasterGain)                                                                                         \
    X(SetMasterLimiter)                                                                                      \
    X(SetMixerChannel)                                                                                       \
    X(SetOutputDevice)                                                                                       \
    X(SetPluginSandbox)                                                                                      \
    X(SetPluginScanTimeoutMs)                                                                                \
    X(SetRenderThreads)                                                                                      \
    X(SetSamplePreloadFrames)                                                                                \
    X(SetSampleRate)                                                                                         \
    X(SetTimelinePositionSamples)                                                                            \
    X(SetTrackInputMonitoring)                                                                               \
    X(SetTrackMute)                                                                                          \
    X(SetTrackPan)                                                                                           \
    X(SetTrackSends)                                                                                         \
    X(SetTrackSolo)                                                                                          \
    X(SetTrackVolume)                                                                                        \
    X(SetTransportLoop)                                                                                      \
    X(SetVST3Parameter)                                                                                      \
    X(SetVST3ParameterText)                                                                                  \
    X(SetVST3StateBase64)                                                                                    \
    X(ShutdownAudioEngine)                                                                                   \
    X(StartAudio)                                                                                            \
    X(StartOfflineRender)                                                                                    \
    X(StopAudio)                                                                                             \
    X(StopTestTone)                                                                                          \
    X(StopTransport)                                                                                         \
    X(UnloadVST3ForTrack)                                                                                    \
    X(UnloadVST3Slot)

// Each member pointer carries the name of its export, so lib().InitAudioEngine() reads like a
// direct call but goes through the address dlsym returned. The pointers are valid only while
// handle stays open. To add an export, add one X(...) line to the list above; nothing in this
// struct has to change.
struct EngineLibrary
{
// The type comes from the header's own declaration, so a changed signature reaches the tests at
// the next compile. The leading :: picks the global function rather than the member of the same
// name being declared. decltype doesn't evaluate its operand, so naming the function here creates
// no link-time reference to the engine. X(GetBpm), for example, becomes a member GetBpm of type
// pointer to ::GetBpm, starting as null.
#define ORVANEL_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
    // A listed name that the header doesn't declare stops the build here, while one that the
    // library doesn't export is found only when the constructor runs.
    ORVANEL_FOR_EACH_EXPORT(ORVANEL_DECLARE_POINTER)
#undef ORVANEL_DECLARE_POINTER

    void* handle = nullptr;

    // Works in two steps: open the library, then resolve the names in list order. The default path
    // is fixed at compile time by ORVANEL_LIBRARY_PATH; passing another path loads a different
    // build, which must still export each listed name.
    explicit EngineLibrary(const char* path = ORVANEL_LIBRARY_PATH)
    {
        // RTLD_NOW binds the library's undefined function symbols during this call, so an unmet
        // dependency shows up here and not in the middle of a test. RTLD_LOCAL keeps the engine's
        // symbols out of the lookup of libraries loaded later; the tests get at them through dlsym
        // on this handle.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        // dlerror() describes the most recent dl failure and clears it when read, so it has to be
        // called before any other dl function. Its text usually names the file or symbol that was
        // the trouble.
        if (handle == nullptr)
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
// #name gives dlsym the plain identifier, which matches because the exports have unmangled C
// names. decltype(name) is the member's own pointer type, so the cast needs no second list of
// signatures. For X(GetBpm) this looks up "GetBpm", stores the result in the member GetBpm, and on
// null throws "missing export GetBpm", the two literals being joined at compile time. The macro
// expands to several statements and ends in its own semicolon, so it fits a function body but not
// an unbraced if.
#define ORVANEL_RESOLVE(name)                                                                                \
    name = reinterpret_cast<decltype(name)>(dlsym(handle, #name));                                           \
    if (name == nullptr)                                                                                     \
        throw std::runtime_error("missing export " #name);
        // The first name that can't be found ends the construction, so the message reports one
        // missing export at a time, the earliest in the list.
        ORVANEL_FOR_EACH_EXPORT(ORVANEL_RESOLVE)
#undef ORVANEL_RESOLVE
    }

    // Gives up this object's hold on the library and does nothing else: it makes no engine call,
    // so stopping audio and shutting the engine down is left to the tests, as WindowsDrivers does
    // in TearDown. No member pointer may be called after this.
    ~EngineLibrary()
    {
        // The constructor throws when dlopen returns null, so a finished object starts with a real
        // handle. The member is public, though, and the check keeps a null from reaching dlclose.
        if (handle != nullptr)
            dlclose(handle);
    }

    // A copy would hold the same handle, and two destructors would then close what one dlopen
    // opened. Declaring the copy operations also keeps the compiler from adding move operations,
    // so the object stays where it was built.
    EngineLibrary(const EngineLibrary&) = delete;
    // Assignment would also overwrite the old handle without closing it.
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    // Returns an owned string, so a test can keep the text past later engine calls; openEditorOn
    // stores it in TimedResult that way. In the assertions it is streamed after <<, which
    // GoogleTest evaluates only on failure, after the checked call has run. The editor test
    // expects an empty string following a successful OpenVST3Editor.
    std::string lastError() const
    {
        // Calls the member pointer, not the header's function, since the member hides the global
        // name inside the struct.
        return GetLastAudioEngineError();
    }
    // Same pattern as lastError(), for the export that supplies the detail text.
    std::string lastErrorDetail() const
    {
        return GetLastAudioEngineErrorDetail();
    }
};

// One library instance per test program: the engine is a process-wide
// singleton inside the library, as it is for a host.
inline EngineLibrary& engineLibrary()
{
    // Built on the first call, and C++ makes concurrent first calls wait for it. If the
    // constructor throws, the variable stays uninitialised and the next call tries again. Because
    // the function is inline, each source file that includes this header shares this one object.
    // It is destroyed at normal process exit, after main has returned, which is when the library
    // is closed.
    static EngineLibrary library;
    // Handed out by reference: the type can't be copied, so callers must bind it as
    // EngineLibrary&, as the lib() helpers do.
    return library;
}
