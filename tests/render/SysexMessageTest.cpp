// System exclusive messages: what each one means to the sampler, and the
// fragment runs they travel as.
#include "render/SysexMessage.h"
#include "core/SysexFragments.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace
{
using Kind = SysexMessage::Kind;
using Bytes = std::vector<unsigned char>;

// One row of the decoder table: a message without its F0 and F7 frame bytes, and what decodeSysex
// must make of it.
struct DecodeCase
{
    const char* name;
    Bytes bytes;
    Kind kind;
    int channel;
    bool drums;
    int value;
    double cents;
};

class SysexDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(SysexDecode, MeansWhatItSays)
{
    const DecodeCase& c = GetParam();
    const SysexMessage m = decodeSysex(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(m.kind, c.kind) << c.name;
    // Only the fields that belong to the expected kind are compared. The zeros and false in the
    // other columns of a row are fillers and promise nothing about what the decoder leaves there.
    if (c.kind == Kind::GsRhythmPart)
    {
        EXPECT_EQ(m.channel, c.channel) << c.name;
        EXPECT_EQ(m.drums, c.drums) << c.name;
    }
    if (c.kind == Kind::MasterVolume)
    {
        EXPECT_EQ(m.value, c.value) << c.name;
    }
    if (c.kind == Kind::MasterFineTuning || c.kind == Kind::MasterCoarseTuning)
    {
        EXPECT_NEAR(m.cents, c.cents, 1e-9) << c.name;
    }
}

// A GS row needs a matching checksum: address, data and checksum bytes add up to a multiple of
// 128, as in 0x40 + 0x1A + 0x15 + 0x01 + 0x10 = 128. Change one byte without the last and the row
// decodes as Other. The low four bits of the middle address byte choose the part: 0x1A gives
// channel 10, 0x11 channel 0, and 0x10 channel 9. Two-byte values come low byte first, seven bits
// each, and tunings are centred on 0x40 in the high byte: 0x34 is 12 below it, so -1200 cents.
INSTANTIATE_TEST_SUITE_P(
    Messages, SysexDecode,
    ::testing::Values(
        DecodeCase{"GM system on", {0x7E, 0x7F, 0x09, 0x01}, Kind::GmSystemOn, 0, false, 0, 0},
        DecodeCase{"GM2 system on, device 0x10", {0x7E, 0x10, 0x09, 0x03}, Kind::GmSystemOn, 0, false, 0, 0},
        DecodeCase{"GM system off", {0x7E, 0x7F, 0x09, 0x02}, Kind::GmSystemOn, 0, false, 0, 0},
        DecodeCase{"GM with a trailing byte", {0x7E, 0x7F, 0x09, 0x01, 0x00}, Kind::Other, 0, false, 0, 0},
        DecodeCase{"GS reset",
                   {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41},
                   Kind::GsReset,
                   0,
                   false,
                   0,
                   0},
        DecodeCase{"GS reset, bad checksum",
                   {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x40},
                   Kind::Other,
                   0,
                   false,
                   0,
                   0},
        DecodeCase{"GS part 11 to drum map 1",
                   {0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x01, 0x10},
                   Kind::GsRhythmPart,
                   10,
                   true,
                   0,
                   0},
        DecodeCase{"GS part 10 off",
                   {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x00, 0x1B},
                   Kind::GsRhythmPart,
                   9,
                   false,
                   0,
                   0},
        DecodeCase{"GS part 1 to drum map 2",
                   {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x02, 0x18},
                   Kind::GsRhythmPart,
                   0,
                   true,
                   0,
                   0},
        DecodeCase{"XG system on", {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00}, Kind::XgReset, 0, false, 0, 0},
        DecodeCase{"XG all parameters reset",
                   {0x43, 0x13, 0x4C, 0x00, 0x00, 0x7F, 0x00},
                   Kind::XgReset,
                   0,
                   false,
                   0,
                   0},
        DecodeCase{
            "XG other address", {0x43, 0x10, 0x4C, 0x00, 0x00, 0x04, 0x40}, Kind::Other, 0, false, 0, 0},
        DecodeCase{"master volume",
                   {0x7F, 0x7F, 0x04, 0x01, 0x41, 0x5A},
                   Kind::MasterVolume,
                   0,
                   false,
                   0x5A << 7 | 0x41,
                   0},
        DecodeCase{"master fine tuning +100",
                   {0x7F, 0x7F, 0x04, 0x03, 0x7F, 0x7F},
                   Kind::MasterFineTuning,
                   0,
                   false,
                   0,
                   8191 * 100.0 / 8192.0},
        DecodeCase{"master fine tuning centre",
                   {0x7F, 0x7F, 0x04, 0x03, 0x00, 0x40},
                   Kind::MasterFineTuning,
                   0,
                   false,
                   0,
                   0.0},
        DecodeCase{"master coarse tuning +1",
                   {0x7F, 0x7F, 0x04, 0x04, 0x00, 0x41},
                   Kind::MasterCoarseTuning,
                   0,
                   false,
                   0,
                   100.0},
        DecodeCase{"master coarse tuning -12",
                   {0x7F, 0x00, 0x04, 0x04, 0x00, 0x34},
                   Kind::MasterCoarseTuning,
                   0,
                   false,
                   0,
                   -1200.0},
        DecodeCase{"MIDI tuning standard", {0x7E, 0x7F, 0x08, 0x07, 0x00}, Kind::Other, 0, false, 0, 0},
        DecodeCase{"maker's own", {0x00, 0x20, 0x33, 0x01}, Kind::Other, 0, false, 0, 0},
        DecodeCase{"too short", {0x7E, 0x7F, 0x09}, Kind::Other, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info)
    {
        // GoogleTest takes only letters, digits and underscores in a test name, and the names in a
        // suite must differ. Signs and spaces all turn into underscores, so rows called "tuning
        // +1" and "tuning -1" would collide.
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(SysexVolume, SquaredLawGivesMinusSixDecibelsAtSeventyOnePercent)
{
    EXPECT_DOUBLE_EQ(masterVolumeGain(16383), 1.0);
    EXPECT_DOUBLE_EQ(masterVolumeGain(0), 0.0);
    // 11598 / 16383 is about 0.708, and its square about 0.501, which is -6 dB. A gain that
    // followed the value linearly would give only -3 dB here.
    EXPECT_NEAR(20.0 * std::log10(masterVolumeGain(11598)), -6.0, 0.01);
}

TEST(SysexFragments, EveryLengthSurvivesTheTrip)
{
    for (int length = 1; length <= maxSysexBytes; ++length)
    {
        Bytes message(static_cast<size_t>(length));
        // The mask keeps each byte below 0x80, which isValidSysex demands. As 37 is odd, the
        // pattern repeats only after 128 bytes, so swapped or shifted fragments show up, and
        // adding the length makes messages of different lengths differ.
        for (int i = 0; i < length; ++i)
            message[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 37 + length) & 0x7F);
        ASSERT_TRUE(isValidSysex(message.data(), length));
        // A new assembler for each length, so no bytes of the previous message can help this one
        // to pass.
        SysexAssembler assembler;
        const int fragments = sysexFragmentCount(length);
        ASSERT_LE(fragments, maxSysexFragments);
        for (int f = 0; f < fragments; ++f)
        {
            // The fragments travel as ScheduledNote events, so they must not pass for notes:
            // isNoteEvent has to tell them apart.
            const ScheduledNote event = sysexFragment(5, 3, message.data(), length, f);
            EXPECT_EQ(event.channel, 0);
            EXPECT_EQ(event.trackId, 3);
            EXPECT_FALSE(isNoteEvent(event));
            // add returns true on the last fragment and on no earlier one, which is the caller's
            // sign that data and length can be read.
            ASSERT_EQ(assembler.add(event), f == fragments - 1) << length;
        }
        // Checked before the comparison below, which reads that many bytes from the assembler.
        ASSERT_EQ(assembler.length(), length);
        EXPECT_EQ(Bytes(assembler.data(), assembler.data() + length), message);
    }
}

TEST(SysexFragments, BrokenRunsAreDropped)
{
    // Twelve bytes make three fragments, numbered 0 to 2, as the loop at the end of this test
    // relies on.
    const Bytes message(12, 0x11);
    SysexAssembler assembler;
    // A continuation without its start.
    EXPECT_FALSE(assembler.add(sysexFragment(0, 0, message.data(), 12, 1)));
    // The last fragment does not complete a message either when fragment 0 never came.
    EXPECT_FALSE(assembler.add(sysexFragment(0, 0, message.data(), 12, 2)));
    // A fresh start ends the broken run and plays whole.
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(assembler.add(sysexFragment(0, 0, message.data(), 12, f)), f == 2);
    // Exactly 12: the bytes of the two stray fragments were not kept in front of the new message.
    EXPECT_EQ(assembler.length(), 12);
}

TEST(SysexFragments, ValidityIsLengthAndSevenBitBytes)
{
    // The frame bytes 0xF0 and 0xF7 have their top bit set, so the framed form is refused and the
    // four bytes between them are accepted.
    const unsigned char framed[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    EXPECT_FALSE(isValidSysex(framed, 6));
    EXPECT_TRUE(isValidSysex(framed + 1, 4));
    // A null pointer is refused even with a plausible length, and so is a length of 0 with a good
    // pointer.
    EXPECT_FALSE(isValidSysex(nullptr, 4));
    EXPECT_FALSE(isValidSysex(framed + 1, 0));
    // Round brackets make this maxSysexBytes copies of 0x01; braces would make a list of two
    // bytes. This and the next vector stand on either side of the length limit.
    const Bytes longest(maxSysexBytes, 0x01);
    EXPECT_TRUE(isValidSysex(longest.data(), maxSysexBytes));
    const Bytes tooLong(maxSysexBytes + 1, 0x01);
    EXPECT_FALSE(isValidSysex(tooLong.data(), maxSysexBytes + 1));
}
} // namespace
