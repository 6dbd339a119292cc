#pragma once
// The reason behind a reader's failure, for a host to show beside the
// reader's fixed message: the path involved and what the system or the
// reader found ("/music/a.wav: Permission denied", "piano.sfz: sample
// 'A0.wav' not found in /music/samples").
//
// Each thread has its own: the readers run on the loading call's thread,
// which reads the detail when the load has failed. Each note replaces the
// one before, so an outer reader that knows more (the SFZ file naming a
// sample that is not there) notes after the inner one.
//
// Threads: any; per thread. A detail longer than 4 KiB is cut there.

#include <string>
#include <string_view>

// Forgets the detail of this thread; called before a load starts.
void clearLoadDetail() noexcept;

// Notes "path: reason".
void noteLoadDetail(std::string_view path, std::string_view reason) noexcept;

// Notes "path: " and the system's text for errnoValue ("No such file or
// directory").
void noteFileError(const char* path, int errnoValue) noexcept;

// Notes a whole detail as it is (one another thread noted, carried over).
void setLoadDetail(std::string_view detail) noexcept;

// The detail noted since the last clearLoadDetail, "" when none.
std::string loadDetail();
