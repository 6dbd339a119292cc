#include "plugins/sandbox/SandboxedPluginInstance.h"

// The sandbox's shared block area and its wake-ups are POSIX forms (memfd,
// futex) with no Windows form yet: a load that asks for a sandbox fails and
// says so.
std::unique_ptr<SandboxedPluginInstance>
SandboxedPluginInstance::create(const Request&, juce::PluginDescription&, std::string& error)
{
    error = "Plug-in sandboxes are not available on Windows yet.";
    return nullptr;
}
