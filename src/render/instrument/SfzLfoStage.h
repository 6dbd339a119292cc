#pragma once
// The SFZ v2 LFOs of a whole-instrument voice (lfoN_*), as sfizz plays
// them: each waits its delay, fades in over its fade, and runs from its
// phase at its frequency; frequency and depths follow their controller
// modulations (lfoN_freq_onccN, lfoN_pitch_onccN, ...) while the voice
// sounds, delay and fade are read at note-on. Worked out once per control
// chunk, like the voice's other modulation.
//
// Threads: plain functions of their arguments, noexcept, no allocation; the
// audio thread calls them.

#include "render/instrument/SfzControllerStage.h"

#include <cstdint>

struct SfzLfoState
{
    double phase = 0.0;    // 0..1 of a cycle
    int64_t delay = 0;     // samples before it starts
    double fade = 1.0;     // share of its depth reached
    double fadeStep = 0.0; // added per sample while fading in
};

// What the LFOs add to a chunk.
struct SfzLfoSums
{
    double pitchCents = 0.0;
    double volumeDb = 0.0;
    double cutoffCents = 0.0;
    double pan = 0.0;       // -1..1 units
    float amplitude = 1.0f; // factor
};

// The wave at phase 0..1: -1..1, pulses and squares 0..1.
double sfzLfoWave(InstrumentSfzLfo::Wave wave, double phase) noexcept;

// LFO index of region at note-on.
void startSfzLfo(const InstrumentRegion& region, int index, const SfzControllerValues& values,
                 const SfzNoteSources& note, double rate, SfzLfoState& state) noexcept;

// Adds the values of the region's first count LFOs at the chunk's start to
// sums, then advances them by n samples.
void runSfzLfos(const InstrumentRegion& region, const SfzControllerValues& values, const SfzNoteSources& note,
                double rate, SfzLfoState* states, int count, int n, SfzLfoSums& sums) noexcept;

// Whether any LFO of the region moves the filter's cutoff.
bool sfzLfosMoveCutoff(const InstrumentRegion& region) noexcept;
