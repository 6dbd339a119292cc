// orvanel-demo: a small host of the engine. It opens the default audio device
// (or the one asked for), loads an instrument, plays music through it on the
// engine's timeline and shows the position, tempo and master meters while it
// plays. Without arguments it plays a short piece of its own on instruments it
// synthesizes, so it needs no files on the machine.

#include "BuiltinMusic.h"
#include "MidiFile.h"

#include "OrvanelAudioEngine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvanel_demo;

namespace
{

constexpr int exitFailure = 1; // a file, device or engine call failed
constexpr int exitUsage = 2;   // the command line is wrong

const char* const usageText =
    R"(Usage: orvanel-demo [options]

Plays music through OrvanelAudioEngine on the default audio device and shows
the position, tempo and the master peak meters while it plays. Without options
it plays a short built-in piece (about 17 seconds) on two instruments it
synthesizes itself (an electric piano and a plucked bass).

Music and instrument:
  -m, --midi FILE         play a Standard MIDI File (format 0 or 1) instead
                          of the built-in piece; tempo changes are honoured
  -i, --instrument FILE   play on this instrument: a WAV, SFZ, SF2 or PAT
                          file, or a VST3 plug-in (a path ending in .vst3)
  -k, --root-key N        root key for a WAV instrument (default 60)
      --drums             also play MIDI channel 10 (percussion), which is
                          skipped by default because the engine plays one
                          instrument per track
  -e, --editor            open the VST3 plug-in's editor window while playing
  -x, --effect FILE       put this VST3 effect (a .vst3 bundle) in the insert
                          chain of every track the instrument plays on
  -t, --seconds S         stop after S seconds of music
  -g, --gain G            master gain, linear 0 to 2 (default 1)

Audio device:
  -d, --driver TYPE       driver type: JACK, ALSA or Virtual (a device of the
                          engine's own that needs no sound hardware)
  -o, --device NAME       output device name (see --list-devices)
  -r, --sample-rate HZ    sample rate to ask the device for
  -b, --buffer-size N     buffer size in samples to ask the device for
  -l, --list-devices      print the driver types and output devices, then exit

Other:
  -p, --print-schedule    print the notes with their timeline sample
                          positions and exit without opening a device (the
                          rate is --sample-rate, default 48000)
  -q, --quiet             no live status line
  -h, --help              show this text

Without --driver the engine tries JACK (when a JACK server runs), then ALSA,
then its Virtual device. The exit status is 0 after playing, 1 when a file,
device or engine call fails (the engine's message is printed), 2 for a wrong
command line, 130 after Ctrl-C (which stops the music and shuts down cleanly).

Examples:
  orvanel-demo
  orvanel-demo -m song.mid -i /usr/share/sounds/sf2/TimGM6mb.sf2
  orvanel-demo -i synth.vst3 --editor
  orvanel-demo --effect /usr/lib/vst3/ZamComp.vst3
  orvanel-demo --driver Virtual --sample-rate 48000 --buffer-size 256
)";

struct Options
{
    std::string midiPath;
    std::string instrumentPath;
    int rootKey = 60;
    bool drums = false;
    bool editor = false;
    std::string effectPath;
    double seconds = -1;
    double gain = 1.0;
    std::string driver;
    bool deviceGiven = false;
    std::string device;
    double sampleRate = 0;
    int bufferSize = 0;
    bool listDevices = false;
    bool printSchedule = false;
    bool quiet = false;
};

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int signal)
{
    interrupted = signal;
}

void fail(const char* what)
{
    std::fprintf(stderr, "orvanel-demo: %s\n", what);
}

void fail(const std::string& what)
{
    fail(what.c_str());
}

std::string lastError()
{
    const char* text = GetLastAudioEngineError();
    return text && *text ? text : "(the engine gave no message)";
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

bool endsWithVst3(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.size() >= 5 && lowerCase(path.substr(path.size() - 5)) == ".vst3";
}

bool parseNumber(const char* text, double low, double high, double& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high))
        return false;
    value = v;
    return true;
}

// Reads the command line; on a wrong option returns false after printing why.
bool parseOptions(int argc, char** argv, Options& options, bool& helpShown)
{
    static const option longOptions[] = {
        {"midi", required_argument, nullptr, 'm'},
        {"instrument", required_argument, nullptr, 'i'},
        {"root-key", required_argument, nullptr, 'k'},
        {"drums", no_argument, nullptr, 'D'},
        {"editor", no_argument, nullptr, 'e'},
        {"effect", required_argument, nullptr, 'x'},
        {"seconds", required_argument, nullptr, 't'},
        {"gain", required_argument, nullptr, 'g'},
        {"driver", required_argument, nullptr, 'd'},
        {"device", required_argument, nullptr, 'o'},
        {"sample-rate", required_argument, nullptr, 'r'},
        {"buffer-size", required_argument, nullptr, 'b'},
        {"list-devices", no_argument, nullptr, 'l'},
        {"print-schedule", no_argument, nullptr, 'p'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    helpShown = false;
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":m:i:k:ex:t:g:d:o:r:b:lpqh", longOptions, nullptr)) != -1)
    {
        double number = 0;
        switch (c)
        {
        case 'm':
            options.midiPath = optarg;
            break;
        case 'i':
            options.instrumentPath = optarg;
            break;
        case 'k':
            if (!parseNumber(optarg, 0, 127, number) || number != std::floor(number))
            {
                fail(std::string("--root-key wants a MIDI note number 0 to 127, not \"") + optarg + "\".");
                return false;
            }
            options.rootKey = int(number);
            break;
        case 'D':
            options.drums = true;
            break;
        case 'e':
            options.editor = true;
            break;
        case 'x':
            options.effectPath = optarg;
            break;
        case 't':
            if (!parseNumber(optarg, 0, 1.0e7, number))
            {
                fail(std::string("--seconds wants a number of seconds, not \"") + optarg + "\".");
                return false;
            }
            options.seconds = number;
            break;
        case 'g':
            if (!parseNumber(optarg, 0, 2, number))
            {
                fail(std::string("--gain wants a linear gain from 0 to 2, not \"") + optarg + "\".");
                return false;
            }
            options.gain = number;
            break;
        case 'd':
            options.driver = optarg;
            break;
        case 'o':
            options.deviceGiven = true;
            options.device = optarg;
            break;
        case 'r':
            if (!parseNumber(optarg, 8000, 1.0e6, number))
            {
                fail(std::string("--sample-rate wants a rate in Hz from 8000, not \"") + optarg + "\".");
                return false;
            }
            options.sampleRate = number;
            break;
        case 'b':
            if (!parseNumber(optarg, 16, 1 << 20, number) || number != std::floor(number))
            {
                fail(std::string("--buffer-size wants a whole number of samples from 16, not \"") + optarg +
                     "\".");
                return false;
            }
            options.bufferSize = int(number);
            break;
        case 'l':
            options.listDevices = true;
            break;
        case 'p':
            options.printSchedule = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            std::fputs(usageText, stdout);
            helpShown = true;
            return true;
        case ':':
            fail(std::string("option ") + argv[optind - 1] + " needs a value (see --help).");
            return false;
        default:
            fail(std::string("unknown option ") + argv[optind - 1] + " (see --help).");
            return false;
        }
    }
    if (optind < argc)
    {
        fail(std::string("unexpected argument \"") + argv[optind] + "\" (see --help).");
        return false;
    }
    if (options.editor && !endsWithVst3(options.instrumentPath))
    {
        fail("--editor needs a VST3 instrument (--instrument PATH.vst3).");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading the engine's JSON texts: only the few values the demo shows.

// The number after the first "key": in json, or false.
bool jsonNumber(const char* json, const char* key, double& value)
{
    if (json == nullptr)
        return false;
    const std::string pattern = std::string("\"") + key + "\":";
    const char* at = std::strstr(json, pattern.c_str());
    if (at == nullptr)
        return false;
    char* end = nullptr;
    value = std::strtod(at + pattern.size(), &end);
    return end != at + pattern.size();
}

// Every string value that follows "key": in json, unescaped, in order.
std::vector<std::string> jsonStrings(const char* json, const char* key)
{
    std::vector<std::string> values;
    if (json == nullptr)
        return values;
    const std::string pattern = std::string("\"") + key + "\":\"";
    for (const char* at = std::strstr(json, pattern.c_str()); at != nullptr;
         at = std::strstr(at, pattern.c_str()))
    {
        at += pattern.size();
        std::string value;
        while (*at != '\0' && *at != '"')
        {
            if (*at == '\\' && at[1] != '\0')
            {
                ++at;
                value += *at == 'n' ? '\n' : *at == 't' ? '\t' : *at == 'r' ? '\r' : *at;
            }
            else
            {
                value += *at;
            }
            ++at;
        }
        values.push_back(value);
    }
    return values;
}

// The driver types array is written as {"drivers":["ALSA","JACK",...]}.
std::vector<std::string> driverTypes()
{
    std::vector<std::string> types;
    const char* json = GetAvailableDriverTypesJson();
    const char* at = json ? std::strchr(json, '[') : nullptr;
    while (at != nullptr)
    {
        const char* open = std::strchr(at, '"');
        if (open == nullptr)
            break;
        const char* close = std::strchr(open + 1, '"');
        if (close == nullptr)
            break;
        types.emplace_back(open + 1, close);
        at = close + 1;
    }
    return types;
}

void printDevices()
{
    std::printf("Driver types:\n");
    for (const std::string& type : driverTypes())
        std::printf("  %s\n", type.c_str());
    const char* devices = GetAvailableDevicesJson();
    const std::vector<std::string> names = jsonStrings(devices, "deviceName");
    const std::vector<std::string> types = jsonStrings(devices, "driverType");
    std::printf("Output devices:\n");
    if (names.empty())
        std::printf("  (none)\n");
    for (std::size_t i = 0; i < names.size(); ++i)
        std::printf("  %-8s %s\n", i < types.size() ? types[i].c_str() : "?", names[i].c_str());
}

// ---------------------------------------------------------------------------
// What the demo plays, in the form it hands to the engine.

struct Music
{
    std::string title;
    bool fromMidiFile = false;
    MidiFileData midi;
    std::vector<TimelineNote> notes; // MIDI file notes at the device rate
    std::size_t skippedDrums = 0;
    double initialBpm = builtinPieceBpm;
    int64_t endSample = 0; // where the last note ends
};

std::string clockText(double seconds)
{
    if (!(seconds >= 0))
        seconds = 0;
    const long tenths = long(seconds * 10.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, (tenths / 10) % 60, tenths % 10);
    return text;
}

int64_t beatsToSamples(double beats, double bpm, double sampleRate)
{
    return int64_t(std::llround(beats * 60.0 / bpm * sampleRate));
}

// Converts the MIDI file's notes for the device rate, leaving out percussion
// unless asked for.
void prepareMidiNotes(Music& music, const Options& options, double sampleRate)
{
    music.notes.clear();
    music.skippedDrums = 0;
    music.endSample = 0;
    for (const TimelineNote& note : timelineNotes(music.midi, sampleRate))
    {
        if (note.channel == 9 && !options.drums)
        {
            ++music.skippedDrums;
            continue;
        }
        music.notes.push_back(note);
        music.endSample = std::max(music.endSample, note.startSample + note.lengthSamples);
    }
    const TempoMap map(music.midi);
    music.endSample = std::max(music.endSample, map.sampleAt(music.midi.endTick, sampleRate));
}

int printSchedule(Music& music, const Options& options)
{
    const double rate = options.sampleRate > 0 ? options.sampleRate : 48000.0;
    if (!music.fromMidiFile)
    {
        std::printf("# built-in piece, %g BPM, sample rate %g\n", builtinPieceBpm, rate);
        for (const PieceNote& n : builtinPiece())
            std::printf(
                "note part=%d key=%d velocity=%g beat=%g beats=%g start=%lld length=%lld\n", int(n.part),
                n.note, double(n.velocity), n.startBeat, n.lengthBeats,
                (long long)beatsToSamples(n.startBeat, builtinPieceBpm, rate),
                (long long)std::max<int64_t>(1, beatsToSamples(n.lengthBeats, builtinPieceBpm, rate)));
        return 0;
    }

    const MidiFileData& midi = music.midi;
    const TempoMap map(midi);
    if (midi.ticksPerQuarter > 0)
        std::printf("# format %d, %d tracks, %d ticks per quarter note, sample rate %g\n", midi.format,
                    midi.trackCount, midi.ticksPerQuarter, rate);
    else
        std::printf("# format %d, %d tracks, SMPTE %g ticks per second, sample rate %g\n", midi.format,
                    midi.trackCount, midi.smpteTicksPerSecond, rate);
    if (midi.ticksPerQuarter > 0)
        for (const TempoChange& t : midi.tempos)
            std::printf("tempo tick=%llu bpm=%.6g sample=%lld\n", (unsigned long long)t.tick,
                        60.0e6 / t.microsecondsPerQuarter, (long long)map.sampleAt(t.tick, rate));
    for (const MidiNote& n : midi.notes)
    {
        if (n.channel == 9 && !options.drums)
            continue;
        const int64_t start = map.sampleAt(n.startTick, rate);
        const int64_t length = std::max<int64_t>(1, map.sampleAt(n.endTick, rate) - start);
        std::printf("note track=%d channel=%d key=%d velocity=%d ticks=%llu-%llu start=%lld length=%lld\n",
                    n.track, n.channel, n.note, n.velocity, (unsigned long long)n.startTick,
                    (unsigned long long)n.endTick, (long long)start, (long long)length);
    }
    std::printf("end tick=%llu sample=%lld\n", (unsigned long long)midi.endTick,
                (long long)map.sampleAt(midi.endTick, rate));
    return 0;
}

// ---------------------------------------------------------------------------
// Instruments.

struct Instruments
{
    bool builtin = true;
    bool vst3 = false;
    std::vector<int> tracks; // the tracks the parts play on, by part
    int slot = 1;
};

bool loadBuiltinInstruments(Instruments& instruments)
{
    const int rate = 44100;
    const SynthSample piano = synthesizeElectricPiano(rate);
    const SynthSample bass = synthesizePluckedBass(rate);
    struct Load
    {
        int track;
        const SynthSample* sample;
        float volume;
        float pan;
    };
    const Load loads[] = {{1, &piano, 0.8f, 0.15f}, {2, &piano, 0.55f, -0.3f}, {3, &bass, 0.9f, 0.0f}};
    for (const Load& load : loads)
    {
        std::string path, error;
        if (!writeTemporaryWav(load.sample->wav, path, error))
        {
            fail(error);
            return false;
        }
        const bool loaded = LoadInstrumentToTrack(load.track, path.c_str(), load.sample->rootKey) != 0;
        unlink(path.c_str()); // the engine keeps the decoded sample in memory
        if (!loaded)
        {
            fail("cannot load the built-in instrument: " + lastError());
            return false;
        }
        SetTrackVolume(load.track, load.volume);
        SetTrackPan(load.track, load.pan);
    }
    instruments.builtin = true;
    instruments.tracks = {1, 2, 3};
    return true;
}

bool loadUserInstrument(const Options& options, Instruments& instruments)
{
    const std::string& path = options.instrumentPath;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
    {
        fail("cannot load instrument \"" + path + "\": " + std::strerror(errno) + ".");
        return false;
    }
    instruments.builtin = false;
    instruments.tracks = {1, 1, 1};
    if (endsWithVst3(path))
    {
        instruments.vst3 = true;
        // The catalogue tells whether the plug-in is an instrument; an
        // instrument gets no audio input, so an effect would play nothing
        // here (--effect puts one after the instrument).
        if (ScanVST3Path(path.c_str()))
        {
            const char* catalogue = GetVST3PluginsJson();
            const std::vector<std::string> names = jsonStrings(catalogue, "name");
            if (!names.empty())
                std::printf("plug-in: %s\n", names.front().c_str());
            if (catalogue && std::strstr(catalogue, "\"isInstrument\":false") &&
                !std::strstr(catalogue, "\"isInstrument\":true"))
                std::fprintf(stderr,
                             "orvanel-demo: warning: %s is an effect, not an instrument; it gets no audio "
                             "input here, so expect silence.\n",
                             path.c_str());
        }
        if (!LoadVST3(instruments.slot, path.c_str(), 1))
        {
            fail("cannot load VST3 plug-in \"" + path + "\": " + lastError());
            return false;
        }
        return true;
    }
    if (!LoadInstrumentToTrack(1, path.c_str(), options.rootKey))
    {
        fail("cannot load instrument \"" + path + "\": " + lastError());
        return false;
    }
    return true;
}

// The effect goes after the instrument on each of its tracks, on slots of
// its own.
bool loadEffect(const Options& options, const Instruments& instruments)
{
    std::vector<int> tracks = instruments.tracks;
    std::sort(tracks.begin(), tracks.end());
    tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
    int slot = instruments.slot + 100;
    for (int track : tracks)
        if (!LoadVST3Effect(slot++, options.effectPath.c_str(), track, 1 << 30))
        {
            fail("cannot load VST3 effect \"" + options.effectPath + "\": " + lastError());
            return false;
        }
    std::printf("effect: %s\n", options.effectPath.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// The live status line.

std::string meterBar(double peak)
{
    const int width = 20;
    // -48 dB .. 0 dB across the bar.
    double fill = 0;
    if (peak > 0)
        fill = (20.0 * std::log10(peak) + 48.0) / 48.0;
    fill = std::max(0.0, std::min(1.0, fill));
    const int n = int(std::lround(fill * width));
    std::string bar = "[";
    bar.append(std::size_t(n), '#');
    bar.append(std::size_t(width - n), '-');
    bar += peak > 1.0 ? "!" : "]";
    return bar;
}

std::string decibels(double peak)
{
    char text[16];
    if (!(peak > 0.0000158)) // below -96 dB
        return "  -inf";
    std::snprintf(text, sizeof text, "%+6.1f", 20.0 * std::log10(peak));
    return text;
}

struct Peaks
{
    double left = 0;
    double right = 0;
};

Peaks masterPeaks()
{
    Peaks p;
    const char* meters = GetMixerMetersJson();
    // The master values come first in the text.
    jsonNumber(meters, "left", p.left);
    jsonNumber(meters, "right", p.right);
    return p;
}

std::string statusLine(double seconds, double totalSeconds, double bpm, const Peaks& peaks)
{
    char text[200];
    std::snprintf(text, sizeof text, "%s / %s  %6.1f BPM  L %s %s dB  R %s %s dB", clockText(seconds).c_str(),
                  clockText(totalSeconds).c_str(), bpm, meterBar(peaks.left).c_str(),
                  decibels(peaks.left).c_str(), meterBar(peaks.right).c_str(), decibels(peaks.right).c_str());
    return text;
}

// ---------------------------------------------------------------------------

bool openDevice(const Options& options)
{
    if (!options.driver.empty())
    {
        // Accept the type name in any letter case.
        std::string driver = options.driver;
        for (const std::string& type : driverTypes())
            if (lowerCase(type) == lowerCase(driver))
                driver = type;
        SetDriverType(driver.c_str());
    }
    if (options.deviceGiven)
        SetOutputDevice(options.device.c_str());
    if (options.sampleRate > 0 && !SetSampleRate(options.sampleRate))
    {
        fail("sample rate " + std::to_string(options.sampleRate) + ": " + lastError());
        return false;
    }
    if (options.bufferSize > 0 && !SetBufferSize(options.bufferSize))
    {
        fail("buffer size " + std::to_string(options.bufferSize) + ": " + lastError());
        return false;
    }

    if (!InitAudioEngine())
    {
        fail("no audio device could be opened: " + lastError());
        return false;
    }

    // The engine falls back to another driver type when the requested one
    // does not open; the demo treats that as the user's device missing.
    if (!options.driver.empty() && lowerCase(GetCurrentDriverType()) != lowerCase(options.driver))
    {
        fail("driver type \"" + options.driver + "\" could not be opened (the engine fell back to \"" +
             GetCurrentDriverType() + "\").");
        printDevices();
        return false;
    }
    if (options.deviceGiven && !options.device.empty() && options.device != GetCurrentOutputDeviceName())
    {
        fail("output device \"" + options.device + "\" could not be opened (the engine opened \"" +
             GetCurrentOutputDeviceName() + "\" of " + GetCurrentDriverType() + ").");
        printDevices();
        return false;
    }
    if (options.sampleRate > 0 && std::fabs(GetCurrentSampleRate() - options.sampleRate) > 0.5)
        std::fprintf(stderr, "orvanel-demo: note: the device runs at %g Hz, not the requested %g Hz.\n",
                     GetCurrentSampleRate(), options.sampleRate);
    if (options.bufferSize > 0 && GetCurrentBufferSize() != options.bufferSize)
        std::fprintf(stderr, "orvanel-demo: note: the device uses %d-sample buffers, not the requested %d.\n",
                     GetCurrentBufferSize(), options.bufferSize);
    return true;
}

void scheduleMusic(const Music& music, const Instruments& instruments, double sampleRate)
{
    StopTransport();
    SetTimelinePositionSamples(0);
    SetBpm(music.initialBpm);
    if (music.fromMidiFile)
    {
        for (const TimelineNote& n : music.notes)
            ScheduleMidiNoteSamples(instruments.tracks[0], n.channel, n.note, n.velocity, n.startSample,
                                    n.lengthSamples);
        return;
    }
    (void)sampleRate;
    for (const PieceNote& n : builtinPiece())
    {
        const int part = int(n.part);
        // The built-in instruments play each part on a track of its own; a
        // single instrument takes the parts on MIDI channels 1 to 3.
        const int channel = instruments.builtin ? 0 : part;
        ScheduleMidiNoteBeats(instruments.tracks[std::size_t(part)], channel, n.note, n.velocity, n.startBeat,
                              n.lengthBeats);
    }
}

// Waits about milliseconds; serves the editor window meanwhile when one is open.
void wait(int milliseconds, bool editorOpen)
{
    if (!editorOpen)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until)
    {
        DispatchEditorMessages(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int play(const Options& options, Music& music)
{
    if (!openDevice(options))
    {
        ShutdownAudioEngine();
        return exitFailure;
    }
    const double sampleRate = GetCurrentSampleRate();
    std::printf("driver %s, device \"%s\", %g Hz, %d samples, latency %.1f ms\n", GetCurrentDriverType(),
                GetCurrentOutputDeviceName(), sampleRate, GetCurrentBufferSize(), GetCurrentLatencyMs());

    if (lowerCase(GetCurrentDriverType()) == "virtual" && options.driver.empty())
        std::printf(
            "note: no sound card or JACK server opened, so the engine plays on its Virtual device: the "
            "meters move, nothing is heard (start a JACK server to listen)\n");

    Instruments instruments;
    const bool loaded = options.instrumentPath.empty() ? loadBuiltinInstruments(instruments)
                                                       : loadUserInstrument(options, instruments);
    if (!loaded)
    {
        ShutdownAudioEngine();
        return exitFailure;
    }
    std::printf("instrument: %s\n", instruments.builtin ? "built-in electric piano and plucked bass"
                                                        : options.instrumentPath.c_str());
    if (!options.effectPath.empty() && !loadEffect(options, instruments))
    {
        ShutdownAudioEngine();
        return exitFailure;
    }

    if (music.fromMidiFile)
    {
        prepareMidiNotes(music, options, sampleRate);
        std::printf("music: %s, %zu notes", music.title.c_str(), music.notes.size());
        if (music.skippedDrums > 0)
            std::printf(" (%zu percussion notes on channel 10 left out; --drums plays them)",
                        music.skippedDrums);
        std::printf("\n");
    }
    else
    {
        music.endSample = beatsToSamples(builtinPieceBeats(), builtinPieceBpm, sampleRate);
        std::printf("music: %s\n", music.title.c_str());
    }

    bool editorOpen = false;
    if (options.editor)
    {
        if (!OpenVST3Editor(instruments.slot))
        {
            fail("cannot open the plug-in editor: " + lastError());
            ShutdownAudioEngine();
            return exitFailure;
        }
        editorOpen = true;
    }

    SetMasterGain(float(options.gain));
    if (!StartAudio())
    {
        fail("cannot start audio: " + lastError());
        ShutdownAudioEngine();
        return exitFailure;
    }
    scheduleMusic(music, instruments, sampleRate);

    // Let the last notes ring and release before stopping.
    const int64_t tail = int64_t(1.5 * sampleRate);
    int64_t stopAt = music.endSample + tail;
    if (options.seconds >= 0)
        stopAt = std::min(stopAt, int64_t(options.seconds * sampleRate));
    const double totalSeconds = double(stopAt) / sampleRate;
    const TempoMap tempoMap(music.midi);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const bool live = !options.quiet;
    PlayTransport();

    Peaks loudest;
    int64_t lastPosition = -1;
    auto lastMove = std::chrono::steady_clock::now();
    auto lastPrint = lastMove - std::chrono::seconds(10);
    int status = 0;
    for (;;)
    {
        wait(terminal ? 50 : 100, editorOpen);
        const int64_t position = GetTimelinePositionSamples();
        const double seconds = double(position) / sampleRate;
        if (music.fromMidiFile)
        {
            const double bpm = tempoMap.bpmAtSeconds(seconds);
            if (bpm != GetBpm())
                SetBpm(bpm); // shown in the status; scheduled notes keep their positions
        }
        const Peaks peaks = masterPeaks();
        loudest.left = std::max(loudest.left, peaks.left);
        loudest.right = std::max(loudest.right, peaks.right);

        const auto now = std::chrono::steady_clock::now();
        if (live && terminal)
        {
            std::printf("\r%s ", statusLine(seconds, totalSeconds, GetBpm(), peaks).c_str());
            std::fflush(stdout);
        }
        else if (live && now - lastPrint >= std::chrono::seconds(1))
        {
            std::printf("%s\n", statusLine(seconds, totalSeconds, GetBpm(), peaks).c_str());
            std::fflush(stdout);
            lastPrint = now;
        }

        if (position != lastPosition)
        {
            lastPosition = position;
            lastMove = now;
        }
        if (interrupted || position >= stopAt)
            break;
        if (now - lastMove > std::chrono::seconds(3))
        {
            if (live && terminal)
                std::printf("\n");
            fail(std::string("the audio device stopped delivering blocks (") + GetCurrentDriverType() +
                 ", \"" + GetCurrentOutputDeviceName() + "\").");
            status = exitFailure;
            break;
        }
    }
    if (live && terminal)
        std::printf("\n");

    StopTransport();
    StopAudio();
    ShutdownAudioEngine();
    if (status == 0)
        std::printf("%s after %s; loudest peaks L %s dB, R %s dB\n", interrupted ? "stopped" : "finished",
                    clockText(double(lastPosition > 0 ? lastPosition : 0) / sampleRate).c_str(),
                    decibels(loudest.left).c_str(), decibels(loudest.right).c_str());
    // Stopped by Ctrl-C or a termination request: the shell's convention.
    if (status == 0 && interrupted)
        status = 128 + int(interrupted);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Line by line, so messages and status lines keep their order in a log.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Options options;
    bool helpShown = false;
    if (!parseOptions(argc, argv, options, helpShown))
        return exitUsage;
    if (helpShown)
        return 0;

    if (options.listDevices)
    {
        printDevices();
        return 0;
    }

    Music music;
    if (!options.midiPath.empty())
    {
        std::string error;
        if (!readMidiFile(options.midiPath, music.midi, error))
        {
            fail("cannot play \"" + options.midiPath + "\": " + error);
            return exitFailure;
        }
        music.fromMidiFile = true;
        music.title = options.midiPath;
        music.initialBpm = TempoMap(music.midi).initialBpm();
    }
    else
    {
        char title[96];
        std::snprintf(title, sizeof title, "built-in piece, %g beats at %g BPM (%.1f s)", builtinPieceBeats(),
                      builtinPieceBpm, builtinPieceBeats() * 60.0 / builtinPieceBpm);
        music.title = title;
    }

    if (options.printSchedule)
        return printSchedule(music, options);
    return play(options, music);
}
