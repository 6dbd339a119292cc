#pragma once
// The forms in which plug-in paths are stored, compared and handed on: the
// normalised path, and its bytes as UTF-8 text. Plain C++17, no JUCE.
//
// Threads: any. No state, no lock.

#include <filesystem>
#include <string>

// The weakly canonical form of p (links followed, "." and ".." removed); if
// that fails, the absolute form; if that fails too, p unchanged.
std::filesystem::path normalisePath(const std::filesystem::path& p) noexcept;

// The path as UTF-8 text, and a path from UTF-8 text (on Linux the file
// system's bytes either way; on Windows not the system's code page).
std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path pathFromUtf8(const std::string& text);
