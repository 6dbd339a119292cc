/*
 * Builds the rack's layout (track chains, buses, alignment delays, master inserts) from the host's
 * plug-in records and swaps it into the audio side together with the list of plug-ins that take
 * MIDI. buildLayout does the assembling, publishRack the handover, and retireLayout keeps an old
 * layout alive while a given-up job still renders in it. getLatencySamples measures the plug-ins
 * again and publishes a new rack when the totals no longer match those of the last one.
 */
#include "plugins/host/HostImpl.h"

#include <algorithm>

std::unique_ptr<RackLayout> OrvanelVST3Host::Impl::buildLayout()
{
    auto next = std::make_unique<RackLayout>();
    // A prepared block size of 512 gives buses of 4096 samples, one of 8192 gives buses of 8192.
    next->busSamples = std::max(blockSize, minimumBusSamples);
    std::map<int32_t, TrackChain> chains;
    // Only playable plug-ins enter a chain, and a chain comes into being with its first plug-in,
    // so a track left with none has no bus at all.
    for (auto& [slotId, record] : plugins)
        if (record->role == PluginRole::instrument && playable(slotId) != nullptr)
            chains[record->trackId].instruments.push_back(record.get());
    for (const auto& [trackId, slots] : trackEffects)
        for (int32_t slot : slots)
            if (HostedPlugin* record = playable(slot))
                chains[trackId].effects.push_back(record);
    int longest = 0;
    for (auto& [trackId, chain] : chains)
    {
        chain.trackId = trackId;
        // Instruments all start from the same moment and are added up, so the slowest one counts;
        // effects run one after another, so theirs add up. Instruments of 64 and 128 samples
        // followed by effects of 32 and 256 make 128 + 288 = 416.
        int instrumentLatency = 0;
        for (HostedPlugin* instrument : chain.instruments)
            instrumentLatency = std::max(instrumentLatency, instrument->instance->getLatencySamples());
        // (getLatencySamples measures the same way.)
        chain.latency = instrumentLatency;
        for (HostedPlugin* effect : chain.effects)
            chain.latency += effect->instance->getLatencySamples();
        chain.latency = std::max(chain.latency, 0);
        longest = std::max(longest, chain.latency);
    }
    next->chains.reserve(chains.size());
    for (auto& [trackId, chain] : chains)
    {
        chain.left.assign(static_cast<size_t>(next->busSamples), 0.0f);
        chain.right.assign(static_cast<size_t>(next->busSamples), 0.0f);
        // With a longest chain of 416 samples, a chain of 100 waits 316 more and the longest
        // itself 0, so all tracks come out in step.
        chain.alignLeft.setDelay(longest - chain.latency);
        chain.alignRight.setDelay(longest - chain.latency);
        next->chains.push_back(std::move(chain));
    }
    for (TrackChain& chain : next->chains)
    {
        chain.spareLeft.assign(static_cast<size_t>(next->busSamples), 0.0f);
        chain.spareRight.assign(static_cast<size_t>(next->busSamples), 0.0f);
        // A bus holds raw pointers into its chain's vectors, so left and right must keep their
        // size for as long as the layout lives. Buses, chains and states share one index.
        next->buses.push_back({chain.trackId, chain.left.data(), chain.right.data()});
    }
    next->chainStates = std::make_unique<std::atomic<int>[]>(next->chains.size());
    next->chainPlugin = std::make_unique<std::atomic<int>[]>(next->chains.size());
    for (size_t i = 0; i < next->chains.size(); ++i)
    {
        // Relaxed is enough here: no other thread sees the layout before it is handed over.
        next->chainStates[i].store(chainIdle, std::memory_order_relaxed);
        next->chainPlugin[i].store(0, std::memory_order_relaxed);
    }
    next->directLeft.setDelay(longest);
    next->directRight.setDelay(longest);
    int master = 0;
    for (int32_t slot : masterEffects)
        if (HostedPlugin* record = playable(slot))
        {
            next->master.push_back(record);
            // Master inserts run one after another, so their latencies add up; a negative one
            // counts as 0.
            master += std::max(record->instance->getLatencySamples(), 0);
        }
    next->trackLatency = longest;
    next->masterLatency = master;
    return next;
}

// With empty set, the rack gets an empty list and no layout, and both latencies become 0.
void OrvanelVST3Host::Impl::publishRack(bool empty)
{
    std::vector<HostedPlugin*> next;
    std::unique_ptr<RackLayout> nextLayout;
    if (!empty)
    {
        next.reserve(plugins.size());
        for (auto& [slotId, record] : plugins)
            if (record->role != PluginRole::masterEffect && playable(slotId) != nullptr)
                next.push_back(record.get());
        nextLayout = buildLayout();
    }
    // Read before the layout is moved away below; getLatencySamples compares later measurements
    // with these two.
    trackLatency = nextLayout != nullptr ? nextLayout->trackLatency : 0;
    masterLatency = nextLayout != nullptr ? nextLayout->masterLatency : 0;
    sweepRetired();
    if (commands == nullptr)
    {
        audio.trackPlugins.swap(next);
        // After the swap nextLayout holds the layout the rack had, and that is the one to retire.
        audio.layout.swap(nextLayout);
        retireLayout(std::move(nextLayout));
        return;
    }
    // The layout let go is freed where the spent command is, on the host
    // side; one that a given-up job still renders in is retired instead.
    commands->postAndWait(rackcmd::SwapRackContents{audio, std::move(next), {this, std::move(nextLayout)}});
}

void OrvanelVST3Host::Impl::retireLayout(std::unique_ptr<RackLayout> old) noexcept
{
    // Returning here frees the layout, since the parameter owns it. The acquire pairs with the
    // job's last decrement in renderTrackChain, so a count of 0 means the job has finished with
    // the layout.
    if (old == nullptr || old->heldChains.load(std::memory_order_acquire) == 0)
        return;
    const std::lock_guard<std::mutex> lock(retiredLock);
    try
    {
        // If the list cannot grow, push_back throws before it takes the pointer, so old still owns
        // the layout in the handler.
        retiredLayouts.push_back(std::move(old));
    }
    catch (...)
    {
        (void)old.release(); // kept for good rather than freed under the job
    }
}

// Counts the chains still held in retired layouts; those of the layout in use are not included.
int OrvanelVST3Host::Impl::heldJobs()
{
    int held = 0;
    const std::lock_guard<std::mutex> lock(retiredLock);
    for (const auto& old : retiredLayouts)
        held += old->heldChains.load(std::memory_order_acquire);
    return held;
}

int OrvanelVST3Host::getLatencySamples()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    // A plug-in may change its latency after it was set up (the framework
    // hears of it on this thread); the layout follows when asked.
    std::map<int32_t, std::pair<int, int>> perTrack; // instruments (the longest), effects (the sum)
    int master = 0;
    for (const auto& [slotId, record] : s.plugins)
    {
        if (s.playable(slotId) == nullptr)
            continue;
        const int latency = std::max(record->instance->getLatencySamples(), 0);
        // A change the instance made before it was watched (a renewed one).
        record->noticeLatency(latency);
        if (record->role == PluginRole::masterEffect)
            master += latency;
        else if (record->role == PluginRole::instrument)
            perTrack[record->trackId].first = std::max(perTrack[record->trackId].first, latency);
        else
            perTrack[record->trackId].second += latency;
    }
    int longest = 0;
    for (const auto& [trackId, latency] : perTrack)
        longest = std::max(longest, latency.first + latency.second);
    // The two are compared separately because a change can leave the sum alone: tracks going from
    // 100 to 50 while the master goes from 0 to 50 still make 100, yet the alignment delays are
    // wrong until a new layout is published.
    if (longest != s.trackLatency || master != s.masterLatency)
        s.publishRack();
    return s.trackLatency + s.masterLatency;
}
