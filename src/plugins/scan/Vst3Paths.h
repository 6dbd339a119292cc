#pragma once
// Finding VST3 plug-ins on disk: the normalised form in which paths are stored
// and compared, the name test for a VST3 file or bundle, and the walk that
// collects every candidate under a path. Plain C++17, no JUCE.
//
// Threads: any. The functions keep no state and take no lock; they read the
// file system and never throw.

#include <filesystem>
#include <string>
#include <vector>

// The weakly canonical form of p (links followed, "." and ".." removed); if
// that fails, the absolute form; if that fails too, p unchanged.
std::filesystem::path normalisePath(const std::filesystem::path& p) noexcept;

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

// The path as UTF-8 text, and a path from UTF-8 text (on Linux the file
// system's bytes either way; on Windows not the system's code page).
std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path pathFromUtf8(const std::string& text);
