#pragma once
// The texts a scan produces: the plug-in catalogue of one format (VST3 or
// LV2) from the probes' findings, and the list of bundles whose probe
// crashed, timed out or failed.
//
// Threads: host thread.

#include "plugins/scan/PluginScanner.h"

#include <string>
#include <vector>

namespace juce
{
class PluginDescription;
}

// {"plugins":[...],"filesScanned":N,"errors":[...]}: an entry per class (VST3)
// or plug-in (LV2) of each good bundle, in walk order; LV2 entries add "uri".
// A bundle whose findings hold no class is named in "errors", and so is each
// failed bundle.
std::string buildCatalogueJson(PluginScanner::Format format, const PluginScanner::Result& result);

// The descriptions in one bundle's findings (empty when they cannot be read).
std::vector<juce::PluginDescription> readFindings(const std::string& findings);

// {"failures":[{"path":...,"reason":...,"detail":...},...]}
std::string buildFailuresJson(const std::vector<PluginScanner::Failure>& failures);
