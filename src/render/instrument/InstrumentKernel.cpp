/*
 * Renders the active voices of the chosen channels and adds them into a stereo output. For a
 * block, refreshStreams fixes how far streamed samples may be read, planParts divides the voices
 * into parts, and renderPartInto takes a part through short control chunks: prepareChunk turns a
 * voice into one or two lanes of a batch, and flushBatch filters the lanes together and mixes
 * them. renderAdd does all this in one call; otherwise beginParts comes first, then renderPart for
 * each part, then addParts. Lanes point back at their voices, which keep the filter state between
 * chunks.
 */
#include "render/instrument/InstrumentVoicePool.h"

#include "dsp/SampleFrames.h"
#include "samples/SampleStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Any format's sample at p, for the paths that mix formats.
inline float sampleValue(SampleFormat format, const uint8_t* p) noexcept
{
    switch (format)
    {
    case SampleFormat::Int16:
        return samples::toFloat<SampleFormat::Int16>(p);
    case SampleFormat::Int24:
        return samples::toFloat<SampleFormat::Int24>(p);
    default:
        return samples::toFloat<SampleFormat::Float32>(p);
    }
}
} // namespace

// One control chunk of one voice: modulation, frames into its lanes of the
// batch, the volume envelope. Returns false when the voice adds nothing to
// this chunk (not started yet).
bool InstrumentVoicePool::prepareChunk(Voice& v, int length, LaneBatch& batch) noexcept
{
    // Both counters are measured from the start of the chunk, so both drop by its length: a
    // startDelay of 100 with chunks of 64 becomes 36, and the voice starts 36 samples into the
    // next. releaseAt stops at 0 because a negative value means no release is pending.
    if (v.startDelay >= length)
    {
        v.startDelay -= length;
        if (v.releaseAt >= 0)
            v.releaseAt = std::max(0, v.releaseAt - length);
        return false;
    }
    const int from = v.startDelay;
    v.startDelay = 0;
    const int count = length - from;

    // Modulation at the start of the chunk: the channel's controls first.
    followControls(v);
    // Modulators are read before they are moved on, so the whole chunk uses the values from its
    // start.
    const double modValue = v.mod.output();
    const double lfo0 = v.lfos[0].value();
    const double lfo1 = v.lfos[1].value();
    v.mod.fill(nullptr, count);
    v.lfos[0].advance(count);
    v.lfos[1].advance(count);
    const InstrumentRegion& r = v.program->region(v.regionIndex);
    SfzLfoSums sfzLfo;
    if (v.sfzLfoCount > 0)
        runSfzLfos(r, channelControllers[v.channel], v.sources, outputRate, v.sfzLfos, v.sfzLfoCount, count,
                   sfzLfo);
    if (v.flexCount > 0)
        runSfzFlexEnvelopes(r, channelControllers[v.channel], v.sources, outputRate, v.flexEnvelopes,
                            v.flexCount, count, sfzLfo);
    const double pitchCents = modValue * v.modToPitchCents + lfo0 * v.lfoToPitchCents[0] +
                              lfo1 * v.lfoToPitchCents[1] + bendCents(v, r) + v.modPitchCents + v.glideCents +
                              sfzLfo.pitchCents + v.controllerPitchCents;
    if (v.glideStep != 0.0)
    {
        const double next = v.glideCents + v.glideStep * count;
        // A glide runs towards 0 cents and must not overshoot: from -30 with a step of 0.5 over 64
        // samples, next would be 2, so the change of sign ends it at 0 and the step is cleared.
        v.glideCents = (next > 0.0) == (v.glideCents > 0.0) ? next : 0.0;
        if (v.glideCents == 0.0)
            v.glideStep = 0.0;
    }
    // 1200 cents double the increment; with no pitch change the exp2 is skipped.
    const double increment =
        pitchCents != 0.0 ? v.baseIncrement * std::exp2(pitchCents / 1200.0) : v.baseIncrement;
    const double volumeDb = lfo0 * v.lfoToVolumeDb[0] + lfo1 * v.lfoToVolumeDb[1] + sfzLfo.volumeDb;
    const float lfoGain =
        (volumeDb != 0.0 ? static_cast<float>(std::pow(10.0, volumeDb / 20.0)) : 1.0f) * sfzLfo.amplitude;
    if (v.filterType != 0 && v.filterModulated)
        setFilter(v, modValue * v.modToCutoffCents + lfo0 * v.lfoToCutoffCents[0] +
                         lfo1 * v.lfoToCutoffCents[1] + sfzLfo.cutoffCents);
    // An SFZ LFO's pan moves the voice's place for this chunk, by the same law.
    float voiceLeft = v.gainLeft, voiceRight = v.gainRight;
    if (sfzLfo.pan != 0.0)
        panGains(v, r, sfzLfo.pan, voiceLeft, voiceRight);

    // A stereo voice takes two neighbouring lanes, left then right. The caller must have flushed
    // the batch if they would not fit.
    const int lane = batch.used;
    const int lanes = v.stereo ? 2 : 1;

    // The common case goes to the vector kernel: the whole chunk, forward,
    // inside the loop or sample, in one envelope segment, no release in it.
    if (vectorKernel && from == 0 && v.direction > 0 && !v.bidirectional &&
        !(v.releaseAt >= 0 && v.releaseAt < length) && v.amp.stage != Envelope::Done &&
        v.amp.remaining >= length)
    {
        // Every point the kernel reads lies inside the sample and before
        // the boundary.
        const double boundary = v.looping ? v.loopEnd : v.endFrame;
        // Frames the interpolator reads beyond the one at the position: with 4 points, 1 of them
        // before, that is 2.
        const double after = static_cast<double>(interpolation::points(interpolation) - 1 -
                                                 interpolation::pointsBefore(interpolation));
        // The position reached after the chunk is tested, not just the present one, because the
        // kernel has no checks of its own. For a streamed sample the frames read so far are a
        // boundary too. A chunk that fails goes to readFrames, which handles loop wraps, ends and
        // missing frames.
        if (v.position >= static_cast<double>(interpolation::pointsBefore(interpolation)) &&
            v.position + increment * length < boundary - 1.0 - after &&
            (v.stream == nullptr ||
             v.position + increment * length < static_cast<double>(v.readable) - 1.0 - after))
        {
            const int64_t base = static_cast<int64_t>(v.position);
            // 32.32 fixed point: the high 32 bits count frames from base, the low 32 are the
            // fraction. An increment of 1.5 gives 6442450944, and three steps from phase 0 land on
            // 4.5.
            const uint64_t step = static_cast<uint64_t>(increment * 4294967296.0);
            const uint64_t phase =
                static_cast<uint64_t>((v.position - static_cast<double>(base)) * 4294967296.0);
            const float level = static_cast<float>(v.amp.level);
            // One formula, e * multiply + add, covers both kinds of ramp: the exponential has add
            // 0, the linear has multiply 1. A single pair is enough because the envelope's stage
            // lasts at least the whole chunk.
            const float multiply = v.amp.exponential ? static_cast<float>(v.amp.step) : 1.0f;
            const float add = v.amp.exponential ? 0.0f : static_cast<float>(v.amp.step);
            for (int c = 0; c < lanes; ++c)
            {
                LaneBatch::Lane& l = batch.lanes[lane + c];
                l.voice = &v;
                l.channel = c;
                l.from = 0;
                l.count = length;
                l.vector = true;
                // Points at this channel's value in frame base, so that stepping by a whole frame
                // stays in the same channel.
                l.data = v.frames + static_cast<size_t>(base) * v.frameBytes +
                         static_cast<size_t>(c) * bytesPerSample(v.format);
                l.stride = v.frameBytes;
                l.format = v.format;
                l.phase = phase;
                l.step = step;
                l.envelopeLevel = level;
                l.envelopeMultiply = multiply;
                l.envelopeAdd = add;
                l.gainLeft = voiceLeft * widthShare(v, c, 0) * lfoGain * channelGainLeft[v.channel];
                l.gainRight = voiceRight * widthShare(v, c, 1) * lfoGain * channelGainRight[v.channel];
            }
            // Computed from the same fixed-point step as the lanes, so the next chunk starts
            // exactly where this one's reading stops.
            v.position = static_cast<double>(base) +
                         static_cast<double>(phase + step * static_cast<uint64_t>(length)) / 4294967296.0;
            // The next chunk's first frames, asked for now: hundreds of voices
            // reading memory of their own are more streams than the hardware
            // prefetcher follows.
            __builtin_prefetch(v.frames + (static_cast<size_t>(v.position) + 16) * v.frameBytes);
            // Moves the envelope on only after its level and step were copied into the lanes,
            // which need the values from the start of the chunk.
            v.amp.fill(nullptr, length);
            if (v.releaseAt >= 0)
                v.releaseAt -= length;
            // The envelope can run out just at the end of the chunk. The lanes are still counted
            // below, so this last chunk sounds, and flushBatch still reads the filter from the
            // voice.
            if (v.amp.stage == Envelope::Done)
                stopVoice(v);
            batch.used += lanes;
            batch.vectorLanes += lanes;
            return true;
        }
    }

    float* x = batch.x + lane;
    // Lanes are interleaved in batch.x: sample i of lane l is at i * width + l, hence the stride.
    // The right pointer is written only for a stereo voice.
    int produced = readFrames(v, increment, count, x + from * LaneBatch::width,
                              x + 1 + from * LaneBatch::width, LaneBatch::width);

    // The envelope, released at its exact sample.
    float* envelope = batch.envelope[lane];
    int sounding = 0;
    if (v.releaseAt >= 0 && v.releaseAt < from + produced)
    {
        // The envelope is filled in two pieces with the release between them: with from at 10 and
        // releaseAt at 30, 20 samples come before it. A release due before the voice starts gives
        // 0. If the envelope ends within the first piece, there is nothing left to release.
        const int before = std::max(0, v.releaseAt - from);
        sounding = v.amp.fill(envelope + from, before);
        if (sounding == before)
        {
            releaseVoice(v);
            sounding += v.amp.fill(envelope + from + before, produced - before);
        }
        v.releaseAt = -1;
    }
    else
    {
        sounding = v.amp.fill(envelope + from, produced);
        if (v.releaseAt >= 0)
            v.releaseAt -= length;
    }
    // refreshStreams clears both flags, so a voice adds at most one underrun to its stream per
    // block, however many chunks run short.
    if (v.underrun && v.stream != nullptr && !v.underrunCounted)
    {
        v.stream->countUnderrun();
        v.underrunCounted = true;
    }
    // A voice stops when its envelope or its sample has ended, whichever comes first.
    if (sounding < produced || v.ended || v.amp.stage == Envelope::Done)
        stopVoice(v);
    // Envelope values past sounding were not written, so the lane must not claim them.
    produced = sounding;

    for (int c = 0; c < lanes; ++c)
    {
        LaneBatch::Lane& l = batch.lanes[lane + c];
        l.voice = &v;
        l.vector = false;
        l.channel = c;
        l.from = from;
        l.count = produced;
        l.gainLeft = voiceLeft * widthShare(v, c, 0) * lfoGain * channelGainLeft[v.channel];
        l.gainRight = voiceRight * widthShare(v, c, 1) * lfoGain * channelGainRight[v.channel];
        // flushBatch looks up the envelope by lane, so the right channel needs a copy of its own.
        if (c == 1)
            std::copy(envelope + from, envelope + from + produced, batch.envelope[lane + 1] + from);
        // Zeros before the start and after the end keep the filter exact.
        for (int i = 0; i < from; ++i)
            batch.x[i * LaneBatch::width + lane + c] = 0.0f;
        for (int i = from + produced; i < length; ++i)
            batch.x[i * LaneBatch::width + lane + c] = 0.0f;
    }
    // vectorLanes stays as it was, which makes flushBatch take the general path for the whole
    // batch.
    batch.used += lanes;
    return true;
}

// Filters every lane of the batch at once (one independent filter per lane),
// then adds each lane times its envelope and gains into the outputs.
void InstrumentVoicePool::flushBatch(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    constexpr int W = LaneBatch::width;
    if (batch.used == 0)
        return;
#if defined(__x86_64__)
    // The vector kernel takes the batch only if all its lanes were planned for it and share one
    // sample format; a single other lane sends the batch through the code below.
    bool oneFormat = true;
    for (int l = 1; l < batch.used; ++l)
        oneFormat = oneFormat && batch.lanes[l].format == batch.lanes[0].format;
    if (batch.vectorLanes == batch.used && oneFormat)
    {
        renderVectorBatch(batch, length, left, right);
        batch.used = 0;
        batch.vectorLanes = 0;
        return;
    }
#endif
    // Lanes planned for the vector kernel are read and ramped here instead.
    for (int l = 0; l < batch.used; ++l)
    {
        LaneBatch::Lane& lane = batch.lanes[l];
        if (!lane.vector)
            continue;
        uint64_t phase = lane.phase;
        float e = lane.envelopeLevel;
        const int before = interpolation::pointsBefore(interpolation);
        const int points = interpolation::points(interpolation);
        for (int i = 0; i < length; ++i, phase += lane.step)
        {
            // Whole frames from lane.data, which already points at the base frame.
            const size_t k = static_cast<size_t>(phase >> 32);
            const float f = static_cast<float>(phase & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
            const uint8_t* p = lane.data + k * lane.stride;
            if (interpolation == Interpolation::Linear)
            {
                const float here = sampleValue(lane.format, p);
                batch.x[i * W + l] = here + f * (sampleValue(lane.format, p + lane.stride) - here);
            }
            else
            {
                // Room for the widest interpolator; points must not exceed 8.
                float at[8];
                // at[before] receives the frame at p. Earlier points have negative offsets, which
                // is why the stride is made signed; prepareChunk made sure those frames exist.
                for (int j = 0; j < points; ++j)
                    at[j] = sampleValue(lane.format, p + (j - before) * static_cast<ptrdiff_t>(lane.stride));
                batch.x[i * W + l] = interpolation == Interpolation::Cubic
                                         ? interpolation::interpolate<Interpolation::Cubic>(at, f)
                                         : interpolation::interpolate<Interpolation::Sinc>(at, f);
            }
            // Stored before stepping, so the first sample gets the level from the start of the
            // chunk, as Envelope::fill would write it.
            batch.envelope[l][i] = e;
            e = e * lane.envelopeMultiply + lane.envelopeAdd;
        }
    }
    batch.vectorLanes = 0;
    // One vector holds the same sample of all W lanes. The cast of batch.x further down relies on
    // that array having this alignment.
    typedef float Lanes __attribute__((vector_size(W * sizeof(float)), aligned(W * sizeof(float))));
    Lanes b0, b1, b2, a1, a2, s1, s2;
    for (int l = 0; l < W; ++l)
    {
        if (l < batch.used)
        {
            const Voice& v = *batch.lanes[l].voice;
            const int c = batch.lanes[l].channel;
            if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass2Pole))
            {
                b0[l] = v.b0;
                b1[l] = v.b1;
                b2[l] = v.b2;
                a1[l] = v.a1;
                a2[l] = v.a2;
            }
            else if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
            {
                // The one-pole filter written as a two-pole: with b0 at 0.25, a1 is -0.75, and the
                // loop computes 0.25 * in + 0.75 * the previous output.
                b0[l] = v.b0;
                b1[l] = b2[l] = a2[l] = 0.0f;
                a1[l] = v.b0 - 1.0f;
            }
            else
            {
                // With its state at zero, this passes the input through unchanged, so unfiltered
                // voices can share the loop.
                b0[l] = 1.0f;
                b1[l] = b2[l] = a1[l] = a2[l] = 0.0f;
            }
            s1[l] = v.z1[c];
            s2[l] = v.z2[c];
        }
        else
        {
            // Unused lanes go through the arithmetic as well, so they get zeros in place of unset
            // coefficients and samples left from an earlier batch.
            b0[l] = b1[l] = b2[l] = a1[l] = a2[l] = s1[l] = s2[l] = 0.0f;
            for (int i = 0; i < length; ++i)
                batch.x[i * W + l] = 0.0f;
        }
    }
    Lanes* x = reinterpret_cast<Lanes*>(batch.x);
    for (int i = 0; i < length; ++i)
    {
        const Lanes in = x[i];
        const Lanes out = b0 * in + s1;
        // s1 takes the old s2, so these two lines must keep their order.
        s1 = b1 * in - a1 * out + s2;
        s2 = b2 * in - a2 * out;
        x[i] = out;
    }
    for (int l = 0; l < batch.used; ++l)
    {
        LaneBatch::Lane& lane = batch.lanes[l];
        Voice& v = *lane.voice;
        // Denormals die here rather than in the loop.
        v.z1[lane.channel] = std::fabs(s1[l]) < 1e-20f ? 0.0f : s1[l];
        v.z2[lane.channel] = std::fabs(s2[l]) < 1e-20f ? 0.0f : s2[l];
        const float* envelope = batch.envelope[l];
        const float gl = lane.gainLeft, gr = lane.gainRight;
        // Outside this range the envelope holds nothing valid for the lane, so only from up to end
        // is mixed.
        const int end = lane.from + lane.count;
        // A lane heard on one side only skips the other output. If both gains are 0, this branch
        // just adds zeros.
        if (gr == 0.0f)
            for (int i = lane.from; i < end; ++i)
                left[i] += batch.x[i * W + l] * envelope[i] * gl;
        else if (gl == 0.0f)
            for (int i = lane.from; i < end; ++i)
                right[i] += batch.x[i * W + l] * envelope[i] * gr;
        else
            for (int i = lane.from; i < end; ++i)
            {
                const float value = batch.x[i * W + l] * envelope[i];
                left[i] += value * gl;
                right[i] += value * gr;
            }
    }
    batch.used = 0;
}

// Bit c of channelMask stands for channel c. The readable count is limited to between 0 and the
// sample's length, and then stays fixed until the next call, so all the chunks of a block work to
// the same limit.
void InstrumentVoicePool::refreshStreams(uint32_t channelMask) noexcept
{
    // A streamed sample's voices see what its reader has filled by now, once
    // a block, and tell it how far they have come.
    for (Voice& v : voices)
        if (v.active && v.stream != nullptr && ((channelMask >> v.channel) & 1u) != 0)
        {
            const int64_t readable = v.stream->readableFrames();
            const int64_t frames = v.stream->totalFrames();
            v.readable = readable < frames ? (readable > 0 ? readable : 0) : frames;
            v.underrun = false;
            v.underrunCounted = false;
            v.stream->voiceReached(static_cast<int64_t>(v.position));
        }
}

// Lists the active voices and cuts the list into runs of partVoices; part p covers partStart[p] up
// to partStart[p + 1]. If partVoices were 32, 70 voices would give starts 0, 32, 64 and 70 in 3
// parts. A part opens only when a further voice needs it, so 64 voices give 2, and no voices give
// 0. Voice indices must fit in 16 bits.
int InstrumentVoicePool::planParts(uint32_t channelMask) noexcept
{
    int count = 0;
    parts = 0;
    partStart[0] = 0;
    for (size_t i = 0; i < voices.size(); ++i)
        if (voices[i].active && ((channelMask >> voices[i].channel) & 1u) != 0)
        {
            if (count > 0 && count % partVoices == 0)
                partStart[++parts] = count;
            partVoiceList[count++] = static_cast<uint16_t>(i);
        }
    if (count > 0)
        ++parts;
    partStart[parts] = count;
    return parts;
}

// The plan made here is what renderPart and addParts go by, so it must come before them in each
// block.
int InstrumentVoicePool::beginParts() noexcept
{
    refreshStreams(0xFFFFu);
    return planParts(0xFFFFu);
}

// The part's voices, a control chunk at a time, into left and right.
void InstrumentVoicePool::renderPartInto(int part, float* left, float* right, int numSamples) noexcept
{
    // Each part has a batch of its own: part 0 uses the pool's, the others one from partBatches.
    LaneBatch& lanes = part == 0 ? batch : partBatches[static_cast<size_t>(part - 1)];
    for (int at = 0; at < numSamples; at += controlSamples)
    {
        const int length = std::min(controlSamples, numSamples - at);
        for (int k = partStart[part]; k < partStart[part + 1]; ++k)
        {
            Voice& v = voices[partVoiceList[k]];
            // The list is not rebuilt during the call, so a voice that stopped in an earlier chunk
            // is still in it.
            if (!v.active)
                continue;
            // A stereo voice is not split over two batches: with a width of 8 and 7 lanes used, it
            // forces a flush first.
            if (lanes.used + (v.stereo ? 2 : 1) > LaneBatch::width)
                flushBatch(lanes, length, left + at, right + at);
            prepareChunk(v, length, lanes);
        }
        // Lanes belong to this chunk's length and place in the output, so none may wait for the
        // next chunk.
        flushBatch(lanes, length, left + at, right + at);
    }
}

// Renders into the part's own buffers, partSamples floats of left followed by as many of right,
// which is why a longer request is refused. They are cleared first because flushBatch adds to
// them.
void InstrumentVoicePool::renderPart(int part, int numSamples) noexcept
{
    if (part < 0 || part >= parts || numSamples <= 0 || numSamples > partSamples)
        return;
    float* left = partBuffers.data() + static_cast<size_t>(part) * 2 * partSamples;
    float* right = left + partSamples;
    std::fill(left, left + numSamples, 0.0f);
    std::fill(right, right + numSamples, 0.0f);
    renderPartInto(part, left, right, numSamples);
}

// Sums in part order, so the result does not depend on the order in which the parts were rendered.
// numSamples should be the count given to renderPart; beyond it the buffers hold older data.
void InstrumentVoicePool::addParts(float* left, float* right, int numSamples) const noexcept
{
    for (int part = 0; part < parts; ++part)
    {
        const float* partLeft = partBuffers.data() + static_cast<size_t>(part) * 2 * partSamples;
        const float* partRight = partLeft + partSamples;
        for (int i = 0; i < numSamples; ++i)
            left[i] += partLeft[i];
        for (int i = 0; i < numSamples; ++i)
            right[i] += partRight[i];
    }
}

void InstrumentVoicePool::renderParts(float* left, float* right, int numSamples) noexcept
{
    if (parts == 0)
        return;
    // A lone part is added straight into the output, which saves clearing and summing its buffers.
    if (parts == 1)
    {
        renderPartInto(0, left, right, numSamples);
        return;
    }
    for (int part = 0; part < parts; ++part)
        renderPart(part, numSamples);
    addParts(left, right, numSamples);
}

void InstrumentVoicePool::renderAdd(float* left, float* right, int numSamples) noexcept
{
    renderAdd(left, right, numSamples, 0xFFFFu);
}

// Adds to what left and right already hold. Part buffers hold partSamples at most, so longer
// requests are cut: if that were 512, 1200 samples would run as 512, 512 and 176. Streams are
// refreshed once for the whole call.
void InstrumentVoicePool::renderAdd(float* left, float* right, int numSamples, uint32_t channelMask) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    refreshStreams(channelMask);
    for (int at = 0; at < numSamples; at += partSamples)
    {
        const int n = std::min(partSamples, numSamples - at);
        // Planned afresh for each slice, so voices that stopped in the one before drop out.
        planParts(channelMask);
        renderParts(left + at, right + at, n);
    }
}
