// Modulator values: the SoundFont source curves on FluidSynth's 128-step
// scale, polarities and directions, amount sources and the absolute value.

#include "loaders/InstrumentModulation.h"

#include <gtest/gtest.h>

#include <cmath>

// Each case feeds sourceValue one shared set of inputs through a different source, curve,
// direction and polarity, and compares the result with a value worked out separately. The exact
// ends of the two curves follow, then a whole modulator, where modulatorValue multiplies the
// amount by both sources and isLive depends on what those sources are.
TEST(InstrumentModulation, SourcesFollowTheFormatsCurvesPolaritiesAndDirections)
{
    using S = InstrumentModulatorSource;
    uint8_t controllers[128] = {};
    controllers[74] = 96;
    ModulatorInputs in;
    in.key = 64;
    in.velocity = 100;
    in.controllers = controllers;
    in.channelPressure = 32;
    in.polyPressure = 127;
    // The wheel has 14 bits, so 12288 / 16384 is 0.75, which the bipolar case below turns into 2 *
    // 0.75 - 1 = 0.5.
    in.pitchWheel = 12288;
    in.bendRangeSemitones = 12.0;
    const double v = 100.0 / 128.0; // velocity on the 128-step scale
    auto source = [](S::Kind kind, S::Curve curve, bool negative, bool bipolar, uint8_t controller = 0)
    {
        S s;
        s.kind = kind;
        s.curve = curve;
        s.negative = negative;
        s.bipolar = bipolar;
        s.controller = controller;
        return s;
    };
    // Step i of the concave table is -(400 / 960) * log10((127 - i) / 127), which gives 127 - 27 =
    // 100 here and 99 for step 28.
    const double concave27 = -(400.0 / 960.0) * std::log10(100.0 / 127.0); // FluidSynth's table at 27
    const double concave28 = -(400.0 / 960.0) * std::log10(99.0 / 127.0);
    // A negative direction reads the curve from its far end: 127 * (1 - 100 / 128) = 27.78125, so
    // the expected value lies 0.78125 of the way from step 27 to step 28.
    const double at = 127.0 * (1.0 - v);
    struct Case
    {
        const char* what;
        S s;
        double expected;
    };
    // Key 64 is exactly half of the scale and already switches to 1. The negative switch must then
    // give 0, so the direction cannot be applied before the comparison, where 1 - 0.5 would switch
    // on as well. Below the centre a bipolar curve is mirrored: pressure 0.25 gives -0.5, hence
    // minus the concave value at 63.5.
    const Case cases[] = {
        {"none is 1", source(S::None, S::Linear, false, false), 1.0},
        {"velocity linear", source(S::Velocity, S::Linear, false, false), v},
        {"velocity linear negative", source(S::Velocity, S::Linear, true, false), 1.0 - v},
        {"velocity linear bipolar", source(S::Velocity, S::Linear, false, true), 2.0 * v - 1.0},
        {"velocity linear bipolar negative", source(S::Velocity, S::Linear, true, true), 1.0 - 2.0 * v},
        {"velocity concave negative (the default curve)", source(S::Velocity, S::Concave, true, false),
         concave27 + (concave28 - concave27) * (at - 27.0)},
        {"velocity convex", source(S::Velocity, S::Convex, false, false),
         1.0 + (400.0 / 960.0) * std::log10(99.0 / 127.0) +
             ((400.0 / 960.0) * std::log10(100.0 / 99.0)) * (127.0 * v - 99.0)},
        {"key switch", source(S::Key, S::Switch, false, false), 1.0},
        {"key switch negative", source(S::Key, S::Switch, true, false), 0.0},
        {"key switch bipolar", source(S::Key, S::Switch, false, true), 1.0},
        {"controller 74", source(S::Controller, S::Linear, false, false, 74), 96.0 / 128.0},
        {"channel pressure", source(S::ChannelPressure, S::Linear, false, false), 0.25},
        {"poly pressure concave at the top: 127 is 127/128 of the scale",
         source(S::PolyPressure, S::Concave, false, false),
         modulation::concaveStep(126) +
             (1.0 - modulation::concaveStep(126)) * (127.0 * 127.0 / 128.0 - 126.0)},
        {"pitch wheel bipolar", source(S::PitchWheel, S::Linear, false, true), 0.5},
        {"pitch wheel range", source(S::PitchWheelRange, S::Linear, false, false), 12.0 / 128.0},
        {"concave bipolar below the centre", source(S::ChannelPressure, S::Concave, false, true),
         -modulation::concave(254.0 * 0.25)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(modulation::sourceValue(c.s, in), c.expected, 1e-9) << c.what;

    // The ends must be exact. The logarithm has no finite value at concave 127 or convex 0, so
    // those two are fixed at 1 and 0.
    EXPECT_DOUBLE_EQ(modulation::concave(0.0), 0.0);
    EXPECT_DOUBLE_EQ(modulation::concave(127.0), 1.0);
    EXPECT_DOUBLE_EQ(modulation::convex(0.0), 0.0);
    EXPECT_DOUBLE_EQ(modulation::convex(127.0), 1.0);

    // amount * source * amount source, then the absolute value if asked.
    InstrumentModulator m;
    m.source = source(S::Velocity, S::Linear, false, true);
    m.amountSource = source(S::Controller, S::Linear, false, false, 74);
    m.amount = -200.0;
    // With these inputs the product is -200 * 0.5625 * 0.75 = -84.375, and the absolute value
    // below makes it 84.375.
    EXPECT_NEAR(modulatorValue(m, in), -200.0 * (2.0 * v - 1.0) * 0.75, 1e-9);
    m.absolute = true;
    EXPECT_NEAR(modulatorValue(m, in), 200.0 * (2.0 * v - 1.0) * 0.75, 1e-9);
    EXPECT_TRUE(m.isLive()) << "a controller amount source";
    // Velocity and key together leave the modulator not live, while the controller as amount
    // source alone was enough to make it live.
    m.amountSource = source(S::Key, S::Linear, false, false);
    EXPECT_FALSE(m.isLive());
}
