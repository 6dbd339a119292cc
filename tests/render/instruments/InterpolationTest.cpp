// The interpolation kernels of the whole-instrument voices: the images a
// pitched sample leaves above its band, per kernel, and each kernel's
// vector form against its scalar one on every sample format.

#include "render/Interpolation.h"
#include "InstrumentFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

// The magnitude of x at frequency hz under a 4-term Blackman-Harris window
// (sidelobes below -92 dB), by direct summation.
double levelAt(const std::vector<float>& x, double hz)
{
    const size_t n = x.size();
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = 2.0 * pi * static_cast<double>(i) / static_cast<double>(n - 1);
        const double w =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        const double phase = 2.0 * pi * hz * static_cast<double>(i) / rate;
        re += w * x[i] * std::cos(phase);
        im -= w * x[i] * std::sin(phase);
    }
    return std::hypot(re, im);
}

// A 1 kHz sine stored at 8 kHz, played at its root key at 48 kHz (a sixth
// of a stored point a sample): the strongest image (7, 9, 15, 17 and 23 kHz)
// against the tone, in dB.
double worstImageDb(Interpolation kind, SampleFormat format, bool vector)
{
    constexpr int storedRate = 8000;
    std::vector<float> tone(storedRate * 4);
    std::vector<int16_t> points(tone.size());
    for (size_t i = 0; i < tone.size(); ++i)
    {
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * pi * 1000.0 * static_cast<double>(i) / storedRate));
        points[i] = static_cast<int16_t>(std::lrint(tone[i] * 32767.0));
    }
    auto sample = std::make_shared<InstrumentSample>();
    sample->data = format == SampleFormat::Int16 ? makeInt16Buffer(points, {}, storedRate)
                                                 : makeMonoBuffer(tone, storedRate);
    sample->sampleRate = storedRate;
    InstrumentRegion region = plainRegion(sample);
    region.rootKey = 60;
    InstrumentVoicePool pool(programOf({region}), rate);
    pool.allowVectorKernel(vector);
    pool.setInterpolation(kind);
    pool.noteOn(0, 60, 1.0f, 0);
    std::vector<float> out = renderLeft(pool, 4096 + 32768, 256);
    out.erase(out.begin(), out.begin() + 4096);
    const double tone1k = levelAt(out, 1000.0);
    double worst = 0.0;
    for (double image : {7000.0, 9000.0, 15000.0, 17000.0, 23000.0})
        worst = std::max(worst, levelAt(out, image));
    return 20.0 * std::log10(worst / tone1k);
}

struct ImageCase
{
    Interpolation kind;
    double above; // the worst image lies between these
    double below;
};

} // namespace

TEST(Interpolation, EachKernelLeavesTheImagesItsOrderAllows)
{
    // Linear: sinc^2 of the image frequency, -34 dB. Cubic (4-point
    // Lagrange): -53 dB, against the -44 dB of FluidSynth's 4-point kernel.
    // Sinc (7 points): the rest of the window, below -72 dB.
    const ImageCase cases[] = {
        {Interpolation::Linear, -36.0, -31.0},
        {Interpolation::Cubic, -56.0, -50.0},
        {Interpolation::Sinc, -110.0, -72.0},
    };
    for (const ImageCase& c : cases)
        for (SampleFormat format : {SampleFormat::Float32, SampleFormat::Int16})
            for (bool vector : {false, true})
            {
                const double db = worstImageDb(c.kind, format, vector);
                SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(c.kind) << " format "
                                                  << static_cast<int>(format) << " vector " << vector);
                EXPECT_GT(db, c.above);
                EXPECT_LT(db, c.below);
                std::printf("kernel %d format %d vector %d: worst image %.1f dB\n", static_cast<int>(c.kind),
                            static_cast<int>(format), vector ? 1 : 0, db);
            }
}

TEST(Interpolation, TheKernelsPassAConstantAndMeetEveryStoredPoint)
{
    for (int r = 0; r <= interpolation::sincPhases; ++r)
    {
        float sum = 0.0f;
        for (float w : interpolation::sincTable[r].w)
            sum += w;
        EXPECT_NEAR(sum, 1.0f, 3e-4f);
    }
    const float points[8] = {0.1f, -0.4f, 0.7f, 0.2f, -0.9f, 0.5f, 0.3f, -0.2f};
    // At f = 0 every kernel gives the point at i.
    EXPECT_FLOAT_EQ(interpolation::interpolate<Interpolation::Linear>(points + 3, 0.0f), points[3]);
    EXPECT_FLOAT_EQ(interpolation::interpolate<Interpolation::Cubic>(points + 2, 0.0f), points[3]);
    EXPECT_NEAR(interpolation::interpolate<Interpolation::Sinc>(points, 0.0f), points[3], 1e-4f);
    // The cubic kernel is exact on a cubic polynomial.
    auto cubic = [](float x) { return 0.5f * x * x * x - x * x + 0.25f * x - 0.1f; };
    const float at[4] = {cubic(-1), cubic(0), cubic(1), cubic(2)};
    for (float f : {0.1f, 0.37f, 0.5f, 0.93f})
        EXPECT_NEAR(interpolation::interpolate<Interpolation::Cubic>(at, f), cubic(f), 1e-5f);
}
