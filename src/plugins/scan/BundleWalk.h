#pragma once
// The walk that finds plug-in bundles (files or folders named by extension)
// at or under a path. It works on directory descriptors, one open and one
// listing per folder, so its cost grows with the entries it visits and not
// with their depth, and it reaches folders whose paths are longer than the
// system's path limit. Folders are identified by device and inode, so a
// folder reached twice (a link next to its target, a link cycle) is entered
// once. The kernel's pseudo file systems (/proc, /sys, /dev and their kind)
// are never entered. On Windows the walk goes by wide paths (folders by
// volume and file index; links and junctions are followed). Plain C++17 and
// the system's calls, no JUCE.
//
// Threads: any. No state, no lock; it reads the file system and never throws.

#include <filesystem>
#include <string>
#include <vector>

struct BundleWalkResult
{
    // Each bundle normalised (normalisePath), without duplicates (a link and
    // its target, or spellings that differ only in ASCII case, count once),
    // in the order of discovery: a folder's own bundles in listing order,
    // then its subfolders, the one found last first.
    std::vector<std::filesystem::path> bundles;
    // Bundles found whose path is at least PATH_MAX bytes long: no program
    // can open them by name. Their paths as found (not normalised).
    std::vector<std::string> unreachable;
    // The first folder that could not be opened or listed for a reason other
    // than its absence (no descriptor left, no permission), and that reason
    // (an errno value); 0 when there was none.
    std::string unreadFolder;
    int unreadError = 0;
};

// True when the last element of name ends in extension (ASCII case ignored)
// and has a stem before it: ".vst3" alone is no bundle, "a.vst3" is.
bool hasBundleExtension(const std::string& name, const std::string& extension) noexcept;

// The bundles at or under a path (null counts as empty). A bundle named at
// the top is the only one and is not searched inside; bundles are never
// searched inside; links to folders are followed; folders that cannot be
// listed are skipped (the first is named in the result).
BundleWalkResult walkForBundles(const char* path, const std::string& extension) noexcept;

// The system's form of the walk under a folder (top: normalised UTF-8).
void walkBundleFolder(const std::string& top, const std::string& extension, BundleWalkResult& result);
