/*
 * Classifies the user's instrument and effect arguments by their text alone, ignoring case in
 * extensions and never touching the disk.
 */
#include "Names.h"

#include <cctype>

namespace orvanel_demo
{

std::string lowerCase(std::string text)
{
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (char& c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

bool endsWithVst3(std::string path)
{
    // A VST3 plug-in can be a folder, so "Synth.vst3/" must match too.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.size() >= 5 && lowerCase(path.substr(path.size() - 5)) == ".vst3";
}

bool isLv2Uri(const std::string& text)
{
    if (lowerCase(text.substr(0, 4)) == "urn:")
        return text.size() > 4;
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    for (size_t i = 0; i < scheme; ++i)
    {
        const unsigned char c = (unsigned char)text[i];
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c)))
            return false;
    }
    return true;
}

bool isPlugin(const std::string& text)
{
    return endsWithVst3(text) || isLv2Uri(text);
}

bool isSoundFont(const std::string& path)
{
    const std::string name = lowerCase(path);
    // Requires at least one character before the extension.
    return name.size() > 4 &&
           (name.compare(name.size() - 4, 4, ".sf2") == 0 || name.compare(name.size() - 4, 4, ".sf3") == 0);
}

} // namespace orvanel_demo
