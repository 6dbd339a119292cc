#pragma once
// A stereo chorus: the send's mono sum in one delay line, read by up to
// maxVoices taps whose delays a sine moves (each tap's phase a voices-th of
// a turn after the one before), the taps spread from left to right at equal
// power. Cubic (Hermite) reads, so the moving taps add no zipper noise.
//
// The settings mean what FluidSynth's chorus settings mean: voices (its
// "nr"), level (output gain of the sum of voices), speed (Hz of the sine),
// depth (milliseconds, peak to peak, of the delay's swing around its
// centre).
//
// Threads: the constructor allocates the line (for rates up to
// maxSampleRate); everything else runs on the audio thread without
// allocating.

#include <array>
#include <vector>

struct ChorusSettings
{
    bool enabled = false;
    int voices = 3;
    float level = 2.0f;
    float speed = 0.3f;
    float depth = 8.0f;
};

class StereoChorus
{
public:
    static constexpr int maxVoices = 99;
    static constexpr double maxSampleRate = 192000.0;
    static constexpr float maxDepthMs = 256.0f;
    // The shortest delay a tap reaches, past the interpolator's reach.
    static constexpr double minimumDelaySeconds = 0.0015;

    StereoChorus();

    // Audio thread: the state is cleared.
    void setSampleRate(double rate) noexcept;
    double sampleRate() const noexcept { return rate; }
    // Audio thread: the taps keep their phases where the voice count stays.
    void setSettings(const ChorusSettings& settings) noexcept;

    // Audio thread: adds the chorus of inLeft/inRight into outLeft/outRight.
    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 int numSamples) noexcept;
    void clear() noexcept;

    // For tests: the delay of tap voice now, in samples.
    double tapDelaySamples(int voice) const noexcept;
    bool holdsSubnormals() const noexcept;

private:
    void updateTaps(bool resetPhases) noexcept;

    double rate = 48000.0;
    ChorusSettings current;
    int voices = 0;
    std::vector<float> line;
    int capacity = 0; // a power of two
    unsigned position = 0;
    double centre = 0.0; // samples
    double swing = 0.0;  // samples, half the peak-to-peak depth
    double phase = 0.0;  // of voice 0, in turns
    double phaseStep = 0.0;
    std::array<float, maxVoices> gainLeft{};
    std::array<float, maxVoices> gainRight{};
};
