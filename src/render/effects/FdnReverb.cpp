#include "render/effects/FdnReverb.h"

#include <algorithm>
#include <cmath>

namespace
{
// The lines' lengths spread evenly on a log scale over this span, each then
// moved to a prime number of samples, so that no two share a period.
constexpr double shortestLineSeconds = 0.0071;
constexpr double longestLineSeconds = 0.0413;
// The loop length a room size's feedback refers to: with it, the decay
// times follow FluidSynth 2.3's within about 10 % (measured: 0.73, 1.05,
// 1.73, 3.6 and 12.5 s at room sizes 0, 0.2, 0.5, 0.8 and 1).
constexpr double decayReferenceSeconds = 0.04;
constexpr double modulationSeconds = 0.0009; // peak excursion of each line
constexpr double slowestModulationHz = 0.11;
constexpr double fastestModulationHz = 0.97;
constexpr float diffuserGain = 0.5f;
constexpr std::array<double, 4> diffuserSeconds{0.0023, 0.0059, 0.0027, 0.0067}; // left pair, right pair
constexpr float antiDenormal = 1.0e-20f;
// The input reaches half of the lines from each side; the output taps are
// two orthogonal sign patterns, so both sides hear every line but
// uncorrelated.
constexpr std::array<float, FdnReverb::lines> inputSigns{1, 1,  -1, 1, 1,  -1, -1, -1,
                                                         1, -1, 1,  1, -1, 1,  -1, -1};
constexpr std::array<float, FdnReverb::lines> leftTaps{1, -1, 1, 1, -1, 1, 1, -1, -1, 1, -1, 1, 1, 1, -1, -1};
constexpr std::array<float, FdnReverb::lines> rightTaps{1, 1,  -1, 1, 1,  1, -1, -1,
                                                        1, -1, -1, 1, -1, 1, 1,  -1};
// Scales the taps so that the tail at FluidSynth's default settings carries
// about the energy of FluidSynth's own for the same send.
constexpr float outputScale = 1.2f;
constexpr float inputScale = 0.35355339f; // 1/sqrt(8): each side feeds eight lines

bool isPrime(int value) noexcept
{
    if (value < 2)
        return false;
    for (int divisor = 2; divisor * divisor <= value; ++divisor)
        if (value % divisor == 0)
            return false;
    return true;
}

int nextPrime(int value) noexcept
{
    while (!isPrime(value))
        ++value;
    return value;
}

int powerOfTwoAtLeast(int value) noexcept
{
    int result = 1;
    while (result < value)
        result *= 2;
    return result;
}

// Freeverb's comb feedback for a room size, 0.7 to 0.98.
double feedbackOf(float roomSize) noexcept
{
    return 0.7 + 0.28 * static_cast<double>(roomSize);
}

// In place: the 16-point Hadamard transform, scaled to be orthogonal.
inline void hadamard16(float* v) noexcept
{
    for (int stride = 1; stride < FdnReverb::lines; stride *= 2)
        for (int start = 0; start < FdnReverb::lines; start += 2 * stride)
            for (int i = start; i < start + stride; ++i)
            {
                const float a = v[i];
                const float b = v[i + stride];
                v[i] = a + b;
                v[i + stride] = a - b;
            }
    for (int i = 0; i < FdnReverb::lines; ++i)
        v[i] *= 0.25f;
}
} // namespace

FdnReverb::FdnReverb()
{
    const int longest = static_cast<int>(std::ceil(longestLineSeconds * 1.03 * maxSampleRate +
                                                   modulationSeconds * maxSampleRate)) +
                        8;
    lineCapacity = powerOfTwoAtLeast(longest);
    lineStride = lineCapacity + lineStagger;
    lineStore.assign(static_cast<size_t>(lineStride) * lines, 0.0f);
    int diffuserTotal = 0;
    for (double seconds : diffuserSeconds)
        diffuserTotal += static_cast<int>(std::ceil(seconds * maxSampleRate)) + 1;
    diffuserStore.assign(static_cast<size_t>(diffuserTotal), 0.0f);
    setSampleRate(48000.0);
}

void FdnReverb::setSampleRate(double newRate) noexcept
{
    rate = newRate > 0.0 ? newRate : 48000.0;
    const double ratio = longestLineSeconds / shortestLineSeconds;
    const double maxModulation = modulationSeconds * std::min(rate, maxSampleRate);
    const int limit = lineCapacity - 4 - static_cast<int>(std::ceil(maxModulation));
    for (int i = 0; i < lines; ++i)
    {
        const double seconds = shortestLineSeconds * std::pow(ratio, static_cast<double>(i) / (lines - 1));
        int length = nextPrime(static_cast<int>(std::lround(seconds * rate)));
        length = std::clamp(length, 8, limit);
        delay[static_cast<size_t>(i)] = static_cast<float>(length);
        // Rates spread over the span on a log scale, in an order unrelated
        // to the lengths.
        const int slot = (i * 7) % lines;
        const double hz = slowestModulationHz * std::pow(fastestModulationHz / slowestModulationHz,
                                                         static_cast<double>(slot) / (lines - 1));
        const double step = 2.0 * 3.141592653589793 * hz / rate * modulationInterval;
        modStepCos[static_cast<size_t>(i)] = static_cast<float>(std::cos(step));
        modStepSin[static_cast<size_t>(i)] = static_cast<float>(std::sin(step));
    }
    modDepth = static_cast<float>(std::min(maxModulation, static_cast<double>(delay[0]) - 2.0));
    int offset = 0;
    for (size_t stage = 0; stage < diffusers.size(); ++stage)
    {
        const int capacity = static_cast<int>(std::ceil(diffuserSeconds[stage] * maxSampleRate)) + 1;
        diffusers[stage].offset = offset;
        diffusers[stage].length =
            std::clamp(static_cast<int>(std::lround(diffuserSeconds[stage] * rate)), 1, capacity);
        offset += capacity;
    }
    updateGains();
    clear();
}

void FdnReverb::setSettings(const ReverbSettings& settings) noexcept
{
    current = settings;
    updateGains();
}

void FdnReverb::updateGains() noexcept
{
    const float roomSize = std::clamp(current.roomSize, 0.0f, 1.0f);
    const float damping = std::clamp(current.damping, 0.0f, 1.0f);
    const float width = std::clamp(current.width, 0.0f, 1.0f);
    const float level = std::max(current.level, 0.0f);
    const double feedback = feedbackOf(roomSize);
    // Freeverb's damping filter at a comb of the mean length: its gain at
    // the highest frequencies each pass.
    const double dampingPole = 0.4 * static_cast<double>(damping);
    const double highRatio = (1.0 - dampingPole) / (1.0 + dampingPole);
    decayLow = 3.0 * decayReferenceSeconds / -std::log10(feedback);
    decayHigh = 3.0 * decayReferenceSeconds / -std::log10(feedback * highRatio);
    for (size_t i = 0; i < lines; ++i)
    {
        const double seconds = static_cast<double>(delay[i]) / rate;
        const double low = std::pow(10.0, -3.0 * seconds / decayLow);
        const double high = std::pow(10.0, -3.0 * seconds / decayHigh);
        const double r = high / low;
        loopGain[i] = static_cast<float>(low);
        lowPassPole[i] = static_cast<float>((1.0 - r) / (1.0 + r));
    }
    wetSame = level * outputScale * (1.0f + width) * 0.5f;
    wetCross = level * outputScale * (1.0f - width) * 0.5f;
}

void FdnReverb::clear() noexcept
{
    std::fill(lineStore.begin(), lineStore.end(), 0.0f);
    std::fill(diffuserStore.begin(), diffuserStore.end(), 0.0f);
    lowPassState.fill(0.0f);
    interpolatorState.fill(0.0f);
    for (size_t i = 0; i < lines; ++i)
    {
        // Phases spread over the turn, so the lines never move together.
        const double phase = 2.0 * 3.141592653589793 * static_cast<double>(i) / lines;
        modCos[i] = static_cast<float>(std::cos(phase));
        modSin[i] = static_cast<float>(std::sin(phase));
    }
    for (Diffuser& stage : diffusers)
        stage.position = 0;
    writePosition = 0;
    modulationCountdown = 0;
}

float FdnReverb::diffuse(Diffuser& stage, float input) noexcept
{
    float* const buffer = diffuserStore.data() + stage.offset;
    const float delayed = buffer[stage.position];
    const float v = input + diffuserGain * delayed;
    buffer[stage.position] = v;
    if (++stage.position >= stage.length)
        stage.position = 0;
    return delayed - diffuserGain * v;
}

void FdnReverb::updateModulation() noexcept
{
    for (size_t k = 0; k < lines; ++k)
    {
        const float at = delay[k] + modDepth * modSin[k];
        const int whole = static_cast<int>(at);
        const float fraction = at - static_cast<float>(whole);
        readWhole[k] = static_cast<uint32_t>(whole);
        allPassCoefficient[k] = (1.0f - fraction) / (1.0f + fraction);
        // The phasor turns by one interval's step.
        const float c = modCos[k];
        const float s = modSin[k];
        modCos[k] = c * modStepCos[k] - s * modStepSin[k];
        modSin[k] = s * modStepCos[k] + c * modStepSin[k];
    }
}

void FdnReverb::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                        int numSamples) noexcept
{
    float* const store = lineStore.data();
    const uint32_t mask = static_cast<uint32_t>(lineCapacity - 1);
    const size_t capacity = static_cast<size_t>(lineStride);
    float z[lines];
    for (int n = 0; n < numSamples; ++n)
    {
        // The delays move at a control rate: slowly enough (a few
        // hundredths of a sample per interval) that the interpolator's
        // coefficient may stay for an interval.
        if (modulationCountdown-- == 0)
        {
            modulationCountdown = modulationInterval - 1;
            updateModulation();
        }
        // The offset goes in ahead of the diffusers, which hold values too.
        float left = inLeft[n] * inputScale + antiDenormal;
        float right = inRight[n] * inputScale + antiDenormal;
        for (int stage = 0; stage < diffusersPerSide; ++stage)
        {
            left = diffuse(diffusers[static_cast<size_t>(stage)], left);
            right = diffuse(diffusers[static_cast<size_t>(diffusersPerSide + stage)], right);
        }

        for (size_t k = 0; k < lines; ++k)
        {
            // The modulated read through a first-order all-pass
            // interpolator: unlike a linear one it keeps every frequency's
            // level, so the highs decay only as damping says.
            const float* line = store + k * capacity;
            const float a = line[(writePosition - readWhole[k]) & mask];
            const float b = line[(writePosition - readWhole[k] - 1u) & mask];
            const float read = allPassCoefficient[k] * (a - interpolatorState[k]) + b;
            interpolatorState[k] = read;
            lowPassState[k] = read + lowPassPole[k] * (lowPassState[k] - read);
            z[k] = loopGain[k] * lowPassState[k];
        }
        float wetLeft = 0.0f;
        float wetRight = 0.0f;
        for (size_t k = 0; k < lines; ++k)
        {
            wetLeft += leftTaps[k] * z[k];
            wetRight += rightTaps[k] * z[k];
        }
        hadamard16(z);
        const size_t at = writePosition & mask;
        for (size_t k = 0; k < lines; k += 2)
        {
            store[k * capacity + at] = z[k] + inputSigns[k] * left;
            store[(k + 1) * capacity + at] = z[k + 1] + inputSigns[k + 1] * right;
        }
        writePosition = (writePosition + 1u) & mask;
        outLeft[n] += wetSame * wetLeft + wetCross * wetRight;
        outRight[n] += wetSame * wetRight + wetCross * wetLeft;
    }
    // The phasors keep their length (rounding would let it drift).
    for (size_t i = 0; i < lines; ++i)
    {
        const float norm = 1.5f - 0.5f * (modCos[i] * modCos[i] + modSin[i] * modSin[i]);
        modCos[i] *= norm;
        modSin[i] *= norm;
    }
}

bool FdnReverb::holdsSubnormals() const noexcept
{
    auto subnormal = [](float value) { return std::fpclassify(value) == FP_SUBNORMAL; };
    return std::any_of(lineStore.begin(), lineStore.end(), subnormal) ||
           std::any_of(diffuserStore.begin(), diffuserStore.end(), subnormal) ||
           std::any_of(lowPassState.begin(), lowPassState.end(), subnormal) ||
           std::any_of(interpolatorState.begin(), interpolatorState.end(), subnormal);
}
