#pragma once
// A track whose sound runs through plug-ins gets a stereo bus of its own: the
// sampler renders the track's voices into it (without the track's volume and
// pan), the track's plug-ins process it in place, and the block renderer
// sends it through the track's strip to the master bus. Tracks without
// plug-ins have none and render straight into the master bus.

#include "render/TimelineScale.h"

#include <cstdint>

struct TrackBus
{
    int32_t trackId = 0;
    float* left = nullptr;
    float* right = nullptr;
};

// Where the block stands on the timeline, for plug-ins that follow it.
struct BlockTiming
{
    int64_t timelineSample = 0; // in render samples
    double bpm = 120.0;
    double sampleRate = 44100.0;
    bool playing = false;
    // How timeline positions (automation points) map to render samples.
    TimelineScale scale{};
};
