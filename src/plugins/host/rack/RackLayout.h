#pragma once
// The audio thread's side of the plug-in host: each track's chain of
// plug-ins with its bus and alignment delay, the master inserts, and the
// state a track job's chain is in while it renders.
//
// Threads: built on the host thread, then owned by the audio thread (and
// the track jobs it hands chains to) until it is replaced as a whole.

#include "plugins/host/HostedPlugin.h"
#include "plugins/host/rack/DelayLine.h"
#include "render/PluginRenderer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Buses hold at least this many samples, so that device blocks of common
// sizes render in one piece whatever block size the plug-ins are prepared
// for.
constexpr int minimumBusSamples = 4096;
// Parameter changes taken from the timeline in one block; more wait for the
// next block.
constexpr size_t maxBlockChanges = 4096;

// A track's plug-ins in the order they process its bus, the bus, and the
// delay that lines the chain up with the longest one.
struct TrackChain
{
    int32_t trackId = 0;
    // The bus a given-up chain's track renders into meanwhile: the job
    // still owns left and right until it returns.
    std::vector<float> spareLeft;
    std::vector<float> spareRight;
    std::vector<HostedPlugin*> instruments; // the engine gives a track one; they add up
    std::vector<HostedPlugin*> effects;
    int latency = 0;
    std::vector<float> left;
    std::vector<float> right;
    DelayLine alignLeft;
    DelayLine alignRight;
};

// What the audio thread processes, built on the host thread and handed over
// as a whole.
// Where a chain's job is, for the audio thread to give it up only inside a
// plug-in's processing, never while it writes the bus.
enum ChainState : int
{
    chainIdle = 0,
    chainInPlugin = 1,
    chainInHost = 2,
    chainGivenUp = 3,  // the audio thread gave the job up: the job owns the chain
    chainReturned = 4, // the given-up job has returned: the audio thread takes the chain back
};

struct RackLayout
{
    std::vector<TrackChain> chains; // in track order
    // One per chain (atomics do not move with the chains).
    std::unique_ptr<std::atomic<int>[]> chainStates;
    std::unique_ptr<std::atomic<int>[]> chainPlugin; // the index of the plug-in being processed
    // Chains given up whose jobs have not returned: the layout lives until 0.
    std::atomic<int> heldChains{0};
    std::vector<TrackBus> buses; // one per chain, same order
    std::vector<HostedPlugin*> master;
    DelayLine directLeft;
    DelayLine directRight;
    int busSamples = minimumBusSamples;
    int trackLatency = 0;
    int masterLatency = 0;
};

// A track job's view of its chain's state around each plug-in call.
struct ChainGuard
{
    std::atomic<int>& state;
    std::atomic<int>& plugin;
    int index = 0;

    void enter() noexcept
    {
        plugin.store(index, std::memory_order_relaxed);
        state.store(chainInPlugin, std::memory_order_seq_cst);
    }
    // False when the job was given up meanwhile: it must touch nothing more.
    bool leave() noexcept
    {
        int expected = chainInPlugin;
        return state.compare_exchange_strong(expected, chainInHost, std::memory_order_seq_cst);
    }
};
