#pragma once
// The engine as a host sees it: the shared library opened with dlopen and the
// exports the C-interface benchmarks call. An export a given build lacks
// stays null, so a benchmark can leave out the figure it would give instead
// of failing to start.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench
{

struct EngineLibrary
{
    void* handle = nullptr;
    uint8_t (*SetDriverType)(const char*) = nullptr;
    uint8_t (*SetSampleRate)(double) = nullptr;
    uint8_t (*SetBufferSize)(int) = nullptr;
    uint8_t (*InitAudioEngine)() = nullptr;
    uint8_t (*StartAudio)() = nullptr;
    void (*StopAudio)() = nullptr;
    void (*ShutdownAudioEngine)() = nullptr;
    const char* (*GetLastAudioEngineError)() = nullptr;
    const char* (*GetEngineStatusJson)() = nullptr;
    uint8_t (*LoadInstrumentToTrack)(int, const char*, int) = nullptr;
    uint8_t (*LoadInstrumentPresetToTrack)(int, const char*, int, int) = nullptr;
    uint8_t (*ClearTrackInstrument)(int) = nullptr;
    uint8_t (*SendMidiNoteOn)(int, int, int, float) = nullptr;
    uint8_t (*SendMidiNoteOff)(int, int, int) = nullptr;
    void (*SetMasterGain)(float) = nullptr;
    // Exports of later builds, looked up without complaint.
    void (*SetSamplePreloadFrames)(int) = nullptr;
    void (*SetRenderThreads)(int) = nullptr;
    uint8_t (*SetTrackInterpolation)(int, int) = nullptr;

    // Opens the library; false (with the reason printed) when it or a
    // required export is missing.
    bool open(const char* path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            std::fprintf(stderr, "%s\n", dlerror());
            return false;
        }
        bool ok = true;
        ok &= bind(SetDriverType, "SetDriverType");
        ok &= bind(SetSampleRate, "SetSampleRate");
        ok &= bind(SetBufferSize, "SetBufferSize");
        ok &= bind(InitAudioEngine, "InitAudioEngine");
        ok &= bind(StartAudio, "StartAudio");
        ok &= bind(StopAudio, "StopAudio");
        ok &= bind(ShutdownAudioEngine, "ShutdownAudioEngine");
        ok &= bind(GetLastAudioEngineError, "GetLastAudioEngineError");
        ok &= bind(GetEngineStatusJson, "GetEngineStatusJson");
        ok &= bind(LoadInstrumentToTrack, "LoadInstrumentToTrack");
        ok &= bind(LoadInstrumentPresetToTrack, "LoadInstrumentPresetToTrack");
        ok &= bind(ClearTrackInstrument, "ClearTrackInstrument");
        ok &= bind(SendMidiNoteOn, "SendMidiNoteOn");
        ok &= bind(SendMidiNoteOff, "SendMidiNoteOff");
        ok &= bind(SetMasterGain, "SetMasterGain");
        SetSamplePreloadFrames = reinterpret_cast<void (*)(int)>(dlsym(handle, "SetSamplePreloadFrames"));
        SetRenderThreads = reinterpret_cast<void (*)(int)>(dlsym(handle, "SetRenderThreads"));
        SetTrackInterpolation =
            reinterpret_cast<uint8_t (*)(int, int)>(dlsym(handle, "SetTrackInterpolation"));
        return ok;
    }

    std::string lastError() const
    {
        const char* text = GetLastAudioEngineError ? GetLastAudioEngineError() : nullptr;
        return text ? text : "";
    }

    // A number the status JSON reports under key, or fallback when the key
    // is absent (a build that does not count it).
    double statusNumber(const char* key, double fallback) const
    {
        const char* json = GetEngineStatusJson ? GetEngineStatusJson() : nullptr;
        if (json == nullptr)
            return fallback;
        const std::string quoted = std::string("\"") + key + "\":";
        const char* at = std::strstr(json, quoted.c_str());
        return at ? std::strtod(at + quoted.size(), nullptr) : fallback;
    }

private:
    template <typename F> bool bind(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr)
            std::fprintf(stderr, "missing export %s\n", name);
        return f != nullptr;
    }
};

} // namespace bench
