#pragma once
// What one MIDI channel of one track remembers: program and bank, the
// controllers the instruments follow, pitch bend and its range (RPN 0), and
// channel pressure. Plain data with the rules of MIDI 1.0 and General MIDI;
// every voice pool keeps sixteen of these per track and asks apply() what a
// message changed.
//
// Threads: owned by whoever renders the track (the audio thread while a
// renderer runs); apply() and the readers are noexcept and never allocate.

#include <algorithm>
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

    // ---- Modulator sources, tuning, portamento, SoundFont NRPNs ----
    // Every controller's last value, as modulators read them.
    std::array<uint8_t, 128> controllers = powerOnControllers();
    std::array<uint8_t, 128> keyPressure{}; // poly pressure per key
    int16_t fineTuning = 0;                 // RPN 1: -8192..8191 for -100..+100 cents
    int8_t coarseTuning = 0;                // RPN 2: semitones
    bool portamento = false;                // CC 65
    int8_t portamentoKey = -1;              // CC 84: the key the next note glides from
    // SoundFont NRPN (MSB 120): the generator being addressed, counted up
    // by LSBs 100, 101 and 102 (hundreds, thousands, ten thousands) and
    // those below 100; and each generator's offset, in its own units.
    bool nrpnActive = false;
    int nrpnGenerator = 0;
    static constexpr int soundFontGenerators = 61;
    std::array<float, soundFontGenerators> generatorOffsets{};
    int lastNrpnGenerator = -1;  // the one the last data entry set
    bool volumeReceived = false; // a CC 7 has come: the track's default volume no longer applies

    // The glide time of portamento: CC 5 and CC 37 as milliseconds (MSB * 128 + LSB, as FluidSynth).
    double portamentoSeconds() const noexcept { return (controllers[5] * 128 + controllers[37]) / 1000.0; }
    // RPN 1 and 2 in cents.
    double tuningCents() const noexcept { return coarseTuning * 100.0 + fineTuning * (100.0 / 8192.0); }
    static std::array<uint8_t, 128> powerOnControllers() noexcept
    {
        std::array<uint8_t, 128> values{};
        values[7] = 100;
        values[10] = 64;
        values[11] = 127;
        return values;
    }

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
        sostenutoPressed = 1u << 10,  // latch the notes held now
        controllerChanged = 1u << 11, // any controller a modulator may read
        keyPressureChanged = 1u << 12,
        generatorOffsetChanged = 1u << 13, // SoundFont NRPN data: lastNrpnGenerator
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
        case 0xA0:
            keyPressure[static_cast<size_t>(data1 & 0x7F)] = static_cast<uint8_t>(data2 & 0x7F);
            return keyPressureChanged;
        default:
            return none;
        }
    }

    uint32_t applyController(int controller, int value) noexcept
    {
        const uint8_t v = static_cast<uint8_t>(value & 0x7F);
        controller &= 0x7F;
        controllers[static_cast<size_t>(controller)] = v;
        return applyControllerValue(controller, v) | (controller < 120 ? controllerChanged : none);
    }

    uint32_t applyControllerValue(int controller, uint8_t v) noexcept
    {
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
            volumeReceived = true;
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
            nrpnActive = false;
            return none;
        case 100:
            rpnLsb = v;
            nrpnActive = false;
            return none;
        case 99:
            // An NRPN selection deselects the RPN.
            rpnMsb = 127;
            rpnLsb = 127;
            nrpnActive = true;
            nrpnGenerator = 0;
            controllers[98] = 0;
            return none;
        case 98:
            rpnMsb = 127;
            rpnLsb = 127;
            nrpnActive = true;
            if (controllers[99] == 120)
                nrpnGenerator += v == 100 ? 100 : v == 101 ? 1000 : v == 102 ? 10000 : v < 100 ? v : 0;
            return none;
        case 6:
            return dataEntry(v, controllers[38], true);
        case 38:
            return dataEntry(controllers[6], v, false);
        case 65:
            portamento = v >= 64;
            return none;
        case 84:
            portamentoKey = static_cast<int8_t>(v);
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

    // Data entry (CC 6 with the LSB of CC 38 kept) for the selected RPN or
    // SoundFont NRPN. The SoundFont NRPN acts on the MSB, as FluidSynth.
    uint32_t dataEntry(uint8_t msb, uint8_t lsb, bool fromMsb) noexcept
    {
        const int data = (msb << 7) | lsb;
        if (nrpnActive)
        {
            if (!fromMsb || controllers[99] != 120 || controllers[98] >= 100)
                return none;
            const int generator = nrpnGenerator;
            nrpnGenerator = 0;
            if (generator < 0 || generator >= soundFontGenerators)
                return none;
            generatorOffsets[static_cast<size_t>(generator)] =
                static_cast<float>(std::max(-8192, std::min(8192, data - 8192)) * nrpnScale(generator));
            lastNrpnGenerator = generator;
            return generatorOffsetChanged;
        }
        if (rpnMsb != 0)
            return none;
        switch (rpnLsb)
        {
        case 0:
            if (fromMsb)
                bendRangeSemitones = msb;
            else
                bendRangeCents = lsb;
            return pitchChanged;
        case 1:
            fineTuning = static_cast<int16_t>(data - 8192);
            return pitchChanged;
        case 2:
            if (!fromMsb)
                return none;
            coarseTuning = static_cast<int8_t>(msb - 64);
            return pitchChanged;
        default:
            return none;
        }
    }

    // Units of one NRPN step per SoundFont generator (the format's section
    // 9.6): 2 for times and cents of the envelopes, LFOs and filter, 4 for
    // the LFO frequencies, 1 otherwise; 0 where a generator takes none.
    static double nrpnScale(int generator) noexcept
    {
        switch (generator)
        {
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 21:
        case 23:
        case 25:
        case 26:
        case 27:
        case 28:
        case 30:
        case 33:
        case 34:
        case 35:
        case 36:
        case 38:
            return 2.0;
        case 22:
        case 24:
            return 4.0;
        case 41:
        case 42:
        case 43:
        case 44:
        case 46:
        case 53:
        case 54:
        case 55:
        case 57:
        case 58:
        case 14:
        case 18:
        case 19:
        case 20:
        case 49:
            return 0.0;
        default:
            return 1.0;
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
        nrpnActive = false;
        nrpnGenerator = 0;
        portamento = false;
        portamentoKey = -1;
        keyPressure.fill(0);
        for (int c : {1, 11, 64, 65, 66, 67})
            controllers[static_cast<size_t>(c)] = c == 11 ? 127 : 0;
        uint32_t change = gainChanged | pitchChanged | modulationChanged | pressureChanged |
                          controllerChanged | keyPressureChanged;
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
