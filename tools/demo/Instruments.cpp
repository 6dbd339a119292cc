/*
 * Loads what the music will sound on and records in Instruments which tracks and plug-in slot were
 * used. Either the built-in samples or the user's choice is loaded first, and an effect can then
 * be added, since loadEffect reads the tracks and slot set before it. The tracks list is indexed
 * by Part when the built-in piece is scheduled, so both loaders fill in three entries. Failures
 * are printed here and reported to the caller as false.
 */
#include "Instruments.h"

#include "BuiltinMusic.h"
#include "EngineJson.h"
#include "Messages.h"
#include "Names.h"

#include "OrvanelAudioEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanel_demo
{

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
    // In Part order: melody and chords share the piano sample at different volume and pan, and the
    // bass has its own. The entries point at the local samples above, which outlive the loop.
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
        // Done before the result is checked, so the temporary file is removed when loading fails
        // too.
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
    // Set only once all three loads have succeeded.
    instruments.tracks = {1, 2, 3};
    return true;
}

bool loadUserInstrument(const Options& options, Instruments& instruments)
{
    const std::string& path = options.instrumentPath;
    instruments.builtin = false;
    // One instrument takes all three parts on track 1; scheduleMusic tells them apart by MIDI
    // channel instead.
    instruments.tracks = {1, 1, 1};
    // Tested before stat, because a URI names no file and would be reported as missing.
    if (isLv2Uri(path))
    {
        instruments.vst3 = true; // a plug-in slot, whatever its format
        if (!LoadLV2(instruments.slot, path.c_str(), 1))
        {
            fail("cannot load LV2 plug-in \"" + path + "\": " + lastError());
            return false;
        }
        return true;
    }
    struct stat info;
    // Checking the path first lets a missing file be reported with the system's own reason.
    if (stat(path.c_str(), &info) != 0)
    {
        fail("cannot load instrument \"" + path + "\": " + std::strerror(errno) + ".");
        return false;
    }
    if (endsWithVst3(path))
    {
        // A failed scan only skips the name and the warning; LoadVST3 below decides whether the
        // plug-in can be used.
        instruments.vst3 = true;
        // The catalogue tells whether the plug-in is an instrument; an
        // instrument gets no audio input, so an effect would play nothing
        // here (--effect puts one after the instrument).
        if (ScanVST3Path(path.c_str()))
        {
            const ScannedPlugin plugin = scannedPlugin();
            if (!plugin.name.empty())
                std::printf("plug-in: %s\n", plugin.name.c_str());
            if (plugin.effectOnly)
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
    // SoundFonts, SFZ files and patches play as whole instruments (a
    // SoundFont's --preset, by default 0:0, the General MIDI piano); a WAV
    // file plays as one sample at the root key asked for.
    const std::string name = lowerCase(path);
    // The size test keeps size() - 4 from wrapping around on names shorter than four characters.
    const bool wav = name.size() >= 4 && (name.compare(name.size() - 4, 4, ".wav") == 0);
    if (wav ? !LoadInstrumentToTrack(1, path.c_str(), options.rootKey)
            : !LoadInstrumentPresetToTrack(1, path.c_str(), options.presetBank, options.presetProgram))
    {
        fail("cannot load instrument \"" + path + "\": " + lastError());
        return false;
    }
    return true;
}

bool loadEffect(const Options& options, const Instruments& instruments)
{
    std::vector<int> tracks = instruments.tracks;
    // unique removes only neighbouring duplicates, hence the sort. A user instrument's {1, 1, 1}
    // becomes one track with one effect, while the built-in {1, 2, 3} gets three.
    std::sort(tracks.begin(), tracks.end());
    tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
    // With the default instrument slot 1, the effects take slots 101, 102 and 103. Only the chosen
    // branch of the conditional below runs, so slot advances once per track.
    int slot = instruments.slot + 100;
    const bool lv2 = isLv2Uri(options.effectPath);
    for (int track : tracks)
        if (lv2 ? !LoadLV2Effect(slot++, options.effectPath.c_str(), track, 1 << 30)
                : !LoadVST3Effect(slot++, options.effectPath.c_str(), track, 1 << 30))
        {
            fail(std::string("cannot load ") + (lv2 ? "LV2" : "VST3") + " effect \"" + options.effectPath +
                 "\": " + lastError());
            return false;
        }
    std::printf("effect: %s\n", options.effectPath.c_str());
    return true;
}

} // namespace orvanel_demo
