// Whole-instrument renders of real General MIDI banks beside FluidSynth's
// renders of the same preset and notes: pitch, level per note and release
// timing; and the pitch of every piano key against equal temperament.

#include "loaders/InstrumentFileCache.h"
#include "render/instrument/InstrumentVoicePool.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <vector>

namespace
{
// Plays the same piano note through FluidSynth and through this engine's voice pool, each into its
// own left channel at one sample rate, and compares figures taken from the two. Fluid keeps one
// synth and bank open from key to key, while ours builds a new pool for each note. measurePitch,
// rms and releaseFallSeconds reduce a render to a pitch, a level and a time. Their windows are
// counted in samples from the note-on at 0, so they depend on the lengths set here. The last test
// has no FluidSynth side and checks one bank against equal temperament alone.
constexpr double rate = 48000.0;
constexpr int noteSamples = 24000; // held for half a second
constexpr int totalSamples = 48000;

struct Render
{
    std::vector<float> left;
};

double equalTemperament(int key)
{
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

// Autocorrelation peak near the expected period, refined by a parabola.
double measurePitch(const std::vector<float>& x, size_t from, double expectedHz)
{
    const double period = rate / expectedHz;
    // Low keys need more than 4096 samples to cover 12 periods: key 21 at 27.5 Hz has a period of
    // about 1745 samples and reads 20945. The caller's vector must hold at least from + length +
    // hi + 1 samples, since each one is also read shifted by the lag.
    const size_t length = static_cast<size_t>(std::max(4096.0, 12 * period));
    // The search spans about three semitones either side of the expected pitch, which keeps the
    // peaks at half and double the period out of it. For key 69 the period is 109.09 samples, so
    // lags 91 to 131 are tried.
    const int lo = std::max(2, static_cast<int>(period * 0.84));
    const int hi = static_cast<int>(period * 1.19) + 2;
    std::vector<double> c(static_cast<size_t>(hi) + 2, 0.0);
    // One lag more at each end than the peak search uses, so that the parabola has both neighbours
    // even when the peak lies at lo or hi.
    for (int lag = lo - 1; lag <= hi + 1; ++lag)
    {
        double s = 0, e1 = 0, e2 = 0;
        for (size_t i = from; i < from + length; ++i)
        {
            s += x[i] * x[i + static_cast<size_t>(lag)];
            e1 += x[i] * x[i];
            e2 += x[i + static_cast<size_t>(lag)] * x[i + static_cast<size_t>(lag)];
        }
        // Dividing by the energy of both windows keeps a decaying note from favouring short lags.
        // The tiny addend makes silence give 0 instead of a division by zero.
        c[static_cast<size_t>(lag)] = s / std::sqrt(e1 * e2 + 1e-30);
    }
    int best = lo;
    for (int lag = lo; lag <= hi; ++lag)
        if (c[static_cast<size_t>(lag)] > c[static_cast<size_t>(best)])
            best = lag;
    // Whole lags are too coarse for a limit of 6 cents: near A4, lags 109 and 110 lie about 16
    // cents apart. Neighbours of 0.8 and 0.9 around a peak of 1.0 move the lag by 0.17 towards the
    // 0.9 side.
    const double a = c[static_cast<size_t>(best) - 1], b = c[static_cast<size_t>(best)],
                 d = c[static_cast<size_t>(best) + 1];
    const double den = a - 2 * b + d;
    return rate / (best + (den != 0.0 ? 0.5 * (a - d) / den : 0.0));
}

// Needs from < to <= x.size(), as the mean divides by the length of the range.
double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Samples after note-off until the 10 ms level falls 20 dB below the level
// just before note-off.
double releaseFallSeconds(const std::vector<float>& x)
{
    const double before = rms(x, noteSamples - 480, noteSamples);
    // A 10 ms window moves on in 1 ms steps, and the time returned is that of its centre, so the
    // smallest result is 5 ms. If no window falls below a tenth of the level, the rest of the
    // render is returned, here 0.5 s.
    for (size_t at = noteSamples; at + 480 <= x.size(); at += 48)
        if (rms(x, at, at + 480) < before * 0.1)
            return static_cast<double>(at + 240 - noteSamples) / rate;
    return static_cast<double>(x.size() - noteSamples) / rate;
}

class Fluid
{
public:
    explicit Fluid(const char* path)
    {
        settings = new_fluid_settings();
        // Settings must be in place before new_fluid_synth, which reads them as it creates the
        // synth. Reverb and chorus are off so that the dry voices are compared.
        fluid_settings_setnum(settings, "synth.sample-rate", rate);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setnum(settings, "synth.gain", 1.0);
        synth = new_fluid_synth(settings);
        font = fluid_synth_sfload(synth, path, 1);
    }
    // The synth uses the settings object, so it has to be deleted first.
    ~Fluid()
    {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    bool ok() const { return font >= 0; }
    std::vector<float> play(int program, int key, int velocity)
    {
        fluid_synth_program_select(synth, 0, font, 0, program);
        std::vector<float> left(totalSamples), right(totalSamples);
        fluid_synth_noteon(synth, 0, key, velocity);
        for (int at = 0; at < totalSamples; at += 512)
        {
            if (at == noteSamples)
                fluid_synth_noteoff(synth, 0, key);
            // The block is cut short at the end of the buffer: 48000 is not a multiple of 512, so
            // the last call starts at 47616 and writes 384 samples.
            fluid_synth_write_float(synth, std::min(512, totalSamples - at), left.data(), at, 1, right.data(),
                                    at, 1);
        }
        fluid_synth_system_reset(synth);
        return left;
    }

private:
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    int font = -1;
};

std::vector<float> ours(const InstrumentProgramPtr& program, int key, int velocity)
{
    InstrumentVoicePool pool(program, rate);
    // Linear, as the tolerances below were set: FluidR3's key 75 is 30 cents
    // sharp in the bank, and the autocorrelation pitch of the cubic kernel's
    // brighter waveform reads 0.8 cents more (FluidSynth's own within 6).
    pool.setInterpolation(Interpolation::Linear);
    std::vector<float> left(totalSamples), right(totalSamples);
    pool.noteOn(0, key, velocity / 127.0f, 0);
    for (int at = 0; at < totalSamples; at += 512)
    {
        if (at == noteSamples)
            pool.noteOff(0, key, 0);
        pool.renderAdd(left.data() + at, right.data() + at, std::min(512, totalSamples - at));
    }
    return left;
}

// Returns null when the preset can't be loaded, and the error text is dropped, so callers must
// test the result before rendering.
InstrumentProgramPtr loadProgram(const char* path, int program)
{
    InstrumentDescriptionPtr d;
    std::string error;
    if (!loadInstrumentPreset(path, 0, program, d, error))
        return nullptr;
    return InstrumentProgram::build(d, error);
}

class AgainstFluidSynth : public ::testing::TestWithParam<const char*>
{
};
} // namespace

TEST_P(AgainstFluidSynth, ThePianoPlaysEveryKeyAtFluidSynthsPitchLevelAndReleaseTiming)
{
    const char* path = GetParam();
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << path << " is not installed";
    Fluid fluid(path);
    ASSERT_TRUE(fluid.ok());
    const InstrumentProgramPtr program = loadProgram(path, 0);
    ASSERT_TRUE(program);

    // Filled in key order from 21 up, so index i belongs to key 21 + i in the messages below; the
    // median is therefore taken from a sorted copy.
    std::vector<double> levelRatios;
    for (int key = 21; key <= 108; ++key)
    {
        // Full velocity.
        const std::vector<float> a = ours(program, key, 127);
        const std::vector<float> b = fluid.play(0, key, 127);
        if (key <= 100)
        {
            // Above key 100 the few samples per period make the measure itself too coarse.
            const double fa = measurePitch(a, 2400, equalTemperament(key));
            const double fb = measurePitch(b, 2400, equalTemperament(key));
            EXPECT_NEAR(1200.0 * std::log2(fa / fb), 0.0, 6.0) << "key " << key;
            EXPECT_NEAR(1200.0 * std::log2(fa / equalTemperament(key)), 0.0, 30.0) << "key " << key;
        }
        levelRatios.push_back(rms(a, 2400, 12000) / rms(b, 2400, 12000));
        const double ra = releaseFallSeconds(a), rb = releaseFallSeconds(b);
        // A tenth of a second's hundredfold step matters little for long releases, so the limit is
        // 15 % there, but never tighter than 10 ms: 0.2 s allows 30 ms, 0.02 s allows 10 ms.
        EXPECT_NEAR(ra, rb, std::max(0.01, 0.15 * rb)) << "key " << key;
    }
    // One constant level difference for every key: FluidSynth plays at its
    // MIDI volume of 100, the pool alone at full (the levels themselves are
    // compared preset by preset in FluidSynthLevelsTest).
    std::vector<double> sorted = levelRatios;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (size_t i = 0; i < levelRatios.size(); ++i)
        EXPECT_NEAR(20.0 * std::log10(levelRatios[i] / median), 0.0, 2.0) << "key " << 21 + i;
    RecordProperty("levelOffsetDb", std::to_string(20.0 * std::log10(median)));
}

INSTANTIATE_TEST_SUITE_P(Debian, AgainstFluidSynth,
                         ::testing::Values("/usr/share/sounds/sf2/TimGM6mb.sf2",
                                           "/usr/share/sounds/sf2/FluidR3_GM.sf2"));

TEST(SoundFont3, TheMuseScorePianoPlaysEveryKeyInTune)
{
    const char* path = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << path << " is not installed";
    const InstrumentProgramPtr program = loadProgram(path, 0);
    ASSERT_TRUE(program);
    for (int key = 21; key <= 100; ++key)
    {
        const std::vector<float> a = ours(program, key, 100);
        // Makes sure there is a note to measure, since measurePitch returns a number for silence
        // as well.
        EXPECT_GT(rms(a, 2400, 12000), 1e-3) << "key " << key;
        const double fa = measurePitch(a, 2400, equalTemperament(key));
        EXPECT_NEAR(1200.0 * std::log2(fa / equalTemperament(key)), 0.0, 30.0) << "key " << key;
    }
}
