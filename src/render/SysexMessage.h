#pragma once
// What a system exclusive message means to a General MIDI player: the
// messages the sampler acts on, worked out from the bytes between F0 and F7.
// Every other message (other makers, other addresses, bad GS checksums) is
// Kind::Other: it goes to the plug-ins and the sampler ignores it.
//
// Recognised, with any device ID (the engine has no ID of its own to match):
//   7E dd 09 01 / 09 03        GM / GM2 system on
//   7E dd 09 02                GM system off (taken as a reset to GM too)
//   41 dd 42 12 40 00 7F 00 cs GS reset
//   41 dd 42 12 40 1p 15 mm cs GS use-for-rhythm-part of part p (mm 0 off, 1 or 2 a drum map)
//   43 1n 4C 00 00 7E 00       XG system on
//   43 1n 4C 00 00 7F 00       XG all parameters reset
//   7F dd 04 01 ll mm          master volume (14 bits)
//   7F dd 04 03 ll mm          master fine tuning (14 bits, 0x2000 centre, +-100 cents)
//   7F dd 04 04 ll mm          master coarse tuning (mm - 64 semitones)
// Any thread; no allocation.

#include <cstdint>

struct SysexMessage
{
    enum class Kind : uint8_t
    {
        Other,
        GmSystemOn, // GM, GM2 and GM off: the General MIDI reset
        GsReset,
        XgReset,
        MasterVolume,       // value 0..16383
        MasterFineTuning,   // cents
        MasterCoarseTuning, // cents (100 per semitone)
        GsRhythmPart,       // channel, drums
    };
    Kind kind = Kind::Other;
    int channel = 0;    // GsRhythmPart: 0-based MIDI channel of the part
    bool drums = false; // GsRhythmPart: the part plays a drum map
    int value = 0;      // MasterVolume
    double cents = 0.0; // tunings

    // Every reset kind.
    bool isReset() const noexcept
    {
        return kind == Kind::GmSystemOn || kind == Kind::GsReset || kind == Kind::XgReset;
    }
};

// data[0..length) without F0 and F7.
SysexMessage decodeSysex(const unsigned char* data, int length) noexcept;

// The gain of a master volume value: the law of channel volume, (v/16383)^2.
double masterVolumeGain(int value) noexcept;
