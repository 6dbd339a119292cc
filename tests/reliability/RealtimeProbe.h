#pragma once
// Counts what the audio callback asks of the system. The program that
// includes this (and links RealtimeProbe.cpp) replaces malloc and friends,
// the mutex and condition-variable calls and the blocking system calls of the
// C library with versions that count each call made while the calling
// thread's probe flag is set, and remember from where it was made. Calls on
// other threads, or outside the flag, pass straight through.
//
// Threads: the flag is per thread; the counters are atomics, written by the
// audio thread and read by the test's thread after the measured window. The
// recording itself allocates nothing and takes no lock.

#include <cstdint>
#include <string>
#include <vector>

namespace rtprobe
{
enum class Kind
{
    allocation, // malloc, calloc, realloc, memalign and friends, operator new
    release,    // free, operator delete
    lock,       // pthread_mutex_lock and trylock
    wait,       // a mutex that was busy, so the thread had to wait for it
    blocking,   // sleeping, waiting on a condition, file and socket calls
    count
};

const char* kindName(Kind kind);

// The calling thread's flag.
void enter() noexcept;
void leave() noexcept;

// Empties every counter and every recorded call site.
void reset() noexcept;
long total(Kind kind) noexcept;

struct Site
{
    Kind kind;
    std::string call;     // the intercepted function
    std::string function; // the outermost function at the call site, with inlining resolved
    std::string module;   // the file the call site is in
    long count;
};
// The recorded call sites, symbolised (runs addr2line; test thread only).
std::vector<Site> sites();
} // namespace rtprobe
