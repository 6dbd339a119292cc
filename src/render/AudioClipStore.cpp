/*
 * Keeps timeline clips in a map and mixes their audio, resampled by linear interpolation, into the
 * output buffers one span at a time. Rendering first works out the clip's window in output
 * samples, cuts it to the span, splits the rest into samples that blend two file frames and
 * samples that hold the last one, then runs either a fast kernel or a slower one for loops and
 * fades. Window and kernels derive file positions from one formula, so the split points match the
 * frames read. Records are built beforehand as map nodes, so storing, replacing and removing a
 * clip moves nodes instead of allocating.
 */
#include "render/AudioClipStore.h"

#include "core/Clamp.h"

#include <cmath>
#include <limits>
#include <utility>

#include "dsp/FramePairs.h"
#include "dsp/SampleFrames.h"
#include "samples/SampleStream.h"

namespace
{

inline int32_t frameCount(const OrvanelSampleBuffer& buffer) noexcept
{
    return buffer.getNumFrames();
}

// The file frame (fractional) that sounds n device samples into the clip.
// render and the window computation share it so both agree to the last bit.
inline double readPosition(double n, double ratio, double offset) noexcept
{
    return n * ratio + offset;
}

// Stands for a window with no practical end. Half the 64-bit range leaves headroom, and an
// estimate below it can be cast to int64_t without overflow.
constexpr int64_t maxWindow = std::numeric_limits<int64_t>::max() / 2;

// The first n >= 0 whose read position reaches frame x, i.e. how many device
// samples the clip reads below frame x. ratio is finite and positive.
int64_t samplesBelowFrame(double x, double ratio, int64_t sourceOffset) noexcept
{
    // With x = 10, ratio 0.91875 and offset 0 the estimate is ceil(10.88) = 11. Position 10 reads
    // 9.1875 and position 11 reads 10.10625, so 11 samples lie below frame 10.
    const double offset = static_cast<double>(sourceOffset);
    // A clip that starts reading at or past x has nothing below it. For x at the file's end this
    // gives an empty window, and the clip is silent.
    if (offset >= x)
        return 0;
    const double estimate = std::ceil((x - offset) / ratio);
    // Written as a negated comparison so that a NaN estimate takes this branch too, as do infinity
    // and values too large for the cast below.
    if (!(estimate < static_cast<double>(maxWindow)))
        return maxWindow;
    int64_t n = static_cast<int64_t>(estimate);
    // The division may round differently from the multiplication that rendering uses. These two
    // loops move the estimate until it agrees with readPosition itself; without them a kernel
    // could read one frame past the end or close the window a sample early.
    while (n > 0 && readPosition(static_cast<double>(n - 1), ratio, offset) >= x)
        --n;
    while (n < maxWindow && readPosition(static_cast<double>(n), ratio, offset) < x)
        ++n;
    return n;
}

// File frames advanced per output sample: a 44100 Hz file on a 48000 Hz device gives 0.91875, and
// equal rates give 1.
inline double playbackRatio(const OrvanelSampleBuffer& buffer, double deviceSampleRate) noexcept
{
    return static_cast<double>(buffer.sampleRate) / deviceSampleRate;
}

// Refuses zero, negative, infinite and NaN ratios, because samplesBelowFrame divides by the ratio
// and expects it finite and positive.
inline bool usableRatio(double ratio) noexcept
{
    return ratio > 0.0 && ratio <= std::numeric_limits<double>::max();
}

// Which outputs a kernel writes. It is a template argument, so the choice is made once per clip
// and span rather than per sample, and a null channel pointer is never touched.
enum class Output
{
    stereo,
    leftOnly,
    rightOnly,
    mono
};

// Adds to what the buffer already holds, which is how several clips mix; whoever provides the
// buffers decides what they contain beforehand. Mono output takes the average of both sides.
template <Output mode> inline void emit(float* out0, float* out1, int i, float l, float r) noexcept
{
    if constexpr (mode == Output::stereo)
    {
        out0[i] += l;
        out1[i] += r;
    }
    else if constexpr (mode == Output::leftOnly)
    {
        out0[i] += l;
        (void)out1;
        (void)r;
    }
    else if constexpr (mode == Output::rightOnly)
    {
        out1[i] += r;
        (void)out0;
        (void)l;
    }
    else
    {
        out0[i] += (r + l) * 0.5f;
        (void)out1;
    }
}

// One clip's share of one span. Indices count from the start of the output buffers, and first <=
// interpolatedEnd <= last holds, with last exclusive. The gain is the clip's own, without fades.
struct ClipSpan
{
    int32_t lastFrame;
    float gain;
    double ratio;
    double offset;
    double firstN; // clip-relative sample number at span index first
    int first;
    int interpolatedEnd; // span indices below this read two frames
    int last;
};

// Mixes a clip without loop or fades in two stretches: up to interpolatedEnd it blends frame k
// with k + 1, and from there to last it repeats the final frame. The caller must have set
// interpolatedEnd so that k + 1 never passes the last readable frame, since nothing is checked
// here.
template <Output mode, class Frames>
void renderClip(const ClipSpan& c, const Frames frames, float* out0, float* out1) noexcept
{
    const float gain = c.gain;
    const double ratio = c.ratio;
    const double offset = c.offset;
    double n = c.firstN;
    int i = c.first;
    // Read positions below the last frame: interpolate between two frames.
#if defined(ORVANEL_SSE2_KERNELS)
    // Four samples at a time; lane for lane the same operations as the loop
    // below, so the result is identical.
    {
        // The lanes hold clip-relative sample numbers, not file positions. Whole numbers add
        // exactly in a double, so each position comes fresh from n * ratio + offset and no
        // rounding error builds up along the clip.
        __m128d n01 = _mm_set_pd(n + 1.0, n);
        __m128d n23 = _mm_set_pd(n + 3.0, n + 2.0);
        const __m128d four = _mm_set1_pd(4.0);
        const __m128d vratio = _mm_set1_pd(ratio);
        const __m128d voffset = _mm_set1_pd(offset);
        const __m128 vgain = _mm_set1_ps(gain);
        // Takes whole groups of four only; up to three samples are left for the scalar loop.
        for (; i + 4 <= c.interpolatedEnd; i += 4)
        {
            const __m128d t01 = _mm_add_pd(_mm_mul_pd(n01, vratio), voffset);
            const __m128d t23 = _mm_add_pd(_mm_mul_pd(n23, vratio), voffset);
            // Truncation equals rounding down because positions are never negative, and the result
            // fits 32 bits because every position here lies below the last frame.
            const __m128i k01 = _mm_cvttpd_epi32(t01);
            const __m128i k23 = _mm_cvttpd_epi32(t23);
            // The whole part is subtracted in double before narrowing to float. At position
            // 10000000.25 a float could no longer hold the quarter, while the difference 0.25
            // survives intact.
            const __m128 frac = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(t01, _mm_cvtepi32_pd(k01))),
                                              _mm_cvtpd_ps(_mm_sub_pd(t23, _mm_cvtepi32_pd(k23))));
            const int k0 = _mm_cvtsi128_si32(k01);
            const int k1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k01, 1));
            const int k2 = _mm_cvtsi128_si32(k23);
            const int k3 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k23, 1));
            __m128 loL, hiL, loR, hiR;
            frames.gather4(k0, k1, k2, k3, loL, hiL, loR, hiR);
            // Has to keep the operations of the scalar loop below. If only one of the two is
            // changed, a sample's value depends on whether it fell into a group of four.
            const __m128 l = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(frac, _mm_sub_ps(hiL, loL)), loL), vgain);
            // A one-channel file has the same signal on both sides, so the right side reuses the
            // left result.
            const __m128 r = Frames::channels == 1
                                 ? l
                                 : _mm_mul_ps(_mm_add_ps(_mm_mul_ps(frac, _mm_sub_ps(hiR, loR)), loR), vgain);
            if constexpr (mode == Output::mono)
            {
                const __m128 sum = _mm_mul_ps(_mm_add_ps(r, l), _mm_set1_ps(0.5f));
                _mm_storeu_ps(out0 + i, _mm_add_ps(_mm_loadu_ps(out0 + i), sum));
            }
            else
            {
                if constexpr (mode != Output::rightOnly)
                    _mm_storeu_ps(out0 + i, _mm_add_ps(_mm_loadu_ps(out0 + i), l));
                if constexpr (mode != Output::leftOnly)
                    _mm_storeu_ps(out1 + i, _mm_add_ps(_mm_loadu_ps(out1 + i), r));
            }
            n01 = _mm_add_pd(n01, four);
            n23 = _mm_add_pd(n23, four);
        }
        // Lane 0 now holds the number of the first sample not yet rendered, which is where the
        // scalar loop carries on.
        n = _mm_cvtsd_f64(n01);
    }
#endif
    for (; i < c.interpolatedEnd; ++i)
    {
        // With n = 3, ratio 0.5 and offset 10 the position is 11.5, so k is 11, frac is 0.5 and
        // the result lies halfway between frames 11 and 12.
        const double t = readPosition(n, ratio, offset);
        const int32_t k = static_cast<int32_t>(t);
        const float frac = static_cast<float>(t - k);
        float lv = frames.left(k);
        lv = frac * (frames.left(k + 1) - lv) + lv;
        float rv = frames.right(k);
        rv = frac * (frames.right(k + 1) - rv) + rv;
        emit<mode>(out0, out1, i, lv * gain, rv * gain);
        n += 1.0;
    }
    // Read positions within the last frame: it has no successor to blend with.
    // Read only when some sample needs it: a streamed clip cut short at its
    // readable frames must not touch the frame the reader may be writing.
    if (i < c.first)
        i = c.first;
    // A span cut short by a stream has interpolatedEnd equal to last, so it leaves here before the
    // file's last frame is read.
    if (i >= c.last)
        return;
    const float lv = frames.left(c.lastFrame) * gain;
    const float rv = frames.right(c.lastFrame) * gain;
    for (; i < c.last; ++i)
        emit<mode>(out0, out1, i, lv, rv);
}

// A looped or faded clip, sample by sample: the read position wraps into
// the loop's stretch (and interpolates across its seam), and the gain follows
// equal-power fades (sin and cos of a quarter turn) at the clip's ends.
template <class Frames>
void renderShapedFrames(const AudioClip& clip, const ClipSpan& c, int64_t length, const TimelineScale& scale,
                        int numChannels, float* out0, float* out1, const Frames frames, int32_t frameCount,
                        int64_t readable) noexcept
{
    constexpr double quarterTurn = 1.5707963267948966;
    const int64_t last = frameCount - 1;
    // A loop end past the file is pulled back to the frame count. If the loop start then no longer
    // lies before it, looping is off for this render.
    const int64_t loopEnd = clip.loopEndFrame < frameCount ? clip.loopEndFrame : frameCount;
    const bool looping = clip.looping && clip.loopStartFrame < loopEnd;
    const double loopStart = static_cast<double>(clip.loopStartFrame);
    const double loopLength = static_cast<double>(loopEnd - clip.loopStartFrame);
    const int64_t fadeIn = scale.lengthToRender(clip.fadeInSamples);
    const int64_t fadeOut = scale.lengthToRender(clip.fadeOutSamples);
    double n = c.firstN;
    for (int i = c.first; i < c.last; ++i, n += 1.0)
    {
        // Only positions at or past the loop's end wrap, so audio ahead of the loop plays once as
        // a lead-in. With a loop from 100 to 300, position 350.5 becomes 100 + fmod(250.5, 200) =
        // 150.5.
        double t = readPosition(n, c.ratio, c.offset);
        if (looping && t >= static_cast<double>(loopEnd))
            t = loopStart + std::fmod(t - loopStart, loopLength);
        // A looping clip's window is not bounded by the file, so when its loop lies beyond the
        // file the position can pass the last frame. The clamp keeps the read inside the buffer; k
        // and next are then the same frame, so an oversized frac has no effect.
        int64_t k = static_cast<int64_t>(t);
        if (k > last)
            k = last;
        // In a loop from 100 to 300, frame 299 blends with frame 100, which joins the loop's end
        // to its beginning without a step to frame 300.
        int64_t next = k + 1;
        if (looping && next >= loopEnd)
            next = clip.loopStartFrame;
        if (next > last)
            next = last;
        // Both are tested because at the loop's seam next lies before k, so neither one bounds the
        // other.
        if (k >= readable || next >= readable)
            continue; // a streamed file's frames not there yet: silence
        const float frac = static_cast<float>(t - static_cast<double>(k));
        float lv = frames.left(k);
        lv = frac * (frames.left(next) - lv) + lv;
        float rv = frames.right(k);
        rv = frac * (frames.right(next) - rv) + rv;
        double gain = c.gain;
        // Fades count from the clip's start and against its whole window, not the span, so the
        // block size does not change their shape. A fade-in of 4 gives sine factors 0, 0.383,
        // 0.707 and 0.924.
        const int64_t at = static_cast<int64_t>(n);
        if (fadeIn > 0 && at < fadeIn)
            gain *= std::sin(quarterTurn * static_cast<double>(at) / static_cast<double>(fadeIn));
        // With length 100 and a fade-out of 4, sample 96 still has factor 1 and sample 99 has
        // 0.383; zero would fall on sample 100, just outside the window. Where both fades overlap
        // their factors multiply, and a fade-out longer than the clip begins below full gain.
        if (fadeOut > 0 && at >= length - fadeOut)
            gain *= std::sin(quarterTurn * static_cast<double>(length - at) / static_cast<double>(fadeOut));
        const float g = static_cast<float>(gain);
        if (numChannels == 1)
            out0[i] += (rv * g + lv * g) * 0.5f;
        else
        {
            if (out0 != nullptr)
                out0[i] += lv * g;
            if (out1 != nullptr)
                out1[i] += rv * g;
        }
    }
}

void renderShaped(const AudioClip& clip, const ClipSpan& c, int64_t length, const TimelineScale& scale,
                  int numChannels, float* out0, float* out1, const OrvanelSampleBuffer& buffer) noexcept
{
    // A buffer without a stream has all its frames readable. For a stream the count is taken once,
    // so the whole span is rendered against the same limit.
    const int32_t frames = frameCount(buffer);
    int64_t readable = frames;
    if (SampleStream* stream = buffer.stream.get())
        readable = stream->readableFrames();
    samples::withFrames(buffer.format, buffer.channels, buffer.frameData(),
                        [&](auto frameReader) noexcept {
                            renderShapedFrames(clip, c, length, scale, numChannels, out0, out1, frameReader,
                                               frames, readable);
                        });
}

} // namespace

AudioClipStore::AudioClipStore() = default;
AudioClipStore::~AudioClipStore() = default;

// Does the allocating work ahead of time: it builds the clip in a throwaway map and extracts the
// node, which insertClip can later link in without touching the heap.
AudioClipStore::ClipRecord AudioClipStore::makeClipRecord(int32_t clipId, int32_t trackId,
                                                          SampleBufferPtr sample, int64_t startSample,
                                                          int64_t sourceOffset, int64_t lengthSamples)
{
    ClipMap scratch;
    AudioClip& fresh = scratch[clipId];
    fresh.clipId = clipId;
    fresh.trackId = trackId;
    fresh.startSample = startSample > 0 ? startSample : 0;
    fresh.sourceOffset = sourceOffset > 0 ? sourceOffset : 0;
    // The sign of the length is kept as a flag, since the real length depends on a device rate not
    // known here. A negative length is stored as 0.
    fresh.toFileEnd = lengthSamples <= 0;
    fresh.lengthSamples = lengthSamples > 0 ? lengthSamples : 0;
    fresh.gain = 1.0f;
    fresh.sample = std::move(sample);
    if (fresh.sample && fresh.sample->stream)
    {
        fresh.sample->stream->voiceStarted(fresh.sourceOffset);
        // A shared_ptr runs its deleter even for a null pointer, so this is purely a counter:
        // voiceStopped runs once, when the last copy goes. The deleter holds the buffer, so the
        // stream still exists at that moment. The pointer itself is null and tests false.
        fresh.streamUse = std::shared_ptr<void>(nullptr, [buffer = fresh.sample](void*) noexcept
                                                { buffer->stream->voiceStopped(); });
    }
    return scratch.extract(scratch.begin());
}

// Linking in a node or swapping two values needs no allocation, and the replaced clip travels back
// in the record instead of being destroyed here. An empty record changes nothing.
void AudioClipStore::insertClip(ClipRecord& record) noexcept
{
    if (record.empty())
        return;
    const auto it = clips.find(record.key());
    if (it != clips.end())
        std::swap(it->second, record.mapped()); // record now holds the clip it replaced
    else
        clips.insert(std::move(record));
}

void AudioClipStore::addClipBuffer(int32_t clipId, int32_t trackId, SampleBufferPtr sample,
                                   int64_t startSample, int64_t sourceOffset, int64_t lengthSamples)
{
    ClipRecord record =
        makeClipRecord(clipId, trackId, std::move(sample), startSample, sourceOffset, lengthSamples);
    // After a replacement the record holds the old clip, which is destroyed when this method
    // returns.
    insertClip(record);
}

// Unlinks the node whole, so the clip is destroyed only when the caller lets removed go. If the
// number is unknown, removed keeps what it held.
bool AudioClipStore::removeClip(int32_t clipId, ClipRecord& removed) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    removed = clips.extract(it);
    return true;
}

bool AudioClipStore::removeClip(int32_t clipId)
{
    ClipRecord removed;
    return removeClip(clipId, removed);
}

bool AudioClipStore::setClipGain(int32_t clipId, float gain) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    it->second.gain = limit(gain, 0.0f, 2.0f);
    return true;
}

// An empty, reversed or negative range turns looping off but still returns true, because the
// result only tells whether the clip exists. The end is not checked against the file here;
// renderShapedFrames limits it. Looping also lifts the file-end bound in windowOf.
bool AudioClipStore::setClipLoop(int32_t clipId, int64_t loopStartFrame, int64_t loopEndFrame,
                                 bool enabled) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    AudioClip& clip = it->second;
    clip.looping = enabled && loopStartFrame >= 0 && loopEndFrame > loopStartFrame;
    clip.loopStartFrame = loopStartFrame;
    clip.loopEndFrame = loopEndFrame;
    return true;
}

bool AudioClipStore::setClipFades(int32_t clipId, int64_t fadeInSamples, int64_t fadeOutSamples) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    it->second.fadeInSamples = fadeInSamples > 0 ? fadeInSamples : 0;
    it->second.fadeOutSamples = fadeOutSamples > 0 ? fadeOutSamples : 0;
    return true;
}

// An exchange, so anything already in removed would become the store's new content.
void AudioClipStore::clearClips(ClipMap& removed) noexcept
{
    removed.swap(clips);
}

void AudioClipStore::clearClips()
{
    ClipMap removed;
    clearClips(removed);
}

int64_t AudioClipStore::windowLength(const AudioClip& clip, double deviceSampleRate) noexcept
{
    return windowOf(clip, deviceSampleRate, clip.toFileEnd);
}

// The window in output samples at the given rate, or 0 for a missing or invalid buffer or an
// unusable rate. A 10-frame file at ratio 0.5 lasts 20 samples, or 12 with a source offset of 4.
int64_t AudioClipStore::windowOf(const AudioClip& clip, double deviceSampleRate, bool toFileEnd) noexcept
{
    const OrvanelSampleBuffer* buffer = clip.sample.get();
    if (buffer == nullptr || !buffer->isValid() || !(deviceSampleRate > 0.0))
        return 0;
    const double ratio = playbackRatio(*buffer, deviceSampleRate);
    if (!usableRatio(ratio))
        return 0;
    const int64_t toEnd =
        samplesBelowFrame(static_cast<double>(frameCount(*buffer)), ratio, clip.sourceOffset);
    // Tested before looping, so a looped clip without an explicit length still lasts only as long
    // as its file would unlooped.
    if (toFileEnd)
        return toEnd;
    // A looped clip sounds for its whole length, however long its file.
    if (clip.looping)
        return clip.lengthSamples;
    return clip.lengthSamples < toEnd ? clip.lengthSamples : toEnd;
}

// Converts start and end separately and subtracts, instead of scaling the length. Two clips that
// meet at one timeline sample therefore meet at one render sample too, with no gap or overlap from
// rounding.
int64_t AudioClipStore::windowLength(const AudioClip& clip, double deviceSampleRate,
                                     const TimelineScale& scale) noexcept
{
    if (scale.isIdentity() || clip.toFileEnd)
        return windowLength(clip, deviceSampleRate);
    // The explicit length ends at a timeline sample; the file's end bounds it
    // at the render's rate.
    const int64_t start = scale.toRender(clip.startSample);
    // The sum is capped at the largest value; startSample is never negative, so the subtraction in
    // the test cannot overflow.
    const int64_t end = clip.lengthSamples > std::numeric_limits<int64_t>::max() - clip.startSample
                            ? std::numeric_limits<int64_t>::max()
                            : clip.startSample + clip.lengthSamples;
    const int64_t length = scale.toRender(end) - start;
    if (clip.looping)
        return length;
    const int64_t available = windowOf(clip, deviceSampleRate, true);
    return length < available ? length : available;
}

void AudioClipStore::render(float* const* outputs, int numChannels, int numSamples, int64_t spanPosition,
                            double deviceSampleRate) noexcept
{
    // Both rates are the same, so clip positions and lengths count directly as device samples.
    const TimelineScale same{deviceSampleRate, deviceSampleRate};
    for (const auto& entry : clips)
        renderClipInto(entry.second, outputs, numChannels, numSamples, spanPosition, deviceSampleRate, same);
}

bool AudioClipStore::renderTrack(int32_t trackId, float* left, float* right, int numSamples,
                                 int64_t spanPosition, double deviceSampleRate,
                                 const TimelineScale& scale) noexcept
{
    float* outputs[2] = {left, right};
    bool sounded = false;
    // Goes through all clips without stopping at the first one that sounds, since each match has
    // to be mixed in.
    for (const auto& entry : clips)
        if (entry.second.trackId == trackId &&
            renderClipInto(entry.second, outputs, 2, numSamples, spanPosition, deviceSampleRate, scale))
            sounded = true;
    return sounded;
}

// Checks the arguments, places the window in the span and picks the kernel. True means that window
// and span overlap, not that the added samples differ from zero: a clip with gain 0 also returns
// true. Outputs beyond the second are left alone.
bool AudioClipStore::renderClipInto(const AudioClip& clip, float* const* outputs, int numChannels,
                                    int numSamples, int64_t spanPosition, double deviceSampleRate,
                                    const TimelineScale& scale) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0 || !(deviceSampleRate > 0.0))
        return false;

    float* const out0 = outputs[0];
    float* const out1 = numChannels >= 2 ? outputs[1] : nullptr;
    if (out0 == nullptr && out1 == nullptr)
        return false;

    {
        const OrvanelSampleBuffer* buffer = clip.sample.get();
        if (buffer == nullptr || !buffer->isValid())
            return false;
        const int64_t length = windowLength(clip, deviceSampleRate, scale);
        if (length <= 0)
            return false;

        const int64_t start = scale.toRender(clip.startSample);
        const int64_t clipEnd = length > std::numeric_limits<int64_t>::max() - start
                                    ? std::numeric_limits<int64_t>::max()
                                    : start + length;
        // Both comparisons are arranged so that nothing overflows.
        if (spanPosition <= start - numSamples || spanPosition >= clipEnd)
            return false;

        // For a span of 256 samples at 900 and a clip of 100 samples at 1000, first is 100, last
        // is 200 and firstN is 0. Had the clip started at 800 with length 300, first would be 0
        // and firstN 100.
        const int64_t firstRel = start - spanPosition; // below numSamples here
        const int first = firstRel > 0 ? static_cast<int>(firstRel) : 0;
        const int last =
            spanPosition > clipEnd - numSamples ? static_cast<int>(clipEnd - spanPosition) : numSamples;
        const int64_t firstN = static_cast<int64_t>(first) + (spanPosition - start);

        const double ratio = playbackRatio(*buffer, deviceSampleRate);
        const int32_t frames = frameCount(*buffer);
        // Counts samples below the last frame rather than below the frame count, because blending
        // needs a successor. With 10 frames at ratio 0.5 the window has 20 samples: 18 blend, and
        // the last two, at 9.0 and 9.5, hold frame 9.
        const int64_t interpolated =
            samplesBelowFrame(static_cast<double>(frames - 1), ratio, clip.sourceOffset);
        const int64_t interpolatedCount = interpolated - firstN;

        ClipSpan c{};
        c.lastFrame = frames - 1;
        c.gain = clip.gain;
        c.ratio = ratio;
        c.offset = static_cast<double>(clip.sourceOffset);
        c.firstN = static_cast<double>(firstN);
        c.first = first;
        c.last = last;
        c.interpolatedEnd =
            interpolatedCount <= 0
                ? first
                : (interpolatedCount >= last - first ? last : first + static_cast<int>(interpolatedCount));
        if (SampleStream* stream = buffer->stream.get())
        {
            // A streamed file: the span reads only frames that are there;
            // from the first sample that needs more on, it is silent.
            const int64_t readable = stream->readableFrames();
            const double firstFrame = readPosition(c.firstN, ratio, c.offset);
            stream->voiceReached(static_cast<int64_t>(firstFrame));
            if (readable < frames)
            {
                // The last readable frame may serve only as the second one of a blend, hence
                // readable - 1. With 5 frames readable, positions below 4 qualify, and the highest
                // pair read is 3 and 4. With one or none readable, no sample qualifies.
                const int64_t below = readable > 1 ? samplesBelowFrame(static_cast<double>(readable - 1),
                                                                       ratio, clip.sourceOffset) -
                                                         firstN
                                                   : 0;
                const int end =
                    below <= 0 ? first : (below >= last - first ? last : first + static_cast<int>(below));
                if (end < last)
                {
                    // Counts at most once per clip and span, however many samples are missing.
                    stream->countUnderrun();
                    c.last = end;
                    if (c.interpolatedEnd > end)
                        c.interpolatedEnd = end;
                }
            }
        }

        // Any loop or fade sends the whole clip down the per-sample path, even in spans that touch
        // neither.
        if (clip.looping || clip.fadeInSamples > 0 || clip.fadeOutSamples > 0)
        {
            renderShaped(clip, c, length, scale, numChannels, out0, out1, *buffer);
            return true;
        }
        samples::withFrames(buffer->format, buffer->channels, buffer->frameData(),
                            [&](auto frameReader) noexcept
                            {
                                if (numChannels == 1)
                                    renderClip<Output::mono>(c, frameReader, out0, out1);
                                else if (out0 != nullptr && out1 != nullptr)
                                    renderClip<Output::stereo>(c, frameReader, out0, out1);
                                else if (out0 != nullptr)
                                    renderClip<Output::leftOnly>(c, frameReader, out0, out1);
                                else
                                    renderClip<Output::rightOnly>(c, frameReader, out0, out1);
                            });
    }
    return true;
}

// The copy shares the sample buffer and the stream use, so while it lives the stream still counts
// the clip as a user, even after the clip left the store.
bool AudioClipStore::getClip(int32_t clipId, AudioClip& copy) const
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    copy = it->second;
    return true;
}

size_t AudioClipStore::getNumClips() const
{
    return clips.size();
}

int64_t AudioClipStore::lastClipEnd(double deviceSampleRate) const noexcept
{
    return lastClipEnd(deviceSampleRate, TimelineScale{deviceSampleRate, deviceSampleRate});
}

int64_t AudioClipStore::lastClipEnd(double deviceSampleRate, const TimelineScale& scale) const noexcept
{
    // Clips with an empty window, such as those with an invalid buffer, are skipped. A sounding
    // clip ends at 1 or later, so -1 cannot be mistaken for an end.
    int64_t last = -1;
    for (const auto& entry : clips)
    {
        const AudioClip& clip = entry.second;
        const int64_t length = windowLength(clip, deviceSampleRate, scale);
        if (length <= 0)
            continue;
        const int64_t start = scale.toRender(clip.startSample);
        const int64_t end = length > std::numeric_limits<int64_t>::max() - start
                                ? std::numeric_limits<int64_t>::max()
                                : start + length;
        last = end > last ? end : last;
    }
    return last;
}
