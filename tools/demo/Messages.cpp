/*
 * Formats failures for standard error and replaces a null or empty engine error text with a
 * readable note.
 */
#include "Messages.h"

#include "OrvanelAudioEngine.h"

#include <cstdio>

namespace orvanel_demo
{

void fail(const std::string& what)
{
    std::fprintf(stderr, "orvanel-demo: %s\n", what.c_str());
}

std::string lastError()
{
    const char* text = GetLastAudioEngineError();
    return text && *text ? text : "(the engine gave no message)";
}

} // namespace orvanel_demo
