#include "render/BlockRenderer.h"

#include "render/AudioClipStore.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NativeSampler.h"
#include "render/PluginRenderer.h"
#include "render/RenderCommandQueue.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"

#include <climits>
#include <cmath>

namespace
{
// Beyond this a double phase has less than a millionth of a radian left.
constexpr double maxTonePhase = 1.0e9;

// Audio thread. A live event as the renderers take every event: at offset 0.
ScheduledNote fromLiveEvent(const NoteEvent& event) noexcept
{
    if (event.isMessage())
        return channelMessageEvent(0, event.trackId, event.status(), event.data1(), event.data2());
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
}

void BlockRenderer::setMidiQueue(MidiEventQueue* queue)
{
    midiQueue.store(queue, std::memory_order_release);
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
}

void BlockRenderer::deviceAboutToStart(double rate, int size) noexcept
{
    bufferSize.store(size, std::memory_order_relaxed);
    sampleRate.store(rate, std::memory_order_relaxed);
    phaseResetPending.store(true, std::memory_order_release);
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
    PluginRenderer* const plugins = pluginHost.load(std::memory_order_acquire);
    const int piece = plugins != nullptr && plugins->rendersOnBuses() ? plugins->maxBusSamples() : INT_MAX;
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
        for (int done = 0; done < numSamples; done += piece)
        {
            for (int channel = 0; channel < channels; ++channel)
                pieceOutputs[channel] = outputs[channel] != nullptr ? outputs[channel] + done : nullptr;
            renderOwned(channels > 0 ? pieceOutputs : nullptr, channels,
                        numSamples - done < piece ? numSamples - done : piece);
        }
    }
    if (commands != nullptr)
        commands->endBlock();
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
    if (playing && timeline != nullptr)
    {
        timeline->collectBlock(blockStart, numSamples, scheduledEvents);
        for (const ScheduledNote& note : scheduledEvents)
            appendEvent(blockEvents, note);
    }

    const int spanChannels = numOutputChannels < maxSpanChannels ? numOutputChannels : maxSpanChannels;
    float* blockOutputs[maxSpanChannels] = {};
    for (int channel = 0; channel < spanChannels; ++channel)
        blockOutputs[channel] = outputs[channel];

    // Tracks with plug-ins render on buses of their own.
    const bool onBuses = plugins != nullptr && plugins->rendersOnBuses();
    size_t busCount = 0;
    const TrackBus* buses = onBuses ? plugins->beginBuses(numSamples, busCount) : nullptr;
    TrackMeters* const meters = trackMeters.load(std::memory_order_acquire);
    if (meters != nullptr)
        meters->beginBlock();

    // 5./6. The sampler's tracks do not hear each other's notes: it renders
    // the whole block at once, each track split only at its own notes, which
    // gives every sample what span-by-span rendering would.
    if (noteSampler != nullptr)
        noteSampler->renderBlock(blockOutputs, spanChannels, numSamples, blockEvents.data(),
                                 blockEvents.size(), rate, {buses, busCount, meters});
    // The clips do not hear notes at all, and each sample's read position
    // follows from its timeline position alone: one pass for the block.
    if (playing && clipStore != nullptr)
        clipStore->render(blockOutputs, spanChannels, numSamples, blockStart, rate);

    // The plug-ins render the whole block in one go, every event at its own
    // offset inside it.
    if (plugins != nullptr)
    {
        const int lastOffset = numSamples > 0 ? numSamples - 1 : 0;
        for (const ScheduledNote& note : blockEvents)
        {
            int offset = note.blockOffset < lastOffset ? note.blockOffset : lastOffset;
            offset = offset > 0 ? offset : 0;
            plugins->sendMidiEvent(note, offset);
        }
        // Events of an empty block wait for the next one, at its start.
        if (numSamples > 0 && onBuses)
        {
            const BlockTiming timing{blockStart, clock != nullptr ? clock->getBpm() : 120.0, rate, playing};
            plugins->renderTracks(numSamples, timing);
            plugins->alignDirectSound(blockOutputs, spanChannels, numSamples);
            mixBuses(buses, busCount, noteSampler, blockOutputs, spanChannels, numSamples, meters);
            plugins->renderMaster(blockOutputs, spanChannels, numSamples, timing);
        }
        else if (numSamples > 0)
        {
            plugins->renderPlugins(blockOutputs, spanChannels, numSamples, rate);
        }
    }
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

void BlockRenderer::mixBuses(const TrackBus* buses, size_t count, NativeSampler* strips,
                             float* const* outputs, int numChannels, int numSamples,
                             TrackMeters* meters) noexcept
{
    const bool anySolo = strips != nullptr && strips->anyTrackSoloed();
    float* const out0 = numChannels > 0 ? outputs[0] : nullptr;
    float* const out1 = numChannels > 1 ? outputs[1] : nullptr;
    for (size_t b = 0; b < count; ++b)
    {
        const TrackBus& bus = buses[b];
        const NativeSampler::Strip strip =
            strips != nullptr ? strips->stripOf(bus.trackId, anySolo) : NativeSampler::Strip{};
        const float gainLeft = strip.heard ? strip.volume * strip.gainLeft : 0.0f;
        const float gainRight = strip.heard ? strip.volume * strip.gainRight : 0.0f;
        float peakLeft = 0.0f;
        float peakRight = 0.0f;
        for (int i = 0; i < numSamples; ++i)
        {
            const float left = bus.left[i] * gainLeft;
            const float right = bus.right[i] * gainRight;
            peakLeft = std::fabs(left) > peakLeft ? std::fabs(left) : peakLeft;
            peakRight = std::fabs(right) > peakRight ? std::fabs(right) : peakRight;
            if (out1 != nullptr)
            {
                if (out0 != nullptr)
                    out0[i] += left;
                out1[i] += right;
            }
            else if (out0 != nullptr)
            {
                out0[i] += (left + right) * 0.5f; // a mono device hears both sides, as the sampler does
            }
        }
        if (meters != nullptr)
            meters->add(bus.trackId, peakLeft, peakRight);
    }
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
