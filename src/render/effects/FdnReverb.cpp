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
        length = std::clamp(length, 4 * modulationInterval, limit);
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
    modDepth =
        static_cast<float>(std::min(maxModulation, static_cast<double>(delay[0]) - modulationInterval - 2.0));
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
    // The delays move at a control rate: slowly enough (a few hundredths
    // of a sample per interval) that each read's interpolator may keep its
    // coefficient for an interval, which renders as one piece.
    for (int done = 0; done < numSamples;)
    {
        if (modulationCountdown == 0)
        {
            updateModulation();
            modulationCountdown = modulationInterval;
        }
        const int length = std::min(modulationCountdown, numSamples - done);
        processPiece(inLeft + done, inRight + done, outLeft + done, outRight + done, length);
        modulationCountdown -= length;
        done += length;
    }
    // The phasors keep their length (rounding would let it drift).
    for (size_t i = 0; i < lines; ++i)
    {
        const float norm = 1.5f - 0.5f * (modCos[i] * modCos[i] + modSin[i] * modSin[i]);
        modCos[i] *= norm;
        modSin[i] *= norm;
    }
}

void FdnReverb::processPiece(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                             int length) noexcept
{
    // Every line reads further back than a piece is long, so a piece reads
    // all its samples before it writes any, line by line and then sample by
    // sample across the lines.
    float* const store = lineStore.data();
    const uint32_t mask = static_cast<uint32_t>(lineCapacity - 1);
    const size_t stride = static_cast<size_t>(lineStride);
    float left[modulationInterval];
    float right[modulationInterval];
    for (int t = 0; t < length; ++t)
    {
        // The offset goes in ahead of the diffusers, which hold values too.
        float l = inLeft[t] * inputScale + antiDenormal;
        float r = inRight[t] * inputScale + antiDenormal;
        for (int stage = 0; stage < diffusersPerSide; ++stage)
        {
            l = diffuse(diffusers[static_cast<size_t>(stage)], l);
            r = diffuse(diffusers[static_cast<size_t>(diffusersPerSide + stage)], r);
        }
        left[t] = l;
        right[t] = r;
    }
    float z[lines][modulationInterval];
    for (size_t k = 0; k < lines; ++k)
    {
        // The modulated read through a first-order all-pass interpolator:
        // unlike a linear one it keeps every frequency's level, so the
        // highs decay only as damping says. Then the loop's low-pass.
        const float* line = store + k * stride;
        const uint32_t from = writePosition - readWhole[k];
        const float eta = allPassCoefficient[k];
        const float pole = lowPassPole[k];
        const float gain = loopGain[k];
        float interpolated = interpolatorState[k];
        float lowPassed = lowPassState[k];
        for (int t = 0; t < length; ++t)
        {
            const uint32_t at = from + static_cast<uint32_t>(t);
            const float a = line[at & mask];
            const float b = line[(at - 1u) & mask];
            interpolated = eta * (a - interpolated) + b;
            lowPassed = interpolated + pole * (lowPassed - interpolated);
            z[k][t] = gain * lowPassed;
        }
        interpolatorState[k] = interpolated;
        lowPassState[k] = lowPassed;
    }
    float wetLeft[modulationInterval] = {};
    float wetRight[modulationInterval] = {};
    for (size_t k = 0; k < lines; ++k)
        for (int t = 0; t < length; ++t)
        {
            wetLeft[t] += leftTaps[k] * z[k][t];
            wetRight[t] += rightTaps[k] * z[k][t];
        }
    // The Hadamard matrix, scaled to be orthogonal, on every sample.
    for (size_t span = 1; span < lines; span *= 2)
        for (size_t start = 0; start < lines; start += 2 * span)
            for (size_t k = start; k < start + span; ++k)
                for (int t = 0; t < length; ++t)
                {
                    const float a = z[k][t];
                    const float b = z[k + span][t];
                    z[k][t] = a + b;
                    z[k + span][t] = a - b;
                }
    for (size_t k = 0; k < lines; ++k)
    {
        float* line = store + k * stride;
        const float sign = inputSigns[k];
        const float* input = (k & 1) != 0 ? right : left;
        for (int t = 0; t < length; ++t)
            line[(writePosition + static_cast<uint32_t>(t)) & mask] = 0.25f * z[k][t] + sign * input[t];
    }
    writePosition = (writePosition + static_cast<uint32_t>(length)) & mask;
    for (int t = 0; t < length; ++t)
    {
        outLeft[t] += wetSame * wetLeft[t] + wetCross * wetRight[t];
        outRight[t] += wetSame * wetRight[t] + wetCross * wetLeft[t];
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
