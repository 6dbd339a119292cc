#include "render/instrument/InstrumentVoicePool.h"

#include "dsp/SampleFrames.h"
#include "samples/SampleStream.h"

#include <algorithm>
#include <cmath>

// Reads count frames at increment into outLeft/outRight (every stride-th
// float); returns how many were read before the sample ended (the voice
// then ends).
int InstrumentVoicePool::readFrames(Voice& v, double inc, int count, float* outLeft, float* outRight,
                                    int stride) noexcept
{
    return samples::withFrames(v.format, v.stereo ? 2 : 1, v.frames,
                               [&](const auto frames) noexcept
                               { return readFramesOf(frames, v, inc, count, outLeft, outRight, stride); });
}

template <class Frames>
int InstrumentVoicePool::readFramesOf(const Frames& data, Voice& v, double inc, int count, float* outLeft,
                                      float* outRight, int stride) noexcept
{
    int done = 0;
    double pos = v.position;
    // Frames from readable on (a streamed sample's frames not there yet)
    // read as silence, and the voice counts an underrun.
    const double readable = static_cast<double>(v.readable);
    // Fast path: forward, and every frame read plus its neighbour lies before
    // the boundary (loop end or end).
    if (v.direction > 0 && !v.bidirectional)
    {
        const double boundary = std::min(v.looping ? v.loopEnd : v.endFrame, readable);
        const double room = boundary - 1.0 - pos;
        const int safe = room > 0.0 ? static_cast<int>(std::min<double>(count, std::floor(room / inc))) : 0;
        if (safe > 0)
        {
            // In 32.32 fixed point from the current position: integer steps
            // instead of conversions per sample. The chunk is short, so the
            // rounding of the step moves the position by far less than a frame.
            const int64_t base = static_cast<int64_t>(pos);
            const uint64_t step = static_cast<uint64_t>(inc * 4294967296.0);
            uint64_t phase = static_cast<uint64_t>((pos - static_cast<double>(base)) * 4294967296.0);
            constexpr float scale = 1.0f / 4294967296.0f;
            if (v.stereo)
                for (int k = 0; k < safe; ++k, phase += step)
                {
                    const int64_t i = base + static_cast<int64_t>(phase >> 32);
                    const float f = static_cast<float>(phase & 0xFFFFFFFFu) * scale;
                    const float l0 = data.left(i), r0 = data.right(i);
                    outLeft[k * stride] = l0 + f * (data.left(i + 1) - l0);
                    outRight[k * stride] = r0 + f * (data.right(i + 1) - r0);
                }
            else
                for (int k = 0; k < safe; ++k, phase += step)
                {
                    const int64_t i = base + static_cast<int64_t>(phase >> 32);
                    const float f = static_cast<float>(phase & 0xFFFFFFFFu) * scale;
                    const float l0 = data.left(i);
                    outLeft[k * stride] = l0 + f * (data.left(i + 1) - l0);
                }
            done = safe;
            pos = static_cast<double>(base) + static_cast<double>(phase) / 4294967296.0;
        }
    }
    // Checked path: wraps, turns and the end.
    const double loopLength = v.loopEnd - v.loopStart;
    const int64_t lastFrame = static_cast<int64_t>(v.endFrame) - 1;
    for (; done < count; ++done)
    {
        if (v.looping)
        {
            if (v.bidirectional)
            {
                if (pos >= v.loopEnd)
                {
                    pos = 2.0 * v.loopEnd - pos;
                    v.direction = -1;
                }
                else if (pos < v.loopStart && v.direction < 0)
                {
                    pos = 2.0 * v.loopStart - pos;
                    v.direction = 1;
                }
                pos = std::max(v.loopStart, std::min(pos, v.loopEnd - 1e-6));
            }
            else if (v.direction > 0)
                while (pos >= v.loopEnd)
                    pos -= loopLength;
            else
                while (pos < v.loopStart)
                    pos += loopLength;
        }
        else if (pos >= v.endFrame || pos < v.firstFrame || pos < 0.0)
        {
            v.ended = true;
            break;
        }
        const int64_t i = static_cast<int64_t>(pos);
        const float f = static_cast<float>(pos - static_cast<double>(i));
        int64_t next = i + 1;
        if (v.looping && !v.bidirectional && static_cast<double>(next) >= v.loopEnd)
            next = static_cast<int64_t>(static_cast<double>(next) - loopLength);
        const bool nextInside = next <= lastFrame && next >= 0;
        if (i >= v.readable || (nextInside && next >= v.readable))
        {
            v.underrun = true;
            outLeft[done * stride] = 0.0f;
            if (v.stereo)
                outRight[done * stride] = 0.0f;
        }
        else
        {
            const float l0 = data.left(i);
            const float l1 = nextInside ? data.left(next) : 0.0f;
            outLeft[done * stride] = l0 + f * (l1 - l0);
            if (v.stereo)
            {
                const float r0 = data.right(i);
                const float r1 = nextInside ? data.right(next) : 0.0f;
                outRight[done * stride] = r0 + f * (r1 - r0);
            }
        }
        pos += inc * v.direction;
    }
    v.position = pos;
    return done;
}
