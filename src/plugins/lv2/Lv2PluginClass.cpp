/*
 * Reduces the class URIs a plug-in declares to one category label and an instrument flag.
 * classifyLv2Plugin walks a constant table of the LV2 core classes rather than the declared list,
 * so the result does not depend on the order of declaration. For each declared entry it asks
 * depthOf how specific the class is and isGenerator whether GeneratorPlugin is among its
 * ancestors. Both climb the table recursively, looking parent names up with findClass.
 */
#include "plugins/lv2/Lv2PluginClass.h"

#include <algorithm>
#include <cstring>

namespace
{
// Compared byte for byte, '#' included, so what follows it in a URI is the bare class name as the
// table spells it.
const char* const lv2CorePrefix = "http://lv2plug.in/ns/lv2core#";

// A parent must be spelled exactly like another row's name: one that findClass cannot find adds
// neither depth nor generator ancestry. The links must form no cycle, because the recursion keeps
// no record of the rows it has visited.
struct CoreClass
{
    const char* name;   // after the prefix
    const char* label;  // lv2core's label without its " Plugin"
    const char* parent; // nullptr: directly under lv2:Plugin
    const char* secondParent;
};

// LV2 core's plug-in classes (lv2core.ttl).
constexpr CoreClass coreClasses[] = {
    {"Plugin", "Plugin", nullptr, nullptr},
    {"GeneratorPlugin", "Generator", nullptr, nullptr},
    {"InstrumentPlugin", "Instrument", "GeneratorPlugin", nullptr},
    {"OscillatorPlugin", "Oscillator", "GeneratorPlugin", nullptr},
    {"ConstantPlugin", "Constant", "GeneratorPlugin", nullptr},
    {"DelayPlugin", "Delay", nullptr, nullptr},
    {"SimulatorPlugin", "Simulator", nullptr, nullptr},
    {"ReverbPlugin", "Reverb", "SimulatorPlugin", "DelayPlugin"},
    {"DistortionPlugin", "Distortion", nullptr, nullptr},
    {"WaveshaperPlugin", "Waveshaper", "DistortionPlugin", nullptr},
    {"DynamicsPlugin", "Dynamics", nullptr, nullptr},
    {"AmplifierPlugin", "Amplifier", "DynamicsPlugin", nullptr},
    {"CompressorPlugin", "Compressor", "DynamicsPlugin", nullptr},
    {"EnvelopePlugin", "Envelope", "DynamicsPlugin", nullptr},
    {"ExpanderPlugin", "Expander", "DynamicsPlugin", nullptr},
    {"GatePlugin", "Gate", "DynamicsPlugin", nullptr},
    {"LimiterPlugin", "Limiter", "DynamicsPlugin", nullptr},
    {"FilterPlugin", "Filter", nullptr, nullptr},
    {"AllpassPlugin", "Allpass Filter", "FilterPlugin", nullptr},
    {"BandpassPlugin", "Bandpass Filter", "FilterPlugin", nullptr},
    {"BandstopPlugin", "Bandstop Filter", "FilterPlugin", nullptr},
    {"CombPlugin", "Comb Filter", "FilterPlugin", nullptr},
    {"HighpassPlugin", "Highpass Filter", "FilterPlugin", nullptr},
    {"LowpassPlugin", "Lowpass Filter", "FilterPlugin", nullptr},
    {"EQPlugin", "EQ", "FilterPlugin", nullptr},
    {"MultiEQPlugin", "Multiband EQ", "EQPlugin", nullptr},
    {"ParaEQPlugin", "Parametric EQ", "EQPlugin", nullptr},
    {"ModulatorPlugin", "Modulator", nullptr, nullptr},
    {"ChorusPlugin", "Chorus", "ModulatorPlugin", nullptr},
    {"FlangerPlugin", "Flanger", "ModulatorPlugin", nullptr},
    {"PhaserPlugin", "Phaser", "ModulatorPlugin", nullptr},
    {"SpatialPlugin", "Spatial", nullptr, nullptr},
    {"SpectralPlugin", "Spectral", nullptr, nullptr},
    {"PitchPlugin", "Pitch Shifter", "SpectralPlugin", nullptr},
    {"UtilityPlugin", "Utility", nullptr, nullptr},
    {"AnalyserPlugin", "Analyser", "UtilityPlugin", nullptr},
    {"ConverterPlugin", "Converter", "UtilityPlugin", nullptr},
    {"FunctionPlugin", "Function", "UtilityPlugin", nullptr},
    {"MixerPlugin", "Mixer", "UtilityPlugin", nullptr},
    {"MIDIPlugin", "MIDI", nullptr, nullptr},
};

const CoreClass* findClass(const char* name)
{
    for (const CoreClass& entry : coreClasses)
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

// lv2:Plugin 0, a class directly under it 1, and so on.
int depthOf(const CoreClass& entry)
{
    // The root has null parents just like the classes directly under it, so only its name tells it
    // apart.
    if (std::strcmp(entry.name, "Plugin") == 0)
        return 0;
    int depth = 1;
    // The longest path up counts: EQPlugin is 2 (under FilterPlugin, 1), so MultiEQPlugin is 3.
    for (const char* parent : {entry.parent, entry.secondParent})
        if (const CoreClass* found = parent != nullptr ? findClass(parent) : nullptr)
            depth = std::max(depth, depthOf(*found) + 1);
    return depth;
}

// True for GeneratorPlugin itself and for a class with it anywhere above, through either parent.
bool isGenerator(const CoreClass& entry)
{
    if (std::strcmp(entry.name, "GeneratorPlugin") == 0)
        return true;
    for (const char* parent : {entry.parent, entry.secondParent})
        if (const CoreClass* found = parent != nullptr ? findClass(parent) : nullptr)
            if (isGenerator(*found))
                return true;
    return false;
}
} // namespace

Lv2PluginClass classifyLv2Plugin(const std::vector<std::string>& declaredClassUris)
{
    Lv2PluginClass result;
    const size_t prefixLength = std::strlen(lv2CorePrefix);
    const CoreClass* chosen = nullptr;
    // Below the root's depth of 0, so that lv2:Plugin declared alone is still chosen and gives the
    // category "Plugin".
    int chosenDepth = -1;
    for (const CoreClass& entry : coreClasses)
    {
        bool declared = false;
        // A URI shorter than the prefix fails the first comparison, which keeps the second from
        // throwing for a start position past the end.
        for (const std::string& uri : declaredClassUris)
            declared = declared || (uri.compare(0, prefixLength, lv2CorePrefix) == 0 &&
                                    uri.compare(prefixLength, std::string::npos, entry.name) == 0);
        if (!declared)
            continue;
        result.known = true;
        // Gathered over all declared core classes, not just the chosen one: InstrumentPlugin
        // (depth 2) with MultiEQPlugin (3) gives "Multiband EQ" and still an instrument.
        result.isInstrument = result.isInstrument || isGenerator(entry);
        const int depth = depthOf(entry);
        // Strictly greater, so the earlier row wins a tie: ReverbPlugin and ChorusPlugin are both
        // 2, and "Reverb" stays.
        if (depth > chosenDepth)
        {
            chosen = &entry;
            chosenDepth = depth;
        }
    }
    if (chosen != nullptr)
        result.category = chosen->label;
    return result;
}
