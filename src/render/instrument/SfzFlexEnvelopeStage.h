#pragma once
// The SFZ flex envelopes of a whole-instrument voice (egN_*), as sfizz
// plays them: straight lines from point to point, held at the sustain
// point until the note's release, 0 after the last point; their depths
// follow controller modulations (egN_pitch_onccN, ...). Worked out once per
// control chunk, like the voice's LFOs, into the same sums.
//
// Threads: plain functions of their arguments, noexcept, no allocation; the
// audio thread calls them.

#include "render/instrument/SfzLfoStage.h"

#include <cstdint>

struct SfzFlexState
{
    uint8_t stage = 0;
    bool released = false;
    double time = 0.0; // samples into the stage
    double level = 0.0;
    double source = 0.0; // the level the stage started from
};

// Adds the levels of the region's first count flex envelopes at the chunk's
// start times their depths to sums, then advances them by n samples.
void runSfzFlexEnvelopes(const InstrumentRegion& region, const SfzControllerValues& values,
                         const SfzNoteSources& note, double rate, SfzFlexState* states, int count, int n,
                         SfzLfoSums& sums) noexcept;

// Whether any flex envelope of the region moves the filter's cutoff.
bool sfzFlexEnvelopesMoveCutoff(const InstrumentRegion& region) noexcept;
