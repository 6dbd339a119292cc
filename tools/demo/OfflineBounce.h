#pragma once
// The demo's --render mode: renders what is scheduled on the engine's
// timeline into a WAV file through the engine's offline render, with a
// progress bar that shows the speed against real time. An interruption
// (Ctrl-C) cancels the render, which leaves no file.

#include <csignal>
#include <cstdint>
#include <string>

namespace orvanel_demo
{
struct BounceRequest
{
    std::string path;
    std::string shownAs; // the name messages give the file (empty: path)
    double sampleRate = 48000.0;
    int bitsPerSample = 24;
    int64_t startSample = 0;     // timeline samples
    int64_t lengthSamples = 0;   // timeline samples; 0: until the music has ended and faded out
    int64_t expectedSamples = 0; // for the progress bar of an open length
    bool quiet = false;
};

// Runs the render to its end; returns the exit status (0 done, 1 failed,
// 128 + signal after an interruption). interrupted is polled every 50 ms.
int bounceToFile(const BounceRequest& request, const volatile std::sig_atomic_t& interrupted);
} // namespace orvanel_demo
