#pragma once
// The SFZ controller stage of a whole-instrument voice: what the channel's
// controllers, the velocity curve and the crossfades make of a region's
// level, pan and width (amplitude_onccN, volume_onccN, pan_onccN,
// width_onccN with their curves, amp_velcurve_N, xfin_*/xfout_*), and
// whether the controllers let a note start the region (loccN/hiccN).
// Controller modulations combine as sfizz combines them: amplitudes
// multiply (depth in percent times the curve), volumes, pans and widths add.
//
// Threads: plain functions of their arguments, noexcept, no allocation;
// the audio thread calls them at note-on and on each controller change.

#include "loaders/InstrumentModel.h"

#include <array>

// The 128 controller values of one channel as SFZ regions read them, 0..1.
using SfzControllerValues = std::array<float, 128>;

// Power-on values: 0, but volume (CC 7) 100, pan (CC 10) 64 and expression
// (CC 11) 127, as MIDI players start them; then the instrument's set_ccN.
void resetSfzControllers(SfzControllerValues& values, const InstrumentDescription& description) noexcept;

// Whether each loccN/hiccN range of the region holds its controller's value.
bool sfzControllersAccept(const InstrumentRegion& region, const SfzControllerValues& values) noexcept;

// The gain one crossfade gives at value (a key, a velocity or a
// controller in 0..127 steps).
double sfzCrossfadeGain(const InstrumentCrossfade& fade, double value) noexcept;

// The note's share of the gain: the velocity curve (amp_velcurve_N, else
// (velocity / 127)^2) through amp_veltrack, times the key and velocity
// crossfades.
double sfzNoteGain(const InstrumentRegion& region, int key, int velocity) noexcept;

// What the controllers do to a sounding voice of the region.
struct SfzControllerMix
{
    double gain = 1.0;  // amplitude and volume modulations, controller crossfades
    double pan = 0.0;   // added to the region's pan, -1..1 units
    double width = 0.0; // added to the region's width, -1..1 units
};
SfzControllerMix sfzControllerMix(const InstrumentRegion& region, const SfzControllerValues& values) noexcept;

// Whether sfzControllerMix depends on the controllers at all.
bool sfzFollowsControllers(const InstrumentRegion& region) noexcept;
// Whether it depends on controller cc.
bool sfzFollowsController(const InstrumentRegion& region, int cc) noexcept;
