// The channel state's reading of the messages modulators, tuning,
// portamento and SoundFont NRPNs depend on.

#include "render/MidiChannelState.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct Message
{
    int status, data1, data2;
};

// Plays the messages in order into a fresh state and returns it. The changes output holds the
// flags of the last message alone, because each apply result overwrites the one before, so a list
// must end with the message whose flags a test checks.
MidiChannelState after(const std::vector<Message>& messages, uint32_t* changes = nullptr)
{
    MidiChannelState state;
    uint32_t all = 0;
    for (const Message& m : messages)
        all = state.apply(m.status, m.data1, m.data2);
    if (changes != nullptr)
        *changes = all;
    return state;
}
} // namespace

TEST(MidiChannelState, RegisteredParametersTuneTheChannel)
{
    struct Case
    {
        const char* what;
        std::vector<Message> messages;
        double tuningCents;
        double bendRange;
    };
    // Data entry is a 14-bit value, MSB * 128 + LSB, centred on 8192. Fine tuning spans 100 cents
    // either way: 96 * 128 = 12288, and (12288 - 8192) / 8192 * 100 = 50; MSB 32 gives -50. Coarse
    // tuning counts semitones from 64, so 61 is -300 cents. The first two rows send MSB and LSB in
    // opposite orders, and both must work.
    const Case cases[] = {
        {"fine tuning up", {{0xB0, 101, 0}, {0xB0, 100, 1}, {0xB0, 38, 0}, {0xB0, 6, 96}}, 50.0, 2.0},
        {"fine tuning, LSB after MSB",
         {{0xB0, 101, 0}, {0xB0, 100, 1}, {0xB0, 6, 32}, {0xB0, 38, 0}},
         -50.0,
         2.0},
        {"coarse tuning down", {{0xB0, 101, 0}, {0xB0, 100, 2}, {0xB0, 6, 61}}, -300.0, 2.0},
        {"bend range", {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}, {0xB0, 38, 50}}, 0.0, 12.5},
        {"null parameter ignores data", {{0xB0, 101, 127}, {0xB0, 100, 127}, {0xB0, 6, 90}}, 0.0, 2.0},
        {"an NRPN is not an RPN", {{0xB0, 101, 0}, {0xB0, 100, 2}, {0xB0, 99, 1}, {0xB0, 6, 90}}, 0.0, 2.0},
    };
    for (const Case& c : cases)
    {
        const MidiChannelState s = after(c.messages);
        EXPECT_NEAR(s.tuningCents(), c.tuningCents, 1e-9) << c.what;
        // Semitones and cents are separate fields, so 12 and 50 add up to 12.5. Rows that leave
        // the bend range alone expect its starting value of 2.
        EXPECT_NEAR(s.bendRangeSemitones + s.bendRangeCents / 100.0, c.bendRange, 1e-9) << c.what;
    }
}

// SoundFont 2.04 section 9.6: NRPN MSB 120 selects a generator by LSBs
// (100, 101, 102 count hundreds, thousands, ten thousands); data entry MSB
// and LSB give an offset of (data - 8192) steps, 2 cents or timecents for
// most generators, 4 for the LFO frequencies.
TEST(MidiChannelState, SoundFontNrpnsOffsetGenerators)
{
    struct Case
    {
        const char* what;
        std::vector<Message> messages;
        int generator;
        float offset;
    };
    // Cutoff: 68 * 128 - 8192 = 512 steps, times 2 is 1024. Vibrato: 64 * 128 + 100 - 8192 = 100
    // steps, times 4 is 400. Pan and coarse tune move by 1 per step: 60 * 128 - 8192 = -512 and 66
    // * 128 - 8192 = 256.
    const Case cases[] = {
        {"filter cutoff up 512 steps of 2 cents",
         {{0xB0, 99, 120}, {0xB0, 98, 8}, {0xB0, 38, 0}, {0xB0, 6, 68}},
         8,
         1024.0f},
        {"pan left by hundreds",
         {{0xB0, 99, 120}, {0xB0, 98, 17}, {0xB0, 38, 0}, {0xB0, 6, 60}},
         17,
         -512.0f},
        {"vibrato frequency in 4-cent steps",
         {{0xB0, 99, 120}, {0xB0, 98, 24}, {0xB0, 38, 100}, {0xB0, 6, 64}},
         24,
         400.0f},
        {"generator 51 counted from 100s", {{0xB0, 99, 120}, {0xB0, 98, 100}, {0xB0, 98, 0}}, -1, 0.0f},
        {"coarse tune: 51", {{0xB0, 99, 120}, {0xB0, 98, 51}, {0xB0, 38, 0}, {0xB0, 6, 66}}, 51, 256.0f},
        {"not MSB 120", {{0xB0, 99, 1}, {0xB0, 98, 8}, {0xB0, 6, 100}}, -1, 0.0f},
    };
    for (const Case& c : cases)
    {
        uint32_t changes = 0;
        const MidiChannelState s = after(c.messages, &changes);
        EXPECT_EQ(s.lastNrpnGenerator, c.generator) << c.what;
        // -1 means that no generator was set; cast to size_t it would index far outside the
        // offsets.
        if (c.generator >= 0)
        {
            EXPECT_NE(changes & MidiChannelState::generatorOffsetChanged, 0u) << c.what;
            EXPECT_FLOAT_EQ(s.generatorOffsets[static_cast<size_t>(c.generator)], c.offset) << c.what;
        }
        // NRPN data must not reach the registered tuning: even generator 51 shows up only in its
        // offset.
        EXPECT_DOUBLE_EQ(s.tuningCents(), 0.0) << c.what;
    }
}

TEST(MidiChannelState, ControllersPressureAndPortamentoAreKept)
{
    uint32_t changes = 0;
    // The key pressure message comes last so that its flag is the one returned in changes.
    MidiChannelState s =
        after({{0xB0, 1, 90}, {0xB0, 5, 1}, {0xB0, 37, 72}, {0xB0, 65, 127}, {0xB0, 84, 60}, {0xA0, 61, 33}},
              &changes);
    EXPECT_EQ(s.controllers[1], 90);
    EXPECT_EQ(s.controllers[7], 100) << "General MIDI's power-on volume";
    EXPECT_EQ(s.controllers[10], 64);
    EXPECT_EQ(s.keyPressure[61], 33);
    EXPECT_NE(changes & MidiChannelState::keyPressureChanged, 0u);
    EXPECT_TRUE(s.portamento);
    EXPECT_EQ(s.portamentoKey, 60);
    EXPECT_DOUBLE_EQ(s.portamentoSeconds(), 0.2) << "128 + 72 ms";
    EXPECT_NE(s.apply(0xB0, 74, 10) & MidiChannelState::controllerChanged, 0u);
    // Controller 74 was set to 10 just before, so the reset has a non-default value to leave
    // alone.
    s.apply(0xB0, 121, 0);
    EXPECT_EQ(s.controllers[1], 0);
    EXPECT_EQ(s.keyPressure[61], 0);
    EXPECT_FALSE(s.portamento);
    EXPECT_EQ(s.controllers[74], 10) << "reset all controllers leaves sound controllers";
}
