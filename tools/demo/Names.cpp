#include "Names.h"

#include <cctype>

namespace orvanel_demo
{

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

bool endsWithVst3(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.size() >= 5 && lowerCase(path.substr(path.size() - 5)) == ".vst3";
}

} // namespace orvanel_demo
