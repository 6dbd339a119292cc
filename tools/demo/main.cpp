// orvanel-demo: a small host of the engine. It opens the default audio device
// (or the one asked for), loads an instrument, plays music through it on the
// engine's timeline and shows the position, tempo and master meters while it
// plays. Without arguments it plays a short piece of its own on instruments it
// synthesizes, so it needs no files on the machine.

#include "AudioDevice.h"
#include "Display.h"
#include "EngineJson.h"
#include "Instruments.h"
#include "Messages.h"
#include "Music.h"
#include "Names.h"
#include "OfflineBounce.h"
#include "Options.h"
#include "StandardOutput.h"

#include "OrvanelAudioEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace orvanel_demo;

namespace
{

// The master gain for MIDI files unless --gain is given.
constexpr double defaultMidiGain = 0.25;

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int signal)
{
    interrupted = signal;
}

// The first Ctrl-C (or termination request) asks the loop to stop; a second
// one ends the program as usual.
void catchInterrupts()
{
#if defined(_WIN32)
    // The C runtime restores the default handler before calling this one.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#else
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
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

// General MIDI files set their reverb and chorus sends (CC 91, CC 93) for
// a player that has both effects, as FluidSynth does by default.
void useMasterEffects(const Music& music, const Options& options)
{
    if (music.fromMidiFile && options.effects)
        SetMasterEffectsJson("{\"reverb\":{\"enabled\":true},\"chorus\":{\"enabled\":true}}");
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

    prepareMusic(music, options, sampleRate);
    if (music.fromMidiFile)
    {
        // The clip plays every channel, percussion included.
        std::printf("music: %s, %zu notes\n", music.title.c_str(), music.midi.notes.size());
    }
    else
    {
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

    // General MIDI files are mixed for players that leave them headroom; the
    // limiter catches what peaks beyond it.
    SetMasterGain(float(options.gain >= 0 ? options.gain : music.fromMidiFile ? defaultMidiGain : 1.0));
    SetMasterLimiter(options.limiter ? 1 : 0);
    useMasterEffects(music, options);
    if (!StartAudio())
    {
        fail("cannot start audio: " + lastError());
        ShutdownAudioEngine();
        return exitFailure;
    }
    if (!scheduleMusic(music, instruments, options, sampleRate))
    {
        ShutdownAudioEngine();
        return exitFailure;
    }

    // Let the last notes ring and release before stopping (a loop plays on
    // until interrupted).
    const int64_t tail = int64_t(1.5 * sampleRate);
    int64_t stopAt = music.endSample + tail;
    if (options.seconds >= 0)
        stopAt = std::min(stopAt, int64_t(options.seconds * sampleRate));
    const double totalSeconds = double(stopAt) / sampleRate;
    const TempoMap tempoMap(music.midi);

    catchInterrupts();

    const bool terminal = standardOutputIsTerminal() != 0;
    const bool live = !options.quiet;
    PlayTransport();

    const auto playStarted = std::chrono::steady_clock::now();
    Peaks loudest;
    int fullScalePeaks = 0; // meter readings at or above full scale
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
        if (peaks.left >= 1.0 || peaks.right >= 1.0)
            ++fullScalePeaks;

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
        // A loop keeps the position inside it: --seconds then counts the
        // time played.
        const bool playedLong = options.loop && options.seconds >= 0 &&
                                std::chrono::duration<double>(now - playStarted).count() >= options.seconds;
        if (interrupted || position >= stopAt || playedLong)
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
    {
        std::printf("%s after %s; loudest peaks L %s dB, R %s dB\n", interrupted ? "stopped" : "finished",
                    clockText(double(lastPosition > 0 ? lastPosition : 0) / sampleRate).c_str(),
                    decibels(loudest.left).c_str(), decibels(loudest.right).c_str());
        if (fullScalePeaks > 0)
            std::printf("peaks reached full scale in %d meter readings (try a lower --gain)\n",
                        fullScalePeaks);
    }
    // Stopped by Ctrl-C or a termination request: the shell's convention.
    if (status == 0 && interrupted)
        status = 128 + int(interrupted);
    return status;
}

// --render: the same music and instruments, rendered into a file.
int render(const Options& options, Music& music)
{
    const double sampleRate = options.sampleRate > 0 ? options.sampleRate : 48000.0;
    // Without a device the requested rate and size are the engine's: the
    // beats of the built-in piece are converted at that rate.
    SetSampleRate(sampleRate);
    if (options.bufferSize > 0)
        SetBufferSize(options.bufferSize);
    StandardOutputRender toStandardOutput;
    std::string target = options.renderPath;
    std::string shownAs = options.renderPath;
    if (rendersToStandardOutput(options))
    {
        std::string error;
        if (!toStandardOutput.begin(error))
        {
            fail(error);
            return exitFailure;
        }
        target = toStandardOutput.path();
        shownAs = "standard output";
    }
    if (isPlugin(options.instrumentPath))
    {
        // Plug-ins need the plug-in host, which the device's init starts;
        // the Virtual device is opened but never started.
        SetDriverType("Virtual");
        if (!InitAudioEngine())
        {
            fail("cannot start the plug-in host: " + lastError());
            return exitFailure;
        }
    }
    Instruments instruments;
    const bool loaded = options.instrumentPath.empty() ? loadBuiltinInstruments(instruments)
                                                       : loadUserInstrument(options, instruments);
    if (!loaded)
    {
        ShutdownAudioEngine();
        return exitFailure;
    }
    prepareMusic(music, options, sampleRate);
    std::printf("rendering %s on %s into %s\n", music.title.c_str(),
                instruments.builtin ? "the built-in instruments" : options.instrumentPath.c_str(),
                shownAs.c_str());
    SetMasterGain(float(options.gain >= 0 ? options.gain : music.fromMidiFile ? defaultMidiGain : 1.0));
    SetMasterLimiter(options.limiter ? 1 : 0);
    useMasterEffects(music, options);
    // The timeline counts samples at the device's rate (the requested one
    // while none is open).
    const double timelineRate = GetCurrentSampleRate();
    if (!scheduleMusic(music, instruments, options, timelineRate))
    {
        ShutdownAudioEngine();
        return exitFailure;
    }

    catchInterrupts();

    BounceRequest request;
    request.path = target;
    request.shownAs = shownAs;
    request.sampleRate = sampleRate;
    request.bitsPerSample = options.bits;
    request.startSample = std::llround(options.seek * timelineRate);
    request.lengthSamples =
        options.seconds >= 0 ? std::max<int64_t>(1, std::llround(options.seconds * timelineRate)) : 0;
    request.expectedSamples = music.endSample + int64_t(0.1 * sampleRate);
    request.quiet = options.quiet;
    int status = bounceToFile(request, interrupted);
    ShutdownAudioEngine();
    if (status == 0 && rendersToStandardOutput(options))
    {
        std::string error;
        if (!toStandardOutput.deliver(error))
        {
            fail(error);
            status = exitFailure;
        }
    }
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
    if (options.showVersion)
    {
        std::printf("orvanel-demo %s\n", GetEngineVersion());
        return 0;
    }
    // A SoundFont holds the General MIDI drum kits: channel 10 plays on it.
    if (isSoundFont(options.instrumentPath))
        options.drums = true;
    if (rendersToStandardOutput(options) && standardOutputIsTerminal())
    {
        fail("--render - writes a WAV file to standard output, which is a terminal here: redirect it "
             "(> song.wav) or pipe it (| aplay).");
        return exitUsage;
    }

    if (options.listDevices)
    {
        printDevices();
        return 0;
    }

    Music music;
    std::string error;
    if (!chooseMusic(options, music, error))
    {
        fail("cannot play \"" + options.midiPath + "\": " + error);
        return exitFailure;
    }

    if (options.printSchedule)
        return printSchedule(music, options);
    if (!options.renderPath.empty())
        return render(options, music);
    return play(options, music);
}
