/*
 * Holds the process-wide sandbox mode in one atomic and works out the sandbox program's path from
 * the environment or the probe program's folder.
 */
#include "plugins/sandbox/PluginSandbox.h"

#include "plugins/scan/PluginScanner.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace pluginSandbox
{
namespace
{
std::atomic<int> chosenMode{inProcess};
const char* const hostName = "orvanel-plugin-host";
} // namespace

bool setMode(int mode) noexcept
{
    // A value outside 0 to 2 leaves the current mode in force.
    if (mode < inProcess || mode > everyPlugin)
        return false;
    chosenMode.store(mode, std::memory_order_release);
    return true;
}

int mode() noexcept
{
    return chosenMode.load(std::memory_order_acquire);
}

std::string hostProgram()
{
    const char* chosen = std::getenv("ORVANEL_PLUGIN_HOST");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    // The two programs are built and installed side by side.
    const std::filesystem::path probe = PluginScanner::findProbeProgram();
    // An empty probe path or a bare file name has no folder to join.
    if (!probe.has_parent_path())
        return hostName;
    return (probe.parent_path() / hostName).string();
}
} // namespace pluginSandbox
