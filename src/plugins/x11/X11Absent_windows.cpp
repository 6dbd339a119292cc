// Windows: editor windows are the system's own, served by JUCE's message
// loop; there is no X connection to watch, probe or trap errors of.

#include "plugins/x11/X11ConnectionWatch.h"
#include "plugins/x11/X11DisplayProbe.h"
#include "plugins/x11/X11ErrorTrap.h"

namespace X11ConnectionWatch
{
void watch() noexcept {}

bool lost() noexcept
{
    return false;
}

bool unresponsive() noexcept
{
    return false;
}

bool answersWithin(std::chrono::milliseconds) noexcept
{
    return true;
}

QuietBrokenPipe::QuietBrokenPipe() noexcept = default;
QuietBrokenPipe::~QuietBrokenPipe() = default;
} // namespace X11ConnectionWatch

namespace X11DisplayProbe
{
std::string silentDisplayReason(const char*, std::chrono::milliseconds)
{
    return std::string();
}
} // namespace X11DisplayProbe

X11ErrorTrap::X11ErrorTrap() = default;
X11ErrorTrap::~X11ErrorTrap() = default;

long X11ErrorTrap::absorbedErrorCount() noexcept
{
    return 0;
}
