#pragma once
// Names as the user types them: driver types in any letter case, plug-in
// bundles by their ".vst3" ending, LV2 plug-ins by their URI, SoundFonts by
// their ending.

#include <string>

namespace orvanel_demo
{

std::string lowerCase(std::string text);

// Whether path names a VST3 bundle (trailing slashes allowed).
bool endsWithVst3(std::string path);

// Whether text is an LV2 plug-in's URI rather than a file path: "urn:..." or
// "scheme://..." (as "http://gareus.org/oss/lv2/dpl#stereo").
bool isLv2Uri(const std::string& text);

// A VST3 bundle or an LV2 URI.
bool isPlugin(const std::string& text);

// Whether path names an SF2 or SF3 SoundFont.
bool isSoundFont(const std::string& path);

} // namespace orvanel_demo
