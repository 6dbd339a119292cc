#pragma once
// A stereo reverb: a feedback delay network of sixteen lines with prime
// lengths, each slowly modulated, mixed by a Hadamard matrix (every line
// feeds every other at equal weight, so the echo density grows sixteen-fold
// a pass and no single loop rings), with a low-pass in each loop whose
// gains follow the line's length, so every frequency decays at the same
// rate on every line (no line outlasts the others as a tone). Two series
// all-pass diffusers per side thicken the first echoes.
//
// roomSize, damping, width and level mean what they mean for FluidSynth's
// reverb: roomSize sets the decay time as FluidSynth's does (0: about
// 0.8 s, 0.2: 1 s, 0.5: 1.6 s, 0.8: 3.5 s, 1: about 14 s), damping how much
// faster the highs decay, width the stereo spread of the tail (0 mono, 1
// widest), level the wet gain.
//
// Threads: the constructor allocates every buffer (for rates up to
// maxSampleRate); everything else runs on the audio thread without
// allocating. Denormal-safe without relying on the CPU's flush mode: a DC
// offset far below hearing (1e-20) keeps every value the loop holds normal.

#include <array>
#include <cstdint>
#include <vector>

struct ReverbSettings
{
    bool enabled = false;
    float roomSize = 0.2f;
    float damping = 0.0f;
    float width = 0.5f;
    float level = 0.9f;
};

class FdnReverb
{
public:
    static constexpr int lines = 16;
    static constexpr double maxSampleRate = 192000.0;

    FdnReverb();

    // Audio thread: the delay lengths for this rate (a higher rate than
    // maxSampleRate gets shorter rooms), with the state cleared.
    void setSampleRate(double rate) noexcept;
    double sampleRate() const noexcept { return rate; }
    // Audio thread: the decay, damping and output gains; the state is kept.
    void setSettings(const ReverbSettings& settings) noexcept;

    // Audio thread: adds the wet sound of inLeft/inRight into outLeft/outRight.
    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 int numSamples) noexcept;
    // Audio thread: silence in every line.
    void clear() noexcept;

    // For tests: whether any value the reverb keeps is subnormal.
    bool holdsSubnormals() const noexcept;
    // For tests: the decay time (60 dB) at low and at high frequencies.
    double decaySeconds() const noexcept { return decayLow; }
    double highDecaySeconds() const noexcept { return decayHigh; }

private:
    struct Diffuser
    {
        int length = 1;
        int position = 0;
        int offset = 0; // where its buffer starts in diffuserStore
    };
    float diffuse(Diffuser& stage, float input) noexcept;
    // The read positions and interpolators for the next interval; turns the
    // modulation on by one interval.
    void updateModulation() noexcept;
    // One piece of at most modulationInterval samples at one modulation.
    void processPiece(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                      int length) noexcept;
    static constexpr int modulationInterval = 8;
    void updateGains() noexcept;

    double rate = 0.0;
    ReverbSettings current;
    double decayLow = 0.0;
    double decayHigh = 0.0;

    // Every line in one buffer, each lineCapacity (a power of two) long and
    // lineStride apart, all written at one position. The stagger keeps
    // the lines' current samples out of one another's cache sets (lines a
    // power of two apart would all fall into the same few).
    static constexpr int lineStagger = 16 * 17;
    int lineCapacity = 0;
    int lineStride = 0;
    std::vector<float> lineStore;
    uint32_t writePosition = 0;
    std::array<float, lines> delay{};       // centre delay in samples
    std::array<float, lines> loopGain{};    // the low frequencies' gain per pass
    std::array<float, lines> lowPassPole{}; // gives the highs' gain per pass
    std::array<float, lines> lowPassState{};
    std::array<float, lines> interpolatorState{}; // each read's all-pass output before
    // Each line's modulation: a sine as a rotating phasor.
    std::array<float, lines> modCos{};
    std::array<float, lines> modSin{};
    std::array<float, lines> modStepCos{};
    std::array<float, lines> modStepSin{};
    float modDepth = 0.0f; // samples
    int modulationCountdown = 0;
    std::array<uint32_t, lines> readWhole{};
    std::array<float, lines> allPassCoefficient{};

    static constexpr int diffusersPerSide = 2;
    std::array<Diffuser, 2 * diffusersPerSide> diffusers{};
    std::vector<float> diffuserStore;

    float wetSame = 0.0f;  // a side's own tail into that side
    float wetCross = 0.0f; // the other side's tail into it
};
