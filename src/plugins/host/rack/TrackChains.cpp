/*
 * Renders the track chains and master inserts block by block and takes chains away from jobs stuck
 * inside a plug-in. beginBlock comes first: it collects the block's parameter changes and clears
 * the buses that renderTrackChain then fills, one job per chain. Each chain's atomic state decides
 * who owns its buffers: giveUpRunningChains moves a chain from its job to the given-up state, the
 * job marks it returned when it finally comes out, and the next beginBlock takes it back.
 * Meanwhile the track plays from a silent spare bus.
 */
#include "plugins/host/rack/PluginRack.h"

#include <algorithm>
#include <climits>

int PluginRack::maxBusSamples() const noexcept
{
    const RackLayout* layout = this->layout.get();
    // Without a layout there are no buses to overflow, so the block size is not limited.
    return layout != nullptr ? layout->busSamples : INT_MAX;
}

const TrackBus* PluginRack::beginBlock(int numSamples, const BlockTiming& timing, size_t& count) noexcept
{
    count = 0;
    if (numSamples <= 0)
        return nullptr;
    // Reset before anything else, so that a stopped block does not apply the changes of the block
    // before.
    blockChangeCount = 0;
    if (!timing.playing)
        parameterTimeline.stopped();
    else if (timing.scale.isIdentity())
        blockChangeCount = parameterTimeline.collectBlock(timing.timelineSample, numSamples,
                                                          blockChanges.data(), blockChanges.size());
    else
    {
        // Points are timeline samples: the ones that sound in this block,
        // each at its render sample.
        const TimelineScale& scale = timing.scale;
        // The range runs from the first timeline sample that sounds in this block up to, but not
        // including, the first of the next, so a point on the border is taken once. If two
        // timeline samples pass per render sample, a block of 512 at 1000 covers 2000 to 3024, and
        // a change at offset 600 lands on render sample 1300, offset 300.
        const int64_t from = scale.firstAtOrAfter(timing.timelineSample);
        const int64_t to = scale.firstAtOrAfter(timing.timelineSample + numSamples);
        const int64_t span = to - from;
        blockChangeCount =
            parameterTimeline.collectBlock(from, span < INT32_MAX ? static_cast<int>(span) : INT32_MAX,
                                           blockChanges.data(), blockChanges.size());
        for (size_t i = 0; i < blockChangeCount; ++i)
        {
            ParameterChange& change = blockChanges[i];
            const int64_t at = scale.toRender(from + change.blockOffset) - timing.timelineSample;
            // Rounding may put a point just outside the block, so the offset is kept within
            // 0..numSamples - 1: in a block of 512, 512 becomes 511 and -1 becomes 0.
            change.blockOffset = at > 0 ? static_cast<int32_t>(at < numSamples ? at : numSamples - 1) : 0;
        }
    }
    RackLayout* layout = this->layout.get();
    if (layout == nullptr || numSamples > layout->busSamples)
    {
        // No chain renders this block: what was sent for it is dropped.
        for (HostedPlugin* record : trackPlugins)
            if (record->heldBy.load(std::memory_order_acquire) == 0)
                record->midiBuffer.clear();
        return nullptr;
    }
    for (size_t i = 0; i < layout->chains.size(); ++i)
    {
        TrackChain& chain = layout->chains[i];
        const int state = layout->chainStates[i].load(std::memory_order_acquire);
        if (state == chainReturned)
        {
            // The given-up job is out: the chain is the audio thread's again.
            layout->buses[i].left = chain.left.data();
            layout->buses[i].right = chain.right.data();
            layout->chainStates[i].store(chainIdle, std::memory_order_relaxed);
        }
        // A chain a given-up job still owns is left alone: its track renders
        // on the spare bus, and its chain is skipped.
        float* const left = state == chainGivenUp ? chain.spareLeft.data() : chain.left.data();
        float* const right = state == chainGivenUp ? chain.spareRight.data() : chain.right.data();
        std::fill(left, left + numSamples, 0.0f);
        std::fill(right, right + numSamples, 0.0f);
    }
    count = layout->buses.size();
    return layout->buses.data();
}

// False only when this very call was given up inside a plug-in. True also covers the calls that
// render nothing: no layout, a bad size or index, or a chain an earlier job still has.
bool PluginRack::renderTrackChain(size_t busIndex, int numSamples, const BlockTiming& timing) noexcept
{
    RackLayout* layout = this->layout.get();
    if (layout == nullptr || numSamples <= 0 || numSamples > layout->busSamples ||
        busIndex >= layout->chains.size())
        return true;
    std::atomic<int>& state = layout->chainStates[busIndex];
    const int before = state.load(std::memory_order_acquire);
    if (before == chainGivenUp || before == chainReturned)
        return true; // its job of an earlier block still owns it
    // From here on the chain can be given up only between the guard's enter and leave, because
    // giveUpRunningChains acts on chainInPlugin alone.
    state.store(chainInHost, std::memory_order_seq_cst);
    TrackChain& chain = layout->chains[busIndex];
    // The index runs on from the instruments into the effects; giveUpRunningChains splits it the
    // same way to find the plug-in that hangs.
    ChainGuard guard{state, layout->chainPlugin[busIndex], 0};
    bool kept = true;
    try
    {
        for (HostedPlugin* instrument : chain.instruments)
        {
            if (!(kept = runPlugin(*instrument, chain.left.data(), chain.right.data(), numSamples, timing,
                                   true, &guard)))
                break;
            ++guard.index;
        }
        for (size_t i = 0; kept && i < chain.effects.size(); ++i, ++guard.index)
            kept = runPlugin(*chain.effects[i], chain.left.data(), chain.right.data(), numSamples, timing,
                             false, &guard);
        // The delay comes after the last effect and evens out what the chain's own latency lacks
        // to the longest one. A given-up job must not run it.
        if (kept)
        {
            chain.alignLeft.process(chain.left.data(), numSamples);
            chain.alignRight.process(chain.right.data(), numSamples);
        }
    }
    catch (...)
    {
        // Nothing leaves the audio thread.
    }
    if (kept)
    {
        state.store(chainIdle, std::memory_order_release);
        return true;
    }
    // Given up inside a plug-in: hand everything back, the layout last.
    std::vector<HostedPlugin*>* lists[2] = {&chain.instruments, &chain.effects};
    state.store(chainReturned, std::memory_order_release);
    for (std::vector<HostedPlugin*>* list : lists)
        for (HostedPlugin* record : *list)
            record->heldBy.fetch_sub(1, std::memory_order_acq_rel);
    // Once this reaches 0 the host may free a retired layout, so nothing in it, the chain and its
    // lists included, may be touched afterwards.
    layout->heldChains.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

size_t PluginRack::giveUpRunningChains() noexcept
{
    RackLayout* layout = this->layout.get();
    if (layout == nullptr)
        return 0;
    size_t taken = 0;
    for (size_t i = 0; i < layout->chains.size(); ++i)
    {
        std::atomic<int>& state = layout->chainStates[i];
        // A job in host code comes to its end by itself and may be writing the bus, so only those
        // inside a plug-in are taken.
        if (state.load(std::memory_order_seq_cst) != chainInPlugin)
            continue;
        TrackChain& chain = layout->chains[i];
        // Held before the job can see itself given up, which lets go of them.
        auto hold = [&chain, layout](int by) noexcept
        {
            layout->heldChains.fetch_add(by, std::memory_order_acq_rel);
            for (HostedPlugin* record : chain.instruments)
                record->heldBy.fetch_add(by, std::memory_order_acq_rel);
            for (HostedPlugin* record : chain.effects)
                record->heldBy.fetch_add(by, std::memory_order_acq_rel);
        };
        hold(1);
        int expected = chainInPlugin;
        // This and the guard's leave both expect chainInPlugin, so exactly one of them wins:
        // either the job is given up, or it carries on and the holds are taken off again.
        if (!state.compare_exchange_strong(expected, chainGivenUp, std::memory_order_seq_cst))
        {
            hold(-1); // it came out of the plug-in just now
            continue;
        }
        const size_t plugin = static_cast<size_t>(layout->chainPlugin[i].load(std::memory_order_relaxed));
        // enter stores the index before the state, so it names the plug-in the job is in. With one
        // instrument and two effects, index 0 is the instrument and index 2 is effects[1].
        HostedPlugin* hung = plugin < chain.instruments.size() ? chain.instruments[plugin]
                             : plugin - chain.instruments.size() < chain.effects.size()
                                 ? chain.effects[plugin - chain.instruments.size()]
                                 : nullptr;
        if (hung != nullptr)
            hung->givenUp.store(true, std::memory_order_release);
        PluginEvent late;
        late.kind = PluginEvent::Kind::late;
        late.trackId = chain.trackId;
        late.slotId = hung != nullptr ? hung->slotId : -1;
        events.emit(late);
        // The track renders silence on its spare bus from now on.
        std::fill(chain.spareLeft.begin(), chain.spareLeft.end(), 0.0f);
        std::fill(chain.spareRight.begin(), chain.spareRight.end(), 0.0f);
        // These are the entries beginBlock returned, so the current block already reads silence
        // for this track. The pointers stay on the spare bus until beginBlock finds the chain
        // returned.
        layout->buses[i].left = chain.spareLeft.data();
        layout->buses[i].right = chain.spareRight.data();
        chainsGivenUp.fetch_add(1, std::memory_order_relaxed);
        ++taken;
    }
    return taken;
}

int PluginRack::chainWeight(size_t busIndex) const noexcept
{
    const RackLayout* layout = this->layout.get();
    if (layout == nullptr || busIndex >= layout->chains.size())
        return 0;
    const TrackChain& chain = layout->chains[busIndex];
    // The number of plug-ins stands for the cost: one instrument and three effects weigh 4.
    return static_cast<int>(chain.instruments.size() + chain.effects.size());
}

void PluginRack::alignDirectSound(float* const* outputs, int numChannels, int numSamples) noexcept
{
    RackLayout* layout = this->layout.get();
    if (layout == nullptr || outputs == nullptr || numChannels <= 0)
        return;
    // The delay is the longest chain's latency, the same total each track chain reaches with its
    // own alignment. Channels beyond the second are not delayed.
    layout->directLeft.process(outputs[0], numSamples);
    if (numChannels > 1)
        layout->directRight.process(outputs[1], numSamples);
}

void PluginRack::renderMaster(float* const* outputs, int numChannels, int numSamples,
                              const BlockTiming& timing) noexcept
{
    RackLayout* layout = this->layout.get();
    if (layout == nullptr || outputs == nullptr || numChannels <= 0 || outputs[0] == nullptr ||
        numSamples <= 0)
        return;
    float* right = numChannels > 1 ? outputs[1] : nullptr;
    try
    {
        // Each insert replaces the audio in place and feeds the next. No guard is passed, so a
        // master plug-in cannot be given up: giveUpRunningChains looks at track chains only.
        for (HostedPlugin* record : layout->master)
            runPlugin(*record, outputs[0], right, numSamples, timing, false);
    }
    catch (...)
    {
    }
}
