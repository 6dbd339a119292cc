/*
 * Turns the command line into an Options value, or into one message and a false result.
 * parseOptions lets getopt_long split the words and stores each value after checking it with
 * optionNumber, parseNumber or parsePreset. It then takes a lone remaining argument as the MIDI
 * file, and last refuses combinations that cannot work together. Those last checks need the whole
 * line to have been read, so the order of the options does not matter to them. getopt_long keeps
 * its place in the globals optarg and optind, which the helpers and the messages read too.
 */
#include "Options.h"

#include "Messages.h"
#include "Names.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>

namespace orvanel_demo
{
namespace
{

// Printed as it stands by --help, through fputs, so a percent sign needs no doubling. The raw
// string ends at the first closing parenthesis directly followed by a double quote, so the text
// must not contain that pair. The defaults and ranges named here are plain text: a change to
// Options, to the limits in parseOptions or to the default gain in main has to be repeated here.
const char* const usageText =
    R"(Usage: orvanel-demo [options] [MIDI-FILE]

Plays music through OrvanelAudioEngine on the default audio device and shows
the position, tempo and the master peak meters while it plays. Without options
it plays a short built-in piece (about 17 seconds) on two instruments it
synthesizes itself (an electric piano and a plucked bass).

Music and instrument:
  -m, --midi FILE         play a Standard MIDI File (format 0 or 1) instead
                          of the built-in piece: all its channels on one
                          track with their tempo changes, controllers, pitch
                          bend, pedals and program changes (the same as
                          giving FILE without an option)
  -i, --instrument FILE   play on this instrument: a WAV, SFZ, SF2, SF3 or
                          PAT file, a VST3 plug-in (a path ending in .vst3)
                          or an LV2 plug-in by its URI (urn:... or
                          http://...)
      --preset BANK:PROGRAM
                          the SoundFont preset to play (default 0:0, the
                          piano of a General MIDI bank); a MIDI file's bank
                          selects and program changes choose others
  -k, --root-key N        root key for a WAV instrument (default 60)
      --drums             with --print-schedule, also list MIDI channel 10
                          (percussion); a MIDI file plays every channel
  -e, --editor            open the plug-in's editor window while playing
  -x, --effect FILE       put this VST3 effect (a .vst3 bundle) or LV2
                          effect (its URI) in the insert chain of every track
                          the instrument plays on
  -t, --seconds S         stop after S seconds of music
      --loop START:END    loop the timeline from START to END (seconds; plays
                          until Ctrl-C or --seconds of playing)
      --seek SECONDS      start playing (or rendering) at SECONDS
  -g, --gain G            master gain, linear 0 to 2 (default 0.25 for a MIDI
                          file, 1 for the built-in piece)
      --no-limiter        switch off the master safety limiter, which keeps
                          the peaks below full scale (-0.3 dBFS)
      --no-effects        switch off the master reverb and chorus that a MIDI
                          file's CC 91 and CC 93 feed (on for MIDI files)

Audio device:
  -d, --driver TYPE       driver type: JACK, ALSA or Virtual (a device of the
                          engine's own that needs no sound hardware)
  -o, --device NAME       output device name (see --list-devices)
  -r, --sample-rate HZ    sample rate to ask the device for
  -b, --buffer-size N     buffer size in samples to ask the device for
  -l, --list-devices      print the driver types and output devices, then exit

Rendering to a file:
      --render FILE       render the music into a stereo WAV file as fast as
                          the machine allows, instead of playing it (no
                          device needed; -r sets the file's rate, default
                          48000); Ctrl-C cancels and leaves no file. FILE -
                          writes the WAV to standard output (a pipe or a
                          file, not a terminal) once it is complete, and the
                          messages go to standard error
      --bits N            16 (dithered), 24 (default) or 32 (float) bits

Other:
  -p, --print-schedule    print the notes, controllers, program changes and
                          pitch bends with their timeline sample positions
                          and exit without opening a device (the rate is
                          --sample-rate, default 48000)
  -q, --quiet             no progress lines: neither the live status line
                          while playing nor the progress bar of --render
  -h, --help              show this text
  -V, --version           print the engine library's version and exit

Without --driver the engine tries JACK (when a JACK server runs), then ALSA,
then its Virtual device. The exit status is 0 after playing, 1 when a file,
device or engine call fails (the engine's message is printed), 2 for a wrong
command line, 130 after Ctrl-C (which stops the music and shuts down cleanly).

Examples:
  orvanel-demo
  orvanel-demo song.mid -i /usr/share/sounds/sf2/TimGM6mb.sf2
  orvanel-demo song.mid -i /usr/share/sounds/sf2/FluidR3_GM.sf2 --preset 0:48
  orvanel-demo song.mid -x http://gareus.org/oss/lv2/dpl#stereo
  orvanel-demo -i synth.vst3 --editor
  orvanel-demo --effect /usr/lib/vst3/ZamComp.vst3
  orvanel-demo --driver Virtual --sample-rate 48000 --buffer-size 256
  orvanel-demo --render out.wav -m song.mid -i /usr/share/sounds/sf2/TimGM6mb.sf2
  orvanel-demo --render - -q song.mid | aplay
)";

// "BANK:PROGRAM" with a bank 0 to 16383 (MSB * 128 + LSB) and a program 0
// to 127.
bool parsePreset(const char* text, int& bank, int& program)
{
    const std::string value = text ? text : "";
    const size_t colon = value.find(':');
    // Both sides of the colon must be there: "5", ":5" and "5:" are refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
        return false;
    // Digits alone are allowed, which rules out signs, spaces and a second colon. The cast matters
    // because isdigit is undefined for the negative values a plain char can have.
    for (size_t i = 0; i < value.size(); ++i)
        if (i != colon && !std::isdigit((unsigned char)value[i]))
            return false;
    // At most five digits for the bank and three for the program keep atoi far from overflow, so
    // the range test below sees the true numbers.
    if (colon > 5 || value.size() - colon - 1 > 3)
        return false;
    bank = std::atoi(value.substr(0, colon).c_str());
    program = std::atoi(value.substr(colon + 1).c_str());
    // The results are already stored when the range is tested: "16384:0" returns false yet leaves
    // 16384 in bank. A caller must not use either value after a failure.
    return bank <= 16383 && program <= 127;
}

bool parseNumber(const char* text, double low, double high, double& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    // strtod reports an out-of-range number only through errno and never clears it, so an older
    // error would otherwise be taken for this one.
    errno = 0;
    const double v = std::strtod(text, &end);
    // The whole text has to be a number: "12x" stops strtod before the end and is refused. The
    // range test is written as a negated "inside" so that NaN, for which both comparisons are
    // false, fails as well.
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high))
        return false;
    // Stored only on success, so a failed call leaves the caller's value as it was.
    value = v;
    return true;
}

// Says at the call whether fractions are refused, where a bare true or false among the numbers
// would be hard to read.
enum class Whole
{
    no,
    yes
};

// The number an option is given, in [low, high] (and whole when asked); on a
// wrong value prints "<option> wants <wanted>, not "<text>"." and returns false.
bool optionNumber(const char* option, const char* wanted, double low, double high, Whole whole, double& value)
{
    double number = 0;
    // The text comes from getopt's global optarg, so this must run before the next getopt_long
    // call. With Whole::yes "60.5" is refused because its floor is 60, while "60.0" passes; the
    // callers can then cast to int without losing anything.
    if (!parseNumber(optarg, low, high, number) || (whole == Whole::yes && number != std::floor(number)))
    {
        fail(std::string(option) + " wants " + wanted + ", not \"" + (optarg ? optarg : "") + "\".");
        return false;
    }
    value = number;
    return true;
}

} // namespace

bool parseOptions(int argc, char** argv, Options& options, bool& helpShown)
{
    // The last column is the value getopt_long returns and the switch below handles. Options with
    // a short form use its letter; the capitals D, L, E, R, B, P, O and S stand for options with a
    // long form only and are left out of the short option string, so -R is unknown while --render
    // works. The row of nulls ends the table and must stay last.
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
        {"no-limiter", no_argument, nullptr, 'L'},
        {"no-effects", no_argument, nullptr, 'E'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"render", required_argument, nullptr, 'R'},
        {"bits", required_argument, nullptr, 'B'},
        {"preset", required_argument, nullptr, 'P'},
        {"loop", required_argument, nullptr, 'O'},
        {"seek", required_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    helpShown = false;
    // Silences getopt's own messages, as the ':' and default cases print theirs through fail.
    opterr = 0;
    int c = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', so the two mistakes
    // get different messages. A colon after a letter means that the option takes a value. A
    // repeated option overwrites the earlier value.
    while ((c = getopt_long(argc, argv, ":m:i:k:ex:t:g:d:o:r:b:lpqhV", longOptions, nullptr)) != -1)
    {
        // Declared outside the switch because C++ does not let a case label jump past an
        // initialised variable; the loop case has braces of its own for the same reason.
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
            if (!optionNumber("--root-key", "a MIDI note number 0 to 127", 0, 127, Whole::yes, number))
                return false;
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
            // Zero is a valid request, which is why Options uses -1 for "not given". The upper
            // limit keeps seconds times sample rate well inside 64 bits: 1.0e7 s at 1.0e6 Hz is
            // 1.0e13 samples.
            if (!optionNumber("--seconds", "a number of seconds", 0, 1.0e7, Whole::no, number))
                return false;
            options.seconds = number;
            break;
        case 'g':
            // A gain of 0 is a real choice (silence), so it must stay distinct from the -1 that
            // selects the default for the music.
            if (!optionNumber("--gain", "a linear gain from 0 to 2", 0, 2, Whole::no, number))
                return false;
            options.gain = number;
            break;
        case 'd':
            options.driver = optarg;
            break;
        case 'o':
            // Kept apart from the name, so that an empty name given with -o still differs from no
            // -o at all.
            options.deviceGiven = true;
            options.device = optarg;
            break;
        case 'r':
            // A fractional rate is accepted. The lower limit also keeps a given rate apart from
            // the 0 that means "not given".
            if (!optionNumber("--sample-rate", "a rate in Hz from 8000", 8000, 1.0e6, Whole::no, number))
                return false;
            options.sampleRate = number;
            break;
        case 'b':
            if (!optionNumber("--buffer-size", "a whole number of samples from 16", 16, 1 << 20, Whole::yes,
                              number))
                return false;
            options.bufferSize = int(number);
            break;
        case 'l':
            options.listDevices = true;
            break;
        case 'p':
            options.printSchedule = true;
            break;
        case 'L':
            options.limiter = false;
            break;
        case 'E':
            options.effects = false;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'R':
            options.renderPath = optarg;
            break;
        case 'B':
            // The range test refuses text that is not a number; the comparisons then leave just
            // the three sample formats. They are exact, since small whole numbers have exact
            // doubles.
            if (!parseNumber(optarg, 16, 32, number) || (number != 16 && number != 24 && number != 32))
            {
                fail(std::string("--bits wants 16, 24 or 32, not \"") + optarg + "\".");
                return false;
            }
            options.bits = int(number);
            break;
        case 'P':
            if (!parsePreset(optarg, options.presetBank, options.presetProgram))
            {
                fail(std::string("--preset wants BANK:PROGRAM (bank 0 to 16383, program 0 to 127), not \"") +
                     optarg + "\".");
                return false;
            }
            // Records that the option was used, because "--preset 0:0" leaves the same numbers as
            // the defaults and the SoundFont check below could not tell them apart.
            options.presetGiven = true;
            break;
        case 'O':
        {
            // START:END in seconds, END after START.
            const std::string text = optarg;
            const size_t colon = text.find(':');
            double start = 0;
            double end = 0;
            // The split is at the first colon, and parseNumber refuses what does not fit: "2:5.5"
            // gives 2 and 5.5, "1:2:3" fails on "2:3", and ":5" fails on its empty start. Equal
            // ends such as "5:5" are refused as well, so a stored loop always has a length above
            // zero.
            if (colon == std::string::npos || !parseNumber(text.substr(0, colon).c_str(), 0, 1.0e7, start) ||
                !parseNumber(text.substr(colon + 1).c_str(), 0, 1.0e7, end) || !(end > start))
            {
                fail("--loop wants START:END in seconds, END after START, not \"" + text + "\".");
                return false;
            }
            options.loop = true;
            options.loopStart = start;
            options.loopEnd = end;
            break;
        }
        case 'S':
            if (!optionNumber("--seek", "a number of seconds", 0, 1.0e7, Whole::no, number))
                return false;
            options.seek = number;
            break;
        case 'h':
            std::fputs(usageText, stdout);
            // Help ends the parsing at once: later words are not read and the combination checks
            // are skipped, but a wrong option before it has already failed. --version does the
            // same, and the caller prints the version.
            helpShown = true;
            return true;
        case 'V':
            options.showVersion = true;
            return true;
        case ':':
            fail(std::string("option ") + argv[optind - 1] + " needs a value (see --help).");
            return false;
        default:
            fail(std::string("unknown option ") + argv[optind - 1] + " (see --help).");
            return false;
        }
    }
    // One MIDI file may stand alone, as players take it.
    if (optind < argc && options.midiPath.empty() && optind + 1 == argc)
        options.midiPath = argv[optind++];
    // Whatever is left was not taken as the MIDI file: a second file, or a file given beside
    // --midi. getopt_long normally moves such words behind the options, so "song.mid -i x.sf2"
    // still finds its file here.
    if (optind < argc)
    {
        fail(std::string("unexpected argument \"") + argv[optind] +
             "\" (one MIDI file at most; see --help).");
        return false;
    }
    // Rendering opens no editor window and serves none, so the request is refused rather than
    // ignored.
    if (options.editor && !options.renderPath.empty())
    {
        fail("--editor and --render do not go together.");
        return false;
    }
    if (options.editor && !isPlugin(options.instrumentPath))
    {
        fail("--editor needs a plug-in instrument (--instrument PATH.vst3 or an LV2 URI).");
        return false;
    }
    // Tests presetGiven, not the numbers, so the default 0:0 does not get in the way of other
    // instruments.
    if (options.presetGiven && !isSoundFont(options.instrumentPath))
    {
        fail("--preset needs a SoundFont instrument (--instrument FILE.sf2 or .sf3).");
        return false;
    }
    return true;
}

} // namespace orvanel_demo
