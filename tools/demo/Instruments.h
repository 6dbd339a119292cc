#pragma once
// The instruments the demo plays on: its two synthesized ones on three
// tracks, or one file or VST3 plug-in the user names.

#include "Options.h"

#include <vector>

namespace orvanel_demo
{

struct Instruments
{
    bool builtin = true;
    bool vst3 = false;
    std::vector<int> tracks; // the tracks the parts play on, by part
    int slot = 1;
};

// Loads the built-in electric piano and plucked bass onto tracks 1 to 3.
bool loadBuiltinInstruments(Instruments& instruments);

// Loads --instrument onto track 1 (a SoundFont at --preset), or a VST3 or
// LV2 plug-in into its slot.
bool loadUserInstrument(const Options& options, Instruments& instruments);

// Puts --effect after the instrument on each of its tracks, on slots of its
// own.
bool loadEffect(const Options& options, const Instruments& instruments);

} // namespace orvanel_demo
