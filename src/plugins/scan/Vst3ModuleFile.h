#pragma once
// The shared object that JUCE's VST3 host loads for a bundle, and the check
// made before it is loaded: dlopen opens the module file with a blocking
// open, so a FIFO there would hold the loading call for ever, and a device
// or socket is no module either.
//
// Threads: any; no state, no lock, never throws.

#include <filesystem>
#include <string>

// <bundle>/Contents/<machine>-linux/<bundle name without extension>.so, the
// file JUCE loads on Linux.
std::filesystem::path vst3ModuleFile(const std::filesystem::path& bundle) noexcept;

// "" when the module of the plug-in at path (the first VST3 candidate at or
// under it, as LoadVST3 takes it) is absent or a regular file that opens,
// which JUCE then handles; otherwise the reason, "module path: is a FIFO, not
// a regular file" or "module path: Too many open files". message (when given)
// receives the load's message: "No VST3 plugin description was found for the
// requested file or package." for a module that is no file, "The VST3
// plug-in's module could not be opened." for one that the system would not
// open (no permission, no descriptor left).
std::string vst3ModuleRefusal(const char* path, std::string* message = nullptr) noexcept;
