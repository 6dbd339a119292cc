#pragma once
// What the SFZ controller and modulation readers share (SfzControllerOpcodes.cpp,
// SfzModulationOpcodes.cpp): which families the voices play, small parsing
// helpers, and the modulation readers the controller reader hands names to.
// Internal to the loaders; host thread.

#include "loaders/SfzControllerOpcodes.h"

#include <cstdint>
#include <string>

namespace sfzsupport
{
// What the voices play of each family; the rest is read into the model and
// still reported as unsupported.
enum class Feature : uint8_t
{
    ControllerModulation, // amplitude_onccN, pan_onccN, volume_onccN and their curves
    WidthModulation,      // width_onccN
    EnvelopeModulation,   // ampeg_*_onccN
    ControllerRange,      // loccN, hiccN
    VelocityCurve,        // amp_velcurve_N
    NoteCrossfade,        // xfin_/xfout_ key and velocity ranges, xf_keycurve, xf_velcurve
    ControllerCrossfade,  // xfin_/xfout_ controller ranges, xf_cccurve
    NotePolyphony,
    OffTime,
    Width,
    DynamicEnvelope, // ampeg_dynamic
    InitialControllers,
    NoteModulation,     // amp_veltrack_onccN, offset_onccN, cutoff_onccN
    AftertouchTrigger,  // on_locc130, on_hicc130
    ControllerTrigger,  // on_loccN, on_hiccN of other controllers
    GroupPolyphony,     // polyphony
    Lfo,                // lfoN_* of the first sfzMaxLfos
    FlexEnvelope,       // egN_* of the first sfzMaxFlexEnvelopes
    ModulationEnvelope, // fileg_*, pitcheg_*: the one that owns the modulation envelope
    HeaderLevels,       // global_, master_, group_volume and _amplitude
    KeyTracking,        // pan_keytrack, pan_keycenter, fil_keycenter
    ProgramRange,       // loprog, hiprog
    NoteRandoms,        // amp_random, pitch_random, offset_random, fil_random
    BendRange,          // bend_up, bend_down
};

// Played or NotPlayed, as the voices play the family.
SfzOpcodeUse use(Feature feature) noexcept;

inline double clampTo(double v, double lo, double hi) noexcept
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The number n of a name prefix + n (+ suffix): "locc64" with "locc".
bool numbered(const std::string& name, const char* prefix, const char* suffix, int& n);

// The draft's modulation of target by controller (of LFO or envelope unit),
// made when there is none.
InstrumentControllerModulation& modulationOf(SfzRegionDraft& draft,
                                             InstrumentControllerModulation::Target target,
                                             uint16_t controller, uint8_t unit);

// "lfo03_freq": LFO 3's "freq"; "eg06_pitch": flex envelope 6's "pitch".
bool lfoParameter(const std::string& name, int& number, std::string& parameter);
bool envelopeParameter(const std::string& name, int& number, std::string& parameter);
// The modulation target of an LFO's or a flex envelope's parameter.
bool lfoTarget(const std::string& parameter, InstrumentControllerModulation::Target& target);
bool envelopeTarget(const std::string& parameter, InstrumentControllerModulation::Target& target);
// Flex envelope number of the region, made when new; null past the limit.
InstrumentFlexEnvelope* flexEnvelopeOf(InstrumentRegion& r, int number);

// The opcodes without a controller of an LFO (lfoN_) and of a flex
// envelope (egN_); fileg_*/pitcheg_* (NotOurs for other names); the SFZ v1
// LFOs (amplfo_, pitchlfo_, fillfo_: v1Lfo names the slot and depth).
SfzOpcodeUse readLfoOpcode(int number, const std::string& parameter, const std::string& value,
                           InstrumentRegion& r);
SfzOpcodeUse readEnvelopeOpcode(int number, const std::string& parameter, const std::string& value,
                                InstrumentRegion& r);
SfzOpcodeUse readModulationEnvelopeOpcode(const std::string& name, const std::string& value,
                                          SfzRegionDraft& draft);
bool v1Lfo(const std::string& name, int& slot, InstrumentControllerModulation::Target& depth,
           std::string& parameter);
SfzOpcodeUse readV1LfoOpcode(int slot, InstrumentControllerModulation::Target depthTarget,
                             const std::string& parameter, const std::string& value, SfzRegionDraft& draft);
} // namespace sfzsupport
