#pragma once
// Helpers for black-box tests that observe a running engine through its
// JSON texts.

#include "EngineLibrary.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

struct MasterPeaks
{
    double left = -1.0;
    double right = -1.0;
};

inline MasterPeaks parseMasterPeaks(const std::string& metersJson)
{
    static const std::regex pattern("\\{\"master\":\\{\"left\":([^,]+),\"right\":([^}]+)\\}");
    std::smatch match;
    MasterPeaks peaks;
    if (std::regex_search(metersJson, match, pattern))
    {
        peaks.left = std::strtod(match[1].str().c_str(), nullptr);
        peaks.right = std::strtod(match[2].str().c_str(), nullptr);
    }
    return peaks;
}

inline MasterPeaks currentPeaks(EngineLibrary& lib)
{
    return parseMasterPeaks(lib.GetMixerMetersJson());
}

// The render threads the engine chooses by default: the cores less one, at
// most 16.
inline int defaultRenderThreads()
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores - 1 < 1 ? 1 : cores - 1 > 16 ? 16 : cores - 1;
}

// Polls until the condition holds or the timeout passes; returns whether it held.
inline bool waitFor(const std::function<bool()>& condition, double timeoutSeconds = 60.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline std::string jsonField(const std::string& json, const std::string& key)
{
    const std::regex pattern("\"" + key + "\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]+)");
    std::smatch match;
    if (std::regex_search(json, match, pattern))
        return match[1].str();
    return {};
}

// Closes the engine and puts back the requests a freshly loaded library
// starts with, so that each case starts alike also when cases share one
// process (a program run by hand).
inline void closeWithInitialRequests(EngineLibrary& lib)
{
    lib.ShutdownAudioEngine();
    lib.SetDriverType("ASIO");
    lib.SetOutputDevice(nullptr);
    lib.SetInputDevice(nullptr);
    lib.SetSampleRate(44100.0);
    lib.SetBufferSize(512);
    lib.SetMasterGain(1.0f);
    lib.StopTestTone();
    lib.StopTransport();
}
