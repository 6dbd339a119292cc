#pragma once
// Names as the user types them: driver types in any letter case, plug-in
// bundles by their ".vst3" ending.

#include <string>

namespace orvanel_demo
{

std::string lowerCase(std::string text);

// Whether path names a VST3 bundle (trailing slashes allowed).
bool endsWithVst3(std::string path);

} // namespace orvanel_demo
