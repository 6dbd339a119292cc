#pragma once
// Whole instruments read from files, each file read once however many tracks
// play it: entries are keyed by the file's identity (FileIdentity.h) and the sample
// preload (streamed samples are shared as whole ones are) and live as
// long as some description made from them does. Host thread (one mutex
// guards the table, so any host thread may call).

#include "loaders/InstrumentModel.h"

#include <string>
#include <vector>

// The presets of an instrument file: every preset of a SoundFont, ordered by
// bank then program; one entry (bank 0, program 0, the file name without its
// extension) for the other formats. False with the reader's message.
bool listInstrumentPresets(const char* path, std::vector<InstrumentPresetInfo>& presets, std::string& error);

// The whole instrument of preset bank:program (SoundFonts) or of the file
// (bank and program ignored). False with the reader's message, or
// "No preset B:P in the SoundFont.".
bool loadInstrumentPreset(const char* path, int bank, int program, InstrumentDescriptionPtr& out,
                          std::string& error);

// How many files the cache holds alive (tests).
size_t liveInstrumentFileCount();
