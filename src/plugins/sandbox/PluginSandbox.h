#pragma once
// Which plug-ins run in a sandbox process (orvanel-plugin-host) rather than
// in this one: none (0), the bundles a scan found bad or that were never
// probed (1), or all (2).
//
// Threads: any; the mode is an atomic read at each load.

#include <string>

namespace pluginSandbox
{
enum Mode
{
    inProcess = 0,
    suspectBundles = 1,
    everyPlugin = 2
};

bool setMode(int mode) noexcept;
int mode() noexcept;

// The sandbox program: $ORVANEL_PLUGIN_HOST, else beside the probe program
// the scans use.
std::string hostProgram();
} // namespace pluginSandbox
