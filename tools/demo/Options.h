#pragma once
// The demo's command line: what it plays, on which instrument and device.

#include <string>

namespace orvanel_demo
{

struct Options
{
    std::string midiPath;
    std::string instrumentPath;
    int rootKey = 60;
    bool drums = false;
    bool editor = false;
    std::string effectPath;
    double seconds = -1;
    double gain = -1; // not given: the default for the music
    bool limiter = true;
    bool effects = true; // the master reverb and chorus, for MIDI files
    std::string driver;
    bool deviceGiven = false;
    std::string device;
    double sampleRate = 0;
    int bufferSize = 0;
    bool listDevices = false;
    bool printSchedule = false;
    bool quiet = false;
    std::string renderPath; // --render: into this WAV file ("-": standard output) instead of a device
    int bits = 24;
    bool showVersion = false; // --version: print the library's version, play nothing
    bool presetGiven = false; // --preset BANK:PROGRAM of a SoundFont (default 0:0)
    int presetBank = 0;
    int presetProgram = 0;
    // --loop START:END (seconds) and --seek SECONDS, on the timeline.
    bool loop = false;
    double loopStart = 0;
    double loopEnd = 0;
    double seek = 0;
};

// Whether --render writes the WAV to standard output.
inline bool rendersToStandardOutput(const Options& options)
{
    return options.renderPath == "-";
}

// Reads the command line into options. On a wrong option prints why and
// returns false; --help prints the usage text and sets helpShown.
bool parseOptions(int argc, char** argv, Options& options, bool& helpShown);

} // namespace orvanel_demo
