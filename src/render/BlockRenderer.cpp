#include "render/BlockRenderer.h"

#include "render/InputMonitor.h"

#include "core/SysexFragments.h"
#include "render/AudioClipStore.h"
#include "render/BlockPieces.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/PluginRenderer.h"
#include "render/RenderCommandQueue.h"
#include "render/TimedMidiQueue.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"
#include "render/clips/MidiClipStore.h"
#include "render/sampler/NativeSampler.h"

#include <algorithm>
#include <climits>

namespace
{
// Audio thread. A live event as the renderers take every event: at offset 0.
ScheduledNote fromLiveEvent(const NoteEvent& event) noexcept
{
    if (event.isMessage())
    {
        ScheduledNote message =
            channelMessageEvent(0, event.trackId, event.status(), event.data1(), event.data2());
        // A system exclusive fragment carries bytes in its note word too.
        if (isSysexFragment(message))
            message.note = event.note;
        return message;
    }
    return {0, 0, event.trackId, event.channel, event.note, event.velocity, event.kind == 1};
}

// Audio thread. Within the reserve this never allocates; a block with more
// events than the reserve grows the list once, and should that fail the
// event is lost rather than the block.
void appendEvent(std::vector<ScheduledNote>& events, const ScheduledNote& event) noexcept
{
    try
    {
        events.push_back(event);
    }
    catch (...)
    {
    }
}
} // namespace

BlockRenderer::BlockRenderer()
{
    // Reserved here, on the host thread, so the audio thread only reuses them.
    blockEvents.reserve(reservedBlockEvents);
    scheduledEvents.reserve(reservedBlockEvents);
    clipEvents.reserve(MidiClipStore::reservedEvents);
    mergedEvents.reserve(reservedBlockEvents + MidiClipStore::reservedEvents);
    trackJobs.reserve(reservedTrackJobs);
    jobOrder.reserve(reservedTrackJobs);
    partJobs.reserve(reservedTrackJobs);
    clipTracks.reserve(reservedTrackJobs);
    clipLeft.resize(NativeSampler::mixSamples);
    clipRight.resize(NativeSampler::mixSamples);
}

void BlockRenderer::swapWorkerPool(std::unique_ptr<RenderWorkerPool>& pool) noexcept
{
    workerPool.swap(pool);
}

int BlockRenderer::renderThreads() const noexcept
{
    return workerPool != nullptr ? workerPool->threadCount() : 1;
}

void BlockRenderer::setMidiQueue(MidiEventQueue* queue)
{
    midiQueue.store(queue, std::memory_order_release);
}

void BlockRenderer::setTimedMidiQueue(TimedMidiQueue* queue)
{
    timedMidiQueue.store(queue, std::memory_order_release);
}

void BlockRenderer::setSampler(NativeSampler* value)
{
    sampler.store(value, std::memory_order_release);
}

void BlockRenderer::setTransport(Transport* value)
{
    transport.store(value, std::memory_order_release);
}

void BlockRenderer::setScheduler(NoteScheduler* value)
{
    scheduler.store(value, std::memory_order_release);
}

void BlockRenderer::setClips(AudioClipStore* value)
{
    clips.store(value, std::memory_order_release);
}

void BlockRenderer::setMidiClips(MidiClipStore* value)
{
    midiClips.store(value, std::memory_order_release);
}

void BlockRenderer::setMixer(Mixer* value)
{
    mixer.store(value, std::memory_order_release);
}

void BlockRenderer::setPluginHost(PluginRenderer* value)
{
    pluginHost.store(value, std::memory_order_release);
}

void BlockRenderer::setTrackMeters(TrackMeters* value)
{
    trackMeters.store(value, std::memory_order_release);
}

void BlockRenderer::setCommandQueue(RenderCommandQueue* value)
{
    commandQueue.store(value, std::memory_order_release);
}

void BlockRenderer::prepare(double rate, int size) noexcept
{
    sampleRate.store(rate, std::memory_order_relaxed);
    bufferSize.store(size, std::memory_order_relaxed);
    phaseResetPending.store(true, std::memory_order_release);
    effectsClearPending.store(true, std::memory_order_release);
}

void BlockRenderer::deviceAboutToStart(double rate, int size) noexcept
{
    bufferSize.store(size, std::memory_order_relaxed);
    sampleRate.store(rate, std::memory_order_relaxed);
    phaseResetPending.store(true, std::memory_order_release);
    schedulingRefresh.store(true, std::memory_order_release);
    effectsClearPending.store(true, std::memory_order_release);
}

void BlockRenderer::deviceStopped() noexcept
{
    phaseResetPending.store(true, std::memory_order_release);
}

void BlockRenderer::setTestTone(bool enabled, float frequencyHz, float level) noexcept
{
    testToneEnabled.store(enabled, std::memory_order_relaxed);
    testToneFrequency.store(frequencyHz, std::memory_order_relaxed);
    testToneLevel.store(level, std::memory_order_relaxed);
}

double BlockRenderer::getSampleRate() const noexcept
{
    return sampleRate.load(std::memory_order_relaxed);
}

int BlockRenderer::getBufferSize() const noexcept
{
    return bufferSize.load(std::memory_order_relaxed);
}

bool BlockRenderer::isTestToneEnabled() const noexcept
{
    return testToneEnabled.load(std::memory_order_relaxed);
}

float BlockRenderer::getTestToneFrequency() const noexcept
{
    return testToneFrequency.load(std::memory_order_relaxed);
}

float BlockRenderer::getTestToneLevel() const noexcept
{
    return testToneLevel.load(std::memory_order_relaxed);
}

void BlockRenderer::setInputMonitor(InputMonitor* monitor)
{
    inputMonitor.store(monitor, std::memory_order_release);
}

void BlockRenderer::renderBlock(float* const* outputs, int numOutputChannels, int numSamples) noexcept
{
    if (outputs == nullptr)
        numOutputChannels = 0;

    // 0. The host's changes, unless the host holds the render state now: then
    // the block is silent and nothing moves.
    RenderCommandQueue* const commands = commandQueue.load(std::memory_order_acquire);
    if (commands != nullptr)
    {
        if (!commands->beginBlock())
        {
            for (int channel = 0; channel < numOutputChannels; ++channel)
                if (float* out = outputs[channel])
                    for (int i = 0; i < numSamples; ++i)
                        out[i] = 0.0f;
            return;
        }
        commands->applyPending();
    }
    renderLooped(outputs, numOutputChannels, numSamples);
    if (commands != nullptr)
        commands->endBlock();
}

void BlockRenderer::renderLooped(float* const* outputs, int numOutputChannels, int numSamples) noexcept
{
    // While the loop is on and the block reaches its end, the block renders
    // up to that sample, the position goes back to the loop's start and the
    // rest renders from there (as often as the block holds the loop).
    Transport* const clock = transport.load(std::memory_order_acquire);
    int done = 0;
    float* partOutputs[maxPieceChannels] = {};
    const int channels = numOutputChannels < maxPieceChannels ? numOutputChannels : maxPieceChannels;
    while (done < numSamples || (done == 0 && numSamples == 0))
    {
        int part = numSamples - done;
        int64_t wrapTo = -1;
        int64_t loopStart = 0;
        int64_t loopEnd = 0;
        if (clock != nullptr && clock->isPlaying() && clock->getLoop(loopStart, loopEnd))
        {
            const double rate = sampleRate.load(std::memory_order_relaxed);
            const double timelineAt = timelineRate.load(std::memory_order_relaxed);
            const TimelineScale scale{rate, timelineAt > 0.0 ? timelineAt : rate};
            const int64_t start = scale.toRender(loopStart);
            const int64_t end = scale.toRender(loopEnd);
            const int64_t position = clock->getPositionSamples();
            if (start < end && position < end && end - position <= part)
            {
                part = static_cast<int>(end - position);
                wrapTo = start;
            }
        }
        if (done == 0 && part == numSamples)
        {
            renderPieces(outputs, numOutputChannels, numSamples);
            return;
        }
        if (done == 0)
            for (int channel = channels; channel < numOutputChannels; ++channel)
                if (float* out = outputs[channel])
                    for (int i = 0; i < numSamples; ++i)
                        out[i] = 0.0f;
        renderPieces(channels > 0 ? offsetChannels(outputs, channels, done, partOutputs) : nullptr, channels,
                     part);
        if (wrapTo >= 0)
            clock->setPositionSamples(wrapTo);
        done += part;
    }
}

void BlockRenderer::renderPieces(float* const* outputs, int numOutputChannels, int numSamples) noexcept
{
    PluginRenderer* const plugins = pluginHost.load(std::memory_order_acquire);
    // Pieces as long as the buses and the tracks' own buffers at most.
    int piece = plugins != nullptr ? plugins->maxBusSamples() : INT_MAX;
    piece = piece < NativeSampler::mixSamples ? piece : NativeSampler::mixSamples;
    if (numSamples <= piece || piece <= 0)
    {
        renderOwned(outputs, numOutputChannels, numSamples);
    }
    else
    {
        // Longer than the buses: piece by piece, as blocks of their own.
        const int channels = numOutputChannels < maxPieceChannels ? numOutputChannels : maxPieceChannels;
        for (int channel = channels; channel < numOutputChannels; ++channel)
            if (float* out = outputs[channel])
                for (int i = 0; i < numSamples; ++i)
                    out[i] = 0.0f;
        float* pieceOutputs[maxPieceChannels] = {};
        for (const BlockPiece at : BlockPieces(numSamples, piece))
            renderOwned(channels > 0 ? offsetChannels(outputs, channels, at.offset, pieceOutputs) : nullptr,
                        channels, at.length);
    }
}

void BlockRenderer::renderOwned(float* const* outputs, int numOutputChannels, int numSamples) noexcept
{
    MidiEventQueue* const queue = midiQueue.load(std::memory_order_acquire);
    NativeSampler* const noteSampler = sampler.load(std::memory_order_acquire);
    Transport* const clock = transport.load(std::memory_order_acquire);
    NoteScheduler* const timeline = scheduler.load(std::memory_order_acquire);
    AudioClipStore* const clipStore = clips.load(std::memory_order_acquire);
    Mixer* const masterMixer = mixer.load(std::memory_order_acquire);
    PluginRenderer* const plugins = pluginHost.load(std::memory_order_acquire);
    const double rate = sampleRate.load(std::memory_order_relaxed);
    if (phaseResetPending.exchange(false, std::memory_order_acquire))
        testTonePhase = 0.0;
    if (effectsClearPending.exchange(false, std::memory_order_acquire))
        effects.requestClear();
    effects.beginBlock(numSamples, rate);

    // 1. Clear every output channel, also those beyond the eighth.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (float* out = outputs[channel])
            for (int i = 0; i < numSamples; ++i)
                out[i] = 0.0f;

    // 2. Live events act at sample 0, before any audio of the block and
    // before the scheduled notes there. In batches: one look at the
    // producer's counter and one reset check per batch. Events pushed while
    // the block drains are taken too.
    blockEvents.clear();
    if (queue != nullptr)
    {
        NoteEvent events[64];
        while (const size_t count = queue->popBatch(events, 64))
            for (size_t i = 0; i < count; ++i)
                appendEvent(blockEvents, fromLiveEvent(events[i])); // within the reserve: no allocation
    }

    // 3. One transport snapshot for the whole block.
    const bool playing = clock != nullptr && clock->isPlaying();
    const int64_t blockStart = clock != nullptr ? clock->getPositionSamples() : 0;

    // 4. The scheduled notes of this block, in delivery order, after the
    // live ones: one list of events with their offsets for every renderer.
    const double timelineAt = timelineRate.load(std::memory_order_relaxed);
    const TimelineScale scale{rate, timelineAt > 0.0 ? timelineAt : rate};
    if (playing && timeline != nullptr)
    {
        if (scale.isIdentity())
        {
            timeline->collectBlock(blockStart, numSamples, scheduledEvents);
            for (const ScheduledNote& note : scheduledEvents)
                appendEvent(blockEvents, note);
        }
        else
        {
            // The timeline samples that sound in this block, each at its own
            // render sample.
            const int64_t from = scale.firstAtOrAfter(blockStart);
            const int64_t to = scale.firstAtOrAfter(TimelineScale::spanEnd(blockStart, numSamples));
            const int64_t span = to - from;
            timeline->collectBlock(from, span < INT_MAX ? static_cast<int>(span) : INT_MAX, scheduledEvents);
            for (ScheduledNote note : scheduledEvents)
            {
                const int64_t at = scale.toRender(from + note.blockOffset) - blockStart;
                note.blockOffset = at > 0 ? static_cast<int32_t>(at < numSamples ? at : numSamples) : 0;
                appendEvent(blockEvents, note);
            }
        }
    }

    // 4b. Timed live messages at their offsets, kept in offset order among
    // the others (a few per block: an insertion).
    if (TimedMidiQueue* const timed = timedMidiQueue.load(std::memory_order_acquire))
    {
        TimedMidiMessage message;
        while (timed->pop(message))
        {
            ScheduledNote event = channelMessageEvent(message.timelineSample, message.trackId, message.status,
                                                      message.data1, message.data2);
            if (isSysexFragment(event))
                event.note = message.sysexWord;
            const int64_t offset =
                message.blockOffset >= 0 ? message.blockOffset : message.timelineSample - blockStart;
            event.blockOffset = offset >= 0 && offset < numSamples ? static_cast<int32_t>(offset) : 0;
            appendEvent(blockEvents, event);
            for (size_t i = blockEvents.size() - 1;
                 i > 0 && blockEvents[i - 1].blockOffset > event.blockOffset; --i)
                std::swap(blockEvents[i - 1], blockEvents[i]);
        }
    }
    // The MIDI clips' events, after the others at one offset; while
    // stopped, the ends of what they left sounding.
    if (MidiClipStore* const midi = midiClips.load(std::memory_order_acquire))
    {
        midi->collectBlock(blockStart, numSamples, scale, playing, clipEvents);
        if (!clipEvents.empty())
        {
            mergedEvents.clear();
            size_t i = 0;
            size_t j = 0;
            while (i < blockEvents.size() || j < clipEvents.size())
            {
                const bool takeClip =
                    j < clipEvents.size() &&
                    (i == blockEvents.size() || clipEvents[j].blockOffset < blockEvents[i].blockOffset);
                appendEvent(mergedEvents, takeClip ? clipEvents[j++] : blockEvents[i++]);
            }
            blockEvents.swap(mergedEvents);
        }
    }
    // A standing transport plays none, but the scheduler still takes in what
    // the host has added meanwhile.
    if (!playing && timeline != nullptr)
        timeline->ingestBlock();

    const int spanChannels = numOutputChannels < maxSpanChannels ? numOutputChannels : maxSpanChannels;
    float* blockOutputs[maxSpanChannels] = {};
    for (int channel = 0; channel < spanChannels; ++channel)
        blockOutputs[channel] = outputs[channel];

    // While a track job that was given up still runs, it owns its track:
    // every track sits the block out (no events, no buses, no sum).
    const bool tracksFree = workerPool == nullptr || workerPool->isFree();

    // Every source's events are in the list by offset now: each sample's go
    // in delivery order, the same for every renderer.
    noteOrder.apply(blockEvents.data(), blockEvents.size());

    // Tracks with plug-ins render on buses of their own.
    const BlockTiming timing{blockStart, clock != nullptr ? clock->getBpm() : 120.0, rate, playing, scale};
    size_t busCount = 0;
    const TrackBus* buses =
        plugins != nullptr && tracksFree ? plugins->beginBlock(numSamples, timing, busCount) : nullptr;
    TrackMeters* const meters = trackMeters.load(std::memory_order_acquire);
    if (meters != nullptr)
        meters->beginBlock();

    // Clips are their tracks' audio: on a track with a bus they go in ahead
    // of its plug-ins, as its instrument's sound does.
    collectClipTracks(tracksFree ? clipStore : nullptr);
    if (playing && buses != nullptr && !clipTracks.empty())
        for (size_t bus = 0; bus < busCount; ++bus)
            if (hasClips(buses[bus].trackId))
                clipStore->renderTrack(buses[bus].trackId, buses[bus].left, buses[bus].right, numSamples,
                                       blockStart, rate, scale);

    // The plug-ins take the block's events at their offsets before any track
    // renders; events of an empty block wait for the next one, at its start.
    if (plugins != nullptr && tracksFree)
    {
        const int lastOffset = numSamples > 0 ? numSamples - 1 : 0;
        for (const ScheduledNote& note : blockEvents)
        {
            int offset = note.blockOffset < lastOffset ? note.blockOffset : lastOffset;
            offset = offset > 0 ? offset : 0;
            plugins->sendMidiEvent(note, offset);
        }
    }
    const bool chains = plugins != nullptr && numSamples > 0 && tracksFree;

    // 5./6. Every track as a job: the sampler's tracks do not hear each
    // other's notes, so each renders the whole block at once, split only at
    // its own notes, which gives every sample what span-by-span rendering
    // would; then its plug-ins and strip on its bus.
    jobSampler = noteSampler;
    jobPlugins = chains ? plugins : nullptr;
    jobSamples = numSamples;
    jobTiming = timing;
    size_t stretches = tracksFree ? 1 : 0;
    if (noteSampler != nullptr)
        noteSampler->setEffectSends(effects.getSettings().reverb.enabled,
                                    effects.getSettings().chorus.enabled);
    if (noteSampler != nullptr && tracksFree)
        stretches = noteSampler->beginTracks(blockOutputs, spanChannels, numSamples, blockEvents.data(),
                                             blockEvents.size(), rate);
    const int64_t work =
        tracksFree ? collectJobs(noteSampler, chains ? plugins : nullptr, buses, busCount, numSamples) : 0;
    const bool heavy = work >= lightBlockVoiceFrames;
    int64_t partWork = 0;
    const bool partTracks = heavy && tracksFree && markPartTracks(noteSampler, partWork);
    // The tracks whose parts become jobs only take their notes in the
    // stretches: without the rest being heavy, those stay on this thread.
    const bool heavyStretches = !partTracks || work - partWork * numSamples >= lightBlockVoiceFrames;
    bool rendered = tracksFree;
    for (size_t stretch = 0; stretch < stretches && rendered; ++stretch)
    {
        if (noteSampler != nullptr)
            noteSampler->linkStretch(stretch);
        jobLastStretch = stretch + 1 == stretches;
        rendered = runJobs(trackJobs.size(), heavy && heavyStretches);
    }
    if (partTracks)
        rendered = runPartJobs(noteSampler, rendered);

    // 7. The sum, in track order: the tracks without a bus, then the clips,
    // which do not hear notes at all (each sample's read position follows
    // from its timeline position alone: one pass for the block), the delay
    // that lines them up with the chains, and the buses. A block whose job
    // stalled leaves every track out.
    if (rendered)
    {
        const bool anySolo = noteSampler != nullptr && noteSampler->soloInBlock();
        for (const TrackJob& job : trackJobs)
        {
            if (job.bus != nullptr || job.samplerTrack == nullptr)
                continue;
            const NativeSampler::TrackSound sound = NativeSampler::soundOf(*job.samplerTrack);
            float peakLeft = sound.peakLeft;
            float peakRight = sound.peakRight;
            const bool clipped = hasClips(job.trackId);
            if (!clipped || !playing ||
                !addClipTrack(*clipStore, job.trackId, job.samplerTrack,
                              NativeSampler::stripOf(*job.samplerTrack, anySolo), blockOutputs, spanChannels,
                              numSamples, blockStart, rate, scale, peakLeft, peakRight))
                NativeSampler::addTrackInto(*job.samplerTrack, blockOutputs, spanChannels, numSamples);
            sendTrack(job.trackId, *job.samplerTrack, blockOutputs, spanChannels, numSamples);
            if (meters != nullptr && (job.metered || clipped))
                meters->add(job.trackId, peakLeft, peakRight);
        }
        // Tracks that hold nothing but clips: the default strip.
        for (const int32_t trackId : clipTracks)
        {
            if ((noteSampler != nullptr && noteSampler->hasTrack(trackId)) ||
                hasBus(buses, busCount, trackId))
                continue;
            NativeSampler::Strip strip;
            strip.heard = !anySolo;
            float peakLeft = 0.0f;
            float peakRight = 0.0f;
            if (playing)
                addClipTrack(*clipStore, trackId, nullptr, strip, blockOutputs, spanChannels, numSamples,
                             blockStart, rate, scale, peakLeft, peakRight);
            if (meters != nullptr)
                meters->add(trackId, peakLeft, peakRight);
        }
    }
    // Monitored inputs join the tracks' sum, ahead of the master section.
    if (InputMonitor* const monitor = inputMonitor.load(std::memory_order_acquire))
        monitor->addMonitoring(noteSampler, noteSampler != nullptr && noteSampler->soloInBlock(),
                               blockOutputs, spanChannels, numSamples);
    if (plugins != nullptr && numSamples > 0)
    {
        plugins->alignDirectSound(blockOutputs, spanChannels, numSamples);
        if (rendered)
            mixBuses(blockOutputs, spanChannels, numSamples, meters);
        // The effects' sound goes through the master inserts too.
        effects.process(blockOutputs, spanChannels, numSamples);
        plugins->renderMaster(blockOutputs, spanChannels, numSamples, timing);
    }
    if (plugins == nullptr || numSamples <= 0)
        effects.process(blockOutputs, spanChannels, numSamples);
    if (meters != nullptr)
        meters->endBlock();

    // 8. Test tone after all renderers, so the master gain and meters see it.
    addTestTone(outputs, numOutputChannels, numSamples, rate);

    // 9./10.
    if (masterMixer != nullptr)
        masterMixer->applyMasterAndMeter(outputs, numOutputChannels, numSamples, rate);
    if (clock != nullptr)
        clock->advance(numSamples);
}
