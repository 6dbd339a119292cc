#pragma once
// What the engine and its plug-in sandbox (orvanel-plugin-host) share: the
// block area both map (one shared memory file, sized when the plug-in is
// prepared) and the control channel's framed messages.
//
// The block area carries one block at a time. The engine writes the block's
// input (audio, MIDI, parameter changes, playhead), raises `request` and
// wakes the sandbox; the sandbox processes it, writes the output, sets
// `done` to the request's number and wakes the engine. Both words are
// waited on with shared futexes (SandboxFutex.h), so each block costs one
// wake-up each way and adds no latency.
//
// Control messages (create, prepare, state, parameter texts) are frames of
// a 32-bit length and a payload written with JUCE's MemoryOutputStream:
// the operation's name, then its arguments; replies begin with a success
// flag and an error text.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sandbox
{
// The descriptor the sandbox finds its control socket on.
constexpr int controlDescriptor = 3;
// Parameter changes one block carries; more wait for the next block.
constexpr uint32_t maxBlockChanges = 512;
// Room for a block's MIDI events (each: offset, size, bytes).
constexpr uint32_t midiCapacityBytes = 64 * 1024;
// The largest control frame (a plug-in's state).
constexpr uint32_t maxFrameBytes = 64u * 1024u * 1024u;

struct ParameterChangeEntry
{
    int32_t index;
    float value;
};

struct BlockHeader
{
    std::atomic<uint32_t> request{0}; // the engine's block number
    std::atomic<uint32_t> done{0};    // the last block number the sandbox finished
    uint32_t numSamples = 0;
    uint32_t numChannels = 0;
    uint32_t midiBytes = 0;
    uint32_t changeCount = 0;
    int64_t timelineSample = 0;
    double bpm = 120.0;
    double sampleRate = 44100.0;
    uint32_t playing = 0;
    std::atomic<int32_t> latencySamples{0}; // the sandbox's, after each block
    // Fixed when the area is made.
    uint32_t maxChannels = 0;
    uint32_t maxSamples = 0;
    uint32_t maxParameters = 0;
    uint32_t reserved = 0;
};

// Where the parts of an area lie, from its sizes.
struct BlockLayout
{
    size_t changes = 0; // ParameterChangeEntry[maxBlockChanges]
    size_t values = 0;  // float[maxParameters]: the plug-in's values after the block
    size_t audio = 0;   // float[maxChannels][maxSamples]
    size_t midi = 0;    // midiCapacityBytes
    size_t total = 0;
};

inline size_t alignedUp(size_t bytes)
{
    return (bytes + 63) & ~static_cast<size_t>(63);
}

inline BlockLayout layoutFor(uint32_t maxChannels, uint32_t maxSamples, uint32_t maxParameters)
{
    BlockLayout layout;
    layout.changes = alignedUp(sizeof(BlockHeader));
    layout.values = alignedUp(layout.changes + sizeof(ParameterChangeEntry) * maxBlockChanges);
    layout.audio = alignedUp(layout.values + sizeof(float) * maxParameters);
    layout.midi = alignedUp(layout.audio + sizeof(float) * static_cast<size_t>(maxChannels) * maxSamples);
    layout.total = alignedUp(layout.midi + midiCapacityBytes);
    return layout;
}
} // namespace sandbox
