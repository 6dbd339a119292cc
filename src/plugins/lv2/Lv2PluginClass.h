#pragma once
// What an LV2 plug-in is, from the classes it declares itself (its rdf:type
// values). The standard classes and their hierarchy are LV2's core ones,
// known here, so the answer does not depend on whether the machine has the
// LV2 specification bundles that define them (without them, lilv knows no
// class but lv2:Plugin). Plain C++17, no JUCE.
//
// Threads: any; no state.

#include <string>
#include <vector>

struct Lv2PluginClass
{
    bool known = false;        // some declared class is one of LV2's core classes
    bool isInstrument = false; // a generator: instrument, oscillator, constant
    std::string category;      // the most specific core class's name, e.g. "Instrument", "Reverb"
};

// Of the declared class URIs, the most specific core class names the
// category (the one listed first here among equally specific ones); any
// generator class makes an instrument. Unknown URIs are ignored; none known
// gives known false and an empty category.
Lv2PluginClass classifyLv2Plugin(const std::vector<std::string>& declaredClassUris);
