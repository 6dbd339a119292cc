#pragma once
// A spelling of a plug-in bundle's path that JUCE can take. JUCE keeps paths
// as Unicode text, so a path that is not valid UTF-8 cannot reach it as it
// is; and JUCE's LV2 host reads whole folders, so one bundle is shown to it
// through a folder that holds only that bundle. The alias lives in a private
// temporary folder made of links to the real files, removed with the alias.
// Plain C++17 and POSIX, no JUCE.
//
// Threads: any; each alias is used by one thread.

#include <string>

class PluginPathAlias
{
public:
    enum class Kind
    {
        // The bundle itself (a .vst3 file or folder): the path unchanged when
        // it is valid UTF-8, else a copy of the bundle's layout made of links
        // under a UTF-8 name, whose module file is named to match. On
        // Windows a bundle folder's module file, which is what JUCE loads.
        vst3,
        // A folder whose only entry is a link to the (LV2) bundle.
        lv2Folder,
    };

    PluginPathAlias(const std::string& bundle, Kind kind) noexcept;
    ~PluginPathAlias();
    PluginPathAlias(const PluginPathAlias&) = delete;
    PluginPathAlias& operator=(const PluginPathAlias&) = delete;

    // The path to give JUCE (the bundle's own path when no alias could be
    // made or none was needed).
    const std::string& path() const noexcept { return aliasPath; }

private:
    std::string aliasPath;
    std::string temporaryFolder; // removed with the alias; empty when none was made
};
