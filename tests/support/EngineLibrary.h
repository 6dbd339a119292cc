/*
 * Turns a shared library into a struct of callable, typed function pointers. One macro list of
 * export names is expanded twice, first to declare a null member pointer per name and then, inside
 * open, to look each name up in the loaded library, so declaration and lookup cannot drift apart.
 * Construction with a path goes through openOrThrow to open and reports failure as an exception;
 * the Unopened route leaves the call to open, and its error string, to the caller. The pointers
 * can be called once open has filled them, and as long as the object that owns the handle lives.
 * The small text and number helpers check their pointer first, so they also work where an export
 * was not found.
 */
#pragma once
// Loads the built engine library with dlopen (LoadLibrary on Windows), as a
// host application would,
// and resolves every export of the public header into function pointers.
// The black-box tests and the C-interface benchmarks use only these
// pointers: nothing of the engine's internals.

#include "OrvanelAudioEngine.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Old segment words that would take the names of the tests' helpers.
#undef near
#undef far
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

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
    X(ScheduleMidiSysexSamples)                                                                              \
    X(ScheduleVST3ParameterSamples)                                                                          \
    X(SendMidiMessage)                                                                                       \
    X(SendMidiMessageAt)                                                                                     \
    X(SendMidiNoteOff)                                                                                       \
    X(SendMidiNoteOn)                                                                                        \
    X(SendMidiSysex)                                                                                         \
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
    X(SetPluginScanTimeoutMs)                                                                                \
    X(SetRenderThreads)                                                                                      \
    X(SetSamplePreloadFrames)                                                                                \
    X(SetSampleRate)                                                                                         \
    X(SetTimelinePositionSamples)                                                                            \
    X(SetTrackInputMonitoring)                                                                               \
    X(SetTrackInterpolation)                                                                                 \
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

// Owns the library handle and one pointer per export, each named exactly like the function it
// points to. A call such as lib.SetBpm(...) therefore reads like a direct call but goes through
// the loaded library. Inside the struct the plain name means the member pointer, and the global
// declaration needs a leading ::.
struct EngineLibrary
{
// For SetBpm this gives decltype(&::SetBpm) SetBpm = nullptr; so the signature comes straight from
// the public header and follows any change there. The operand of decltype is never evaluated, so
// naming the function does not make the program link against the engine. The :: is needed to reach
// the header's function and not the member being declared.
#define ORVANEL_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
    // A name in the list that the header does not declare stops the build here.
    ORVANEL_FOR_EACH_EXPORT(ORVANEL_DECLARE_POINTER)
#undef ORVANEL_DECLARE_POINTER

    void* handle = nullptr;

    // Which exports open requires: every one, or those the library has (a
    // missing one stays null, so a benchmark can leave out the figure it
    // would give instead of failing to start).
    enum class Exports
    {
        // One missing name makes open return false, although the names that were found are still
        // resolved. This is the default of open and what the throwing constructors use.
        all,
        // Only a failure to load the library itself makes open return false. The caller has to
        // test a pointer for null before calling through it.
        available
    };

#ifdef ORVANEL_LIBRARY_PATH
    // Opens the library with every export; throws when that fails.
    explicit EngineLibrary(const char* path = ORVANEL_LIBRARY_PATH)
    {
        // Object construction either ends with all exports resolved or throws std::runtime_error
        // carrying the text open produced.
        openOrThrow(path);
    }
#else
    // Without ORVANEL_LIBRARY_PATH there is no default to fall back on, so the path must be given,
    // and the shared engineLibrary() is not declared either.
    explicit EngineLibrary(const char* path)
    {
        openOrThrow(path);
    }
#endif
    // Not opened yet: see open.
    struct Unopened
    {
    };
    // Touches no library and cannot throw, leaving the handle and each export pointer null. This
    // is the way to pass Exports::available or to handle a load failure without an exception,
    // since the other constructor always requires every export.
    explicit EngineLibrary(Unopened) noexcept {}

    // Unloading invalidates the export pointers, including copies taken from this object, so
    // nothing may call through them afterwards. No engine export is called here; shutting the
    // engine down first is up to the code that started it.
    ~EngineLibrary()
    {
        // Null when open was never called or the load failed; there is nothing to release then.
        if (handle != nullptr)
#if defined(_WIN32)
            FreeLibrary(static_cast<HMODULE>(handle));
#else
            dlclose(handle);
#endif
    }

    // A copy would hold the same handle and both destructors would release it. Declaring the copy
    // operations deleted also keeps the compiler from generating moves, so the object is passed by
    // reference.
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    // Opens the library; false, with the reason in error, when it cannot be
    // opened or (Exports::all) lacks an export.
    bool open(const char* path, std::string& error, Exports exports = Exports::all)
    {
#if defined(_WIN32)
        handle = LoadLibraryA(path);
        if (handle == nullptr)
        {
            // GetLastError holds the calling thread's latest code, so it is read before another
            // Windows call can replace it. The message carries the bare number, for example 126
            // when the module or one of its dependencies was not found.
            error = "LoadLibrary failed: error " + std::to_string(GetLastError());
            return false;
        }
// GetProcAddress returns a generic function pointer; the cast to void* gives this macro the same
// result type as dlsym, so the resolving code below serves both platforms. #name turns the list
// entry into the string to look up.
#define ORVANEL_SYMBOL(name) reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), #name))
#else
        // RTLD_NOW binds all undefined symbols at once, so an unresolved dependency fails here
        // with a message and not in the middle of a test at the first call. RTLD_LOCAL keeps the
        // library's symbols out of the lookup for libraries loaded later, which leaves the
        // pointers from dlsym as the way in.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            // dlerror describes the most recent failure and may return null, from which a
            // std::string must not be built; the path stands in for the reason then.
            const char* reason = dlerror();
            error = std::string("dlopen failed: ") + (reason != nullptr ? reason : path);
            return false;
        }
#define ORVANEL_SYMBOL(name) dlsym(handle, #name)
#endif
        // The return value is taken from error being empty, so text left in the caller's string
        // from an earlier attempt would otherwise turn a successful open into a failure.
        error.clear();
// Here decltype(name) is the member pointer's type, so the untyped address is cast back to the
// signature declared above. The error.empty() test keeps the first missing name: if GetBpm and
// StopAudio are both absent, the message is "missing export GetBpm", as it comes earlier in the
// list. Under Exports::available the message is never set and the pointer just stays null.
#define ORVANEL_RESOLVE(name)                                                                                \
    name = reinterpret_cast<decltype(name)>(ORVANEL_SYMBOL(name));                                           \
    if (name == nullptr && exports == Exports::all && error.empty())                                         \
        error = "missing export " #name;
        // Runs through the whole list even after a miss, so the state of each pointer reflects
        // what the library has.
        ORVANEL_FOR_EACH_EXPORT(ORVANEL_RESOLVE)
#undef ORVANEL_RESOLVE
#undef ORVANEL_SYMBOL
        return error.empty();
    }

    // Copies the engine's text into a string of its own, so the result does not depend on the
    // returned pointer staying valid. An absent export and a null result both come back as an
    // empty string, which looks the same as an empty message.
    std::string lastError() const
    {
        const char* text = GetLastAudioEngineError != nullptr ? GetLastAudioEngineError() : nullptr;
        return text != nullptr ? text : "";
    }
    // Follows the same rules as lastError, for the separate detail text.
    std::string lastErrorDetail() const
    {
        const char* text =
            GetLastAudioEngineErrorDetail != nullptr ? GetLastAudioEngineErrorDetail() : nullptr;
        return text != nullptr ? text : "";
    }

    // A number the status JSON reports under key, or fallback when the key
    // is absent (a build that does not count it).
    double statusNumber(const char* key, double fallback) const
    {
        // The returned text is read only within this call and no pointer into it is kept.
        const char* json = GetEngineStatusJson != nullptr ? GetEngineStatusJson() : nullptr;
        if (json == nullptr)
            return fallback;
        // The quotes and the colon make the search match a whole key: "runs": is not found inside
        // "xruns":. The colon has to follow the closing quote directly, so JSON written with a
        // space before it would give the fallback.
        const std::string quoted = std::string("\"") + key + "\":";
        // This is a plain text search, not a parse, so nesting is ignored and the first occurrence
        // wins when a key appears in several objects.
        const char* at = std::strstr(json, quoted.c_str());
        // For {"xruns":3} and the key xruns, the match is at offset 1 and the searched text is 8
        // characters long, so strtod starts at the 3, stops at the brace and returns 3.0. A key
        // that is present with a value that is no number, such as true or a quoted string, gives 0
        // and not the fallback.
        return at != nullptr ? std::strtod(at + quoted.size(), nullptr) : fallback;
    }

private:
    // Shared by both forms of the path constructor, and turns the false and error text of open
    // into an exception.
    void openOrThrow(const char* path)
    {
        std::string error;
        // Leaves exports at its default, so a single missing export is enough to throw.
        if (!open(path, error))
            throw std::runtime_error(error);
    }
};

#ifdef ORVANEL_LIBRARY_PATH
// One library instance per test program: the engine is a process-wide
// singleton inside the library, as it is for a host.
inline EngineLibrary& engineLibrary()
{
    // Loaded on the first call, and initialised once even if several threads arrive together. If
    // the constructor throws, the static counts as not initialised and the next call tries again.
    // Because the function is inline, all source files of a program share this one object, which
    // is destroyed at program exit.
    static EngineLibrary library;
    return library;
}
#endif
