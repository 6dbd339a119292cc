#include "Instruments.h"

#include "BuiltinMusic.h"
#include "EngineJson.h"
#include "Messages.h"
#include "Names.h"

#include "OrvanelAudioEngine.h"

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
        // The catalogue tells whether the plug-in is an instrument; the engine
        // feeds effects silence, so an effect would play nothing here.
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
    // SoundFont's preset 0:0, the General MIDI piano); a WAV file plays as one
    // sample at the root key asked for.
    const std::string name = lowerCase(path);
    const bool wav = name.size() >= 4 && (name.compare(name.size() - 4, 4, ".wav") == 0);
    if (wav ? !LoadInstrumentToTrack(1, path.c_str(), options.rootKey)
            : !LoadInstrumentPresetToTrack(1, path.c_str(), 0, 0))
    {
        fail("cannot load instrument \"" + path + "\": " + lastError());
        return false;
    }
    return true;
}

} // namespace orvanel_demo
