/*
 * Steps the envelopes and LFOs of a voice and works out its filter coefficients. An envelope is a
 * stage, a level, a step per sample and the samples remaining: enter sets these for a stage, and
 * fill uses them up and calls enter again when a stage runs out. The level carries over into a
 * release, which therefore starts from wherever the envelope stood. Stage lengths are in samples,
 * and volume envelopes fall by a constant ratio where the others fall in a straight line.
 */
#include "render/instrument/InstrumentVoicePool.h"

#include "loaders/InstrumentModulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr double silentLevel = 1e-5; // -100 dB: a voice this quiet has ended
constexpr double pi = 3.14159265358979323846;
} // namespace

// ---- Envelope ---------------------------------------------------------------

void InstrumentVoicePool::Envelope::enter(Stage next) noexcept
{
    // A stage whose length rounds to zero takes no sample: the loop goes straight on to the next,
    // so on return the stage either has samples remaining or is Done. A length of 0.4 is skipped,
    // 0.5 lasts one sample.
    for (;;)
    {
        stage = next;
        exponential = false;
        step = 0.0;
        switch (stage)
        {
        case Delay:
            level = 0.0;
            remaining = static_cast<int64_t>(delay + 0.5);
            if (remaining > 0)
                return;
            next = Attack;
            continue;
        case Attack:
            remaining = static_cast<int64_t>(attack + 0.5);
            if (remaining > 0)
            {
                step = (1.0 - level) / static_cast<double>(remaining);
                return;
            }
            level = 1.0;
            next = Hold;
            continue;
        case Hold:
            level = 1.0;
            remaining = static_cast<int64_t>(hold + 0.5);
            if (remaining > 0)
                return;
            next = Decay;
            continue;
        case Decay:
        {
            if (sustain >= 1.0)
            {
                next = Sustain;
                continue;
            }
            double length;
            if (volume)
            {
                // The floor keeps log10 finite for a sustain of 0. With FullScale timing, decay is
                // the time of a 100 dB fall: a sustain of 0.1 (-20 dB) with a decay of 1000
                // samples takes 200, each multiplying the level by 10^(-1/200), about 0.9886.
                const double targetDb = 20.0 * std::log10(std::max(sustain, silentLevel));
                length = timing == EnvelopeTiming::FullScale ? decay * (-targetDb) / 100.0 : decay;
                if (length >= 1.0)
                {
                    exponential = true;
                    step = std::pow(10.0, targetDb / 20.0 / length);
                }
            }
            else
            {
                length = timing == EnvelopeTiming::FullScale ? decay * (1.0 - sustain) : decay;
                if (length >= 1.0)
                    step = (sustain - 1.0) / length;
            }
            // A length from 0.5 up to 1 still lasts one sample, with the step left at 0; entering
            // Sustain then sets the level.
            remaining = static_cast<int64_t>(length + 0.5);
            if (remaining > 0)
                return;
            next = Sustain;
            continue;
        }
        case Sustain:
            level = sustain;
            // Only a volume envelope ends at a silent sustain; another kind holds its level, even
            // 0.
            if (volume && sustain <= silentLevel)
            {
                next = Done;
                continue;
            }
            remaining = std::numeric_limits<int64_t>::max();
            return;
        case Release:
        {
            double length;
            if (volume)
            {
                if (level <= silentLevel)
                {
                    next = Done;
                    continue;
                }
                const bool fullScale = timing == EnvelopeTiming::FullScale;
                // The fall runs from the present level to the bottom of the range, so with
                // FullScale timing a release from 0.1 covers 80 dB in 0.8 of the release time.
                const double fallDb = 20.0 * std::log10(level) + (fullScale ? 100.0 : releaseRangeDb);
                if (fallDb <= 0.0)
                {
                    next = Done;
                    continue;
                }
                length = fullScale ? release * fallDb / 100.0 : release;
                if (length >= 1.0)
                {
                    exponential = true;
                    step = std::pow(10.0, -fallDb / 20.0 / length);
                }
            }
            else
            {
                length = timing == EnvelopeTiming::FullScale ? release * level : release;
                if (length >= 1.0)
                    step = -level / length;
            }
            remaining = static_cast<int64_t>(length + 0.5);
            if (remaining > 0)
                return;
            next = Done;
            continue;
        }
        case Done:
            level = 0.0;
            remaining = 0;
            return;
        }
    }
}

// Writes up to n levels, or with a null out only moves the envelope on, crossing stages as needed.
// Returns less than n when Done is reached first; the rest of out is then left unwritten.
int InstrumentVoicePool::Envelope::fill(float* out, int n) noexcept
{
    int done = 0;
    while (done < n && stage != Done)
    {
        const int k = static_cast<int>(std::min<int64_t>(n - done, remaining));
        if (out != nullptr)
        {
            float* o = out + done;
            if (step == (exponential ? 1.0 : 0.0))
                std::fill(o, o + k, static_cast<float>(level));
            else
            {
                // Floats within a chunk; the level itself moves on in double.
                float v = static_cast<float>(level);
                const float f = static_cast<float>(step);
                if (exponential)
                    for (int i = 0; i < k; ++i, v *= f)
                        o[i] = v;
                else
                    for (int i = 0; i < k; ++i, v += f)
                        o[i] = v;
                level = exponential ? level * std::pow(step, k) : level + step * k;
            }
        }
        else if (exponential)
        {
            // pow runs again only when the chunk length or the step changes, so equal chunks
            // within one exponential stage share the factor.
            if (k != powerSteps || step != powerBase)
            {
                powerSteps = k;
                powerBase = step;
                power = std::pow(step, k);
            }
            level *= power;
        }
        else
            level += step * k;
        if (!volume)
            level = std::max(0.0, std::min(1.0, level));
        done += k;
        remaining -= k;
        if (remaining <= 0)
        {
            switch (stage)
            {
            case Delay:
                enter(Attack);
                break;
            case Attack:
                // Drops the rounding gathered over the ramp, since the decay's step is worked out
                // for a fall from exactly 1.
                level = 1.0;
                enter(Hold);
                break;
            case Hold:
                enter(Decay);
                break;
            case Decay:
                enter(Sustain);
                break;
            case Release:
                enter(Done);
                break;
            default:
                break;
            }
        }
    }
    return done;
}

// ---- LFO --------------------------------------------------------------------

void InstrumentVoicePool::Lfo::advance(int n) noexcept
{
    if (increment <= 0.0)
        return;
    if (delay > 0)
    {
        // The delay uses up its share of the chunk first: with 40 samples of delay left and n at
        // 64, the phase advances by 24.
        const int64_t used = std::min<int64_t>(delay, n);
        delay -= used;
        n -= static_cast<int>(used);
    }
    phase += increment * n;
    phase -= std::floor(phase);
}

// ---- Filter -----------------------------------------------------------------

void InstrumentVoicePool::setFilter(Voice& v, double modCents) noexcept
{
    // The stored cents change only when the coefficients do, so a slow drift adds up until it
    // reaches a whole cent.
    if (std::fabs(modCents - v.lastCutoffCents) < 1.0)
        return;
    v.lastCutoffCents = modCents;
    double fc = v.cutoffHz * (modCents != 0.0 ? std::exp2(modCents / 1200.0) : 1.0);
    // The upper limit keeps fc under half the output rate, where the formulas below hold.
    fc = std::max(5.0, std::min(fc, 0.45 * outputRate));
    if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
    {
        v.b0 = static_cast<float>(1.0 - std::exp(-2.0 * pi * fc / outputRate));
        return;
    }
    const double w = 2.0 * pi * fc / outputRate;
    const double alpha = std::sin(w) / (2.0 * v.filterQ);
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    // Dividing by a0 saves the per-sample loop a division. The feedforward terms are in the ratio
    // 1:2:1, and the gain at 0 Hz comes out as 1.
    v.b1 = static_cast<float>((1.0 - cw) / a0);
    v.b0 = v.b1 * 0.5f;
    v.b2 = v.b0;
    v.a1 = static_cast<float>(-2.0 * cw / a0);
    v.a2 = static_cast<float>((1.0 - alpha) / a0);
}

// Only the value handed out is curved during a convex attack; level itself stays linear, and so
// does what fill writes.
double InstrumentVoicePool::Envelope::output() const noexcept
{
    return convexAttack && stage == Attack ? modulation::convex(127.0 * level) : level;
}
