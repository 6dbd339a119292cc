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
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#define ORVANEL_FP_CONTROL 1
#endif
#include <cmath>

namespace
{
// The floating-point control word (denormal flushing, rounding) of x86's SSE
// unit, which decides the bits a kernel computes.
uint32_t fpControl() noexcept
{
#ifdef ORVANEL_FP_CONTROL
    return _mm_getcsr();
#else
    return 0;
#endif
}

void setFpControl(uint32_t control) noexcept
{
#ifdef ORVANEL_FP_CONTROL
    if (_mm_getcsr() != control)
        _mm_setcsr(control);
#else
    (void)control;
#endif
}

// Beyond this a double phase has less than a millionth of a radian left.
constexpr double maxTonePhase = 1.0e9;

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

void BlockRenderer::collectClipTracks(const AudioClipStore* store) noexcept
{
    clipTracks.clear();
    if (store == nullptr)
        return;
    store->visitClips(
        [this](const AudioClip& clip) noexcept
        {
            if (clipTracks.size() < clipTracks.capacity())
                clipTracks.push_back(clip.trackId); // within the reserve: no allocation
        });
    std::sort(clipTracks.begin(), clipTracks.end());
    clipTracks.erase(std::unique(clipTracks.begin(), clipTracks.end()), clipTracks.end());
}

bool BlockRenderer::hasClips(int32_t trackId) const noexcept
{
    return std::binary_search(clipTracks.begin(), clipTracks.end(), trackId);
}

bool BlockRenderer::hasBus(const TrackBus* buses, size_t busCount, int32_t trackId) noexcept
{
    if (buses == nullptr)
        return false;
    const TrackBus* end = buses + busCount;
    const TrackBus* found = std::lower_bound(
        buses, end, trackId, [](const TrackBus& bus, int32_t id) { return bus.trackId < id; });
    return found != end && found->trackId == trackId;
}

bool BlockRenderer::addClipTrack(AudioClipStore& store, int32_t trackId, const SamplerTrack* track,
                                 const NativeSampler::Strip& strip, float* const* outputs, int numChannels,
                                 int numSamples, int64_t position, double rate, const TimelineScale& scale,
                                 float& peakLeft, float& peakRight) noexcept
{
    if (numSamples <= 0 || static_cast<size_t>(numSamples) > clipLeft.size())
        return false;
    float* const left = clipLeft.data();
    float* const right = clipRight.data();
    std::fill(left, left + numSamples, 0.0f);
    std::fill(right, right + numSamples, 0.0f);
    if (!store.renderTrack(trackId, left, right, numSamples, position, rate, scale))
        return false;
    // The strip, as the sampler applies it to a track's voices.
    const float gainLeft = strip.heard ? strip.volume * strip.gainLeft : 0.0f;
    const float gainRight = strip.heard ? strip.volume * strip.gainRight : 0.0f;
    if (gainLeft != 1.0f)
        for (int i = 0; i < numSamples; ++i)
            left[i] *= gainLeft;
    if (gainRight != 1.0f)
        for (int i = 0; i < numSamples; ++i)
            right[i] *= gainRight;
    effects.addTrack(trackId, left, right, numSamples);

    // Laid out as the outputs are, after the track's own sound.
    float* const out0 = numChannels > 0 ? outputs[0] : nullptr;
    float* const out1 = numChannels > 1 ? outputs[1] : nullptr;
    const bool mono = numChannels == 1 && out0 != nullptr;
    const NativeSampler::TrackSound sound =
        track != nullptr ? NativeSampler::soundOf(*track) : NativeSampler::TrackSound{};
    const bool mixed = sound.left != nullptr;
    if (mixed)
        NativeSampler::addTrackInto(*track, outputs, numChannels, numSamples);
    float highLeft = 0.0f;
    float highRight = 0.0f;
    auto addSide = [numSamples, mixed](float* out, const float* clip, const float* own) noexcept
    {
        float peak = 0.0f;
        for (int i = 0; i < numSamples; ++i)
        {
            out[i] += clip[i];
            const float level = std::fabs(mixed ? own[i] + clip[i] : clip[i]);
            peak = level > peak ? level : peak;
        }
        return peak;
    };
    if (mono)
    {
        for (int i = 0; i < numSamples; ++i)
            left[i] = (right[i] + left[i]) * 0.5f; // a mono device hears both sides
        highLeft = highRight = addSide(out0, left, sound.left);
    }
    else
    {
        if (out0 != nullptr)
            highLeft = addSide(out0, left, sound.left);
        if (out1 != nullptr)
            highRight = addSide(out1, right, sound.right);
        if (out0 == nullptr)
            highLeft = highRight;
        if (out1 == nullptr)
            highRight = highLeft;
    }
    peakLeft = highLeft;
    peakRight = highRight;
    return true;
}

int64_t BlockRenderer::collectJobs(NativeSampler* noteSampler, PluginRenderer* plugins, const TrackBus* buses,
                                   size_t busCount, int numSamples) noexcept
{
    trackJobs.clear();
    int64_t weight = 0;
    // beginTracks has looked for a soloed track already.
    const bool anySolo = noteSampler != nullptr && noteSampler->soloInBlock();
    auto append = [this](const TrackJob& job) noexcept
    {
        try
        {
            trackJobs.push_back(job); // within the reserve: no allocation
        }
        catch (...)
        {
            // Growing past the reserve failed: the track sits the block out.
        }
    };
    // The buses of tracks with no sampler record, before the sampler track
    // that follows them.
    size_t bus = 0;
    auto busJob = [&](size_t index, SamplerTrack* track) noexcept
    {
        TrackJob job;
        job.trackId = buses[index].trackId;
        job.samplerTrack = track;
        job.bus = &buses[index];
        job.busIndex = index;
        // A bus of a track with no sampler record has the default strip
        // (heard unless another track is soloed).
        job.strip = track != nullptr ? NativeSampler::stripOf(*track, anySolo) : NativeSampler::Strip{};
        job.strip.heard = job.strip.heard && (track != nullptr || !anySolo);
        if (plugins != nullptr)
            job.weight = weightOfPlugin * plugins->chainWeight(index);
        return job;
    };
    if (noteSampler != nullptr)
        noteSampler->visitTracks(
            [&](int32_t trackId, SamplerTrack& track) noexcept
            {
                while (bus < busCount && buses[bus].trackId < trackId)
                {
                    append(busJob(bus, nullptr));
                    ++bus;
                }
                TrackJob job;
                if (bus < busCount && buses[bus].trackId == trackId)
                {
                    job = busJob(bus, &track);
                    ++bus;
                }
                else
                {
                    job.trackId = trackId;
                    job.samplerTrack = &track;
                    job.metered = NativeSampler::isMetered(track);
                }
                job.weight += NativeSampler::trackWeight(track);
                append(job);
            });
    for (; bus < busCount; ++bus)
        append(busJob(bus, nullptr));
    // The threads take the heaviest jobs first, so that no long one starts
    // last; the sum keeps track order whatever the order they ran in. The
    // jobs that run plug-ins come before the others: only workers take
    // those (a plug-in may hang, and the rendering thread must not).
    jobOrder.clear();
    pluginJobs = 0;
    for (size_t i = 0; i < trackJobs.size(); ++i)
    {
        weight += trackJobs[i].weight;
        if (jobOrder.size() < jobOrder.capacity())
            jobOrder.push_back(static_cast<uint32_t>(i)); // within the reserve: no allocation
        if (plugins != nullptr && trackJobs[i].bus != nullptr)
            ++pluginJobs;
    }
    std::sort(jobOrder.begin(), jobOrder.end(),
              [this](uint32_t a, uint32_t b) noexcept
              {
                  const bool pluginA = jobPlugins != nullptr && trackJobs[a].bus != nullptr;
                  const bool pluginB = jobPlugins != nullptr && trackJobs[b].bus != nullptr;
                  if (pluginA != pluginB)
                      return pluginA;
                  return trackJobs[a].weight > trackJobs[b].weight;
              });
    if (jobPlugins == nullptr)
        pluginJobs = 0;
    return weight * (numSamples > 0 ? numSamples : 0);
}

bool BlockRenderer::runJobs(size_t count, bool heavy) noexcept
{
    // Every job starts with the rendering thread's floating-point control,
    // on whichever thread it runs (a plug-in may leave it changed), so that
    // no job's bits depend on the thread or the job before it.
    jobFpControl = fpControl();
    const struct Restore
    {
        uint32_t control;
        ~Restore() { setFpControl(control); }
    } restore{jobFpControl};
    if (workerPool != nullptr)
    {
        if (schedulingRefresh.load(std::memory_order_relaxed) &&
            schedulingRefresh.exchange(false, std::memory_order_acquire))
            workerPool->refreshScheduling();
        // Plug-in chains go to the workers whenever there are any, light
        // block or not: a chain that hangs there can be given up.
        const bool chainsToWorkers = pluginJobs > 0 && jobLastStretch && workerPool->threadCount() > 1;
        if (heavy && chainsToWorkers && jobOrder.size() == count)
        {
            // A heavy block in two runs, so that this thread still takes its
            // share: every track's own voices first, then the chains.
            const int limit = stallLimitMs.load(std::memory_order_relaxed);
            jobPass.store(samplerPart, std::memory_order_relaxed);
            bool done = workerPool->run(&BlockRenderer::runOrderedJob, this, count, limit, 0,
                                        &BlockRenderer::giveUpJobs, this);
            jobPass.store(chainPart, std::memory_order_relaxed);
            if (done)
                done = workerPool->run(&BlockRenderer::runOrderedJob, this, pluginJobs, limit, pluginJobs,
                                       &BlockRenderer::giveUpJobs, this);
            jobPass.store(wholeJob, std::memory_order_relaxed);
            return done;
        }
        if ((heavy || chainsToWorkers) && jobOrder.size() == count)
            return workerPool->run(&BlockRenderer::runOrderedJob, this, count,
                                   stallLimitMs.load(std::memory_order_relaxed),
                                   chainsToWorkers ? pluginJobs : 0, &BlockRenderer::giveUpJobs, this);
        // A stuck job of an earlier block still owns its track.
        if (!workerPool->isFree())
            return false;
    }
    for (size_t i = 0; i < count; ++i)
        runTrackJob(this, i);
    return true;
}

bool BlockRenderer::markPartTracks(NativeSampler* noteSampler, int64_t& markedWeight) noexcept
{
    markedWeight = 0;
    if (noteSampler == nullptr || workerPool == nullptr)
        return false;
    const int threads = workerPool->threadCount();
    if (threads <= 1 || !workerPool->isFree())
        return false;
    // Heavy tracks: those with more voices than a part holds. With as many
    // of them as threads, every thread has a track of its own already.
    int heavyTracks = 0;
    for (const TrackJob& job : trackJobs)
        if (job.samplerTrack != nullptr &&
            NativeSampler::trackWeight(*job.samplerTrack) > 2 * InstrumentVoicePool::partVoices)
            ++heavyTracks;
    if (heavyTracks == 0 || heavyTracks >= threads)
        return false;
    bool any = false;
    for (const TrackJob& job : trackJobs)
        if (job.samplerTrack != nullptr && noteSampler->mayRenderInParts(*job.samplerTrack, job.bus))
        {
            job.samplerTrack->partsAsJobs = true;
            markedWeight += job.weight;
            any = true;
        }
    return any;
}

bool BlockRenderer::runPartJobs(NativeSampler* noteSampler, bool rendered) noexcept
{
    const int numSamples = jobSamples;
    constexpr int piece = NativeSampler::instrumentChunk;
    const struct Restore
    {
        uint32_t control;
        ~Restore() { setFpControl(control); }
    } restore{fpControl()};
    jobFpControl = restore.control;
    for (int from = 0; rendered && from < numSamples; from += piece)
    {
        const int n = numSamples - from < piece ? numSamples - from : piece;
        partJobs.clear();
        for (size_t i = 0; i < trackJobs.size(); ++i)
        {
            SamplerTrack* track = trackJobs[i].samplerTrack;
            if (track == nullptr || !track->partsAsJobs)
                continue;
            const int parts = noteSampler->beginTrackPiece(*track, from, n);
            for (int part = 0; part < parts; ++part)
                if (partJobs.size() < partJobs.capacity()) // within the reserve: no allocation
                    partJobs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(part)});
                else
                    NativeSampler::renderTrackPart(*track, part, n);
        }
        partSamples = n;
        if (!partJobs.empty())
            rendered = workerPool->run(&BlockRenderer::runPartJob, this, partJobs.size(),
                                       stallLimitMs.load(std::memory_order_relaxed));
        if (rendered)
            for (TrackJob& job : trackJobs)
                if (job.samplerTrack != nullptr && job.samplerTrack->partsAsJobs)
                    noteSampler->finishTrackPiece(*job.samplerTrack, from, n);
    }
    for (TrackJob& job : trackJobs)
    {
        SamplerTrack* track = job.samplerTrack;
        if (track == nullptr || !track->partsAsJobs)
            continue;
        if (rendered)
            noteSampler->finishTrackParts(*track);
        track->partsAsJobs = false;
        track->partsPlanned = 0;
    }
    return rendered;
}

void BlockRenderer::runPartJob(void* renderer, size_t index) noexcept
{
    BlockRenderer& self = *static_cast<BlockRenderer*>(renderer);
    setFpControl(self.jobFpControl);
    const PartJob& job = self.partJobs[index];
    NativeSampler::renderTrackPart(*self.trackJobs[job.trackJob].samplerTrack, static_cast<int>(job.part),
                                   self.partSamples);
}

void BlockRenderer::runOrderedJob(void* renderer, size_t index) noexcept
{
    BlockRenderer& self = *static_cast<BlockRenderer*>(renderer);
    runTrackJob(renderer, self.jobOrder[index]);
}

void BlockRenderer::runTrackJob(void* renderer, size_t index) noexcept
{
    BlockRenderer& self = *static_cast<BlockRenderer*>(renderer);
    setFpControl(self.jobFpControl);
    TrackJob& job = self.trackJobs[index];
    const JobPass pass = self.jobPass.load(std::memory_order_relaxed);
    if (pass != chainPart && job.samplerTrack != nullptr && self.jobSampler != nullptr)
        self.jobSampler->renderTrack(*job.samplerTrack, job.bus, self.jobLastStretch);
    if (pass == samplerPart || !self.jobLastStretch || job.bus == nullptr || self.jobPlugins == nullptr)
        return;
    const int numSamples = self.jobSamples;
    // Given up inside a plug-in: the block has gone on without this job.
    if (!self.jobPlugins->renderTrackChain(job.busIndex, numSamples, self.jobTiming))
        return;
    applyStrip(job, numSamples);
}

size_t BlockRenderer::giveUpJobs(void* renderer) noexcept
{
    BlockRenderer& self = *static_cast<BlockRenderer*>(renderer);
    return self.jobPlugins != nullptr ? self.jobPlugins->giveUpRunningChains() : 0;
}

void BlockRenderer::applyStrip(TrackJob& job, int numSamples) noexcept
{
    // The track's strip after its plug-ins, in place, and its peaks.
    const NativeSampler::Strip& strip = job.strip;
    const float gainLeft = strip.heard ? strip.volume * strip.gainLeft : 0.0f;
    const float gainRight = strip.heard ? strip.volume * strip.gainRight : 0.0f;
    float* const left = job.bus->left;
    float* const right = job.bus->right;
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        left[i] *= gainLeft;
        right[i] *= gainRight;
        peakLeft = std::fabs(left[i]) > peakLeft ? std::fabs(left[i]) : peakLeft;
        peakRight = std::fabs(right[i]) > peakRight ? std::fabs(right[i]) : peakRight;
    }
    job.peakLeft = peakLeft;
    job.peakRight = peakRight;
}

void BlockRenderer::mixBuses(float* const* outputs, int numChannels, int numSamples,
                             TrackMeters* meters) noexcept
{
    float* const out0 = numChannels > 0 ? outputs[0] : nullptr;
    float* const out1 = numChannels > 1 ? outputs[1] : nullptr;
    for (const TrackJob& job : trackJobs)
    {
        if (job.bus == nullptr)
            continue;
        const float* left = job.bus->left;
        const float* right = job.bus->right;
        if (out1 != nullptr)
        {
            if (out0 != nullptr)
                for (int i = 0; i < numSamples; ++i)
                    out0[i] += left[i];
            for (int i = 0; i < numSamples; ++i)
                out1[i] += right[i];
        }
        else if (out0 != nullptr)
        {
            for (int i = 0; i < numSamples; ++i)
                out0[i] += (left[i] + right[i]) * 0.5f; // a mono device hears both sides, as the sampler does
        }
        effects.addTrack(job.trackId, left, right, numSamples);
        if (meters != nullptr)
            meters->add(job.trackId, job.peakLeft, job.peakRight);
    }
}

void BlockRenderer::sendTrack(int32_t trackId, const SamplerTrack& track, float* const* outputs,
                              int numChannels, int numSamples) noexcept
{
    if (!effects.isEnabled() || numSamples > SamplerTrack::mixSamples)
        return;
    // A whole instrument's channel sends (CC 91, CC 93).
    if (track.sent)
    {
        effects.addToSends(1.0f, 0.0f, track.reverbSendLeft.data(), track.reverbSendRight.data(), numSamples);
        effects.addToSends(0.0f, 1.0f, track.chorusSendLeft.data(), track.chorusSendRight.data(), numSamples);
    }
    if (!track.mixed)
        return;
    const bool hasLeft = numChannels > 0 && outputs[0] != nullptr;
    const bool hasRight = numChannels > 1 && outputs[1] != nullptr;
    const float* left = track.mixLeft.data();
    const float* right = track.mixRight.data();
    // One side only: the buffer that holds it feeds both sides of the send.
    if (!hasRight)
        right = left;
    else if (!hasLeft)
        left = right;
    effects.addTrack(trackId, left, right, numSamples);
}

void BlockRenderer::addTestTone(float* const* outputs, int numOutputChannels, int numSamples,
                                double rate) noexcept
{
    if (!testToneEnabled.load(std::memory_order_relaxed) || !(rate > 0.0))
        return;
    const float frequency = testToneFrequency.load(std::memory_order_relaxed);
    const float level = testToneLevel.load(std::memory_order_relaxed);
    const double increment = static_cast<double>(frequency) * twoPi / rate;
    // A NaN or infinite frequency leaves the phase NaN, and a huge one leaves
    // it so large that adding a normal increment no longer changes it; only a
    // device restart would reset it, and every later tone would come out as
    // NaN or as a constant. Such a phase is brought back into one turn.
    if (!(std::fabs(testTonePhase) < maxTonePhase))
        testTonePhase = std::isfinite(testTonePhase) ? std::fmod(testTonePhase, twoPi) : 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const float value = static_cast<float>(std::sin(testTonePhase)) * level;
        testTonePhase += increment;
        if (testTonePhase >= twoPi)
            testTonePhase -= twoPi;
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (float* out = outputs[channel])
                out[i] += value;
    }
}
