// The block's track jobs: which tracks render, in what order and on which
// worker, each track's strip applied where its job ran, and the clip tracks
// mixed beside them.
#include "render/BlockRenderer.h"

#include "render/AudioClipStore.h"
#include "render/PluginRenderer.h"
#include "render/sampler/NativeSampler.h"

#include <algorithm>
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
} // namespace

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
