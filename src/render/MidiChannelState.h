#pragma once
// What one MIDI channel of one track remembers: program and bank, the
// controllers the instruments follow, pitch bend and its range (RPN 0), and
// channel pressure. Plain data with the rules of MIDI 1.0 and General MIDI;
// every voice pool keeps sixteen of these per track and asks apply() what a
// message changed.
//
// Threads: owned by whoever renders the track (the audio thread while a
// renderer runs); apply() and the readers are noexcept and never allocate.

#include <array>
#include <cmath>
#include <cstdint>

struct MidiChannelState
{
    // General MIDI power-on values.
    uint8_t program = 0;
    uint8_t bankMsb = 0; // CC 0
    uint8_t bankLsb = 0; // CC 32
    uint8_t modulation = 0;
    uint8_t volume = 100;
    uint8_t pan = 64;
    uint8_t expression = 127;
    uint8_t channelPressure = 0;
    bool sustain = false;
    bool sostenuto = false;
    bool soft = false;
    int16_t pitchBend = 0;          // -8192..8191
    uint8_t bendRangeSemitones = 2; // RPN 0, data entry MSB
    uint8_t bendRangeCents = 0;     // RPN 0, data entry LSB
    uint8_t rpnMsb = 127;           // 127/127: no parameter selected
    uint8_t rpnLsb = 127;

    // What a message changed, for the voices that sound on the channel.
    enum Change : uint32_t
    {
        none = 0,
        gainChanged = 1u << 0, // volume or expression
        panChanged = 1u << 1,
        pitchChanged = 1u << 2, // bend or its range
        sustainReleased = 1u << 3,
        sostenutoReleased = 1u << 4,
        allSoundOff = 1u << 5, // CC 120: silence at once
        allNotesOff = 1u << 6, // CC 123: release every note
        programChanged = 1u << 7,
        modulationChanged = 1u << 8,
        pressureChanged = 1u << 9,
        sostenutoPressed = 1u << 10, // latch the notes held now
    };

    // Applies a channel message other than a note (status 0xA0..0xEF, data
    // bytes 0..127); returns the Change bits.
    uint32_t apply(int status, int data1, int data2) noexcept
    {
        switch (status & 0xF0)
        {
        case 0xB0:
            return applyController(data1, data2);
        case 0xC0:
            program = static_cast<uint8_t>(data1);
            return programChanged;
        case 0xD0:
            channelPressure = static_cast<uint8_t>(data1);
            return pressureChanged;
        case 0xE0:
            pitchBend = static_cast<int16_t>(((data2 & 0x7F) << 7 | (data1 & 0x7F)) - 8192);
            return pitchChanged;
        default:
            return none; // poly pressure: nothing per channel
        }
    }

    uint32_t applyController(int controller, int value) noexcept
    {
        const uint8_t v = static_cast<uint8_t>(value & 0x7F);
        switch (controller)
        {
        case 0:
            bankMsb = v;
            return none;
        case 32:
            bankLsb = v;
            return none;
        case 1:
            modulation = v;
            return modulationChanged;
        case 7:
            volume = v;
            return gainChanged;
        case 10:
            pan = v;
            return panChanged;
        case 11:
            expression = v;
            return gainChanged;
        case 64:
        {
            const bool was = sustain;
            sustain = v >= 64;
            return was && !sustain ? sustainReleased : none;
        }
        case 66:
        {
            const bool was = sostenuto;
            sostenuto = v >= 64;
            if (was == sostenuto)
                return none;
            return sostenuto ? sostenutoPressed : sostenutoReleased;
        }
        case 67:
            soft = v >= 64;
            return none;
        case 101:
            rpnMsb = v;
            return none;
        case 100:
            rpnLsb = v;
            return none;
        case 99:
        case 98:
            // An NRPN selection deselects the RPN.
            rpnMsb = 127;
            rpnLsb = 127;
            return none;
        case 6:
            if (rpnMsb == 0 && rpnLsb == 0)
            {
                bendRangeSemitones = v;
                return pitchChanged;
            }
            return none;
        case 38:
            if (rpnMsb == 0 && rpnLsb == 0)
            {
                bendRangeCents = v;
                return pitchChanged;
            }
            return none;
        case 120:
            return allSoundOff;
        case 121:
            return resetControllers();
        case 123:
            return allNotesOff;
        default:
            return none;
        }
    }

    // Reset All Controllers as General MIDI recommends: modulation, pressure,
    // pitch bend, expression, the pedals and the RPN selection go back to
    // their defaults; program, bank, volume, pan and the bend range stay.
    uint32_t resetControllers() noexcept
    {
        const bool wasSustained = sustain;
        const bool wasSostenuto = sostenuto;
        modulation = 0;
        channelPressure = 0;
        pitchBend = 0;
        expression = 127;
        sustain = false;
        sostenuto = false;
        soft = false;
        rpnMsb = 127;
        rpnLsb = 127;
        uint32_t change = gainChanged | pitchChanged | modulationChanged | pressureChanged;
        if (wasSustained)
            change |= sustainReleased;
        if (wasSostenuto)
            change |= sostenutoReleased;
        return change;
    }

    // Volume and expression as General MIDI prescribes: (CC7/127)^2 * (CC11/127)^2.
    float gain() const noexcept
    {
        const float v = static_cast<float>(volume) / 127.0f;
        const float e = static_cast<float>(expression) / 127.0f;
        return v * v * e * e;
    }
    // Pan CC 10 as a position: 0 full left (-1), 64 centre, 127 full right (+1).
    float panPosition() const noexcept
    {
        const int offset = static_cast<int>(pan) - 64;
        return offset < 0 ? static_cast<float>(offset) / 64.0f : static_cast<float>(offset) / 63.0f;
    }
    // The bend in semitones: the range times the bend's share of full scale.
    double bendSemitones() const noexcept
    {
        const double range =
            static_cast<double>(bendRangeSemitones) + static_cast<double>(bendRangeCents) / 100.0;
        return range * static_cast<double>(pitchBend) / 8192.0;
    }
    // The frequency ratio of the bend.
    double bendRatio() const noexcept { return pitchBend == 0 ? 1.0 : std::exp2(bendSemitones() / 12.0); }
    // The bank a SoundFont preset is chosen from: bank select MSB, except on
    // MIDI channel 10 (index 9), where General MIDI drum kits live in bank 128.
    int presetBank(int channelIndex) const noexcept
    {
        return channelIndex == 9 ? 128 : static_cast<int>(bankMsb);
    }
};

// The sixteen channels of one track.
using MidiChannelStates = std::array<MidiChannelState, 16>;
