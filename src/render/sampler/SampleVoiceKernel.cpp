#include "render/sampler/SampleVoiceKernel.h"

#include "core/Clamp.h"
#include "render/sampler/SampleVoiceRuns.h"
#include "samples/SampleStream.h"

#include <cmath>
#include <limits>

namespace samplevoice
{
namespace
{

inline int32_t frameCount(const OrvanelSampleBuffer& buffer) noexcept
{
    return buffer.getNumFrames();
}
// count samples of a voice from span index first on, all of them reading
// below the last frame. Returns the new position; a releasing voice's
// remaining count goes down by count.
template <Output mode, bool releasing, class F>
double runVoice(const VoiceBlock<F>& b, double position, double increment, int first, int count, Envelope& e,
                SamplerVoice& cache) noexcept
{
    int done = 0;
    while (done < count)
    {
        // A run found in an earlier span goes on where it stopped: the
        // position moved by whole exact steps since.
        double step = cache.exactStep;
        const int64_t steps =
            cache.exactStepsLeft > 0 ? cache.exactStepsLeft : exactLinearSteps(position, increment, step);
        if (steps == 0)
        {
            cache.exactStepsLeft = 0;
            if constexpr (mode != Output::none)
                sampleAt<mode>(b, first + done, position,
                               releasing ? releaseLevel(e.remaining, e.total, e.startLevel) : e.held);
            if constexpr (releasing)
                --e.remaining;
            position += increment;
            ++done;
            continue;
        }
        const int run = steps < count - done ? static_cast<int>(steps) : count - done;
        if constexpr (mode != Output::none)
            runLinearBest<mode, releasing>(b, position, step, first + done, run, e);
        if constexpr (releasing)
            e.remaining -= run;
        position += static_cast<double>(run) * step; // exact within the run
        done += run;
        cache.exactStep = step;
        cache.exactStepsLeft = steps - run;
    }
    return position;
}

// How many samples from here on are certain to read below endPosition. Each
// accumulated addition errs by at most half an ulp of a value below
// endPosition + increment; the bound below doubles that allowance.
inline int64_t samplesSafelyBelow(double position, double increment, double endPosition) noexcept
{
    const double step =
        increment + (endPosition + increment) * (2.0 * std::numeric_limits<double>::epsilon());
    const double q = (endPosition - position) / step;
    return q >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(q);
}

// Asks for the frames that the voice's next span will read (guessed as long
// as this one, at most 256 frames a channel), so that with many voices each
// streaming its own stretch of memory they arrive while the other voices of
// the block render, instead of one miss after another in the next span.
template <class F>
inline void prefetchAhead(const VoiceBlock<F>& b, double position, double increment, int numSamples) noexcept
{
#if defined(ORVANEL_SSE2_KERNELS)
    const double reach = static_cast<double>(numSamples) * increment;
    const int64_t frames = reach < 256.0 ? static_cast<int64_t>(reach) + 2 : 256;
    const int64_t firstFrame = static_cast<int64_t>(position);
    int64_t lastFrame = firstFrame + frames;
    if (lastFrame > b.frames - 1)
        lastFrame = b.frames - 1;
    if (lastFrame < firstFrame)
        return;
    const char* p = reinterpret_cast<const char*>(b.data.frame(firstFrame));
    const char* const end = reinterpret_cast<const char*>(b.data.frame(lastFrame));
    for (; p <= end; p += 64)
        _mm_prefetch(p, _MM_HINT_T2);
#else
    (void)b;
    (void)position;
    (void)increment;
    (void)numSamples;
#endif
}

// The first frames (up to eight cache lines a channel) that a voice of the
// usual kind (read position inside its sample) reads in a span.
inline void prefetchStart(const SamplerVoice& v, int numSamples) noexcept
{
#if defined(ORVANEL_SSE2_KERNELS)
    const OrvanelSampleBuffer* buffer = v.sample.get();
    if (buffer == nullptr || !buffer->isValid() || !(v.position >= 0.0) ||
        !(v.position < static_cast<double>(v.readableFrames)) || !(v.increment > 0.0 && v.increment < 64.0))
        return;
    // Up to eight cache lines of 64 bytes.
    const size_t frameBytes = buffer->bytesPerFrame();
    const size_t first = static_cast<size_t>(v.position);
    const size_t reach = static_cast<size_t>(static_cast<double>(numSamples) * v.increment) + 2;
    size_t last = first + (reach * frameBytes < 8 * 64 ? reach : 8 * 64 / frameBytes);
    if (last > static_cast<size_t>(v.readableFrames) - 1)
        last = static_cast<size_t>(v.readableFrames) - 1;
    const char* p = reinterpret_cast<const char*>(buffer->frameData()) + first * frameBytes;
    const char* const end = reinterpret_cast<const char*>(buffer->frameData()) + last * frameBytes;
    for (; p <= end; p += 64)
        _mm_prefetch(p, _MM_HINT_T0);
#else
    (void)v;
    (void)numSamples;
#endif
}

// Renders one voice for numSamples samples; returns false when it ended.
// Covers the usual case: a finite, positive increment and a position that
// started at 0, so every read position is in [0, endPosition). Frames from
// b.frames on (a streamed sample's frames that are not there yet) play as
// silence while the position moves on; underrun tells.
template <Output mode, class F>
bool renderVoiceFast(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                     bool& underrun) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    const double readEnd = static_cast<double>(b.frames - 1);
    const double increment = v.increment;
    double position = v.position;
    int i = 0;
    bool alive = true;
    while (i < numSamples)
    {
        if (position >= endPosition)
        {
            alive = false;
            break;
        }
        if (position >= readEnd)
        {
            underrun = true;
            v.exactStepsLeft = 0;
            v.safeSamplesLeft = 0;
            for (; i < numSamples; ++i)
            {
                if (position >= endPosition || (v.releasing && v.releaseRemaining <= 0))
                {
                    alive = false;
                    break;
                }
                if (v.releasing)
                    --v.releaseRemaining;
                position += increment;
            }
            break;
        }
        int64_t run = numSamples - i;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
            {
                alive = false;
                break;
            }
            if (v.releaseRemaining < run)
                run = v.releaseRemaining;
        }
        // At least one sample is safe: the position was just found below the
        // end. A bound found earlier still holds for the samples it has left.
        const int64_t safe =
            v.safeSamplesLeft > 0 ? v.safeSamplesLeft : samplesSafelyBelow(position, increment, readEnd);
        if (safe < run)
            run = safe > 1 ? safe : 1;
        v.safeSamplesLeft = safe - run > 0 ? safe - run : 0;
        const int count = static_cast<int>(run);
        Envelope e{v.velocity, v.releaseRemaining,
                   static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1), v.releaseStartLevel};
        if (v.releasing)
        {
            position = runVoice<mode, true>(b, position, increment, i, count, e, v);
            v.releaseRemaining = e.remaining;
        }
        else
        {
            position = runVoice<mode, false>(b, position, increment, i, count, e, v);
        }
        i += count;
    }
    v.position = position;
    // Samples that fit the caches need no help, and the asking costs.
    constexpr int64_t prefetchFromBytes = int64_t{1} << 21;
    if (alive && static_cast<int64_t>(frames) * static_cast<int64_t>(F::frameBytes) >= prefetchFromBytes)
        prefetchAhead(b, position, increment, numSamples);
    return alive;
}

// The same rules sample by sample, for voices whose increment is not a finite
// positive number (a device rate of 0, a negative or not-a-number rate): the
// read position may then leave the sample, and frames outside it read as 0.
template <Output mode, class F>
bool renderVoiceChecked(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                        bool& underrun) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    for (int i = 0; i < numSamples; ++i)
    {
        if (v.position >= endPosition)
            return false;
        float env = v.velocity;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
                return false;
            env = static_cast<float>(v.releaseRemaining) /
                  static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1) * v.releaseStartLevel;
            --v.releaseRemaining;
        }
        // Truncation is defined on (-2^31 - 1, 2^31); outside it (and for
        // not-a-number) the position lies off the sample anyway.
        const bool inRange = v.position > -2147483649.0 && v.position < 2147483648.0;
        const int32_t k = inRange ? static_cast<int32_t>(v.position) : -1;
        const float frac = inRange ? static_cast<float>(v.position - k) : 0.0f;
        float lv = 0.0f;
        float rv = 0.0f;
        if (k >= 0 && k < frames)
        {
            if (k >= b.frames || (k + 1 < frames && k + 1 >= b.frames))
                underrun = true;
            else
            {
                lv = b.data.left(k);
                rv = b.data.right(k);
                if (k + 1 < frames)
                {
                    lv = frac * (b.data.left(k + 1) - lv) + lv;
                    rv = frac * (b.data.right(k + 1) - rv) + rv;
                }
            }
        }
        const float l = lv * env * b.volume * b.gainLeft;
        const float r = rv * env * b.volume * b.gainRight;
        emit<mode>(b, i, l, r);
        v.position += v.increment;
    }
    return true;
}

template <Output mode, class F>
bool renderVoice(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                 bool& underrun) noexcept
{
    const bool regular =
        v.increment > 0.0 && v.increment <= std::numeric_limits<double>::max() && v.position >= 0.0;
    return regular ? renderVoiceFast<mode>(v, b, frames, numSamples, underrun)
                   : renderVoiceChecked<mode>(v, b, frames, numSamples, underrun);
}

} // namespace

void renderVoices(SamplerTrack& track, const Targets& targets, int from, int to, bool ragged, int channel,
                  bool withStrip) noexcept
{
    // A track on a bus of its own takes its volume and pan after its plug-ins.
    const float vol = withStrip ? limit(track.volume, 0.0f, 2.0f) : 1.0f;
    const float trackPan = withStrip ? limit(track.pan, -1.0f, 1.0f) : 0.0f;

    // Only the active voices cost anything: the walk stops after the last.
    // Each voice's first frames are asked for while the voice before it
    // renders, so that many voices reading memory of their own wait for it
    // one at a time less often. One channel's voices are found from its
    // mask.
    int activeLeft = track.activeVoices;
    const uint64_t candidates =
        channel >= 0 ? track.channelVoices[static_cast<size_t>(channel)] : ~uint64_t{0};
    auto nextActive = [&track, channel, candidates](int index) noexcept
    {
        if (channel < 0)
        {
            while (index < SamplerTrack::numVoices && !track.voices[static_cast<size_t>(index)].active)
                ++index;
            return index;
        }
        while (index < SamplerTrack::numVoices)
        {
            const uint64_t left = candidates >> index;
            if (left == 0)
                return SamplerTrack::numVoices;
            index += __builtin_ctzll(left);
            const SamplerVoice& v = track.voices[static_cast<size_t>(index)];
            if (v.active && v.channel == channel)
                break;
            ++index;
        }
        return index;
    };
    for (int index = nextActive(0); activeLeft > 0 && index < SamplerTrack::numVoices;)
    {
        const size_t slot = static_cast<size_t>(index);
        SamplerVoice& voice = track.voices[slot];
        --activeLeft;
        index = activeLeft > 0 ? nextActive(index + 1) : SamplerTrack::numVoices;
        int start = from;
        if (ragged && track.renderedTo[slot] > start)
            start = track.renderedTo[slot];
        if (channel >= 0)
            track.renderedTo[slot] = to;
        const int numSamples = to - start;
        if (numSamples <= 0)
            continue;
        if (index < SamplerTrack::numVoices)
            prefetchStart(track.voices[static_cast<size_t>(index)], numSamples);
        const OrvanelSampleBuffer* buffer = voice.sample.get();
        if (buffer == nullptr || !buffer->isValid())
            continue;
        const size_t ch = static_cast<size_t>(voice.channel);
        const float p = limit(trackPan + track.channelPan[ch], -1.0f, 1.0f);
        const float volume = vol * track.channelGain[ch];
        const float gainLeft = p > 0.0f ? 1.0f - p : 1.0f;
        const float gainRight = p < 0.0f ? 1.0f + p : 1.0f;
        float* const out0 = targets.out0 != nullptr ? targets.out0 + start : nullptr;
        float* const out1 = targets.out1 != nullptr ? targets.out1 + start : nullptr;
        const int32_t frames = frameCount(*buffer);
        SampleStream* const stream = voice.streaming ? buffer->stream.get() : nullptr;
        if (stream != nullptr && start == 0)
        {
            // The voice's first span of a block: what the reader has filled
            // by now, and how far the voice has come.
            const int64_t readable = stream->readableFrames();
            voice.readableFrames = readable < frames ? (readable > 0 ? readable : 0) : frames;
            voice.underrunCounted = false;
            stream->voiceReached(static_cast<int64_t>(voice.position));
        }
        const int32_t readable = static_cast<int32_t>(voice.readableFrames);
        bool underrun = false;
        const bool alive = samples::withFrames(
            buffer->format, buffer->channels, buffer->frameData(),
            [&](const auto data) noexcept
            {
                const VoiceBlock<decltype(data)> block{data,      readable, volume, gainLeft,
                                                       gainRight, out0,     out1};
                switch (targets.mode)
                {
                case Output::stereo:
                    return renderVoice<Output::stereo>(voice, block, frames, numSamples, underrun);
                case Output::leftOnly:
                    return renderVoice<Output::leftOnly>(voice, block, frames, numSamples, underrun);
                case Output::rightOnly:
                    return renderVoice<Output::rightOnly>(voice, block, frames, numSamples, underrun);
                case Output::mono:
                    return renderVoice<Output::mono>(voice, block, frames, numSamples, underrun);
                case Output::none:
                default:
                    return renderVoice<Output::none>(voice, block, frames, numSamples, underrun);
                }
            });
        if (underrun && stream != nullptr && !voice.underrunCounted)
        {
            stream->countUnderrun();
            voice.underrunCounted = true;
        }
        if (!alive)
        {
            clearVoice(voice);
            --track.activeVoices;
        }
    }
}

} // namespace samplevoice
