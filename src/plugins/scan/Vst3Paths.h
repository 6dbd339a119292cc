#pragma once
// Finding VST3 plug-ins on disk: the name test for a VST3 file or bundle,
// and the walk that collects every candidate under a path (the forms paths
// are kept in are PathForms.h's). Plain C++17, no JUCE.
//
// Threads: any. The functions keep no state and take no lock; they read the
// file system and never throw.

#include "plugins/scan/PathForms.h"

#include <filesystem>
#include <string>
#include <vector>

// True when the extension of the last element of p, lower-cased byte by byte,
// is ".vst3". Files, folders (bundles) and links all qualify by name alone.
bool isVst3Candidate(const std::filesystem::path& p) noexcept;

// The VST3 files and bundles at or under a UTF-8 path (null counts as empty),
// each normalised, without duplicates (a link and its target, or spellings
// that differ only in ASCII case, count once), in the order of discovery. A
// candidate named at the top is not searched inside; folders are walked depth
// first, the folder found last first, following links to folders; folders
// that cannot be listed are skipped. Empty when nothing was found. The walk
// of walkForBundles (BundleWalk.h) with ".vst3".
std::vector<std::filesystem::path> collectVst3Candidates(const char* path) noexcept;
