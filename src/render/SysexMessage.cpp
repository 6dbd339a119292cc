/*
 * Decodes one system exclusive message into a SysexMessage and converts a master volume value to a
 * gain. decodeSysex tries the universal, GS and XG layouts in turn, checking an exact length for
 * each. It fills in just the fields that go with the kind it finds, and whatever fits no layout
 * comes back with the default kind, Other.
 */
#include "render/SysexMessage.h"

namespace
{
constexpr unsigned char universalNonRealtime = 0x7E;
constexpr unsigned char universalRealtime = 0x7F;
constexpr unsigned char roland = 0x41;
constexpr unsigned char yamaha = 0x43;

int fourteenBits(unsigned char lsb, unsigned char msb) noexcept
{
    // The MSB supplies bits 7 to 13: lsb 0x00 with msb 0x40 gives 64 << 7 = 8192, the centre of
    // the range.
    return (msb & 0x7F) << 7 | (lsb & 0x7F);
}

// Roland's checksum: address and data bytes plus the checksum are 0 modulo 128.
bool rolandChecksumHolds(const unsigned char* from, int count) noexcept
{
    int sum = 0;
    for (int i = 0; i < count; ++i)
        sum += from[i];
    // For a GS reset the bytes 40 00 7F 00 41 add up to 0x100, whose low seven bits are 0.
    return (sum & 0x7F) == 0;
}

// A GS part number (the address's second byte's low nibble) as a channel:
// part 10 is 0, parts 1 to 9 are 1 to 9, 11 to 16 are 10 to 15.
int gsPartChannel(int nibble) noexcept
{
    return nibble == 0 ? 9 : nibble <= 9 ? nibble - 1 : nibble;
}
} // namespace

SysexMessage decodeSysex(const unsigned char* data, int length) noexcept
{
    SysexMessage message;
    // Four bytes is the shortest layout, so data[0] to data[3] can be read freely below; later
    // indices rely on each branch's own length check.
    if (data == nullptr || length < 4)
        return message;
    if (data[0] == universalNonRealtime && data[2] == 0x09 && length == 4 && data[3] >= 0x01 &&
        data[3] <= 0x03)
    {
        message.kind = SysexMessage::Kind::GmSystemOn;
        return message;
    }
    if (data[0] == universalRealtime && data[2] == 0x04 && length == 6)
    {
        const int value = fourteenBits(data[4], data[5]);
        switch (data[3])
        {
        case 0x01:
            message.kind = SysexMessage::Kind::MasterVolume;
            message.value = value;
            return message;
        case 0x03:
            message.kind = SysexMessage::Kind::MasterFineTuning;
            // 8192 gives 0 cents, 0 gives -100 and 16383 gives just under +100.
            message.cents = (value - 8192) * (100.0 / 8192.0);
            return message;
        case 0x04:
            message.kind = SysexMessage::Kind::MasterCoarseTuning;
            // Only the MSB counts here: 0x34 is 52, so (52 - 64) * 100 = -1200 cents, an octave
            // down.
            message.cents = 100.0 * ((data[5] & 0x7F) - 64);
            return message;
        default:
            return message;
        }
    }
    // Roland GS data set 1: 41 dd 42 12 a1 a2 a3 value... checksum.
    if (data[0] == roland && data[2] == 0x42 && data[3] == 0x12 && length == 9 &&
        rolandChecksumHolds(data + 4, 5))
    {
        if (data[4] == 0x40 && data[5] == 0x00 && data[6] == 0x7F && data[7] == 0x00)
            message.kind = SysexMessage::Kind::GsReset;
        else if (data[4] == 0x40 && (data[5] & 0xF0) == 0x10 && data[6] == 0x15)
        {
            message.kind = SysexMessage::Kind::GsRhythmPart;
            // Address byte 0x10 has nibble 0 and so selects channel 9, while 0x11 selects channel
            // 0.
            message.channel = gsPartChannel(data[5] & 0x0F);
            message.drums = data[7] != 0;
        }
        return message;
    }
    // Yamaha XG parameter change: 43 1n 4C 00 00 7E|7F 00.
    if (data[0] == yamaha && (data[1] & 0xF0) == 0x10 && data[2] == 0x4C && length == 7 && data[3] == 0x00 &&
        data[4] == 0x00 && (data[5] == 0x7E || data[5] == 0x7F) && data[6] == 0x00)
        message.kind = SysexMessage::Kind::XgReset;
    return message;
}

double masterVolumeGain(int value) noexcept
{
    // Clamping first keeps the gain within 0 to 1; 8192 gives about 0.25.
    const double v = (value < 0 ? 0 : value > 16383 ? 16383 : value) / 16383.0;
    return v * v;
}
