#pragma once
// FluidSynth (libfluidsynth) as the reference renderer beside this engine's
// whole-instrument voice pool: the same preset, the same notes and
// controllers, stereo renders of both, and the measures the comparisons use.

#include "loaders/InstrumentFileCache.h"
#include "render/instrument/InstrumentVoicePool.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace reference
{
constexpr double rate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;
    explicit Stereo(size_t n = 0) : left(n), right(n) {}
};

inline double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0;
    to = std::min(to, x.size());
    for (size_t i = from; i < to; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0.0;
}

// Power of both channels over [from, to), in dB.
inline double levelDb(const Stereo& s, size_t from, size_t to)
{
    const double l = rms(s.left, from, to), r = rms(s.right, from, to);
    return 10.0 * std::log10(l * l + r * r + 1e-30);
}

// Both channels through a 2nd-order low-pass at hz (RBJ, Q 0.707): the
// level rules compared apart from how each engine interpolates above it.
inline Stereo lowPassed(const Stereo& in, double hz)
{
    const double w = 2.0 * 3.14159265358979323846 * hz / rate, alpha = std::sin(w) / (2.0 * 0.7071);
    const double a0 = 1.0 + alpha, b1 = (1.0 - std::cos(w)) / a0, b0 = b1 / 2.0, a1 = -2.0 * std::cos(w) / a0,
                 a2 = (1.0 - alpha) / a0;
    Stereo out(in.left.size());
    for (int side = 0; side < 2; ++side)
    {
        const std::vector<float>& x = side == 0 ? in.left : in.right;
        std::vector<float>& y = side == 0 ? out.left : out.right;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double v = b0 * x[i] + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x[i];
            y2 = y1;
            y1 = v;
            y[i] = static_cast<float>(v);
        }
    }
    return out;
}

inline double toDb(double ratio)
{
    return 20.0 * std::log10(std::max(ratio, 1e-30));
}

// What happens to a channel while a render runs: at sample `at`, call
// `apply` on the engine (controller moves, note-offs).
struct Step
{
    int at = 0;
    std::function<void(fluid_synth_t*)> fluid;
    std::function<void(InstrumentVoicePool&)> ours;
};

class Fluid
{
public:
    explicit Fluid(const char* path)
    {
        settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", rate);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setnum(settings, "synth.gain", 1.0);
        fluid_settings_setint(settings, "synth.polyphony", 256);
        synth = new_fluid_synth(settings);
        font = path != nullptr ? fluid_synth_sfload(synth, path, 1) : -1;
    }
    Fluid(const Fluid&) = delete;
    Fluid& operator=(const Fluid&) = delete;
    ~Fluid()
    {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    bool ok() const { return font >= 0; }
    fluid_synth_t* get() { return synth; }

    // Renders samples frames of channel 0 with bank:program selected, the
    // steps applied at their sample (rounded down to 64-frame blocks, the
    // control rate of both engines).
    Stereo render(int bank, int program, int samples, const std::vector<Step>& steps)
    {
        fluid_synth_system_reset(synth);
        fluid_synth_bank_select(synth, 0, static_cast<unsigned>(bank));
        fluid_synth_program_select(synth, 0, font, static_cast<unsigned>(bank),
                                   static_cast<unsigned>(program));
        Stereo out(static_cast<size_t>(samples));
        size_t next = 0;
        for (int at = 0; at < samples; at += 64)
        {
            while (next < steps.size() && steps[next].at <= at)
                if (steps[next++].fluid)
                    steps[next - 1].fluid(synth);
            fluid_synth_write_float(synth, std::min(64, samples - at), out.left.data(), at, 1,
                                    out.right.data(), at, 1);
        }
        // Silenced at once, and the silence rendered: FluidSynth applies
        // it at its next block, and a voice left over would sound into the
        // next render.
        fluid_synth_all_sounds_off(synth, -1);
        std::vector<float> scratch(1024);
        fluid_synth_write_float(synth, 512, scratch.data(), 0, 1, scratch.data(), 512, 1);
        return out;
    }

private:
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    int font = -1;
};

inline InstrumentProgramPtr loadProgram(const char* path, int bank, int program)
{
    InstrumentDescriptionPtr d;
    std::string error;
    if (!loadInstrumentPreset(path, bank, program, d, error))
        return nullptr;
    return InstrumentProgram::build(d, error);
}

inline Stereo renderOurs(const InstrumentProgramPtr& program, int samples, const std::vector<Step>& steps)
{
    InstrumentVoicePool pool(program, rate);
    Stereo out(static_cast<size_t>(samples));
    size_t next = 0;
    for (int at = 0; at < samples; at += 64)
    {
        while (next < steps.size() && steps[next].at <= at)
            if (steps[next++].ours)
                steps[next - 1].ours(pool);
        pool.renderAdd(out.left.data() + at, out.right.data() + at, std::min(64, samples - at));
    }
    return out;
}

// A note on channel 0 from sample 0, released at releaseAt.
inline std::vector<Step> note(int key, int velocity, int releaseAt)
{
    std::vector<Step> steps;
    steps.push_back({0, [=](fluid_synth_t* s) { fluid_synth_noteon(s, 0, key, velocity); },
                     [=](InstrumentVoicePool& p)
                     { p.noteOn(0, key, static_cast<float>(velocity) / 127.0f, 0); }});
    steps.push_back({releaseAt, [=](fluid_synth_t* s) { fluid_synth_noteoff(s, 0, key); },
                     [=](InstrumentVoicePool& p) { p.noteOff(0, key, 0); }});
    return steps;
}

// CC 7 at full in both, first: this engine's channel state passed to the
// pool as the sampler's tracks do.
inline void fullVolume(std::vector<Step>& steps)
{
    steps.insert(steps.begin(), Step{0, [](fluid_synth_t* s) { fluid_synth_cc(s, 0, 7, 127); },
                                     [](InstrumentVoicePool& pool)
                                     {
                                         MidiChannelState state;
                                         state.apply(0xB0, 7, 127);
                                         pool.setChannelMix(0, state.gain(), state.gain());
                                         pool.setChannelControls(0, state);
                                     }});
}

// Samples after releaseAt until the 10 ms level falls 20 dB below the
// level just before it.
inline double releaseFallSeconds(const Stereo& s, size_t releaseAt)
{
    const double before = rms(s.left, releaseAt - 480, releaseAt) + rms(s.right, releaseAt - 480, releaseAt);
    for (size_t at = releaseAt; at + 480 <= s.left.size(); at += 48)
        if (rms(s.left, at, at + 480) + rms(s.right, at, at + 480) < before * 0.1)
            return static_cast<double>(at + 240 - releaseAt) / rate;
    return static_cast<double>(s.left.size() - releaseAt) / rate;
}
} // namespace reference
